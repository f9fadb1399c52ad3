/*
 * Connects a mux client and server Session over a real loopback TCP connection, with each side on
 * its own io thread, either as plain TCP or wrapped in mutual TLS 1.3. The TLS variant makes a new
 * CA with server and client leaves and builds the client context through auth::ClientTLSConfig. It
 * runs both handshakes before starting the sessions, so tests get two ready sessions.
 */
#include "support/muxpair.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <stdexcept>

#include "auth/auth.h"
#include "mux/transport.h"
#include "support/certs.h"
#include "support/tmpdir.h"

namespace testsupport {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The server side of the identity: its certificate, and the client CA it demands.
std::shared_ptr<asio::ssl::context> serverContext(const KeyCert& server, const KeyCert& ca) {
  // Requires TLS 1.3 and a client certificate that chains to the given CA; a client without one
  // fails the handshake.
  auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  SSL_CTX* c = ctx->native_handle();
  SSL_CTX_set_min_proto_version(c, TLS1_3_VERSION);
  SSL_CTX_use_certificate(c, server.cert);
  SSL_CTX_use_PrivateKey(c, server.key);
  X509_STORE_add_cert(SSL_CTX_get_cert_store(c), ca.cert);
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return ctx;
}

}  // namespace

MuxPair::MuxPair(Kind kind, mux::Settings clientSettings, mux::Settings serverSettings) {
  // Binding to port 0 takes a free ephemeral port. The blocking connect can finish before accept
  // because the kernel completes it into the listen backlog, so one thread can do both.
  tcp::acceptor acceptor(serverIO.io(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  auto port = acceptor.local_endpoint().port();
  tcp::socket serverSock(serverIO.io());
  tcp::socket clientSock(clientIO.io());
  clientSock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
  acceptor.accept(serverSock);

  if (kind == Kind::kTCP) {
    server = mux::Session::Start(mux::MakeTcpTransport(std::move(serverSock)), mux::Role::kServer,
                                 serverSettings);
    client = mux::Session::Start(mux::MakeTcpTransport(std::move(clientSock)), mux::Role::kClient,
                                 clientSettings);
    return;
  }

  // A new CA and leaves per pair; the server's SAN "localhost" matches the name passed to
  // ClientTLSConfig.
  KeyCert ca = MakeCA("pair CA");
  KeyCert srv = MakeLeaf(ca, "gateway", {"DNS:localhost"}, "server");
  KeyCert cli = MakeLeaf(ca, "agent", {}, "client");
  TempDir dir;
  auto cfg = auth::ClientTLSConfig(dir.Write("c.pem", cli.certPEM), dir.Write("c.key", cli.keyPEM),
                                   dir.Write("ca.pem", ca.certPEM), "localhost");
  if (!cfg) throw std::runtime_error(cfg.error().Message());
  // The asio context adopts the native handle and frees it on destruction, so the extra reference
  // keeps cfg's own reference valid.
  SSL_CTX_up_ref(cfg->Context());
  asio::ssl::context clientCtx(cfg->Context());  // takes the reference
  auto serverCtx = serverContext(srv, ca);

  mux::TlsTransport::Stream serverTls(std::move(serverSock), *serverCtx);
  mux::TlsTransport::Stream clientTls(std::move(clientSock), clientCtx);
  // Applies cfg's per-connection settings to the client SSL handle before the handshake; a failure
  // throws.
  if (auto e = cfg->Configure(clientTls.native_handle())) throw std::runtime_error(e.Message());
  // Both handshakes run at once: the server's on its io thread.
  std::promise<boost::system::error_code> serverDone;
  // The server handshake is started asynchronously on its io thread while this thread performs the
  // blocking client handshake; doing both on one thread would wait forever. Capturing by reference
  // is safe because the constructor blocks on serverDone before returning.
  serverTls.async_handshake(asio::ssl::stream_base::server,
                            [&](boost::system::error_code ec) { serverDone.set_value(ec); });
  boost::system::error_code ec;
  clientTls.handshake(asio::ssl::stream_base::client, ec);
  if (ec) throw std::runtime_error("client handshake: " + ec.message());
  if (auto sec = serverDone.get_future().get()) {
    throw std::runtime_error("server handshake: " + sec.message());
  }
  server = mux::Session::Start(mux::MakeTlsTransport(std::move(serverTls)), mux::Role::kServer,
                               serverSettings);
  client = mux::Session::Start(mux::MakeTlsTransport(std::move(clientTls)), mux::Role::kClient,
                               clientSettings);
}

// Each Close is posted to its session's io thread, and the copied pointers keep both sessions
// alive until it runs. The short sleep lets the closes run before the io threads go away.
MuxPair::~MuxPair() {
  auto c = client, s = server;
  clientIO.Post([c] { c->Close(); });
  serverIO.Post([s] { s->Close(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

}  // namespace testsupport
