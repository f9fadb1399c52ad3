/*
 * Builds throwaway PKI for tests: make creates a P-256 key and an X.509 v3 certificate, which is
 * self-signed when no CA is given. Otherwise it is a leaf signed by the CA's key, with basic
 * constraints, key usage and optional SANs, and both the certificate and the key are exported as
 * PEM text. KeyCert owns the OpenSSL key and certificate and frees them on destruction; moving
 * transfers or swaps them so each is freed once.
 */
#include "support/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>
#include <utility>

namespace testsupport {

namespace {

// Copies the memory BIO's contents into a string and frees the BIO, so callers must not touch the
// BIO afterwards.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  return s;
}

void addExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // Giving both issuer and subject lets values such as "hash" for the subject key identifier be
  // computed. The nodb context means no config-file sections can be referenced.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

KeyCert make(const KeyCert* ca, const std::string& cn, const std::vector<std::string>& names,
             const std::string& usage) {
  // Shared across all calls in the process, so certificates made in one run get distinct serial
  // numbers 1, 2, 3, …
  static long serial = 1;
  KeyCert kc;
  kc.key = EVP_EC_gen("P-256");
  kc.cert = X509_new();
  // The version field is zero-based, so 2 marks an X.509 v3 certificate, which the extensions
  // below require.
  X509_set_version(kc.cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(kc.cert), serial++);
  // Valid from one hour in the past to 30 days ahead, so a new certificate is accepted at once
  // despite small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(kc.cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(kc.cert), 3600L * 24 * 30);
  X509_set_pubkey(kc.cert, kc.key);
  X509_NAME* name = X509_get_subject_name(kc.cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without a CA the certificate is its own issuer and is signed below with its own key.
  X509* issuer = ca ? ca->cert : kc.cert;
  X509_set_issuer_name(kc.cert, X509_get_subject_name(issuer));
  if (ca == nullptr) {
    addExt(kc.cert, issuer, NID_basic_constraints, "critical,CA:TRUE");
    addExt(kc.cert, issuer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(kc.cert, issuer, NID_basic_constraints, "critical,CA:FALSE");
    // Any usage other than "client", including an empty one, yields serverAuth.
    addExt(kc.cert, issuer, NID_ext_key_usage, usage == "client" ? "clientAuth" : "serverAuth");
    if (!names.empty()) {
      std::string san;
      for (const auto& n : names) san += (san.empty() ? "" : ",") + n;
      addExt(kc.cert, issuer, NID_subject_alt_name, san);
    }
  }
  addExt(kc.cert, issuer, NID_subject_key_identifier, "hash");
  X509_sign(kc.cert, ca ? ca->key : kc.key, EVP_sha256());

  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, kc.cert);
  kc.certPEM = bioText(b);
  b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, kc.key, nullptr, nullptr, 0, nullptr, nullptr);
  kc.keyPEM = bioText(b);
  return kc;
}

}  // namespace

KeyCert::KeyCert(KeyCert&& o) noexcept
    : certPEM(std::move(o.certPEM)),
      keyPEM(std::move(o.keyPEM)),
      key(std::exchange(o.key, nullptr)),
      cert(std::exchange(o.cert, nullptr)) {}

// Swapping rather than freeing hands this object's old key and certificate to `o`, whose
// destructor releases them.
KeyCert& KeyCert::operator=(KeyCert&& o) noexcept {
  std::swap(certPEM, o.certPEM);
  std::swap(keyPEM, o.keyPEM);
  std::swap(key, o.key);
  std::swap(cert, o.cert);
  return *this;
}

KeyCert::~KeyCert() {
  EVP_PKEY_free(key);
  X509_free(cert);
}

KeyCert MakeCA(const std::string& commonName) {
  return make(nullptr, commonName, {}, "");
}

KeyCert MakeLeaf(const KeyCert& ca, const std::string& commonName,
                 const std::vector<std::string>& names, const std::string& usage) {
  return make(&ca, commonName, names, usage);
}

}  // namespace testsupport
