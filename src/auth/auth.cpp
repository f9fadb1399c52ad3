/*
 * Builds the agent's mutual-TLS client context from PEM files and applies per-connection
 * server-name checks. ClientTLSConfig loads the client chain and key through loadIdentity, trusts
 * only the CA file's certificates, requires TLS 1.3 and peer verification, and sets ALPN. The
 * returned TLSConfig shares its SSL_CTX through a shared_ptr. Configure must be called on each SSL
 * made from that context before its handshake, using a name that ServerNameFromAddr can derive
 * from a server address.
 */
#include "auth/auth.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <vector>

#include "base/pem.h"
#include "platform/fs.h"

namespace auth {

using base::Error;

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Accepts exactly one DER certificate. d2i_X509 advances p past the bytes it used, so if p stops
// short of the end there are extra bytes, and the result is dropped.
X509Ptr parseCert(const std::string& der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x != nullptr && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);  // trailing bytes: not one certificate
    x = nullptr;
  }
  return X509Ptr(x);
}

// The last OpenSSL error as text, or the fallback.
std::string sslError(const char* fallback) {
  // Peeks at the newest error, then clears the whole queue so that older entries do not surface in
  // later calls.
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : fallback;
}

Error loadIdentity(SSL_CTX* ctx, const std::string& certFile, const std::string& keyFile) {
  auto certText = platform::ReadFile(certFile);
  if (!certText) return certText.error();
  std::vector<X509Ptr> chain;
  // Non-certificate blocks are skipped. The first certificate becomes the leaf, and the rest are
  // added as chain certificates in file order.
  for (auto& block : base::PemBlocks(*certText)) {
    if (block.type != "CERTIFICATE") continue;
    auto x = parseCert(block.der);
    if (!x) return Error::New("certificado inválido em " + certFile);
    chain.push_back(std::move(x));
  }
  if (chain.empty()) return Error::New("nenhum certificado PEM em " + certFile);

  auto keyText = platform::ReadFile(keyFile);
  if (!keyText) return keyText.error();
  BIO* bio = BIO_new_mem_buf(keyText->data(), static_cast<int>(keyText->size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  // The BIO is freed before the result is checked, so it is released on both paths.
  BIO_free(bio);
  if (key == nullptr) {
    ERR_clear_error();
    return Error::New("nenhuma chave privada PEM em " + keyFile);
  }
  bool ok = SSL_CTX_use_certificate(ctx, chain[0].get()) == 1;
  for (size_t i = 1; ok && i < chain.size(); i++)
    ok = SSL_CTX_add1_chain_cert(ctx, chain[i].get()) == 1;
  ok = ok && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  // SSL_CTX_use_PrivateKey takes its own reference, so the local key is freed here whether or not
  // loading succeeded.
  EVP_PKEY_free(key);
  // Any failure in the loading steps above, as well as a key that does not match the leaf, is
  // reported with the same mismatch message.
  if (!ok || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    return Error::New("a chave privada não corresponde ao certificado");
  }
  return Error();
}

}  // namespace

base::Result<TLSConfig> ClientTLSConfig(const std::string& certFile, const std::string& keyFile,
                                        const std::string& caFile, std::string serverName) {
  // SSL_CTX_free is the deleter, so copies of TLSConfig share one context, and it is freed when
  // the last copy goes.
  std::shared_ptr<SSL_CTX> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Error::New("SSL_CTX_new: " + sslError("out of memory"));

  if (Error e = loadIdentity(ctx.get(), certFile, keyFile)) {
    return Error::Wrap("carregar cert/key cliente", e);
  }

  auto caText = platform::ReadFile(caFile);
  if (!caText) return Error::Wrap("ler CA", caText.error());
  // Only the CA file's certificates are trusted; the system store is never loaded.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx.get());
  int added = 0;
  for (auto& block : base::PemBlocks(*caText)) {
    // Blocks with headers and non-certificate blocks are ignored. Certificates that fail to parse
    // or to be added are skipped silently, and it is an error only when none is accepted.
    if (block.type != "CERTIFICATE" || block.hasHeaders) continue;
    if (auto x = parseCert(block.der); x && X509_STORE_add_cert(store, x.get()) == 1) added++;
  }
  // Clears errors left by skipped certificates so that they do not show up in a later sslError.
  ERR_clear_error();
  if (added == 0) return Error::New("CA PEM inválido");

  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  // SSL_VERIFY_PEER with no callback makes the handshake fail when the server's chain does not
  // verify against this store.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  const unsigned char alpn[] = {7, 'q', 'u', 'i', 'l', 'n', '/', '1'};
  if (SSL_CTX_set_alpn_protos(ctx.get(), alpn, sizeof alpn) != 0) {
    return Error::New("ALPN: " + sslError("set_alpn_protos"));
  }

  TLSConfig cfg;
  cfg.ctx_ = std::move(ctx);
  cfg.serverName_ = std::move(serverName);
  return cfg;
}

Error TLSConfig::Configure(SSL* ssl) const {
  std::string host = serverName_;
  // A bracketed IPv6 literal such as "[::1]" is unbracketed before the address test.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) return Error::New("tls: nome do servidor vazio");
  unsigned char buf[16];
  // buf only receives the parsed address; 16 bytes fits either family.
  bool isIP =
      inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
  bool ok;
  if (isIP) {
    // No server name indication for an address; the check uses the IP SANs.
    ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
  } else {
    // For a DNS name, both SNI and hostname verification are set, and both must succeed.
    ok = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
  }
  if (!ok) return Error::New("tls: nome do servidor " + host + ": " + sslError("inválido"));
  return Error();
}

std::string ServerNameFromAddr(std::string_view serverAddr) {
  // Splits at the last colon: "gw.example:443" gives "gw.example", and "[::1]:443" gives "[::1]",
  // whose brackets Configure strips. ":443" is returned whole.
  auto i = serverAddr.rfind(':');
  if (i == std::string_view::npos || i == 0) return std::string(serverAddr);
  return std::string(serverAddr.substr(0, i));
}

}  // namespace auth
