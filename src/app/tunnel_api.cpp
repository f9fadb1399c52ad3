/*
 * Serves one fixed JSON document over HTTP/1 with Boost.Beast. Listen binds the acceptor; Serve
 * then accepts in a loop and spawns one serveConn coroutine per connection, recording each stream
 * in `open` until that coroutine ends. Shutdown sets shuttingDown and closes the acceptor, which
 * makes Serve's pending accept fail and return no error. It then waits for `open` to drain within
 * the grace period and closes whatever is left. Every coroutine holds a shared_ptr to Impl, so the
 * state outlives the TunnelAPI while they finish.
 */
#include "app/tunnel_api.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <set>

#include "base/text.h"

namespace app {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;

namespace {
constexpr auto nothrow = asio::as_tuple(asio::use_awaitable);
// Set before each request read and cleared once it is read. An idle keep-alive connection is
// therefore closed 5 s after its last answer, while writing a reply has no limit.
constexpr auto kHeaderLimit = std::chrono::seconds(5);
}  // namespace

struct TunnelAPI::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::any_io_executor e, std::string b) : ex(e), acceptor(e), body(std::move(b)) {}
  asio::any_io_executor ex;
  tcp::acceptor acceptor;
  std::string body;
  bool shuttingDown = false;
  // Streams whose serveConn has not ended; Shutdown polls this set until it is empty.
  std::set<std::shared_ptr<beast::tcp_stream>> open;

  http::response<http::string_body> reply(const http::request<http::string_body>& req) {
    http::response<http::string_body> res;
    res.version(req.version());
    // Keep-alive follows the request, and serveConn closes the connection when it is off.
    res.keep_alive(req.keep_alive());
    std::string_view target = req.target();
    // The query is ignored, so "/api/tunnel?x=1" still gets the document.
    target = target.substr(0, target.find('?'));
    if (target == "/api/tunnel") {
      if (req.method() == http::verb::get) {
        res.result(http::status::ok);
        res.set(http::field::content_type, "application/json");
        res.body() = body;
      } else {
        res.result(http::status::method_not_allowed);
        res.set(http::field::content_type, "text/plain; charset=utf-8");
        res.body() = "method not allowed\n";
      }
    } else if (target == "/healthz") {
      res.result(http::status::ok);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "ok\n";
    } else {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "404 page not found\n";
    }
    // Sets Content-Length from the body, which keep-alive clients need to find the end of the
    // reply.
    res.prepare_payload();
    return res;
  }

  asio::awaitable<void> serveConn(std::shared_ptr<beast::tcp_stream> stream) {
    beast::flat_buffer buf;
    for (;;) {
      http::request<http::string_body> req;
      stream->expires_after(kHeaderLimit);
      auto [ec, n] = co_await http::async_read(*stream, buf, req, nothrow);
      if (ec) break;
      stream->expires_never();
      auto res = reply(req);
      auto [wec, wn] = co_await http::async_write(*stream, res, nothrow);
      // shuttingDown is checked only after a write, so a request already being read during the
      // grace period still gets its answer before the connection closes.
      if (wec || !res.keep_alive() || shuttingDown) break;
    }
    beast::error_code ignored;
    stream->socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream->close();
    // Erasing here is what lets Shutdown's wait end early.
    open.erase(stream);
  }
};

TunnelAPI::TunnelAPI(asio::any_io_executor ex, std::string body)
    : impl_(std::make_shared<Impl>(ex, std::move(body))) {}

TunnelAPI::~TunnelAPI() = default;

base::Error TunnelAPI::Listen(const std::string& addr) {
  std::string host, port;
  if (!base::SplitHostPort(addr, &host, &port)) {
    return base::Error::New("listen tcp " + addr + ": missing port in address");
  }
  boost::system::error_code ec;
  // An empty host binds all interfaces, e.g. ":4041". make_address does no lookup, so
  // "localhost:4041" fails here.
  auto ip = asio::ip::make_address(host.empty() ? "0.0.0.0" : host, ec);
  if (ec) return base::Error::New("listen tcp " + addr + ": " + ec.message());
  auto p = base::ParseInt(port);
  // Port 0 passes the check, and the system picks the port, which Port() then reports.
  if (!p || *p < 0 || *p > 65535) return base::Error::New("listen tcp " + addr + ": invalid port");
  tcp::endpoint ep(ip, static_cast<unsigned short>(*p));
  auto& acc = impl_->acceptor;
  acc.open(ep.protocol(), ec);
  // reuse_address lets a restarted command bind the port while sockets from the previous run are
  // still in TIME_WAIT.
  if (!ec) acc.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc.bind(ep, ec);
  if (!ec) acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    acc.close();
    return base::Error::FromErrno("listen tcp " + addr + ": bind", ec.value());
  }
  return base::Error();
}

// Needs a successful Listen, since the throwing local_endpoint overload fails on a closed
// acceptor.
unsigned short TunnelAPI::Port() const {
  return impl_->acceptor.local_endpoint().port();
}

asio::awaitable<base::Error> TunnelAPI::Serve() {
  // The copy keeps Impl alive for as long as this loop runs.
  auto impl = impl_;
  for (;;) {
    auto [ec, sock] = co_await impl->acceptor.async_accept(nothrow);
    if (ec) {
      // After Shutdown closes the acceptor, the failed accept is the normal end.
      if (impl->shuttingDown) co_return base::Error();
      co_return base::Error::New("accept: " + ec.message());
    }
    auto stream = std::make_shared<beast::tcp_stream>(std::move(sock));
    impl->open.insert(stream);
    asio::co_spawn(impl->ex, impl->serveConn(stream), [impl](std::exception_ptr) {});
  }
}

asio::awaitable<void> TunnelAPI::Shutdown(std::chrono::steady_clock::duration grace) {
  auto impl = impl_;
  impl->shuttingDown = true;
  boost::system::error_code ignored;
  impl->acceptor.close(ignored);
  asio::steady_timer t(impl->ex);
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (!impl->open.empty() && std::chrono::steady_clock::now() < deadline) {
    t.expires_after(std::chrono::milliseconds(20));
    co_await t.async_wait(nothrow);
  }
  // Loops over a copy because each serveConn erases its stream from `open` when it resumes after
  // the close.
  for (auto& s : std::set(impl->open)) s->close();
}

}  // namespace app
