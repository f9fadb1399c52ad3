/*
 * Reads the host name and the home directory, preferring a non-empty $HOME and falling back to the
 * password database entry for the real user id.
 */
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "platform/host.h"

namespace platform {

base::Result<std::string> Hostname() {
  // Zeroed and one byte larger than the size given to gethostname, so the result ends in a NUL
  // even when the name is cut short.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return base::Error::FromErrno("hostname", errno);
  return std::string(buf);
}

base::Result<std::string> HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return std::string(h);
  passwd pw;
  passwd* found = nullptr;
  char buf[4096];
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return std::string(found->pw_dir);
  }
  return base::Error::New("$HOME is not defined");
}

}  // namespace platform
