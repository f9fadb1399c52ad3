#pragma once
// Certificates made by the test suite: a private CA and leaves signed by it.

#include <openssl/types.h>

#include <string>
#include <vector>

namespace testsupport {

struct KeyCert {
  std::string certPEM;
  std::string keyPEM;
  EVP_PKEY* key = nullptr;  // owned
  X509* cert = nullptr;     // owned
  KeyCert() = default;
  KeyCert(KeyCert&&) noexcept;
  KeyCert& operator=(KeyCert&&) noexcept;
  ~KeyCert();
};

KeyCert MakeCA(const std::string& commonName);
// names: "DNS:localhost", "IP:127.0.0.1", ... ; usage "server" or "client".
KeyCert MakeLeaf(const KeyCert& ca, const std::string& commonName,
                 const std::vector<std::string>& names, const std::string& usage);

}  // namespace testsupport
