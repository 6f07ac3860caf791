// The TLS side of an HTTPS server: its default context (certificate, key,
// the CAs that client certificates are checked against), further contexts
// chosen by the server name a client asks for (SNI), and the cipher list.
//
// Every context refuses protocols below TLS 1.2. Errors name what failed
// (the file, the step), never the key or its password.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct ssl_st;
namespace boost::asio::ssl {
class context;
}

namespace korvex {

// How client certificates are checked: OpenSSL's SSL_VERIFY_* bits.
enum TlsVerifyMode : int {
  tls_verify_none = 0,
  tls_verify_peer = 1,
  tls_verify_fail_if_no_peer_cert = 2,
  tls_verify_client_once = 4,
};

// Chooses the context for the server name a client asks for: an index that
// `add` gave, or 0 for the default context; a negative result ends the
// handshake. Without it, the names bound by `bind_server_name` choose.
using ServerNameCallback = std::function<int(const std::string& server_name)>;

// What a completed handshake agreed on.
struct TlsSessionInfo {
  std::string protocol;     // "TLSv1.2", "TLSv1.3"
  std::string cipher;
  std::string server_name;  // as the client sent it; empty without SNI
  int context_index = 0;    // 0: the default context
};

class TlsServerContext {
 public:
  TlsServerContext();
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  // The default context from PEM files; `ca_file_or_path` (a file or a
  // hashed directory) is needed only to check client certificates. Replaces
  // the contexts set up before. False (and nothing replaced) on any failure.
  bool setup(int verify_mode, const std::string& cert_file, const std::string& key_file,
             const std::string& key_password, const std::string& ca_file_or_path,
             ServerNameCallback server_name_callback);
  // The same from PEM texts; the certificate text may carry its chain after it.
  bool setup_by_memory(int verify_mode, const std::string& cert_pem, const std::string& key_pem,
                       const std::string& key_password, const std::string& ca_pem,
                       ServerNameCallback server_name_callback);
  // A further context for SNI, after the default one: its index (1, 2, ...) or -1.
  int add(int verify_mode, const std::string& cert_file, const std::string& key_file,
          const std::string& key_password, const std::string& ca_file_or_path);
  int add_by_memory(int verify_mode, const std::string& cert_pem, const std::string& key_pem,
                    const std::string& key_password, const std::string& ca_pem);
  // Clients asking for `server_name` (any letter case; "*.example.com"
  // matches one label) get context `index`.
  bool bind_server_name(const std::string& server_name, int index);
  // Forgets every context and binding; connections already set up keep theirs.
  void cleanup();
  bool ready() const;

  // Applied to the contexts made from now on and to those that exist; false
  // (and nothing changed) when OpenSSL takes none of the list.
  bool set_cipher_list(const std::string& ciphers);
  std::string cipher_list() const;

  // The context a new connection starts its handshake on; null when not ready.
  std::shared_ptr<boost::asio::ssl::context> default_context() const;
  // What the handshake of `ssl` agreed on.
  TlsSessionInfo session_info(ssl_st* ssl) const;
  // Why the last set-up failed.
  std::string last_error() const;

 private:
  struct Built;
  bool install_default(Built built, ServerNameCallback server_name_callback);
  int install_added(Built built);
  Built build(int verify_mode, const std::string& cert, const std::string& key, const std::string& key_password,
              const std::string& ca, bool from_memory);
  static int on_server_name(ssl_st* ssl, int* alert, void* arg);
  int choose(const std::string& server_name) const;

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<boost::asio::ssl::context>> contexts_;  // [0] the default
  std::vector<std::pair<std::string, int>> names_;
  ServerNameCallback server_name_callback_;
  std::string ciphers_ = "DEFAULT:!aNULL:!eNULL";
  std::string last_error_;
};

}  // namespace korvex
