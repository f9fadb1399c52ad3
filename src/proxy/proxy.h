#pragma once
// The two-way byte relay between two connections (a data stream and a device
// connection), with half-close in both directions and a grace period.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace proxy {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

inline constexpr size_t kBufferSize = 64 * 1024;
inline constexpr Clock::duration kGrace = std::chrono::seconds(15);

// A byte connection the relay can use.
class Conn {
 public:
  virtual ~Conn() = default;
  // Completes when a Read would not wait (bytes, end of stream or an error are
  // ready), so a waiting relay holds no buffer. Fails once a read deadline passes.
  virtual asio::awaitable<base::Error> WaitReadable() = 0;
  // Up to b.size() bytes; 0 at end of stream.
  virtual asio::awaitable<base::Result<size_t>> Read(asio::mutable_buffer b) = 0;
  // Every byte, or an error.
  virtual asio::awaitable<base::Error> Write(asio::const_buffer b) = 0;
  // Half-close: no more bytes are sent; reading goes on.
  virtual void CloseWrite() = 0;
  virtual void SetReadDeadline(Clock::time_point deadline) = 0;
  virtual void Close() = 0;
  // TCP no-delay, where the connection is TCP.
  virtual void SetNoDelay() {}
};

std::unique_ptr<Conn> FromTcp(asio::ip::tcp::socket s);

// Copy buffers of kBufferSize bytes, shared by all relays.
class BufferPool {
 public:
  static BufferPool& Shared();
  std::unique_ptr<uint8_t[]> Get();
  void Put(std::unique_ptr<uint8_t[]> b);
  size_t Idle() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<uint8_t[]>> free_;
};

struct PipeResult {
  uint64_t aToB = 0;
  uint64_t bToA = 0;
  base::Error err;  // the forward copy's error, else the backward one's; end of stream is none
};

// pipeBidi(a, b, 15 s).
asio::awaitable<PipeResult> PipeBidi(Conn& a, Conn& b);
// Copies a→b and b→a at once. When one direction ends, the receiving side is
// half-closed and the other direction gets `grace` to finish (a fixed limit, not
// an idle time). Both connections are closed at the end.
asio::awaitable<PipeResult> pipeBidi(Conn& a, Conn& b, Clock::duration grace);
// Copies until src ends or a read or write fails; returns the bytes copied.
asio::awaitable<std::pair<uint64_t, base::Error>> copyBuf(Conn& dst, Conn& src);

// The error of a read that passed its deadline.
base::Error TimeoutError();

}  // namespace proxy
