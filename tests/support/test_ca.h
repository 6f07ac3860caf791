// A certificate authority made at test time (P-256 keys), and the server and
// client certificates it signs, for the TLS tests and the loopback servers.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

namespace korvex::test {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

std::string pem_of(X509* cert);
// The key in PEM, encrypted (AES-256-CBC) when `password` is not empty.
std::string pem_of(EVP_PKEY* key, const std::string& password = "");

// Anything OpenSSL refuses while making a certificate throws std::runtime_error.
class TestCa {
 public:
  explicit TestCa(const char* name);
  struct Leaf {
    Pkey key;
    Cert cert;
    std::string cert_pem;
    std::string key_pem;
  };
  // A server certificate for `names` ("DNS:a.test,IP:127.0.0.1"), or a
  // client one with `purpose` "clientAuth".
  Leaf issue(const char* names, const std::string& key_password = "", const char* purpose = "serverAuth");

  std::string pem;

 private:
  void sign(X509* cert, EVP_PKEY* key, const char* cn, const char* names, const char* constraints, const char* usage,
            const char* purpose);
  Pkey key_;
  Cert cert_;
  long serial_ = 0;
};

}  // namespace korvex::test
