// The webhook's HTTP server (the thread pool that works off its requests is
// in web/thread_pool.h).
//
// `HttpServerBinding` owns the servers it creates and the listener object (the
// set of callbacks the servers call on their I/O threads). A server is named by
// the handle `create` returns; the caller keeps it and passes it back to every
// server operation. It is RAII: destroying the object stops and frees whatever
// it still holds.
//
// Each connection reads HTTP requests in an HTTP session that owns its read
// buffer and the body of the request it is parsing. A complete request is
// handed to `on_message_complete` as an `HttpRequest` value; the session reads
// the connection's next request only once that value (and every copy of it)
// is gone, so a request's answer is always written before the next request on
// the same connection is looked at.
//
// The rooms behind this surface: the server (web/http_server_core.h), one
// connection (web/server_connection.h) and what reads it: the TLS handshake
// (web/tls_handshake.h), HTTP requests (web/http_session.h), raw bytes and
// WebSocket frames after an upgrade (web/upgraded_session.h). The binding's
// operations are in http_server_binding.cpp (servers),
// http_server_connections.cpp (connections) and http_server_tls.cpp (HTTPS).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/http_server_limits.h"
#include "web/http_server_listener.h"
#include "web/http_server_request.h"
#include "web/http_status.h"
#include "web/tls_server_context.h"
#include "web/websocket_frame.h"

namespace korvex {

// The state of a server (`get_state`).
enum class ServerState { starting = 0, started = 1, stopping = 2, stopped = 3 };

// The last failure of a server's own operations (`get_last_error`).
enum class ServerError {
  ok = 0,
  illegal_state = 1,        // started already, or not started
  invalid_param = 2,        // an address that does not parse
  socket_create = 3,
  socket_bind = 4,          // the address or port cannot be bound (in use)
  socket_prepare = 5,       // on_prepare_listen refused
  socket_listen = 6,
  worker_thread_create = 7,
  ssl_env_not_ready = 8,    // an HTTPS server without an SSL context
};

// How answers are written (`set_send_policy`). Every policy writes a
// connection's answers in order, one buffer at a time; the value is kept for
// callers that read it back.
enum class SendPolicy { pack = 0, safe = 1, direct = 2 };

class HttpServerCore;  // one server: acceptor, I/O threads, connections

class HttpServerBinding {
 public:
  HttpServerBinding();
  ~HttpServerBinding();  // destroys every server it still holds, then the listener
  HttpServerBinding(const HttpServerBinding&) = delete;
  HttpServerBinding& operator=(const HttpServerBinding&) = delete;

  // The listener object, made on first use; nullptr only when it cannot be made.
  HttpServerListener* get_listener();
  // Forgets the listener object; servers made from it keep their own reference.
  void destroy_listener();

  // Register a callback on the listener (made on first use). Call before the
  // server starts. False without a listener.
  bool set_on_message_complete(std::function<int(HttpServerHandle, HttpRequest)> callback);
  bool set_on_receive(std::function<int(HttpServerHandle, ConnectionId, const std::uint8_t*, std::size_t)> callback);
  bool set_on_parse_error(std::function<int(HttpServerHandle, ConnectionId, int, const std::string&)> callback);
  bool set_on_prepare_listen(decltype(HttpServerListener::on_prepare_listen) callback);
  bool set_on_accept(decltype(HttpServerListener::on_accept) callback);
  bool set_on_handshake(decltype(HttpServerListener::on_handshake) callback);
  bool set_on_message_begin(decltype(HttpServerListener::on_message_begin) callback);
  bool set_on_request_line(decltype(HttpServerListener::on_request_line) callback);
  bool set_on_header(decltype(HttpServerListener::on_header) callback);
  bool set_on_headers_complete(decltype(HttpServerListener::on_headers_complete) callback);
  bool set_on_chunk_header(decltype(HttpServerListener::on_chunk_header) callback);
  bool set_on_chunk_complete(decltype(HttpServerListener::on_chunk_complete) callback);
  bool set_on_body(decltype(HttpServerListener::on_body) callback);
  bool set_on_upgrade(decltype(HttpServerListener::on_upgrade) callback);
  bool set_on_send(decltype(HttpServerListener::on_send) callback);
  bool set_on_close(decltype(HttpServerListener::on_close) callback);
  bool set_on_shutdown(decltype(HttpServerListener::on_shutdown) callback);
  bool set_on_ws_message_header(decltype(HttpServerListener::on_ws_message_header) callback);
  bool set_on_ws_message_body(decltype(HttpServerListener::on_ws_message_body) callback);
  bool set_on_ws_message_complete(decltype(HttpServerListener::on_ws_message_complete) callback);

  // A new server over the listener (made first when there is none); an
  // HTTPS server needs an SSL context (`setup_ssl_context`) before it starts.
  // -1 on failure.
  HttpServerHandle create(bool https = false);
  // Closes the acceptor and every connection, joins the I/O threads and frees
  // the server. No callback runs after it returns. Handle 0 or unknown: nothing.
  void destroy(HttpServerHandle server, bool https = false);

  // Settings read by `start`.
  bool set_limits(HttpServerHandle server, const HttpServerLimits& limits);
  // I/O threads; 0 chooses by the number of processors.
  bool set_worker_thread_count(HttpServerHandle server, unsigned count);
  unsigned get_worker_thread_count(HttpServerHandle server);
  // The connection cap of the limits (0: by the open-file limit, which the
  // getter then gives).
  bool set_max_connection_count(HttpServerHandle server, std::size_t count);
  std::size_t get_max_connection_count(HttpServerHandle server);
  // Whether the time since a connection's last read or write is tracked
  // for `get_silence_period` and `disconnect_silence_connections` (on by default).
  bool set_mark_silence(HttpServerHandle server, bool mark);
  bool is_mark_silence(HttpServerHandle server);
  bool set_send_policy(HttpServerHandle server, SendPolicy policy);
  SendPolicy get_send_policy(HttpServerHandle server);
  // The version of the status line of answers (HTTP/1.1 by default).
  bool set_local_version(HttpServerHandle server, HttpVersion version);
  HttpVersion get_local_version(HttpServerHandle server);
  // Off: a new connection reads no request until `start_http` is called for it.
  bool set_http_auto_start(HttpServerHandle server, bool automatic);
  bool is_http_auto_start(HttpServerHandle server);
  // Tunables of a socket library's object pools and release queue, which
  // this server does not have: each value is kept and given back as set.
  bool set_on_send_sync_policy(HttpServerHandle server, int policy);
  int get_on_send_sync_policy(HttpServerHandle server);
  bool set_free_socket_obj_lock_time(HttpServerHandle server, unsigned value);
  unsigned get_free_socket_obj_lock_time(HttpServerHandle server);
  bool set_free_socket_obj_pool(HttpServerHandle server, unsigned value);
  unsigned get_free_socket_obj_pool(HttpServerHandle server);
  bool set_free_buffer_obj_pool(HttpServerHandle server, unsigned value);
  unsigned get_free_buffer_obj_pool(HttpServerHandle server);
  bool set_free_socket_obj_hold(HttpServerHandle server, unsigned value);
  unsigned get_free_socket_obj_hold(HttpServerHandle server);
  bool set_free_buffer_obj_hold(HttpServerHandle server, unsigned value);
  unsigned get_free_buffer_obj_hold(HttpServerHandle server);
  bool set_release_delay(HttpServerHandle server, unsigned milliseconds);
  unsigned get_release_delay(HttpServerHandle server);

  // Binds, listens and starts the I/O threads. False when the address cannot be
  // bound (port in use) or the server was started before.
  bool start(HttpServerHandle server, const std::string& address = "0.0.0.0", std::uint16_t port = 0);
  // Stops accepting new connections; open connections are served until destroy.
  bool stop_accepting(HttpServerHandle server);
  // Closes the acceptor and every connection and joins the I/O threads, then
  // calls on_shutdown; the server can be started again. False when not started.
  bool stop(HttpServerHandle server);
  // Waits until the server is stopped; `max_wait_ms` < 0 waits without limit.
  // True when it is stopped.
  bool wait(HttpServerHandle server, int max_wait_ms = -1);
  bool has_started(HttpServerHandle server);
  ServerState get_state(HttpServerHandle server);
  ServerError get_last_error(HttpServerHandle server);
  std::string get_last_error_desc(HttpServerHandle server);
  bool is_secure(HttpServerHandle server);
  // The bound address and port (the real port after a start on port 0).
  bool get_listen_address(HttpServerHandle server, std::string& address, std::uint16_t& port);
  // Connections open now.
  std::size_t connection_count(HttpServerHandle server);
  bool get_all_connection_ids(HttpServerHandle server, std::vector<ConnectionId>& ids);
  // Nothing when the connection is gone.
  std::optional<ConnectionBacklog> connection_backlog(HttpServerHandle server, ConnectionId connection);

  // Queues one answer: the status line (with `reason_phrase` when `reason` is
  // empty), the headers in order, Content-Length and the body. False when the
  // connection is gone.
  bool send_response(HttpServerHandle server, ConnectionId connection, int status, const std::string& reason,
                     const std::vector<HeaderPair>& headers, std::string_view body);
  // An answer whose body is the content of a file; false when it cannot be read.
  bool send_local_file(HttpServerHandle server, ConnectionId connection, const std::string& file_name, int status,
                       const std::string& reason, const std::vector<HeaderPair>& headers);
  // One chunk of a chunked body (with optional chunk extensions); an empty
  // chunk is the last one.
  bool send_chunk_data(HttpServerHandle server, ConnectionId connection, std::string_view data,
                       const std::string& extensions = "");
  // Queues raw bytes (upgraded connections).
  bool send(HttpServerHandle server, ConnectionId connection, const std::uint8_t* data, std::size_t length);
  // `length` bytes from `data + offset`.
  bool send_part(HttpServerHandle server, ConnectionId connection, const std::uint8_t* data, std::size_t length,
                 std::size_t offset);
  // Several buffers written as one, in order.
  bool send_packets(HttpServerHandle server, ConnectionId connection, const std::vector<std::string_view>& packets);
  // One WebSocket frame; `mask` null sends it unmasked (as a server does).
  bool send_ws_message(HttpServerHandle server, ConnectionId connection, bool final, int reserved, int opcode,
                       const std::uint8_t* mask, std::string_view body);
  // The header of the WebSocket frame being received; false when there is none.
  bool get_ws_message_state(HttpServerHandle server, ConnectionId connection, WsMessageState& state);
  // Closes the connection once what was queued for it has been written.
  bool release_connection(HttpServerHandle server, ConnectionId connection);
  // `force`: at once, dropping what is unsent; otherwise as release_connection.
  bool disconnect(HttpServerHandle server, ConnectionId connection, bool force = true);
  // Every connection open for at least `period_ms`.
  bool disconnect_long_connections(HttpServerHandle server, std::uint64_t period_ms, bool force = true);
  // Every connection without a read or write for at least `period_ms`; false
  // when silence is not marked.
  bool disconnect_silence_connections(HttpServerHandle server, std::uint64_t period_ms, bool force = true);
  // Reading stops after the read under way (or resumes).
  bool pause_receive(HttpServerHandle server, ConnectionId connection, bool pause = true);
  bool is_pause_receive(HttpServerHandle server, ConnectionId connection, bool& paused);
  // Starts reading requests on a connection when auto start is off.
  bool start_http(HttpServerHandle server, ConnectionId connection);
  bool is_connected(HttpServerHandle server, ConnectionId connection);
  bool get_connect_period(HttpServerHandle server, ConnectionId connection, std::uint64_t& milliseconds);
  bool get_silence_period(HttpServerHandle server, ConnectionId connection, std::uint64_t& milliseconds);
  // Bytes queued and not yet written.
  bool get_pending_data_length(HttpServerHandle server, ConnectionId connection, std::size_t& length);
  bool get_remote_address(HttpServerHandle server, ConnectionId connection, std::string& address,
                          std::uint16_t& port);
  bool get_local_address(HttpServerHandle server, ConnectionId connection, std::string& address,
                         std::uint16_t& port);
  // A value the caller attaches to a connection; 0 until set.
  bool set_connection_extra(HttpServerHandle server, ConnectionId connection, std::uintptr_t extra);
  bool get_connection_extra(HttpServerHandle server, ConnectionId connection, std::uintptr_t& extra);
  // The code given to on_parse_error for the connection, 0 when none.
  int get_parse_error_code(HttpServerHandle server, ConnectionId connection);

  // HTTPS servers (see web/tls_server_context.h); false on a plain server.
  bool setup_ssl_context(HttpServerHandle server, int verify_mode, const std::string& cert_file,
                         const std::string& key_file, const std::string& key_password = "",
                         const std::string& ca_file_or_path = "", ServerNameCallback server_name_callback = {});
  bool setup_ssl_context_by_memory(HttpServerHandle server, int verify_mode, const std::string& cert_pem,
                                   const std::string& key_pem, const std::string& key_password = "",
                                   const std::string& ca_pem = "", ServerNameCallback server_name_callback = {});
  // A further context; its index (1, 2, ...) or -1.
  int add_ssl_context(HttpServerHandle server, int verify_mode, const std::string& cert_file,
                      const std::string& key_file, const std::string& key_password = "",
                      const std::string& ca_file_or_path = "");
  int add_ssl_context_by_memory(HttpServerHandle server, int verify_mode, const std::string& cert_pem,
                                const std::string& key_pem, const std::string& key_password = "",
                                const std::string& ca_pem = "");
  bool bind_ssl_server_name(HttpServerHandle server, const std::string& server_name, int context_index);
  void cleanup_ssl_context(HttpServerHandle server);
  bool set_ssl_cipher_list(HttpServerHandle server, const std::string& ciphers);
  std::string get_ssl_cipher_list(HttpServerHandle server);
  // Off: a connection waits for `start_ssl_handshake` before its handshake.
  bool set_ssl_auto_handshake(HttpServerHandle server, bool automatic);
  bool is_ssl_auto_handshake(HttpServerHandle server);
  bool start_ssl_handshake(HttpServerHandle server, ConnectionId connection);
  // After the handshake of the connection.
  bool get_ssl_session_info(HttpServerHandle server, ConnectionId connection, TlsSessionInfo& info);

 private:
  std::shared_ptr<HttpServerCore> find(HttpServerHandle server);
  template <class Op>
  bool with_listener(Op op);

  std::mutex mu_;
  std::shared_ptr<HttpServerListener> listener_;
  std::map<HttpServerHandle, std::shared_ptr<HttpServerCore>> servers_;
  HttpServerHandle next_handle_ = 1;
};

}  // namespace korvex
