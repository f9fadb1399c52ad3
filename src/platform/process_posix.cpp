/*
 * Runs a program with posix_spawn, in its own process group, with standard input and standard
 * error on /dev/null and standard output on a pipe that the parent reads to the end. A context
 * callback writes to an eventfd so that the poll loop wakes, kills the whole group and keeps
 * draining until the pipe closes. The child is then reaped and its wait status is turned into the
 * error text or the captured output. LookPath resolves argv[0] before anything is created.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/process.h"

// The child inherits this process's environment through posix_spawn.
extern char** environ;

namespace platform {

namespace {

// Closes its descriptor when it leaves scope; -1 means there is nothing to close, which is how
// ownership is handed back early.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::string> LookPath(const std::string& file) {
  auto executable = [](const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  // A name with a slash is checked as given and never searched on PATH.
  if (file.find('/') != std::string::npos) {
    return executable(file) ? std::optional<std::string>(file) : std::nullopt;
  }
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  for (;;) {
    size_t end = dirs.find(':', start);
    std::string dir =
        dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty PATH element means the current directory, so "/bin::/usr/bin" tries "./file"
    // second.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + file;
    if (executable(candidate)) return candidate;
    if (end == std::string::npos) return std::nullopt;
    start = end + 1;
  }
}

base::Result<std::string> RunCommand(const base::Context& ctx,
                                     const std::vector<std::string>& argv) {
  if (argv.empty()) return base::Error::New("exec: no command");
  auto path = LookPath(argv[0]);
  if (!path) {
    return base::Error::New("exec: \"" + argv[0] + "\": executable file not found in $PATH");
  }
  // Checked after the lookup and before any descriptor or process exists, so an ended context
  // leaves nothing to clean up.
  if (ctx.Done()) return ctx.Err();
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Error::FromErrno("pipe", errno);
  Fd readEnd{out[0]}, writeEnd{out[1]};
  // Wakes the wait below the moment the context ends.
  Fd wake{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  if (wake.fd < 0) return base::Error::FromErrno("eventfd", errno);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // dup2 leaves the new fd 1 without close-on-exec, so only this copy of the pipe reaches the
  // program.
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that a kill reaches everything it started; default
  // signal handling and an empty mask, whatever this process blocks.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  // posix_spawn takes non-const char*, so the arguments are copied and each pointer refers into
  // this copy, which outlives the call.
  std::vector<std::string> copy = argv;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path->c_str(), &fa, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return base::Error::FromErrno("exec: \"" + argv[0] + "\"", rc);
  ::close(writeEnd.fd);
  writeEnd.fd = -1;

  int wakeFd = wake.fd;
  auto reg = ctx.OnDone([wakeFd] {
    uint64_t one = 1;
    (void)::write(wakeFd, &one, sizeof one);
  });
  std::string output;
  bool killed = false;
  pollfd fds[2] = {{readEnd.fd, POLLIN, 0}, {wake.fd, POLLIN, 0}};
  while (fds[0].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // The group is killed once; setting the fd to -1 makes poll ignore the eventfd, which stays
    // readable from then on.
    if (fds[1].revents != 0 && !killed) {
      ::kill(-pid, SIGKILL);  // the whole group
      killed = true;
      fds[1].fd = -1;
    }
    if (fds[0].revents != 0) {
      char buf[8192];
      ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
      if (n > 0) {
        output.append(buf, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[0].fd = -1;  // end of output (a killed group closes it too)
      }
    }
  }
  reg.Reset();
  int status = 0;
  // Retried on EINTR so the child is always reaped and never left as a zombie.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The context may end after the output closes but before the exit status is seen; the group is
  // then killed too, so that nothing it started survives.
  if (killed || (ctx.Done() && WIFSIGNALED(status))) {
    if (!killed) ::kill(-pid, SIGKILL);
    return base::Error::Wrap("signal: killed", ctx.Err());
  }
  // Any other signal is reported by its name as given by strsignal.
  if (WIFSIGNALED(status))
    return base::Error::New("signal: " + std::string(strsignal(WTERMSIG(status))));
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    return base::Error::New("exit status " + std::to_string(WEXITSTATUS(status)));
  }
  return output;
}

}  // namespace platform
