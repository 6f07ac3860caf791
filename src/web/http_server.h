// The webhook's HTTP server (the thread pool that works off its requests is
// in web/thread_pool.h).
//
// `HttpServerBinding` owns the servers it creates and the listener object (the
// set of callbacks the servers call on their I/O threads). A server is named by
// the handle `create` returns; the caller keeps it and passes it back to every
// server operation. It is RAII: destroying the object stops and frees whatever
// it still holds.
//
// Each connection is one session that owns its read buffer and the body of the
// request it is parsing. A complete request is handed to `on_message_complete`
// as an `HttpRequest` value; the session reads the connection's next request
// only once that value (and every copy of it) is gone, so a request's answer is
// always written before the next request on the same connection is looked at.
#pragma once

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

namespace korvex {

// The standard reason phrase of an HTTP status code (taken as a 16-bit
// number), with this system's own phrases for a few codes; "***" for a code
// it does not know.
std::string reason_phrase(int status);

struct HeaderPair {
  std::string name;
  std::string value;
};

using HttpServerHandle = std::int64_t;
using ConnectionId = std::uint64_t;

// One complete request, as the session parsed it.
struct HttpRequest {
  ConnectionId connection_id = 0;
  std::string method;  // exactly as sent, letter case included
  std::string target;  // the request target as sent (path and query)
  std::string path;    // the URL's path, without query and fragment
  bool keep_alive = false;
  bool upgrade = false;  // the connection switches to raw bytes after this request
  std::string body;
  // Held while the request is being handled; the session goes on reading when
  // the last copy is released.
  std::shared_ptr<void> hold;
};

// Callbacks of the servers. They run on a server's I/O thread and must not
// block; a result of 0 tells the server to carry on.
struct HttpServerListener {
  // A complete request.
  std::function<int(HttpServerHandle, HttpRequest)> on_message_complete;
  // Raw bytes received on an upgraded connection; a non-zero result closes it.
  std::function<int(HttpServerHandle, ConnectionId, const std::uint8_t*, std::size_t)> on_receive;
  // A request that could not be parsed (malformed, header or body too large).
  // The connection is closed after the callback.
  std::function<int(HttpServerHandle, ConnectionId, int code, const std::string& text)> on_parse_error;
};

struct HttpServerLimits {
  std::size_t header_limit = 8 * 1024;
  std::size_t body_limit = 256 * 1024;
  // A connection with no complete read or write for this long is closed.
  std::chrono::milliseconds idle_timeout{60000};
  // A request head must be complete this long after the server began
  // waiting for it (at most idle_timeout), or its connection is closed.
  std::chrono::milliseconds header_timeout{10000};
  // Open connections; accepting one more closes the connection idle for the
  // longest first. 0: the open-file limit less a reserve for the rest of the
  // process (see default_connection_cap).
  std::size_t max_connections = 0;
  // An upgraded connection stops reading while more than this many echoed
  // bytes wait to be written; a peer that does not read them within
  // idle_timeout is disconnected.
  std::size_t raw_echo_limit = 64 * 1024;
  // The same for answers: a connection whose peer pipelines requests but
  // does not read the answers reads no further request while more than this
  // many answer bytes wait to be written, and is closed after idle_timeout.
  std::size_t unsent_answer_limit = 64 * 1024;
};

// What a connection holds of its answers (tests, diagnostics).
struct ConnectionBacklog {
  std::size_t peak_unsent_bytes = 0;  // the most bytes that ever waited to be written
  bool reading_paused = false;        // the next request waits until they drain
};

// The connection cap for the process's open-file soft limit: the limit less
// a reserve of descriptors for files, requests and the database, never
// below 16.
std::size_t default_connection_cap();

class HttpServerCore;  // one server: acceptor, I/O threads, sessions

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

  // A new server over the listener (made first when there is none). `https`
  // must be false: this program serves plain HTTP only. -1 on failure.
  HttpServerHandle create(bool https = false);
  // Closes the acceptor and every connection, joins the I/O threads and frees
  // the server. No callback runs after it returns. Handle 0 or unknown: nothing.
  void destroy(HttpServerHandle server, bool https = false);

  // Settings read by `start`.
  bool set_limits(HttpServerHandle server, const HttpServerLimits& limits);
  // I/O threads; 0 chooses by the number of processors.
  bool set_worker_thread_count(HttpServerHandle server, unsigned count);

  // Binds, listens and starts the I/O threads. False when the address cannot be
  // bound (port in use) or the server was started before.
  bool start(HttpServerHandle server, const std::string& address = "0.0.0.0", std::uint16_t port = 0);
  // Stops accepting new connections; open connections are served until destroy.
  bool stop_accepting(HttpServerHandle server);
  // The bound address and port (the real port after a start on port 0).
  bool get_listen_address(HttpServerHandle server, std::string& address, std::uint16_t& port);
  // Connections open now.
  std::size_t connection_count(HttpServerHandle server);
  // Nothing when the connection is gone.
  std::optional<ConnectionBacklog> connection_backlog(HttpServerHandle server, ConnectionId connection);

  // Queues one answer: the status line (with `reason_phrase` when `reason` is
  // empty), the headers in order, Content-Length and the body. False when the
  // connection is gone.
  bool send_response(HttpServerHandle server, ConnectionId connection, int status, const std::string& reason,
                     const std::vector<HeaderPair>& headers, std::string_view body);
  // Queues raw bytes (upgraded connections).
  bool send(HttpServerHandle server, ConnectionId connection, const std::uint8_t* data, std::size_t length);
  // Closes the connection once what was queued for it has been written.
  bool release_connection(HttpServerHandle server, ConnectionId connection);

 private:
  std::shared_ptr<HttpServerCore> find(HttpServerHandle server);

  std::mutex mu_;
  std::shared_ptr<HttpServerListener> listener_;
  std::map<HttpServerHandle, std::shared_ptr<HttpServerCore>> servers_;
  HttpServerHandle next_handle_ = 1;
};

}  // namespace korvex
