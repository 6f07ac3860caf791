// The binding's HTTPS operations: the SSL contexts of a server, and the
// handshake and session of a connection.
#include "web/http_server.h"
#include "web/http_server_core.h"

namespace korvex {

bool HttpServerBinding::setup_ssl_context(HttpServerHandle server, int verify_mode, const std::string& cert_file,
                                          const std::string& key_file, const std::string& key_password,
                                          const std::string& ca_file_or_path,
                                          ServerNameCallback server_name_callback) {
  auto core = find(server);
  // An unknown handle or a plain-HTTP server gives false without recording an error.
  if (!core || !core->https()) return false;
  // A successful setup short-circuits to true; otherwise ssl_setup_failed stores
  // tls().last_error() as the server's last error under the state lock and returns false.
  return core->tls().setup(verify_mode, cert_file, key_file, key_password, ca_file_or_path,
                           std::move(server_name_callback)) ||
         core->ssl_setup_failed();
}

bool HttpServerBinding::setup_ssl_context_by_memory(HttpServerHandle server, int verify_mode,
                                                    const std::string& cert_pem, const std::string& key_pem,
                                                    const std::string& key_password, const std::string& ca_pem,
                                                    ServerNameCallback server_name_callback) {
  auto core = find(server);
  if (!core || !core->https()) return false;
  return core->tls().setup_by_memory(verify_mode, cert_pem, key_pem, key_password, ca_pem,
                                     std::move(server_name_callback)) ||
         core->ssl_setup_failed();
}

int HttpServerBinding::add_ssl_context(HttpServerHandle server, int verify_mode, const std::string& cert_file,
                                       const std::string& key_file, const std::string& key_password,
                                       const std::string& ca_file_or_path) {
  auto core = find(server);
  // Unknown or plain-HTTP servers get -1, the same sign as a failed add.
  if (!core || !core->https()) return -1;
  // A non-negative result is the index of the new context, which bind_ssl_server_name takes; a
  // negative one records the TLS error and is passed back unchanged.
  const int index = core->tls().add(verify_mode, cert_file, key_file, key_password, ca_file_or_path);
  if (index < 0) core->ssl_setup_failed();
  return index;
}

int HttpServerBinding::add_ssl_context_by_memory(HttpServerHandle server, int verify_mode,
                                                 const std::string& cert_pem, const std::string& key_pem,
                                                 const std::string& key_password, const std::string& ca_pem) {
  auto core = find(server);
  if (!core || !core->https()) return -1;
  const int index = core->tls().add_by_memory(verify_mode, cert_pem, key_pem, key_password, ca_pem);
  if (index < 0) core->ssl_setup_failed();
  return index;
}

bool HttpServerBinding::bind_ssl_server_name(HttpServerHandle server, const std::string& server_name,
                                             int context_index) {
  auto core = find(server);
  // Short-circuiting keeps tls() from being touched for a missing or plain-HTTP server.
  return core && core->https() && core->tls().bind_server_name(server_name, context_index);
}

void HttpServerBinding::cleanup_ssl_context(HttpServerHandle server) {
  // For an unknown or plain-HTTP server this does nothing and reports nothing.
  if (auto core = find(server); core && core->https()) core->tls().cleanup();
}

bool HttpServerBinding::set_ssl_cipher_list(HttpServerHandle server, const std::string& ciphers) {
  auto core = find(server);
  return core && core->https() && core->tls().set_cipher_list(ciphers);
}

std::string HttpServerBinding::get_ssl_cipher_list(HttpServerHandle server) {
  auto core = find(server);
  // An empty string stands both for "no such HTTPS server" and for whatever cipher_list() returns
  // when it is empty.
  return core && core->https() ? core->tls().cipher_list() : std::string();
}

bool HttpServerBinding::start_ssl_handshake(HttpServerHandle server, ConnectionId connection) {
  // connection_of copes with a null core, so both an unknown server and a closed connection give a
  // null session here.
  auto session = connection_of(find(server), connection);
  return session && session->start_handshake();
}

bool HttpServerBinding::get_ssl_session_info(HttpServerHandle server, ConnectionId connection,
                                             TlsSessionInfo& info) {
  auto session = connection_of(find(server), connection);
  // Without a live session, info is left untouched and the result is false.
  return session && session->tls_info(info);
}

}  // namespace korvex
