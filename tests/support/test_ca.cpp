/*
 * Builds a throwaway certificate authority with OpenSSL. Each certificate gets a fresh P-256 key,
 * is filled in by sign and is signed with the authority's own key. The constructor self-signs the
 * authority's certificate, so it exists before issue makes leaves. A leaf comes back as its key
 * and certificate plus their PEM text, with the key encrypted when a password is given.
 */
#include "support/test_ca.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace korvex::test {

namespace {

void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context knows both issuer and subject, so the "hash" subject key identifier can be worked
  // out from the subject's public key.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) throw std::runtime_error(std::string("certificate extension refused: ") + value);
  // X509_add_ext stores its own copy, so the local extension is freed right after.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

std::string take_pem(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // Copies the memory BIO's bytes before the BIO is freed, because data points into the BIO.
  std::string pem(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return pem;
}

Pkey new_key() {
  Pkey key(EVP_EC_gen("P-256"));
  if (!key) throw std::runtime_error("EC key generation failed");
  return key;
}

}  // namespace

std::string pem_of(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  return take_pem(bio);
}

std::string pem_of(EVP_PKEY* key, const std::string& password) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (password.empty()) {
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  } else {
    PEM_write_bio_PrivateKey(bio, key, EVP_aes_256_cbc(),
                             reinterpret_cast<unsigned char*>(const_cast<char*>(password.data())),
                             static_cast<int>(password.size()), nullptr, nullptr);
  }
  return take_pem(bio);
}

TestCa::TestCa(const char* name) : key_(new_key()), cert_(X509_new()) {
  // A null names argument makes sign treat the certificate as its own issuer, which gives the
  // self-signed authority.
  sign(cert_.get(), key_.get(), name, nullptr, "critical,CA:TRUE", "critical,keyCertSign,cRLSign", nullptr);
  pem = pem_of(cert_.get());
}

TestCa::Leaf TestCa::issue(const char* names, const std::string& key_password, const char* purpose) {
  Leaf leaf{new_key(), Cert(X509_new()), {}, {}};
  sign(leaf.cert.get(), leaf.key.get(), "Korvex test peer", names, "critical,CA:FALSE", "critical,digitalSignature",
       purpose);
  leaf.cert_pem = pem_of(leaf.cert.get());
  leaf.key_pem = pem_of(leaf.key.get(), key_password);
  return leaf;
}

void TestCa::sign(X509* cert, EVP_PKEY* key, const char* cn, const char* names, const char* constraints,
                  const char* usage, const char* purpose) {
  // Version value 2 means X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  // Serials count up from 1 per authority, so no two certificates it signs share one.
  ASN1_INTEGER_set(X509_get_serialNumber(cert), ++serial_);
  // Valid from an hour ago until a day ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // A leaf (names given) takes its issuer name from the authority's certificate.
  X509* issuer = names ? cert_.get() : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(issuer));
  add_extension(cert, issuer, NID_basic_constraints, constraints);
  add_extension(cert, issuer, NID_key_usage, usage);
  add_extension(cert, issuer, NID_subject_key_identifier, "hash");
  if (names) {
    add_extension(cert, issuer, NID_ext_key_usage, purpose);
    add_extension(cert, issuer, NID_subject_alt_name, names);
  }
  // Always signed with the authority's key: for the authority itself that is its own key.
  if (X509_sign(cert, key_.get(), EVP_sha256()) <= 0) throw std::runtime_error("X509_sign failed");
}

}  // namespace korvex::test
