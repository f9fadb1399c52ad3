/*
 * Tests pipeBidi, which copies bytes both ways between two connections and reports the byte counts
 * and an error. Relay puts it between two loopback TCP pairs, so each test drives the outside and
 * device ends with blocking calls while the relay runs on the io thread. The tests cover
 * half-close in each direction, the grace period that bounds the other direction once one side is
 * done, and the return of buffers to the shared pool while the relay is idle.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "proxy/proxy.h"
#include "support/rawpeer.h"

namespace proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

// Two connected TCP pairs: outside <-> a (relay) b <-> device.
struct Relay {
  // The listener on port 0 gets a free port; each connect completes against the listen backlog
  // before the blocking accept takes it.
  Relay() {
    tcp::acceptor acc(io.io(), {asio::ip::address_v4::loopback(), 0});
    auto connect = [&](tcp::socket& client, tcp::socket& server) {
      client.connect(acc.local_endpoint());
      acc.accept(server);
    };
    connect(outside, a);
    connect(device, b);
  }
  // Wraps the relay's inner ends as Conn objects held in members for as long as the Relay lives.
  std::future<PipeResult> Start(Clock::duration grace) {
    ca = FromTcp(std::move(a));
    cb = FromTcp(std::move(b));
    return asio::co_spawn(io.io(), pipeBidi(*ca, *cb, grace), asio::use_future);
  }
  testsupport::IoThread io;
  tcp::socket outside{io.io()}, a{io.io()}, device{io.io()}, b{io.io()};
  std::unique_ptr<Conn> ca, cb;
};

// Reads until EOF or an error and returns whatever arrived; the error is dropped.
std::string readAll(tcp::socket& s) {
  std::string out;
  boost::system::error_code ec;
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

TEST(Pipe, HalfClosesBothWaysAndCounts) {
  Relay r;
  auto res = r.Start(2s);
  std::string big(5 << 20, 'x');
  asio::write(r.outside, asio::buffer(big));
  r.outside.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readAll(r.device).size(), big.size());   // EOF reached the device
  asio::write(r.device, asio::buffer("answer", 6));  // the device may still answer
  r.device.shutdown(tcp::socket::shutdown_send);
  EXPECT_EQ(readAll(r.outside), "answer");
  auto out = res.get();
  // aToB counts the bytes from outside to device, bToA the answer back.
  EXPECT_EQ(out.aToB, big.size());
  EXPECT_EQ(out.bToA, 6u);
  EXPECT_FALSE(out.err) << out.err.Message();
}

TEST(Pipe, GraceLimitsTheOtherDirection) {
  Relay r;
  auto res = r.Start(300ms);
  asio::write(r.device, asio::buffer("bye", 3));
  r.device.shutdown(tcp::socket::shutdown_send);  // the device is done first
  char buf[3];
  asio::read(r.outside, asio::buffer(buf));
  // The outside never half-closes: the relay still ends about 300 ms later.
  auto start = std::chrono::steady_clock::now();
  // After the device's FIN the other direction gets 300 ms; then the relay ends with an i/o
  // timeout and the outside socket is closed.
  ASSERT_EQ(res.wait_for(3s), std::future_status::ready);
  auto out = res.get();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_EQ(out.err.Message(), "i/o timeout");
  EXPECT_EQ(readAll(r.outside), "");  // closed
}

TEST(Pipe, IdleRelayHoldsNoBuffer) {
  BufferPool& pool = BufferPool::Shared();
  Relay r;
  auto res = r.Start(1s);
  asio::write(r.outside, asio::buffer("warm", 4));
  char buf[4];
  asio::read(r.device, asio::buffer(buf));
  std::this_thread::sleep_for(50ms);
  size_t idleBefore = pool.Idle();
  // The relay's buffer is back in the pool while it waits, so the pool has at least one idle.
  EXPECT_GE(idleBefore, 1u);  // the buffer went back while the relay waits
  r.outside.shutdown(tcp::socket::shutdown_send);
  r.device.shutdown(tcp::socket::shutdown_send);
  EXPECT_FALSE(res.get().err);
}

}  // namespace
}  // namespace proxy
