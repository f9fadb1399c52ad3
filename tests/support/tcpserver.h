#pragma once
// A TCP service on 127.0.0.1 (a port of its own) for tests and benchmarks: each
// accepted connection runs the handler coroutine on the server's io thread.

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>

#include "support/rawpeer.h"

namespace testsupport {

class LoopbackServer {
 public:
  using Handler = std::function<boost::asio::awaitable<void>(boost::asio::ip::tcp::socket)>;
  explicit LoopbackServer(Handler handler)
      : handler_(std::move(handler)),
        acceptor_(io_.io(), {boost::asio::ip::address_v4::loopback(), 0}),
        port_(acceptor_.local_endpoint().port()) {
    boost::asio::co_spawn(io_.io(), loop(), boost::asio::detached);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  boost::asio::awaitable<void> loop() {
    for (;;) {
      auto [ec, s] =
          co_await acceptor_.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      accepted_++;
      boost::asio::co_spawn(io_.io(), handler_(std::move(s)), boost::asio::detached);
    }
  }
  Handler handler_;
  IoThread io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  uint16_t port_;
  std::atomic<int> accepted_{0};
};

}  // namespace testsupport
