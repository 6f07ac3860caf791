/*
 * Builds OpenSSL server contexts through Boost.Asio, from PEM files or PEM texts, and keeps them
 * in a list whose first entry is the default and whose later entries are chosen by SNI name.
 * `build` does the OpenSSL work without holding the lock, taking it only to copy the cipher list,
 * and returns either a context or an error text. `install_default` and `install_added` then take
 * the lock and publish the result, so a failed build leaves the contexts already held untouched.
 * The default context carries `on_server_name`, which asks `choose` for an index during the
 * handshake and moves the connection to that context. One mutex guards the contexts, the name
 * bindings, the callback, the cipher list and the last error.
 */
#include "web/tls_server_context.h"

#include <cstring>
#include <filesystem>
#include <system_error>

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/string.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace korvex {

namespace ssl = boost::asio::ssl;

namespace {

// What OpenSSL says about the last failure. Its texts name steps and files,
// never key material.
std::string openssl_reason(const std::string& step) {
  // Takes the code of the most recent queued error, not the oldest one. The whole queue is cleared
  // afterwards so that the next step starts with no stale errors.
  unsigned long code = ERR_peek_last_error();
  std::string text = step;
  if (code != 0) {
    // ERR_error_string_n writes at most sizeof buf bytes, NUL-terminated, and truncates longer
    // texts.
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

// Matches OpenSSL's pem_password_cb. It copies the password into buf, truncated to size bytes, and
// returns the number copied; with a 10-byte password and size 1024 it copies and returns 10. It
// returns 0 (no password) for null userdata or a buffer with no room.
int password_callback(char* buf, int size, int, void* user) {
  const auto* password = static_cast<const std::string*>(user);
  if (!password || size <= 0) return 0;
  const int n = static_cast<int>(std::min<std::size_t>(password->size(), static_cast<std::size_t>(size)));
  std::memcpy(buf, password->data(), static_cast<std::size_t>(n));
  return n;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// BIO_new_mem_buf makes a read-only BIO over the string's own bytes, so `text` must outlive the
// BIO. Every BIO here is freed inside `build`, while its argument is still alive.
BioPtr memory_bio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// A hashed directory (c_rehash / openssl rehash) is looked up certificate by
// certificate; anything else, a missing path included, is read as one file,
// whose failure to load is then reported.
bool is_directory(const std::string& path) {
  // The error_code overload returns false, instead of throwing, when the path cannot be examined.
  std::error_code ec;
  return std::filesystem::is_directory(path, ec);
}

}  // namespace

// Holds either a context or the text explaining why building one failed; a null context means
// failure.
struct TlsServerContext::Built {
  std::shared_ptr<ssl::context> context;
  std::string error;
};

TlsServerContext::TlsServerContext() = default;
TlsServerContext::~TlsServerContext() = default;

TlsServerContext::Built TlsServerContext::build(int verify_mode, const std::string& cert, const std::string& key,
                                                const std::string& key_password, const std::string& ca,
                                                bool from_memory) {
  Built built;
  // Clears errors left over by earlier code so that openssl_reason reports only failures of this
  // build.
  ERR_clear_error();
  try {
    built.context = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (...) {
    built.error = openssl_reason("the TLS context cannot be made");
    return built;
  }
  SSL_CTX* ctx = built.context->native_handle();
  // Drops the half-built context so the installers see a failure. `built` is moved out, and each
  // caller returns the result at once.
  auto fail = [&](const std::string& step) {
    built.error = openssl_reason(step);
    built.context.reset();
    return std::move(built);
  };
  // Applies to every context built here: protocols below TLS 1.2 are refused, compression and
  // renegotiation are off, and the server's cipher order wins.
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  std::string ciphers;
  {
    // Copied under the lock so that a concurrent set_cipher_list cannot change the string while it
    // is read; the rest of build runs unlocked.
    std::lock_guard lock(mu_);
    ciphers = ciphers_;
  }
  if (SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) != 1) return fail("the cipher list is refused");

  if (from_memory) {
    BioPtr bio = memory_bio(cert);
    X509* leaf = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
    if (!leaf) return fail("the certificate does not parse");
    const int used = SSL_CTX_use_certificate(ctx, leaf);
    // SSL_CTX_use_certificate takes its own reference, so the local one is released whether the
    // call succeeded or not.
    X509_free(leaf);
    if (used != 1) return fail("the certificate is refused");
    // Any certificates after the leaf in the same text become the chain. add0 takes ownership of
    // `link` only on success, so `link` is freed here only when it is refused. The loop ends when
    // no further certificate parses.
    while (X509* link = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      if (SSL_CTX_add0_chain_cert(ctx, link) != 1) {
        X509_free(link);
        return fail("the certificate chain is refused");
      }
    }
    // Running off the end of the text leaves a parse error queued. Clearing it keeps that error
    // from being reported for a later, unrelated failure.
    ERR_clear_error();  // the end of the PEM text
    BioPtr key_bio = memory_bio(key);
    // The password reaches password_callback as its userdata. The const_cast exists only because
    // the parameter is void*; the callback only reads through it.
    EVP_PKEY* pkey = key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, password_callback,
                                                       const_cast<std::string*>(&key_password))
                             : nullptr;
    if (!pkey) return fail("the private key does not parse or its password is wrong");
    const int key_used = SSL_CTX_use_PrivateKey(ctx, pkey);
    EVP_PKEY_free(pkey);
    if (key_used != 1) return fail("the private key is refused");
  } else {
    // Reads the leaf and then any chain certificates from one PEM file.
    if (SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) != 1) {
      return fail("the certificate file cannot be used: " + cert);
    }
    // Loading from a file has no per-call password argument, so the callback and the password's
    // address are set on the context for this one load.
    SSL_CTX_set_default_passwd_cb(ctx, password_callback);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, const_cast<std::string*>(&key_password));
    const int key_used = SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM);
    // The password must not stay reachable from the context.
    SSL_CTX_set_default_passwd_cb(ctx, nullptr);
    SSL_CTX_set_default_passwd_cb_userdata(ctx, nullptr);
    if (key_used != 1) return fail("the private key file cannot be used (or its password is wrong): " + key);
  }
  // Compares the loaded key with the certificate's public key. A key from a different pair loads
  // without error above and fails only here.
  if (SSL_CTX_check_private_key(ctx) != 1) return fail("the private key does not match the certificate");

  // With an empty `ca`, no CA is loaded, but the verify mode below is still set.
  if (!ca.empty()) {
    if (from_memory) {
      BioPtr bio = memory_bio(ca);
      X509_STORE* store = SSL_CTX_get_cert_store(ctx);
      int added = 0;
      // Every certificate in the text is offered, and ones the store refuses are not counted. The
      // build fails only when none is added, which includes the case where the BIO could not be
      // made. The store takes its own reference, so each certificate is freed here.
      while (X509* c = bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr) {
        added += X509_STORE_add_cert(store, c) == 1;
        X509_free(c);
      }
      ERR_clear_error();
      if (added == 0) return fail("the CA certificates do not parse");
    } else {
      const bool dir = is_directory(ca);
      // Exactly one of CAfile and CApath is passed; the other is null.
      if (SSL_CTX_load_verify_locations(ctx, dir ? nullptr : ca.c_str(), dir ? ca.c_str() : nullptr) != 1) {
        return fail("the CA certificates cannot be loaded: " + ca);
      }
    }
  }
  // With no verify callback, OpenSSL's own chain check decides.
  SSL_CTX_set_verify(ctx, verify_mode, nullptr);
  return built;
}

// On failure, only the error is recorded. On success, every earlier context and name binding is
// dropped and the new context becomes index 0. Its servername callback gets this object's address
// as its argument, for on_server_name.
bool TlsServerContext::install_default(Built built, ServerNameCallback server_name_callback) {
  std::lock_guard lock(mu_);
  if (!built.context) {
    last_error_ = std::move(built.error);
    return false;
  }
  SSL_CTX* ctx = built.context->native_handle();
  SSL_CTX_set_tlsext_servername_callback(ctx, &TlsServerContext::on_server_name);
  SSL_CTX_set_tlsext_servername_arg(ctx, this);
  contexts_.clear();
  names_.clear();
  contexts_.push_back(std::move(built.context));
  server_name_callback_ = std::move(server_name_callback);
  last_error_.clear();
  return true;
}

// Added contexts get no servername callback, because the callback runs on the context a handshake
// starts on, which is the default. With only the default held, the push makes the size 2, so the
// first add returns 1.
int TlsServerContext::install_added(Built built) {
  std::lock_guard lock(mu_);
  if (!built.context) {
    last_error_ = std::move(built.error);
    return -1;
  }
  if (contexts_.empty()) {
    last_error_ = "no default context is set up";
    return -1;
  }
  contexts_.push_back(std::move(built.context));
  return static_cast<int>(contexts_.size() - 1);
}

bool TlsServerContext::setup(int verify_mode, const std::string& cert_file, const std::string& key_file,
                             const std::string& key_password, const std::string& ca_file_or_path,
                             ServerNameCallback server_name_callback) {
  return install_default(build(verify_mode, cert_file, key_file, key_password, ca_file_or_path, false),
                         std::move(server_name_callback));
}

bool TlsServerContext::setup_by_memory(int verify_mode, const std::string& cert_pem, const std::string& key_pem,
                                       const std::string& key_password, const std::string& ca_pem,
                                       ServerNameCallback server_name_callback) {
  return install_default(build(verify_mode, cert_pem, key_pem, key_password, ca_pem, true),
                         std::move(server_name_callback));
}

int TlsServerContext::add(int verify_mode, const std::string& cert_file, const std::string& key_file,
                          const std::string& key_password, const std::string& ca_file_or_path) {
  return install_added(build(verify_mode, cert_file, key_file, key_password, ca_file_or_path, false));
}

int TlsServerContext::add_by_memory(int verify_mode, const std::string& cert_pem, const std::string& key_pem,
                                    const std::string& key_password, const std::string& ca_pem) {
  return install_added(build(verify_mode, cert_pem, key_pem, key_password, ca_pem, true));
}

// Bindings are kept in insertion order and duplicates are allowed. `choose` returns the first
// match, so an earlier binding wins. Index 0 binds a name to the default context.
bool TlsServerContext::bind_server_name(const std::string& server_name, int index) {
  std::lock_guard lock(mu_);
  if (server_name.empty() || index < 0 || static_cast<std::size_t>(index) >= contexts_.size()) return false;
  names_.emplace_back(server_name, index);
  return true;
}

// The callback is cleared too, so until the next setup `choose` falls back to the now-empty
// bindings.
void TlsServerContext::cleanup() {
  std::lock_guard lock(mu_);
  contexts_.clear();
  names_.clear();
  server_name_callback_ = nullptr;
}

bool TlsServerContext::ready() const {
  std::lock_guard lock(mu_);
  return !contexts_.empty();
}

// A string that OpenSSL refuses on the scratch context leaves its error cleared and changes
// nothing. Once the probe accepts the string, the same string is applied to every held context
// without checking the result.
bool TlsServerContext::set_cipher_list(const std::string& ciphers) {
  // Tried on a scratch context first, so a list OpenSSL refuses changes nothing.
  SSL_CTX* probe = SSL_CTX_new(TLS_server_method());
  const bool ok = probe && SSL_CTX_set_cipher_list(probe, ciphers.c_str()) == 1;
  SSL_CTX_free(probe);
  ERR_clear_error();
  if (!ok) return false;
  std::lock_guard lock(mu_);
  ciphers_ = ciphers;
  for (auto& c : contexts_) SSL_CTX_set_cipher_list(c->native_handle(), ciphers.c_str());
  return true;
}

std::string TlsServerContext::cipher_list() const {
  std::lock_guard lock(mu_);
  return ciphers_;
}

// Returns a shared copy, so the caller keeps the context alive even if setup or cleanup later
// replaces the list.
std::shared_ptr<ssl::context> TlsServerContext::default_context() const {
  std::lock_guard lock(mu_);
  return contexts_.empty() ? nullptr : contexts_.front();
}

std::string TlsServerContext::last_error() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

namespace {

// "*.example.com" matches "a.example.com", not "example.com" nor "a.b.example.com".
bool name_matches(const std::string& pattern, const std::string& name) {
  // Pattern "*.example.com" against name "a.example.com" finds the first dot at 1 and compares
  // ".example.com" with ".example.com", so it matches. A name that starts with a dot is rejected
  // by dot > 0. A pattern of exactly "*." is compared literally.
  if (pattern.size() > 2 && pattern.compare(0, 2, "*.") == 0) {
    auto dot = name.find('.');
    return dot != std::string::npos && dot > 0 && boost::beast::iequals(name.substr(dot), pattern.substr(1));
  }
  return boost::beast::iequals(pattern, name);
}

}  // namespace

// Either the callback or the bindings decide, never both: when a callback is set, the bindings are
// ignored. When no binding matches, the result is 0, the default context.
int TlsServerContext::choose(const std::string& server_name) const {
  ServerNameCallback callback;
  {
    std::lock_guard lock(mu_);
    if (!server_name_callback_) {
      for (const auto& [pattern, index] : names_) {
        if (name_matches(pattern, server_name)) return index;
      }
      return 0;
    }
    // A copy is taken so that the call below uses a callback that setup or cleanup cannot destroy
    // while it runs.
    callback = server_name_callback_;
  }
  // The caller's own code runs without the lock: it may ask this object things.
  return callback(server_name);
}

// Runs inside the handshake on the default context. A negative index aborts the handshake with a
// fatal alert. Index 0, or an index no longer held, keeps the default. Otherwise the connection
// moves to the chosen context.
int TlsServerContext::on_server_name(SSL* ssl, int* /*alert*/, void* arg) {
  auto* self = static_cast<TlsServerContext*>(arg);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  if (!name) return SSL_TLSEXT_ERR_OK;  // no SNI: the default context
  const int index = self->choose(name);
  if (index < 0) return SSL_TLSEXT_ERR_ALERT_FATAL;
  // `choose` has already returned, so its callback ran unlocked. The index is checked again under
  // the lock because the list may have changed in between.
  std::lock_guard lock(self->mu_);
  if (index > 0 && static_cast<std::size_t>(index) < self->contexts_.size()) {
    SSL_CTX* chosen = self->contexts_[static_cast<std::size_t>(index)]->native_handle();
    SSL_set_SSL_CTX(ssl, chosen);
    // The SSL object took its verify mode from the default context when it was made, so the chosen
    // context's mode is set explicitly.
    SSL_set_verify(ssl, SSL_CTX_get_verify_mode(chosen), nullptr);
  }
  return SSL_TLSEXT_ERR_OK;
}

// context_index is found by comparing the connection's current SSL_CTX with each held context. It
// stays 0 when none matches, for example after cleanup or a new setup.
TlsSessionInfo TlsServerContext::session_info(SSL* ssl) const {
  TlsSessionInfo info;
  if (!ssl) return info;
  info.protocol = SSL_get_version(ssl);
  if (const char* cipher = SSL_get_cipher_name(ssl)) info.cipher = cipher;
  if (const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) info.server_name = name;
  SSL_CTX* used = SSL_get_SSL_CTX(ssl);
  std::lock_guard lock(mu_);
  for (std::size_t i = 0; i < contexts_.size(); ++i) {
    if (contexts_[i]->native_handle() == used) info.context_index = static_cast<int>(i);
  }
  return info;
}

}  // namespace korvex
