#pragma once
// A session under test on its own io thread, facing a raw-frame peer: the test
// writes and reads frames byte by byte on the other end of a socket pair.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "mux/frame.h"
#include "mux/mux.h"

namespace testsupport {

struct Frame {
  mux::FrameHeader h;
  std::string payload;
};

// The test's end of the connection: blocking I/O with time limits.
class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {}
  ~RawPeer();
  void Send(const mux::FrameHeader& h, const std::string& payload = "");
  void SendRaw(const std::string& bytes);
  // The next frame, or nothing when none arrives in time or the connection ended.
  std::optional<Frame> Recv(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The next frame that is not a ping or window update without flags (skips
  // keep-alive noise and plain window updates).
  std::optional<Frame> RecvSkipping(std::chrono::milliseconds timeout, bool skipPings,
                                    bool skipPlainUpdates);
  // True when the session closes its end (an end or a reset) within the timeout
  // without sending anything more.
  bool ClosedWithoutData(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True when nothing arrives during the whole period (and the connection stays open).
  bool Quiet(std::chrono::milliseconds period);
  void CloseWrite();
  int fd() const { return fd_; }

 private:
  bool readExact(char* p, size_t n, std::chrono::steady_clock::time_point deadline);
  int fd_;
  std::string pending_;
};

// Runs an io_context on a thread of its own.
class IoThread {
 public:
  IoThread();
  ~IoThread();
  boost::asio::io_context& io() { return io_; }
  // Runs a coroutine on the io thread and waits for its result.
  template <class T>
  T Run(std::function<boost::asio::awaitable<T>()> f,
        std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    // Wrapped in optional: co_spawn's future wants a default-constructible result.
    auto fut = boost::asio::co_spawn(
        io_, [f]() -> boost::asio::awaitable<std::optional<T>> { co_return co_await f(); },
        boost::asio::use_future);
    if (fut.wait_for(timeout) != std::future_status::ready) throw std::runtime_error("timed out");
    return std::move(*fut.get());
  }
  void Post(std::function<void()> f);

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A session over one end of a socket pair; the other end is the raw peer.
struct RawSession {
  RawSession(mux::Role role, mux::Settings s);
  ~RawSession();
  IoThread io;
  std::shared_ptr<mux::Session> session;
  std::unique_ptr<RawPeer> peer;

  base::Result<std::shared_ptr<mux::Stream>> Open();
  base::Result<std::shared_ptr<mux::Stream>> Accept();
  base::Error Write(const std::shared_ptr<mux::Stream>& s, const std::string& data);
  // Reads until n bytes or an error; returns what was read and the error.
  std::pair<std::string, base::Error> Read(const std::shared_ptr<mux::Stream>& s, size_t n);
  bool Closed();
  base::Error Reason();
};

}  // namespace testsupport
