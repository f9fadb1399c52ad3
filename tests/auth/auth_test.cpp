/*
 * Tests ClientTLSConfig against a real OpenSSL server on loopback. Each case starts a TlsServer
 * that accepts one connection on its own thread, demands a client certificate from the test CA,
 * offers ALPN "quiln/1" and records the handshake result, SNI and client CN. connectWith drives
 * the client side with the config's context and Configure. The fixture creates a CA, a second
 * unrelated CA and the leaf certificates, and writes the client's files to disk because
 * ClientTLSConfig takes paths.
 */
#include "auth/auth.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "support/certs.h"
#include "support/tmpdir.h"

namespace auth {
namespace {

using testsupport::KeyCert;
using testsupport::TempDir;

// Five-second receive and send timeouts on both ends, so a stalled handshake fails instead of
// hanging the test.
void setTimeouts(int fd) {
  timeval tv{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// A TLS server on 127.0.0.1 that accepts one connection, requires a client
// certificate from clientCA, and records what it saw.
class TlsServer {
 public:
  // A maxVersion of 0 keeps the library defaults; any other value pins the server to TLS 1.2 up to
  // that version, which gives a server the client must refuse.
  TlsServer(const KeyCert& server, const KeyCert& clientCA, int maxVersion = 0) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, server.cert);
    SSL_CTX_use_PrivateKey(ctx_, server.key);
    if (maxVersion != 0) {
      SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
      SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    }
    X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx_), clientCA.cert);
    // FAIL_IF_NO_PEER_CERT makes the handshake fail when the client sends no certificate.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
           unsigned inlen, void*) {
          // ALPN wire format: a length byte followed by the name, and 7 is the length of
          // "quiln/1".
          static const unsigned char ours[] = {7, 'q', 'u', 'i', 'l', 'n', '/', '1'};
          unsigned char* sel = nullptr;
          if (SSL_select_next_proto(&sel, outlen, ours, sizeof ours, in, inlen) !=
              OPENSSL_NPN_NEGOTIATED) {
            // NOACK lets the handshake go on without ALPN, so the client would then see an empty
            // protocol.
            return SSL_TLSEXT_ERR_NOACK;
          }
          *out = sel;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address has port 0, so the kernel picks a free port, read back through
    // getsockname.
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd_, 1);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The socket is already listening when the thread starts, so the client can connect as soon as
    // the constructor returns.
    thread_ = std::thread([this] { serveOne(); });
  }
  // Join first so serveOne is done with fd_ and ctx_ before they are freed; joinable() covers
  // tests that already called Join.
  ~TlsServer() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  void Join() { thread_.join(); }
  bool handshakeOK = false;
  std::string sni, clientCN;

 private:
  void serveOne() {
    int c = accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    setTimeouts(c);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    if (SSL_accept(ssl) == 1) {
      handshakeOK = true;
      if (const char* n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) sni = n;
      if (X509* peer = SSL_get1_peer_certificate(ssl)) {
        char cn[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        clientCN = cn;
        X509_free(peer);
      }
      SSL_write(ssl, "ok", 2);
      SSL_shutdown(ssl);
    }
    // Empties this thread's OpenSSL error queue so a failed handshake leaves nothing behind for
    // later calls.
    ERR_clear_error();
    SSL_free(ssl);
    close(c);
  }
  SSL_CTX* ctx_;
  int fd_;
  int port_ = 0;
  std::thread thread_;
};

struct Handshake {
  bool ok = false;
  std::string alpn;
};

Handshake connectWith(const TLSConfig& cfg, int port) {
  Handshake h;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  setTimeouts(fd);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    SSL* ssl = SSL_new(cfg.Context());
    // Configure reports failure through a base::Error, and a falsy error means success.
    EXPECT_FALSE(cfg.Configure(ssl));
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) == 1) {
      // In TLS 1.3 the server's verdict on our certificate arrives with the first read.
      char buf[2];
      h.ok = SSL_read(ssl, buf, 2) == 2;
      const unsigned char* p;
      unsigned len;
      SSL_get0_alpn_selected(ssl, &p, &len);
      // When no protocol was negotiated, len is 0 and alpn stays empty.
      h.alpn.assign(reinterpret_cast<const char*>(p), len);
    }
    ERR_clear_error();
    SSL_free(ssl);
  }
  close(fd);
  return h;
}

class TLSTest : public ::testing::Test {
 protected:
  // The server leaf names localhost and both loopback addresses; the client leaf's CN agent-1 is
  // what the server should record.
  TLSTest()
      : ca(testsupport::MakeCA("quillnet test CA")),
        otherCA(testsupport::MakeCA("other CA")),
        server(testsupport::MakeLeaf(ca, "gateway", {"DNS:localhost", "IP:127.0.0.1", "IP:::1"},
                                     "server")),
        client(testsupport::MakeLeaf(ca, "agent-1", {}, "client")) {
    certFile = dir.Write("client.pem", client.certPEM);
    keyFile = dir.Write("client.key", client.keyPEM);
    caFile = dir.Write("ca.pem", ca.certPEM);
  }
  TLSConfig config(const std::string& name) {
    auto cfg = ClientTLSConfig(certFile, keyFile, caFile, name);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    return *cfg;
  }
  TempDir dir;
  KeyCert ca, otherCA, server, client;
  std::string certFile, keyFile, caFile;
};

TEST_F(TLSTest, MutualHandshakeWithNameOrAddress) {
  struct Case {
    std::string name, wantSNI;
  } cases[] = {{"localhost", "localhost"}, {"127.0.0.1", ""}, {"[::1]", ""}};
  for (const auto& c : cases) {
    TlsServer srv(server, ca);
    Handshake h = connectWith(config(c.name), srv.port());
    srv.Join();
    EXPECT_TRUE(h.ok) << c.name;
    EXPECT_TRUE(srv.handshakeOK) << c.name;
    EXPECT_EQ(h.alpn, "quiln/1");
    EXPECT_EQ(srv.sni, c.wantSNI) << c.name;
    EXPECT_EQ(srv.clientCN, "agent-1");
  }
}

TEST_F(TLSTest, HandshakeFails) {
  KeyCert foreign = testsupport::MakeLeaf(otherCA, "gateway", {"DNS:localhost"}, "server");
  struct Case {
    std::string what, name;
    const KeyCert* serverCert;
    int maxVersion;
  } cases[] = {
      {"wrong name", "gw.example", &server, 0},
      {"wrong address", "127.0.0.2", &server, 0},
      {"server from another CA", "localhost", &foreign, 0},
      {"TLS 1.2 only server", "localhost", &server, TLS1_2_VERSION},
  };
  for (const auto& c : cases) {
    TlsServer srv(*c.serverCert, ca, c.maxVersion);
    Handshake h = connectWith(config(c.name), srv.port());
    srv.Join();
    EXPECT_FALSE(h.ok) << c.what;
    EXPECT_FALSE(srv.handshakeOK) << c.what;
  }
}

TEST_F(TLSTest, ErrorTexts) {
  std::string missing = dir / "missing.pem";
  auto caErr = ClientTLSConfig(certFile, keyFile, missing, "localhost");
  ASSERT_FALSE(caErr);
  EXPECT_EQ(caErr.error().Message(), "ler CA: open " + missing + ": no such file or directory");
  // An empty CA path fails at open with an empty file name in the message.
  EXPECT_EQ(ClientTLSConfig(certFile, keyFile, "", "x").error().Message(),
            "ler CA: open : no such file or directory");

  // A key PEM, text without PEM and an empty file all give the same error, since none of them
  // yields a CA certificate.
  for (std::string text : {client.keyPEM, std::string("no pem here\n"), std::string()}) {
    auto r = ClientTLSConfig(certFile, keyFile, dir.Write("bad-ca.pem", text), "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "CA PEM inválido");
  }
  std::string corrupt = "-----BEGIN CERTIFICATE-----\nAAAA!!!!\n-----END CERTIFICATE-----\n";
  std::string garbage = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  // Certificate blocks that do not parse are skipped, as long as at least one valid certificate is
  // present.
  EXPECT_TRUE(ClientTLSConfig(certFile, keyFile,
                              dir.Write("mixed.pem", corrupt + garbage + ca.certPEM), "x"));

  KeyCert other = testsupport::MakeLeaf(ca, "x", {}, "client");
  // A key that does not match the certificate is rejected while loading the client identity,
  // before any connection is made.
  auto mismatch = ClientTLSConfig(certFile, dir.Write("other.key", other.keyPEM), caFile, "x");
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().Message().rfind("carregar cert/key cliente: ", 0), 0u);
  auto noCert = ClientTLSConfig(missing, keyFile, caFile, "x");
  EXPECT_EQ(noCert.error().Message(),
            "carregar cert/key cliente: open " + missing + ": no such file or directory");
  // The identity is checked before the CA file.
  EXPECT_EQ(ClientTLSConfig(missing, keyFile, missing, "x").error().Message().rfind("carregar", 0),
            0u);
}

// Only the trailing :port is removed: brackets stay on IPv6 hosts, ":443" with no host is returned
// as it is, and text without a port is unchanged.
TEST(ServerName, FromAddr) {
  struct Case {
    std::string addr, want;
  } cases[] = {
      {"gw.example:443", "gw.example"}, {"gw.example", "gw.example"},
      {"[::1]:8443", "[::1]"},          {":443", ":443"},
      {"10.0.0.1:1", "10.0.0.1"},       {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ServerNameFromAddr(c.addr), c.want) << c.addr;
}

}  // namespace
}  // namespace auth
