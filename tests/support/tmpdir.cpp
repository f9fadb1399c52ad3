/*
 * Implements the test helpers: a temporary directory deleted recursively on destruction, small
 * file readers, and child processes started with posix_spawnp. A Child sends the program's stdout
 * and stderr through pipes to a reader thread, pump, which appends to out_ and err_ under mu_ and
 * then reaps the process and stores its exit code. Waiters block on cv_ until given text appears
 * or that code is set. RunProcess builds a Child, waits for its exit, and then copies the
 * collected output.
 */
#include "support/tmpdir.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// environ is the POSIX process environment array that environmentWith walks.
extern char** environ;

namespace testsupport {

namespace {

// This process's environment with the given variables set (or, with
// emptyUnsets, unset when their value is empty), as "KEY=value" texts.
std::vector<std::string> environmentWith(const std::map<std::string, std::string>& env,
                                         bool emptyUnsets) {
  // std::map collapses duplicate names: a later environ entry overwrites an earlier one, and env
  // entries override both. The output comes out sorted by name.
  std::map<std::string, std::string> merged;
  for (char** e = environ; *e != nullptr; e++) {
    std::string kv = *e;
    auto eq = kv.find('=');
    // Entries without '=' are dropped.
    if (eq != std::string::npos) merged[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    // For example, {"HOME", ""} removes HOME when emptyUnsets is set. Otherwise the child gets
    // HOME= with an empty value.
    if (v.empty() && emptyUnsets) {
      merged.erase(k);
    } else {
      merged[k] = v;
    }
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : merged) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place with a unique suffix and creates the directory
  // with mode 0700, so path_ takes the created name.
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillnet-test-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when removal fails.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / name;
  // Intermediate directories are created, so "a/b/c.txt" creates a/b first.
  std::filesystem::create_directories(p.parent_path());
  // Binary mode writes content byte for byte. The temporary stream is flushed and closed at the
  // end of the statement.
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

unsigned FileMode(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  // 07777 keeps the permission bits plus setuid, setgid and sticky, and drops the file-type bits.
  // For example, a regular file with mode 0100644 gives 0644.
  return st.st_mode & 07777;
}

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env) {
  ProcessResult res;
  std::optional<Child> child;
  try {
    // emptyUnsets is true here, so an empty value in env unsets the variable, as RunProcess's
    // declaration promises.
    child.emplace(argv, env, /*emptyUnsets=*/true);
  } catch (const std::exception&) {
    // A pipe or spawn failure is reported through err, with exitCode left at -1.
    res.err = "spawn failed";
    return res;
  }
  // Wait gives nullopt only if the child outlives the 24-hour limit; that case becomes -1, like
  // death by a signal.
  res.exitCode = child->Wait(std::chrono::hours(24)).value_or(-1);
  res.out = child->Out();
  res.err = child->Err();
  return res;
}

std::string BuildDir() {
  const char* b = std::getenv("QUILLNET_BUILD_DIR");
  // When the variable is unset, the relative "build" is resolved against the current directory.
  return b ? b : "build";
}

std::string QuillnetBinary() {
  return BuildDir() + "/quillnet";
}

}  // namespace testsupport

namespace testsupport {

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             bool emptyUnsets) {
  // These are copies because posix_spawnp takes non-const char* arrays. The vectors must outlive
  // the call.
  std::vector<std::string> envStrings = environmentWith(env, emptyUnsets), argvCopy = argv;
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  // posix_spawnp requires both arrays to end with a null pointer.
  envp.push_back(nullptr);
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);
  int outPipe[2], errPipe[2];
  // With O_CLOEXEC, the child does not keep the original pipe descriptors. The dup2 actions below
  // still give it descriptors 1 and 2 without close-on-exec.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  // stdin comes from /dev/null, so the child never blocks reading the test's terminal.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  int rc = ::posix_spawnp(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // The parent closed its write ends just above. That is what lets pump's reads hit end of file
  // once the child, and anything that inherited its output, exits.
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  if (rc != 0) throw std::runtime_error("spawn failed: " + argv[0]);
  reader_ = std::thread([this] { pump(); });
}

void Child::pump() {
  pollfd fds[2] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}};
  // This counts the pipes still open. The loop ends when both have returned end of file or a read
  // error.
  int open = 2;
  while (open > 0) {
    // poll blocks with no timeout. A failed poll is simply retried.
    if (::poll(fds, 2, -1) < 0) continue;
    for (int i = 0; i < 2; i++) {
      // A closed pipe is marked with fd -1, which also makes poll ignore it.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      // At hangup, revents is set and read returns 0, which takes the else branch and closes that
      // pipe.
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      std::lock_guard lk(mu_);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        open--;
      }
      // Waiters are notified after every chunk, so WaitOutput matches text as soon as it arrives.
      cv_.notify_all();
    }
  }
  int status = 0;
  ::waitpid(pid_, &status, 0);
  std::lock_guard lk(mu_);
  // code_ is set only after waitpid has reaped the child, so a Wait that returns a value means the
  // process is gone. Death by a signal gives -1.
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  eof_ = true;
  cv_.notify_all();
}

bool Child::WaitOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // The predicate also stops at eof. The final find tells a match apart from exit or timeout: a
  // child that exits without printing the text returns false at once instead of waiting out the
  // timeout.
  return cv_.wait_for(lk, timeout, [&] { return out_.find(text) != std::string::npos || eof_; }) &&
         out_.find(text) != std::string::npos;
}

bool Child::WaitError(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return err_.find(text) != std::string::npos || eof_; }) &&
         err_.find(text) != std::string::npos;
}

void Child::Signal(int sig) {
  std::lock_guard lk(mu_);
  // Signals are sent only before the child is reaped; after that its pid may belong to another
  // process.
  if (!code_) ::kill(pid_, sig);
}

std::optional<int> Child::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // A timeout of 0 just reads the current state.
  cv_.wait_for(lk, timeout, [&] { return code_.has_value(); });
  return code_;
}

std::string Child::Out() const {
  std::lock_guard lk(mu_);
  return out_;
}

std::string Child::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

Child::~Child() {
  // A child that is still running is killed, so its pipes close, pump finishes, and join returns.
  if (!Wait(std::chrono::milliseconds(0))) {
    ::kill(pid_, SIGKILL);
  }
  if (reader_.joinable()) reader_.join();
}

}  // namespace testsupport
