/*
 * Connects to host:port with one timer that bounds both the name lookup and the connect. Each step
 * races its operation against the timer with the || operator, which cancels whichever loses; index
 * 1 means the timer finished first. The timer is started only once, so lookup time reduces what is
 * left for connecting.
 */
#include "app/dial.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/text.h"

namespace app {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

asio::awaitable<base::Result<std::unique_ptr<proxy::Conn>>> DialTCP(
    std::string target, std::chrono::steady_clock::duration limit) {
  constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
  auto ex = co_await asio::this_coro::executor;
  std::string host, port;
  // A target with no port fails at once, before any lookup or timer.
  if (!base::SplitHostPort(target, &host, &port)) {
    co_return base::Error::Wrap("dial " + target, base::Error::New("missing port in address"));
  }
  asio::steady_timer timer(ex, limit);
  tcp::resolver resolver(ex);
  auto resolved =
      co_await (resolver.async_resolve(host, port, nothrow) || timer.async_wait(nothrow));
  // Example: with a 5 s limit and a lookup that takes 4 s, the connect has the remaining 1 s.
  if (resolved.index() == 1) {
    co_return base::Error::Wrap("dial " + target, base::Error::New("i/o timeout"));
  }
  auto [rec, endpoints] = std::get<0>(resolved);
  if (rec)
    co_return base::Error::Wrap("dial " + target,
                                base::Error::New("lookup " + host + ": " + rec.message()));
  tcp::socket sock(ex);
  auto conn = co_await (asio::async_connect(sock, endpoints, nothrow) || timer.async_wait(nothrow));
  if (conn.index() == 1) {
    co_return base::Error::Wrap("dial " + target, base::Error::New("i/o timeout"));
  }
  // System-category errors become an errno-based error from the raw value; any other category
  // keeps asio's message text.
  if (auto ec = std::get<0>(std::get<0>(conn)); ec) {
    co_return base::Error::Wrap("dial " + target,
                                ec.category() == boost::system::system_category()
                                    ? base::Error::FromErrno("connect", ec.value())
                                    : base::Error::New(ec.message()));
  }
  co_return proxy::FromTcp(std::move(sock));
}

}  // namespace app
