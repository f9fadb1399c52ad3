#pragma once
// Test helpers: a temporary directory removed at the end of the test, files
// written into it, and a child process run to completion with its output.

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file below the directory (parents created) and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path);
unsigned FileMode(const std::string& path);  // permission bits

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal
  std::string out, err;
};
// Runs argv[0] (searched on PATH) with extra environment variables (an empty
// value unsets the variable) and waits for it.
ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {});

// The build directory under test (QUILLNET_BUILD_DIR, set by CTest) and the
// quillnet executable in it.
std::string BuildDir();
std::string QuillnetBinary();

}  // namespace testsupport

namespace testsupport {

// A child process whose standard output and error are collected as it runs.
class Child {
 public:
  // With emptyUnsets, an env entry with an empty value unsets that variable.
  Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
        bool emptyUnsets = false);
  ~Child();
  // Waits until standard output contains text; false on timeout or exit.
  bool WaitOutput(const std::string& text, std::chrono::milliseconds timeout);
  bool WaitError(const std::string& text, std::chrono::milliseconds timeout);
  void Signal(int sig);
  // The exit code (-1 when killed by a signal), or nullopt if it did not end in time.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Out() const;
  std::string Err() const;
  int pid() const { return pid_; }

 private:
  void pump();
  int pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  bool eof_ = false;
  std::optional<int> code_;
  std::thread reader_;
};

}  // namespace testsupport
