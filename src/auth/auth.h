#pragma once
// The agent's mutual-TLS client identity towards the gateway server.

#include <openssl/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace auth {

// The one application protocol the agent offers.
inline constexpr std::string_view kALPN = "quiln/1";

// A TLS client configuration: one client identity, only the CA file's roots,
// TLS 1.3 at least, ALPN "quiln/1", and the server name to send and check.
class TLSConfig {
 public:
  SSL_CTX* Context() const { return ctx_.get(); }
  const std::string& ServerName() const { return serverName_; }
  // Per-connection settings for a new SSL made from Context(): SNI for DNS names,
  // and the certificate check against the name or, for an IP address (bracketed
  // or not), against the certificate's IP addresses.
  base::Error Configure(SSL* ssl) const;

 private:
  friend base::Result<TLSConfig> ClientTLSConfig(const std::string&, const std::string&,
                                                 const std::string&, std::string);
  std::shared_ptr<SSL_CTX> ctx_;
  std::string serverName_;
};

// Errors: "carregar cert/key cliente: <cause>", "ler CA: <cause>", "CA PEM inválido".
base::Result<TLSConfig> ClientTLSConfig(const std::string& certFile, const std::string& keyFile,
                                        const std::string& caFile, std::string serverName);

// The TLS server name for a server_addr: the text before the last ":" when that
// ":" exists and is not the first character, else the whole text.
std::string ServerNameFromAddr(std::string_view serverAddr);

}  // namespace auth
