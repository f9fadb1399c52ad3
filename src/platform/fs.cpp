/*
 * POSIX file helpers that report each failure as a base::Error built from errno, with the
 * operation and path in the message. Reads and writes retry on EINTR, and the scoped Fd holder
 * closes descriptors on every return path. WriteFileAtomic chains writeAll, fchmod, fsync and
 * rename, stopping at the first error.
 */
#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace platform {

using base::Error;

namespace {

// Closes a file descriptor when it goes out of scope.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops because write may accept fewer bytes than asked; each pass drops the written prefix until
// nothing is left.
Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("write " + path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // A slash is added only when dir is non-empty and lacks one: ("a","b") and ("a/","b") both give
  // "a/b", and ("","b") gives "b".
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

base::Result<std::string> ReadFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Error::FromErrno("open " + path, errno);
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno("read " + path, errno);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Error MkdirAll(const std::string& path, unsigned mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::FromErrno("mkdir " + path, ENOTDIR);
  }
  auto slash = path.find_last_of('/');
  // Parents are made first by recursion; slash > 0 stops at a leading slash, so "/a/b" makes "/a"
  // and then "/a/b", and "/" is never passed to mkdir.
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (Error e = MkdirAll(parent, mode)) return e;
  }
  // EEXIST counts as success, since the directory can appear between the stat and the mkdir.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
    return Error::FromErrno("mkdir " + path, errno);
  }
  return Error();
}

Error WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode) {
  std::string tmp = path + ".tmp-XXXXXX";
  // mkostemp overwrites the six X's in tmp with a unique suffix and creates the file beside path,
  // so the rename stays in one directory.
  Fd f{::mkostemp(tmp.data(), O_CLOEXEC)};
  if (f.fd < 0) return Error::FromErrno("open " + tmp, errno);
  Error err = writeAll(f.fd, data, tmp);
  if (!err && ::fchmod(f.fd, mode) != 0) err = Error::FromErrno("chmod " + tmp, errno);
  if (!err && ::fsync(f.fd) != 0) err = Error::FromErrno("sync " + tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) {
    err = Error::FromErrno("rename " + tmp + " " + path, errno);
  }
  // On any failure the temporary file is removed; after a successful rename it no longer exists
  // under that name.
  if (err) ::unlink(tmp.c_str());
  return err;
}

base::Result<std::vector<std::string>> ReadDirNames(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Error::FromErrno("open " + path, errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Error Remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return Error::FromErrno("remove " + path, errno);
  return Error();
}

}  // namespace platform
