// Feeds arbitrary bytes to a session as if they came from its peer. The session
// must neither crash nor hang, and hold no more than its windows and backlog allow.
// The first byte picks the role.

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cstdint>
#include <cstdlib>

#include "mux/transport.h"

namespace asio = boost::asio;
using Socket = asio::local::stream_protocol::socket;

namespace {

constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);

// Reads each accepted stream to its end, answering a little, then closes it.
asio::awaitable<void> serveStream(std::shared_ptr<mux::Stream> s) {
  uint8_t buf[4096];
  for (int i = 0;; i++) {
    auto r = co_await s->Read(asio::buffer(buf));
    if (!r) break;
    if (i < 4) co_await s->Write(asio::buffer(buf, std::min<size_t>(*r, 64)));
  }
  s->Close();
}

asio::awaitable<void> acceptAll(std::shared_ptr<mux::Session> session) {
  for (;;) {
    auto s = co_await session->Accept();
    if (!s) co_return;
    asio::co_spawn(session->Executor(), serveStream(*s), asio::detached);
  }
}

asio::awaitable<void> openOne(std::shared_ptr<mux::Session> session) {
  auto s = co_await session->Open();
  if (!s) co_return;
  co_await (*s)->Write(asio::buffer("hello\n", 6));
  co_await serveStream(*s);
}

asio::awaitable<void> peerWrite(Socket& peer, const uint8_t* data, size_t size) {
  co_await asio::async_write(peer, asio::buffer(data, size), nothrow);
  boost::system::error_code ignored;
  peer.shutdown(Socket::shutdown_send, ignored);
}

asio::awaitable<void> peerDrain(Socket& peer) {
  uint8_t buf[16384];
  for (;;) {
    auto [ec, n] = co_await peer.async_read_some(asio::buffer(buf), nothrow);
    if (ec) co_return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  mux::Role role = (data[0] & 1) ? mux::Role::kServer : mux::Role::kClient;
  data++;
  size--;

  asio::io_context io;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  Socket mine(io), peer(io);
  mine.assign(asio::local::stream_protocol(), fds[0]);
  peer.assign(asio::local::stream_protocol(), fds[1]);

  mux::Settings s = mux::Config();
  s.EnableKeepAlive = false;
  s.ConnectionWriteTimeout = std::chrono::seconds(2);
  auto session =
      mux::Session::Start(std::make_unique<mux::SocketTransport<Socket>>(std::move(mine)), role, s);
  asio::co_spawn(io, acceptAll(session), asio::detached);
  asio::co_spawn(io, openOne(session), asio::detached);
  asio::co_spawn(io, peerWrite(peer, data, size), asio::detached);
  asio::co_spawn(io, peerDrain(peer), asio::detached);
  // The peer's end of input ends the session, and with it every task: work left
  // after seconds is a hang.
  io.run_for(std::chrono::seconds(10));
  if (!io.stopped()) std::abort();
  return 0;
}
