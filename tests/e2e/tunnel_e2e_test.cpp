// The real `quillnet tunnel` binary against the development gateway on loopback.

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <regex>

#include "support/gwfixture.h"
#include "support/tcpserver.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::Child;
using testsupport::GatewayFixture;

// 16 << 20 is 16,777,216 bytes, which is 16 MiB.
constexpr size_t kBigBody = 16 << 20;

// Fills n bytes from a linear congruential generator with a fixed seed of 12345. uint32_t wraps
// modulo 2^32, and each byte is the top 8 bits of the state, so the same n gives the same bytes.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (auto& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A local web service: GET /big answers 16 MiB, anything else a short text.
struct WebService {
  // Members initialize in declaration order: both bodies exist before the server can call serve
  // through this, and port is read only after the server is built.
  std::string big = pattern(kBigBody), small = "hello from the service";
  testsupport::LoopbackServer server{[this](tcp::socket s) { return serve(std::move(s)); }};
  uint16_t port = server.port();

  // Reads up to the end of the request headers. The "GET /big" prefix test (rfind at 0) picks the
  // 16 MiB body; any other request gets the short text. Then it sends Content-Length, the body and
  // a half-close.
  asio::awaitable<void> serve(tcp::socket s) {
    std::string req;
    auto [ec, n] = co_await asio::async_read_until(s, asio::dynamic_buffer(req), "\r\n\r\n",
                                                   asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    const std::string& body = req.rfind("GET /big", 0) == 0 ? big : small;
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                       "\r\nConnection: close\r\n\r\n";
    co_await asio::async_write(s, asio::buffer(head), asio::as_tuple(asio::use_awaitable));
    co_await asio::async_write(s, asio::buffer(body), asio::as_tuple(asio::use_awaitable));
    s.shutdown(tcp::socket::shutdown_send);
  }
};

// A blocking HTTP/1.1 GET over a fresh connection; the whole response.
std::string get(uint16_t port, const std::string& path) {
  // Each call has its own io_context, so calls can run on many threads at once. connect throws if
  // nothing listens.
  asio::io_context io;
  tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  asio::write(s, asio::buffer(req));
  std::string out;
  boost::system::error_code ec;
  // Reads until end of stream. The expected eof lands in ec, so every byte read is returned.
  asio::read(s, asio::dynamic_buffer(out), ec);
  return out;
}

// Everything after the first blank line; "" when the headers never end.
std::string bodyOf(const std::string& response) {
  auto at = response.find("\r\n\r\n");
  return at == std::string::npos ? "" : response.substr(at + 4);
}

// Port 0 asks the system for a free port. The acceptor closes on return, which frees the port for
// the child to bind.
uint16_t freePort() {
  asio::io_context io;
  tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// A cliente_id of 77 and no state_dir. The return value is the path of the written file.
std::string writeConfig(GatewayFixture& f, const std::string& serverAddr) {
  return f.dir.Write("dev.yaml", "server_addr: " + serverAddr + "\ncliente_id: 77\ncert_file: " +
                                     f.certFile + "\nkey_file: " + f.keyFile +
                                     "\nca_file: " + f.caFile + "\nlog_level: debug\n");
}

size_t count(const std::vector<std::string>& lines, const std::string& part) {
  size_t n = 0;
  // The bool from the comparison adds 0 or 1 for each line.
  for (const auto& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

TEST(TunnelE2E, TcpModeRelaysAndReleasesOnCtrlC) {
  WebService web;
  GatewayFixture f;
  uint16_t api = freePort();
  std::string cfg = writeConfig(f, "127.0.0.1:" + std::to_string(f.gw->Port()));
  // --https=false selects TCP mode; the last argument is the local target, given as a bare port.
  Child t({testsupport::QuillnetBinary(), "tunnel", "--config", cfg, "--https=false", "--api-addr",
           "127.0.0.1:" + std::to_string(api), std::to_string(web.port)});
  // Stdout is parsed only once the banner's last line has appeared.
  ASSERT_TRUE(t.WaitOutput("Ctrl+C pra fechar", 10s)) << t.Out() << t.Err();
  std::smatch m;
  std::string out = t.Out();
  // The public port is taken from the banner, since the gateway assigns it.
  ASSERT_TRUE(std::regex_search(out, m, std::regex("público : 127\\.0\\.0\\.1:([0-9]+)\n")));
  uint16_t pub = static_cast<uint16_t>(std::stoi(m[1]));
  EXPECT_NE(out.find("    local   : 127.0.0.1:" + std::to_string(web.port) + "\n"),
            std::string::npos);
  EXPECT_NE(out.find("    cliente : 77\n"), std::string::npos);
  EXPECT_NE(out.find("    api     : http://127.0.0.1:" + std::to_string(api) + "/api/tunnel\n"),
            std::string::npos);

  // 16 MiB through the public port, byte-exact.
  EXPECT_TRUE(bodyOf(get(pub, "/big")) == web.big);
  // 64 connections at once.
  std::vector<std::future<std::string>> many;
  // 64 threads, each with its own connection, all through the same public port.
  for (int i = 0; i < 64; i++) {
    many.push_back(std::async(std::launch::async, [pub] { return bodyOf(get(pub, "/")); }));
  }
  int ok = 0;
  for (auto& r : many) ok += r.get() == web.small;
  EXPECT_EQ(ok, 64);

  // The local API.
  std::string doc = get(api, "/api/tunnel");
  EXPECT_NE(doc.find("Content-Type: application/json"), std::string::npos);
  // The API document must match exactly, trailing newline included.
  EXPECT_EQ(bodyOf(doc),
            "{\"public_url\":\"http://127.0.0.1:" + std::to_string(pub) +
                "\",\"public_host\":\"127.0.0.1\",\"public_port\":" + std::to_string(pub) +
                ",\"target\":\"127.0.0.1:" + std::to_string(web.port) +
                "\",\"cliente_id\":77,\"mode\":\"tcp\"}\n");
  EXPECT_EQ(bodyOf(get(api, "/healthz")), "ok\n");

  // SIGINT stands in for Ctrl+C: the exit status is 0, the closing line is printed, and the port
  // is released.
  t.Signal(SIGINT);
  auto code = t.Wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0) << t.Err();
  EXPECT_NE(t.Out().find("→ tunnel fechado.\n"), std::string::npos);
  // Polls the gateway's received lines for up to 2 s until exactly one release_port has arrived.
  EXPECT_TRUE(f.gw->WaitReceived(
      [](const auto& lines) { return count(lines, "\"type\":\"release_port\"") == 1; }, 2s));
  // The release must name id 3 and device 1, and it appears once.
  EXPECT_EQ(count(f.gw->Received(), "\"type\":\"release_port\",\"id\":3,\"device_id\":1}"), 1u);
}

TEST(TunnelE2E, HttpsModeRegistersTwiceAndRelaysStreams) {
  WebService web;
  GatewayFixture f;
  uint16_t api = freePort();
  std::string cfg = writeConfig(f, "127.0.0.1:" + std::to_string(f.gw->Port()));
  // No --https=false and a URL target, so HTTPS mode. The /x path is dropped: the API reports only
  // host:port as the target.
  Child t({testsupport::QuillnetBinary(), "tunnel", "--config", cfg, "--api-addr",
           "127.0.0.1:" + std::to_string(api),
           "http://127.0.0.1:" + std::to_string(web.port) + "/x"});
  ASSERT_TRUE(t.WaitOutput("Ctrl+C pra fechar", 10s)) << t.Err();
  EXPECT_NE(t.Out().find("    público : https://c77-1.localhost:8443\n"), std::string::npos);
  // The command's own request and the re-registration of the first session.
  EXPECT_TRUE(f.gw->WaitReceived(
      [](const auto& l) { return count(l, "\"type\":\"request_https_tunnel\"") == 2; }, 3s));
  EXPECT_EQ(bodyOf(get(api, "/api/tunnel")),
            "{\"public_url\":\"https://c77-1.localhost:8443\",\"public_host\":\"c77-1.localhost\","
            "\"public_port\":8443,\"target\":\"127.0.0.1:" +
                std::to_string(web.port) + "\",\"cliente_id\":77,\"mode\":\"https\"}\n");
  // POST gets 405.
  {
    asio::io_context io;
    tcp::socket s(io);
    s.connect({asio::ip::address_v4::loopback(), api});
    std::string req =
        "POST /api/tunnel HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    asio::write(s, asio::buffer(req));
    std::string resp;
    boost::system::error_code ec;
    asio::read(s, asio::dynamic_buffer(resp), ec);
    // rfind at 0 checks that the response starts with a 405 status line.
    EXPECT_EQ(resp.rfind("HTTP/1.1 405", 0), 0u) << resp;
    EXPECT_EQ(bodyOf(resp), "method not allowed\n");
  }
  // A data stream for any device id reaches the one target.
  std::string resp = f.ThroughStream(77, 999, "GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  // The gateway uses device 999 here; in HTTPS mode it still reaches the single local target.
  EXPECT_TRUE(bodyOf(resp) == web.big);
  t.Signal(SIGTERM);
  auto code = t.Wait(10s);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  // No release_port is sent at any point in HTTPS mode.
  EXPECT_EQ(count(f.gw->Received(), "release_port"), 0u);  // nothing released in HTTPS mode
}

TEST(TunnelE2E, ApiPortTakenAndApiOff) {
  WebService web;
  GatewayFixture f;
  asio::io_context io;
  // The acceptor stays open through both runs, so the address stays taken.
  tcp::acceptor taken(io, {asio::ip::address_v4::loopback(), 0});
  std::string takenAddr = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  std::string cfg = writeConfig(f, "127.0.0.1:" + std::to_string(f.gw->Port()));
  // Two runs: a taken API address, then "", which turns the API off. In both the tunnel must start
  // and the banner must lack the api line.
  for (std::string apiAddr : {takenAddr, std::string()}) {
    Child t({testsupport::QuillnetBinary(), "tunnel", "--config", cfg, "--api-addr", apiAddr,
             std::to_string(web.port)});
    ASSERT_TRUE(t.WaitOutput("Ctrl+C pra fechar", 10s)) << t.Err();
    EXPECT_EQ(t.Out().find("    api "), std::string::npos);  // no api line
    if (!apiAddr.empty()) {
      // The warning goes to standard error, which may be read after the banner.
      EXPECT_TRUE(t.WaitError("api local nao subiu (porta ocupada?)\" addr=" + apiAddr, 5s))
          << t.Err();
    }
    t.Signal(SIGINT);
    EXPECT_EQ(t.Wait(10s), 0);
  }
}

TEST(TunnelE2E, UnreachableGatewayEndsWithStatusOne) {
  GatewayFixture f;
  // A port with nothing listening, so the gateway is unreachable.
  std::string cfg = writeConfig(f, "127.0.0.1:" + std::to_string(freePort()));
  auto start = std::chrono::steady_clock::now();
  // The target 3000 is never dialed; the command fails while waiting for its first request.
  Child t({testsupport::QuillnetBinary(), "tunnel", "--config", cfg, "--api-addr", "", "3000"});
  auto code = t.Wait(30s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 1);
  EXPECT_NE(t.Err().find("ERRO: request_https_tunnel: aguardando conexão com o servidor: "
                         "context deadline exceeded\n"),
            std::string::npos)
      << t.Err();
  // The 14–20 s window checks that the command waits for a connection until its deadline and then
  // gives up, instead of failing at once or hanging.
  EXPECT_GE(took, 14s);
  EXPECT_LE(took, 20s);
}

// Runs the binary synchronously for each case. Config and TLS errors exit with 1, argument errors
// with 2, and the whole stderr is compared.
TEST(TunnelE2E, StartupFailures) {
  GatewayFixture f;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  } cases[] = {
      {{"tunnel", "--config", f.dir / "missing.yaml", "3000"},
       1,
       "ERRO: load config: ler " + (f.dir / "missing.yaml") + ": open " + (f.dir / "missing.yaml") +
           ": no such file or directory\n"},
      {{"tunnel", "--config",
        f.dir.Write("nocert.yaml", "server_addr: x:1\nca_file: " + f.caFile + "\n"), "3000"},
       1,
       "ERRO: montar TLS: carregar cert/key cliente: open : no such file or directory\n"},
      {{"tunnel", "3000", "--https=false"},
       2,
       "ERRO: só 1 target por vez (extras ignorados: [--https=false])\n"
       "pra tunelar múltiplos targets em paralelo, rode outro processo com outro cliente_id.\n"},
      {{"tunnel", "myhost"},
       2,
       "ERRO: target \"myhost\" precisa ser <porta>, :<porta>, <host>:<porta> ou "
       "http(s)://<host>[:porta]\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {testsupport::QuillnetBinary()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = testsupport::RunProcess(argv);
    // The last argument names the failing case in the message.
    EXPECT_EQ(r.exitCode, c.code) << c.args.back();
    EXPECT_EQ(r.err, c.err);
  }
}

}  // namespace
