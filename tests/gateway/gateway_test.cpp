// The development gateway's own guarantees: who may connect, and the HTTPS front
// door that routes by SNI.

#include "gateway/gateway.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <regex>

#include "support/gwfixture.h"
#include "support/tcpserver.h"

namespace gateway {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;
using testsupport::GatewayFixture;
using testsupport::KeyCert;

// A blocking TLS client; returns the handshake error text ("" when it succeeded)
// and, after a request, the whole response.
struct TlsClient {
  // All the work happens in the constructor: set up the context, connect, handshake, then either
  // send the request and read until an error, or read one byte for the verdict. error holds the
  // first failure's text.
  TlsClient(uint16_t port, const std::string& sni, const KeyCert* ca, const KeyCert* clientCert,
            std::string request = "", bool awaitVerdict = true)
      : ctx(ssl::context::tls_client) {
    // With a CA, it is trusted and the server is verified; without one, the server's certificate
    // is not checked.
    if (ca) X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx.native_handle()), ca->cert);
    ctx.set_verify_mode(ca ? ssl::verify_peer : ssl::verify_none);
    if (clientCert) {
      SSL_CTX_use_certificate(ctx.native_handle(), clientCert->cert);
      SSL_CTX_use_PrivateKey(ctx.native_handle(), clientCert->key);
    }
    // ALPN wire format: a length byte of 7, then the 7-byte protocol name.
    const unsigned char alpn[] = {7, 'q', 'u', 'i', 'l', 'n', '/', '1'};
    SSL_CTX_set_alpn_protos(ctx.native_handle(), alpn, sizeof alpn);
    // The SSL object copies the context's settings when it is made: make it now.
    streamPtr = std::make_unique<ssl::stream<tcp::socket>>(io, ctx);
    auto& stream = *streamPtr;
    // SNI is sent only when a name is given; hostname checking is added only when verifying
    // against a CA.
    if (!sni.empty()) {
      SSL_set_tlsext_host_name(stream.native_handle(), sni.c_str());
      if (ca) SSL_set1_host(stream.native_handle(), sni.c_str());
    }
    stream.next_layer().connect({asio::ip::address_v4::loopback(), port});
    // A 5 s receive timeout turns a silent server into a read error instead of a hang.
    timeval tv{5, 0};
    setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::client, ec);
    if (ec) {
      error = ec.message();
      return;
    }
    if (!request.empty()) {
      asio::write(stream, asio::buffer(request), ec);
      // Reads until any error, so end of stream or the timeout ends the response.
      for (;;) {
        char buf[16384];
        size_t n = stream.read_some(asio::buffer(buf), ec);
        if (ec) break;
        response.append(buf, n);
      }
    } else if (awaitVerdict) {
      // In TLS 1.3 a refused client certificate shows at the first read.
      char c;
      stream.read_some(asio::buffer(&c, 1), ec);
      // A clean end of stream counts as acceptance; any other error is the refusal.
      if (ec && ec != asio::error::eof) error = ec.message();
    }
  }
  asio::io_context io;
  ssl::context ctx;
  std::unique_ptr<ssl::stream<tcp::socket>> streamPtr;
  std::string error, response;
};

TEST(Gateway, RefusesAgentsWithoutTheRightCertificate) {
  GatewayFixture f;
  KeyCert otherCA = testsupport::MakeCA("other CA");
  KeyCert stranger = testsupport::MakeLeaf(otherCA, "stranger", {}, "client");
  struct Case {
    std::string what;
    const KeyCert* cert;
  } cases[] = {{"no client certificate", nullptr}, {"certificate from another CA", &stranger}};
  for (const auto& c : cases) {
    // No SNI and no request, so the constructor waits for the verdict on the first read.
    TlsClient t(f.gw->Port(), "", &f.ca, c.cert);
    EXPECT_NE(t.error, "") << c.what;
  }
  // An accepted agent hears nothing until it speaks: do not wait for a verdict.
  TlsClient good(f.gw->Port(), "", &f.ca, &f.agent, "", false);
  EXPECT_EQ(good.error, "");
  // Polls up to 200 times at 5 ms, about 1 s, for the gateway to count the connection.
  for (int i = 0; i < 200 && f.gw->Connections() == 0; i++) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.gw->Connections(), 1u);
}

// A service behind the agent: answers one HTTP request.
asio::awaitable<void> site(tcp::socket s) {
  // The request's content is ignored. The body "site!" is 5 bytes, which matches the
  // Content-Length.
  char buf[4096];
  co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
  std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nsite!";
  co_await asio::async_write(s, asio::buffer(resp), asio::as_tuple(asio::use_awaitable));
  s.shutdown(tcp::socket::shutdown_send);
}

TEST(Gateway, FrontDoorRoutesBySNIThroughTheTunnelCommand) {
  testsupport::LoopbackServer service(site);
  Options opts;
  // Port 0 lets the system choose; FrontDoorPort reports the real port afterwards.
  opts.httpsListen = "127.0.0.1:0";
  GatewayFixture f({}, opts);
  // The server certificate is signed by the fixture CA, so clients trusting f.ca can verify the
  // front door for c77-1.localhost.
  KeyCert wildcard = testsupport::MakeLeaf(f.ca, "*.localhost",
                                           {"DNS:*.localhost", "DNS:c77-1.localhost"}, "server");
  auto front = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX_use_certificate(front->native_handle(), wildcard.cert);
  SSL_CTX_use_PrivateKey(front->native_handle(), wildcard.key);
  auto gw = f.gw;
  std::promise<base::Error> listened;
  // ListenFrontDoor runs on the gateway's io thread. The promise carries its error back, and get
  // blocks until it has run.
  f.gwIO.Post([&] { listened.set_value(gw->ListenFrontDoor(front)); });
  ASSERT_FALSE(listened.get_future().get());
  uint16_t frontPort = f.gw->FrontDoorPort();

  std::string cfg =
      f.dir.Write("dev.yaml", "server_addr: 127.0.0.1:" + std::to_string(f.gw->Port()) +
                                  "\ncliente_id: 77\ncert_file: " + f.certFile +
                                  "\nkey_file: " + f.keyFile + "\nca_file: " + f.caFile + "\n");
  testsupport::Child t({testsupport::QuillnetBinary(), "tunnel", "--config", cfg, "--api-addr", "",
                        std::to_string(service.port())});
  ASSERT_TRUE(t.WaitOutput("Ctrl+C pra fechar", 10s)) << t.Err();

  // SNI c77-1.localhost selects the tunnel of cliente 77 and device 1. The page must come from the
  // local site.
  TlsClient page(frontPort, "c77-1.localhost", &f.ca, nullptr,
                 "GET / HTTP/1.1\r\nHost: c77-1.localhost\r\n\r\n");
  EXPECT_EQ(page.error, "");
  EXPECT_NE(page.response.find("\r\n\r\nsite!"), std::string::npos) << page.response;

  // No tunnel answers to c78, so the handshake is refused. No CA is given, so the failure cannot
  // come from client-side verification.
  TlsClient unknown(frontPort, "c78-1.localhost", nullptr, nullptr, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(unknown.error, "");  // refused in the handshake
  EXPECT_EQ(unknown.response, "");
  // A hello without SNI is refused as well.
  TlsClient noName(frontPort, "", nullptr, nullptr, "GET / HTTP/1.1\r\n\r\n");
  EXPECT_NE(noName.error, "");

  t.Signal(SIGINT);
  EXPECT_EQ(t.Wait(10s), 0);
}

TEST(Gateway, BinaryRefusesBadFlagsAndUnreadableCertificates) {
  std::string gw = testsupport::BuildDir() + "/quillnet-gateway";
  // Without arguments the required certificate flags are missing: exit status 1.
  auto noCerts = testsupport::RunProcess({gw});
  EXPECT_EQ(noCerts.exitCode, 1);
  EXPECT_EQ(noCerts.err, "ERRO: -cert, -key e -client-ca são obrigatórios\n");
  // An unknown flag gives exit status 2 and usage text on stderr.
  auto badFlag = testsupport::RunProcess({gw, "--nope"});
  EXPECT_EQ(badFlag.exitCode, 2);
  EXPECT_EQ(
      badFlag.err.rfind("flag provided but not defined: -nope\nUsage of quillnet-gateway:\n", 0),
      0u);
  // An unreadable server certificate gives exit status 1, and the message names its path.
  auto missing = testsupport::RunProcess(
      {gw, "--cert", "/nonexistent.pem", "--key", "/nonexistent.key", "--client-ca", "/x"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_EQ(missing.err, "ERRO: certificado do servidor ilegível: /nonexistent.pem\n");
}

}  // namespace
}  // namespace gateway
