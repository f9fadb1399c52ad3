/*
 * Relays bytes in both directions between two Conn objects. TcpConn adapts an asio socket: Read
 * first tries a non-blocking read and otherwise waits in WaitReadable, which races socket
 * readiness against a rearm waiter and an optional deadline timer. copyBuf moves one direction,
 * borrowing a pooled buffer only while data is ready. pipeBidi runs two copyBuf coroutines at
 * once; when one ends, it half-closes the receiving side and gives that side's reads a grace
 * deadline, so the other direction either finishes or times out.
 */
#include "proxy/proxy.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <optional>

#include "base/waiter.h"

namespace proxy {

using namespace asio::experimental::awaitable_operators;

namespace {

// Awaited operations return their error_code in a tuple instead of throwing.
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// At most 64 idle buffers of 64 KiB, 4 MiB in all, are kept; extra returns are freed.
constexpr size_t kMaxIdleBuffers = 64;

base::Error ioError(const boost::system::error_code& ec) {
  return base::Error::WithCode(ec.message(), ec);
}

// The socket is non-blocking: Read takes what is there and only waits through
// WaitReadable, which alone deals with the read deadline. SetReadDeadline wakes a
// wait in progress so that it picks up the new deadline.
class TcpConn : public Conn {
 public:
  explicit TcpConn(asio::ip::tcp::socket s) : s_(std::move(s)), rearm_(s_.get_executor()) {
    boost::system::error_code ignored;
    // Needed so that read_some returns would_block instead of blocking the thread; a failure here
    // is ignored.
    s_.non_blocking(true, ignored);
  }

  asio::awaitable<base::Error> WaitReadable() override {
    // Cancellation of this coroutine's own awaits, as done by the || operator to the losing
    // operations, does not throw here.
    co_await asio::this_coro::throw_if_cancelled(false);
    for (;;) {
      // Checked before every wait, including after a rearm, so moving the deadline into the past
      // ends the wait with TimeoutError.
      if (deadline_ && Clock::now() >= *deadline_) co_return TimeoutError();
      boost::system::error_code ec;
      if (deadline_) {
        // A new timer is armed on every pass so that it always uses the current deadline.
        asio::steady_timer t(s_.get_executor(), *deadline_);
        auto r = co_await (s_.async_wait(asio::ip::tcp::socket::wait_read, nothrow) ||
                           rearm_.Wait(nothrow) || t.async_wait(nothrow));
        // Alternative 0 is the socket wait; a rearm (1) or the timer (2) loops back to check the
        // deadline again.
        if (r.index() != 0) continue;  // deadline passed or changed: look again
        ec = std::get<0>(std::get<0>(r));
      } else {
        auto r = co_await (s_.async_wait(asio::ip::tcp::socket::wait_read, nothrow) ||
                           rearm_.Wait(nothrow));
        if (r.index() != 0) continue;
        ec = std::get<0>(std::get<0>(r));
      }
      if (ec) co_return ioError(ec);
      co_return base::Error();
    }
  }

  asio::awaitable<base::Result<size_t>> Read(asio::mutable_buffer b) override {
    for (;;) {
      boost::system::error_code ec;
      size_t n = s_.read_some(b, ec);
      if (!ec) co_return n;
      // End of stream is reported as 0 bytes rather than as an error.
      if (ec == asio::error::eof) co_return size_t{0};
      if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ioError(ec);
      // A would-block read waits for readiness and then tries again; a deadline or socket error
      // from the wait is returned.
      if (base::Error e = co_await WaitReadable()) co_return e;
    }
  }

  asio::awaitable<base::Error> Write(asio::const_buffer b) override {
    // async_write completes only when every byte is written or an error occurs.
    auto [ec, n] = co_await asio::async_write(s_, b, nothrow);
    if (ec) co_return ioError(ec);
    co_return base::Error();
  }

  void CloseWrite() override {
    boost::system::error_code ignored;
    s_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  void SetReadDeadline(Clock::time_point d) override {
    deadline_ = d;
    // Wakes any WaitReadable in progress so it picks up the new deadline.
    rearm_.Notify();
  }
  void Close() override {
    boost::system::error_code ignored;
    s_.close(ignored);
  }
  void SetNoDelay() override {
    boost::system::error_code ignored;
    s_.set_option(asio::ip::tcp::no_delay(true), ignored);
  }

 private:
  asio::ip::tcp::socket s_;
  base::Waiter rearm_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace

base::Error TimeoutError() {
  return base::Error::WithCode("i/o timeout", std::make_error_code(std::errc::timed_out));
}

std::unique_ptr<Conn> FromTcp(asio::ip::tcp::socket s) {
  return std::make_unique<TcpConn>(std::move(s));
}

BufferPool& BufferPool::Shared() {
  // Created once on first use in a thread-safe way and never destroyed, so buffers can still be
  // returned at exit.
  static BufferPool* pool = new BufferPool;
  return *pool;
}

std::unique_ptr<uint8_t[]> BufferPool::Get() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  // Allocated outside the lock when no idle buffer is available.
  return std::unique_ptr<uint8_t[]>(new uint8_t[kBufferSize]);
}

void BufferPool::Put(std::unique_ptr<uint8_t[]> b) {
  std::lock_guard lk(mu_);
  // When 64 buffers are already idle, b is freed as it goes out of scope.
  if (free_.size() < kMaxIdleBuffers) free_.push_back(std::move(b));
}

size_t BufferPool::Idle() const {
  std::lock_guard lk(mu_);
  return free_.size();
}

asio::awaitable<std::pair<uint64_t, base::Error>> copyBuf(Conn& dst, Conn& src) {
  BufferPool& pool = BufferPool::Shared();
  uint64_t total = 0;
  std::unique_ptr<uint8_t[]> buf;
  base::Error err;
  for (;;) {
    if (!buf) {
      // Waiting for bytes holds no buffer: idle relays cost little memory.
      if ((err = co_await src.WaitReadable())) break;
      buf = pool.Get();
    }
    auto r = co_await src.Read(asio::buffer(buf.get(), kBufferSize));
    if (!r) {
      err = r.error();
      break;
    }
    // A read of 0 ends the copy with no error.
    if (*r == 0) break;  // end of stream
    if ((err = co_await dst.Write(asio::buffer(buf.get(), *r)))) break;
    total += *r;
    // A full buffer means more is probably waiting: keep it for the next read.
    if (*r < kBufferSize) pool.Put(std::move(buf));
  }
  // A buffer still held at an error or at end of stream goes back to the pool.
  if (buf) pool.Put(std::move(buf));
  co_return std::make_pair(total, err);
}

asio::awaitable<PipeResult> PipeBidi(Conn& a, Conn& b) {
  return pipeBidi(a, b, kGrace);
}

asio::awaitable<PipeResult> pipeBidi(Conn& a, Conn& b, Clock::duration grace) {
  a.SetNoDelay();
  b.SetNoDelay();
  PipeResult res;
  base::Error fwdErr, bwdErr;
  // Forward copies a to b. When it ends, b stops sending, and the backward copy, which reads from
  // b, gets at most `grace` more; for example, with 15 s it ends 15 s later unless it has finished
  // already.
  auto forward = [&]() -> asio::awaitable<void> {
    auto [n, err] = co_await copyBuf(b, a);
    res.aToB = n;
    fwdErr = err;
    b.CloseWrite();
    b.SetReadDeadline(Clock::now() + grace);
  };
  auto backward = [&]() -> asio::awaitable<void> {
    auto [n, err] = co_await copyBuf(a, b);
    res.bToA = n;
    bwdErr = err;
    a.CloseWrite();
    a.SetReadDeadline(Clock::now() + grace);
  };
  // Both copies run concurrently and both must finish; the reference captures stay valid because
  // the locals outlive this await.
  co_await (forward() && backward());
  a.Close();
  b.Close();
  // The forward error is preferred when both directions failed.
  res.err = fwdErr ? fwdErr : bwdErr;
  co_return res;
}

}  // namespace proxy
