/*
 * Runs HTTP and HTTPS servers on Boost.Asio and Beast and exposes them through integer handles.
 * HttpServerBinding maps each handle to an HttpServerCore; cores created while one listener object
 * is in place share its callbacks. A core owns the acceptor, one io_context per I/O thread and a
 * map from ConnectionId to weak Session pointers under its own mutex. Each Session parses requests
 * on its strand, hands each one to the listener with a Hold whose destruction resumes reading, and
 * after an upgrade switches to raw reads fed to on_receive or a WebSocket frame reader. Sends from
 * any thread go through Session::queue_write, which keeps one write in flight.
 */
#include "web/http_server.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <optional>
#include <thread>
#include <unordered_map>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fstream>
#include <iterator>

#include "web/http_request_head.h"
#include "web/server_stream.h"
#include "web/websocket_frame.h"

#include <sys/resource.h>

namespace korvex {

// ---------------------------------------------------------------------------
// reason_phrase

std::string reason_phrase(int status) {
  // The status is cut to 16 bits first, so 65736 reads as 200 and gives "OK"; -1 becomes 65535
  // and, like every unlisted code, gives "***".
  switch (static_cast<std::uint16_t>(status)) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Move temporarily";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 306: return "Switch Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request-URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Unordered Collection";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 449: return "Retry With";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 509: return "Bandwidth Limit Exceeded";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    case 600: return "Unparseable Response Headers";
    default: return "***";
  }
}

// Example: a soft limit of 1024 descriptors gives a cap of 960; a limit of 80 or less gives 16; an
// unlimited or unreadable limit gives 100000.
std::size_t default_connection_cap() {
  // Descriptors kept for everything else: exchange and robot requests of
  // every trade thread, the database, the log file.
  constexpr rlim_t kReserve = 64;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 100000;
  return limit.rlim_cur > kReserve + 16 ? static_cast<std::size_t>(limit.rlim_cur - kReserve) : 16;
}

// ---------------------------------------------------------------------------
// Server

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// The path of a request target: origin form "/a/b?q" or absolute form
// "http://host/a/b?q"; empty for "*" and the authority form.
std::string target_path(std::string_view target) {
  if (target.empty()) return {};
  if (target.front() != '/') {
    auto scheme = target.find("://");
    if (scheme == std::string_view::npos) return {};
    auto slash = target.find('/', scheme + 3);
    if (slash == std::string_view::npos) return {};
    target.remove_prefix(slash);
  }
  auto end = target.find_first_of("?#");
  return std::string(target.substr(0, end));
}

// Monotonic milliseconds, used for idle and age spans and never as wall-clock time.
std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool is_parse_error(const boost::system::error_code& ec) {
  // Any Beast HTTP error code serves to name the category; an error from the socket or TLS layer
  // is never a parse error.
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  // A stream that ends before or inside a message means the peer left, not that it sent malformed
  // text.
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

class Session;

// One server: settings, TLS contexts, the listening socket, the I/O contexts and threads, and the
// registry of open connections. start makes the threads and begins accepting, stop tears
// everything down through halt and leaves the object startable again, and shutdown stops once and
// then refuses every later start.
class HttpServerCore : public std::enable_shared_from_this<HttpServerCore> {
 public:
  HttpServerCore(HttpServerHandle handle, std::shared_ptr<HttpServerListener> listener, bool https)
      : handle_(handle), listener_(std::move(listener)), https_(https), acceptor_(net::make_strand(ioc_)) {}
  // Joins the I/O threads when still running, so the last owner freeing a core blocks until its
  // connections are closed.
  ~HttpServerCore() { shutdown(); }

  HttpServerHandle handle() const { return handle_; }
  const HttpServerLimits& limits() const { return limits_; }
  const std::shared_ptr<HttpServerListener>& listener() const { return listener_; }

  // Sessions copy the limits when constructed and the cap is fixed at start, so new limits reach
  // only later connections and the next start.
  void set_limits(const HttpServerLimits& limits) { limits_ = limits; }
  void set_worker_thread_count(unsigned n) { worker_threads_ = n; }
  unsigned worker_thread_count() const { return worker_threads_; }
  void set_max_connections(std::size_t n) { limits_.max_connections = n; }
  bool https() const { return https_; }
  TlsServerContext& tls() { return tls_; }

  // Settings that sessions and the binding read at any time.
  std::atomic<bool> mark_silence{true};
  std::atomic<bool> http_auto_start{true};
  std::atomic<bool> ssl_auto_handshake{true};
  // send_policy is stored and returned by the binding; local_version picks send_response's version
  // word, 10 giving "HTTP/1.0".
  std::atomic<int> send_policy{0};
  std::atomic<int> local_version{11};
  // Kept and given back only (see the binding's header).
  std::atomic<int> on_send_sync_policy{0};
  std::atomic<unsigned> free_socket_obj_lock_time{0}, free_socket_obj_pool{0}, free_buffer_obj_pool{0},
      free_socket_obj_hold{0}, free_buffer_obj_hold{0}, release_delay{0};

  bool stop();
  bool wait(int max_wait_ms);
  // Records why an SSL context could not be set up (false, for the caller).
  bool ssl_setup_failed() {
    std::lock_guard lock(state_mu_);
    // Always false, so setup calls can end in "|| core->ssl_setup_failed()".
    return fail(ServerError::ssl_env_not_ready, tls_.last_error());
  }
  ServerState state();
  bool has_started();
  ServerError last_error(std::string* description = nullptr);
  std::vector<std::shared_ptr<Session>> sessions();
  std::vector<ConnectionId> connection_ids();

  bool start(const std::string& address, std::uint16_t port);
  void stop_accepting();
  bool listen_address(std::string& address, std::uint16_t& port);
  void shutdown();

  std::shared_ptr<Session> find(ConnectionId id);
  void forget(ConnectionId id);
  std::size_t connection_count();

 private:
  void accept();
  // Closes the acceptor and every connection and joins the I/O threads; the
  // contexts are made ready for another start.
  void halt();
  // Callers hold state_mu_; the constant false lets failure paths return its result.
  bool fail(ServerError error, std::string description);
  // Above the cap, closes the connection that has been idle the longest.
  void close_longest_idle(const std::shared_ptr<Session>& newest);

  const HttpServerHandle handle_;
  const std::shared_ptr<HttpServerListener> listener_;
  const bool https_;
  TlsServerContext tls_;
  HttpServerLimits limits_;
  unsigned worker_threads_ = 0;
  // Worked out at start from limits_.max_connections or default_connection_cap.
  std::size_t connection_cap_ = 0;

  // Declared before the io_context: sessions freed with it still reach them.
  std::mutex sessions_mu_;
  std::unordered_map<ConnectionId, std::weak_ptr<Session>> sessions_;
  // Guarded by sessions_mu_; ids rise from 1 and are not reset by a restart.
  ConnectionId next_id_ = 1;

  std::mutex state_mu_;
  // started_ and stopping_ together give the three states; shut_down_ stays set for good once
  // shutdown begins.
  bool started_ = false;
  bool stopping_ = false;
  bool shut_down_ = false;
  ServerError last_error_ = ServerError::ok;
  std::string last_error_desc_;
  std::condition_variable state_cv_;
  tcp::endpoint bound_;

  // Concurrency hint 1: this context is run by a single thread.
  net::io_context ioc_{1};
  // One context per further I/O thread, each run by that thread alone: a
  // connection stays on one thread, so its completions need no hand-off (and
  // no condition-variable wake-up) from a shared scheduler to another thread.
  std::vector<std::unique_ptr<net::io_context>> more_io_;
  // Round-robin cursor: 0 names ioc_, n names more_io_[n - 1]; touched only by start and by accept
  // on the acceptor's strand.
  std::size_t next_io_ = 0;
  // Keep run() from returning while no I/O is pending; clearing them lets the threads finish once
  // their work ends.
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  tcp::acceptor acceptor_;
  // Made in start on the acceptor's executor; paces retries after a failed accept.
  std::optional<net::steady_timer> retry_timer_;
  std::vector<std::thread> threads_;
};

// One connection. Every member is touched only on the session's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  // Which read waits for receiving to resume (or HTTP to start).
  enum class Parked { none, request, body, raw, head_read, message_read, raw_read };

  // Endpoints are read before the socket moves into the stream; the two auto settings are copied
  // once, at accept.
  Session(const std::shared_ptr<HttpServerCore>& core, tcp::socket&& socket, ConnectionId id)
      : core_(core),
        handle_(core->handle()),
        listener_(core->listener()),
        limits_(core->limits()),
        id_(id),
        remote_(endpoint_of(socket, true)),
        local_(endpoint_of(socket, false)),
        stream_(std::move(socket)),
        http_started_(core->http_auto_start.load()),
        auto_handshake_(core->ssl_auto_handshake.load()) {}

  ~Session() {
    // Erases the id when close never ran; the core may already be gone, hence the weak lock.
    if (auto core = core_.lock()) core->forget(id_);
  }

  ConnectionId id() const { return id_; }
  ServerStream& stream() { return stream_; }
  const tcp::endpoint& remote() const { return remote_; }
  const tcp::endpoint& local() const { return local_; }
  std::int64_t connected_at_ms() const { return connected_at_ms_; }
  // A caller's value, stored and returned as given.
  std::atomic<std::uintptr_t> extra{0};
  // The value of the last parse error, 0 when none.
  std::atomic<int> parse_error{0};
  std::size_t pending_bytes() const { return pending_bytes_.load(std::memory_order_relaxed); }
  bool paused() const { return paused_.load(); }

  // Either way the change goes through unpark on the strand: clearing the flag resumes a parked
  // read, setting it makes the next read completion park in may_read.
  void pause_receive(bool pause) {
    paused_ = pause;
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->unpark(); });
  }
  // False when HTTP was started already.
  bool start_http() {
    // exchange lets only the first call through, even from several threads at once.
    if (http_started_.exchange(true)) return false;
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->unpark(); });
    return true;
  }
  // False on a plain connection, or when the handshake began already.
  bool start_handshake() {
    if (!stream_.is_tls() || handshake_started_.exchange(true)) return false;
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->handshake(); });
    return true;
  }
  bool tls_info(TlsSessionInfo& info) {
    // The handshake handler writes tls_info_ under the same mutex on the I/O thread.
    std::lock_guard lock(state_mu_);
    if (!tls_info_) return false;
    info = *tls_info_;
    return true;
  }
  bool ws_state(WsMessageState& state) {
    std::lock_guard lock(state_mu_);
    if (!ws_state_) return false;
    state = *ws_state_;
    return true;
  }

  // Read from other threads to choose which idle connection goes first.
  bool busy() const { return busy_.load(std::memory_order_relaxed); }
  std::int64_t last_active_ms() const { return last_active_ms_.load(std::memory_order_relaxed); }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->begin(); });
  }

  // Thread-safe entry points: they hop onto the strand. Called on the strand
  // itself (a request answered on the I/O thread) they run at once, which
  // spares a trip through the scheduler and the wake-up of another I/O thread.
  void queue_write(std::string bytes) {
    net::dispatch(stream_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
      // Bytes queued after close are dropped without notice; a true result from a send only meant
      // queued.
      if (self->closed_) return;
      self->outbox_bytes_ += bytes.size();
      // pending_bytes_ mirrors outbox_bytes_ for other threads; peak_unsent_ keeps the highest
      // total ever reached and is not lowered here.
      self->pending_bytes_.store(self->outbox_bytes_, std::memory_order_relaxed);
      if (self->outbox_bytes_ > self->peak_unsent_.load(std::memory_order_relaxed))
        self->peak_unsent_.store(self->outbox_bytes_, std::memory_order_relaxed);
      self->outbox_.push_back(std::move(bytes));
      // At most one async_write is in flight: on_write starts the next, so the queue keeps its
      // order.
      if (!self->writing_) self->write_next();
    });
  }
  void release() {
    // A graceful close: with a write pending, on_write closes once the outbox is empty, and resume
    // reads nothing more meanwhile.
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->release_requested_ = true;
      if (!self->writing_) self->close();
    });
  }
  bool closing() const { return closing_.load(std::memory_order_relaxed); }
  void close_from_outside() {
    // closing_ is set at once so close_longest_idle skips this session; post, unlike dispatch,
    // defers close even when called on the strand itself.
    closing_ = true;
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }
  // Run when the last copy of a request's hold goes.
  void resume() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      // busy_ is cleared first, so this connection can again be picked as the longest idle.
      self->busy_ = false;
      self->touch();
      if (self->closed_ || self->release_requested_) return;
      // After an upgrade the connection carries raw bytes: what the parser already buffered goes
      // out first, then raw reading continues.
      if (self->raw_) {
        self->deliver_raw_leftover();
      } else {
        self->read_request_unless_backed_up();
      }
    });
  }
  ConnectionBacklog backlog() const {
    return {peak_unsent_.load(std::memory_order_relaxed), answers_paused_.load(std::memory_order_relaxed)};
  }

 private:
  // Keeps the server (and so the io_context that `resume` posts to) alive for
  // as long as a request is held outside the I/O threads.
  struct Hold {
    Hold(std::shared_ptr<HttpServerCore> c, std::shared_ptr<Session> s) : core(std::move(c)), session(std::move(s)) {}
    // The last copy of the request's hold ends here, so the next request on this connection is
    // read only once every copy is gone: requests on one connection are handled one after another.
    ~Hold() { session->resume(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    std::shared_ptr<HttpServerCore> core;
    std::shared_ptr<Session> session;
    RequestHead head;
  };

  void touch() { last_active_ms_.store(steady_ms(), std::memory_order_relaxed); }

  static tcp::endpoint endpoint_of(const tcp::socket& socket, bool remote) {
    boost::system::error_code ec;
    auto endpoint = remote ? socket.remote_endpoint(ec) : socket.local_endpoint(ec);
    // On failure the endpoint is the default one: unspecified address, port 0.
    return ec ? tcp::endpoint() : endpoint;
  }

  void begin() {
    if (closed_) return;  // disconnected between its accept and its start
    // A plain connection goes straight to the handshake callback and the first read; a TLS one
    // without auto handshake waits for start_handshake.
    if (!stream_.is_tls()) {
      after_handshake();
    } else if (auto_handshake_ && !handshake_started_.exchange(true)) {
      handshake();
    }
  }

  void handshake() {
    if (closed_) return;
    // A client that never completes its handshake holds a descriptor like
    // one that never sends its head.
    stream_.expires_after(std::min(limits_.idle_timeout, limits_.header_timeout));
    stream_.tls().async_handshake(net::ssl::stream_base::server, [self = shared_from_this()](beast::error_code ec) {
      if (self->closed_) return;
      if (ec) {
        // A failed handshake closes as a receive error with the TLS error value.
        self->close(SocketOperation::receive, ec.value());
        return;
      }
      self->touch();
      // The session info is taken only while the core lives, since it comes from the core's TLS
      // context.
      if (auto core = self->core_.lock()) {
        auto info = core->tls().session_info(self->stream_.tls().native_handle());
        std::lock_guard lock(self->state_mu_);
        self->tls_info_ = std::move(info);
      }
      self->after_handshake();
    });
  }

  void after_handshake() {
    // on_handshake also runs for plain connections, right after accept; a non-zero result closes
    // the connection.
    if (listener_->on_handshake && listener_->on_handshake(handle_, id_) != 0) {
      close();
      return;
    }
    read_request();
  }

  // Reads wait while receiving is paused, and requests until HTTP is started;
  // what a read under way brings is held back until receiving resumes.
  bool may_read(Parked what) {
    // paused_ stops every read; http_started_ holds back only the reading of a new request.
    if (paused_.load() || (what == Parked::request && !http_started_.load())) {
      parked_ = what;
      // No operation is pending now to keep the session alive.
      parked_self_ = shared_from_this();
      return false;
    }
    return true;
  }

  void unpark() {
    if (closed_ || parked_ == Parked::none) return;
    const Parked what = parked_;
    parked_ = Parked::none;
    // Moved into a local so the session outlives the switch even when the redone step drops its
    // last other owner.
    auto keep = std::move(parked_self_);
    switch (what) {
      case Parked::request: read_request(); break;
      case Parked::body: read_body(); break;
      case Parked::raw: read_raw(); break;
      // A parked head or message read had completed without error; its handler runs again with an
      // empty error code.
      case Parked::head_read: on_header({}); break;
      case Parked::message_read: on_read({}); break;
      case Parked::raw_read:
        // raw_buf_ still holds the parked bytes, as no read started while parked; parked_size_
        // says how many.
        if (on_raw(raw_buf_.data(), parked_size_)) read_raw_unless_backed_up();
        break;
      case Parked::none: break;
    }
  }

  // The callbacks of a request's head; false when one refused (the
  // connection is closed then).
  bool head_callbacks() {
    const HttpServerListener& l = *listener_;
    // Without any head callback the head is not walked at all.
    if (!l.on_message_begin && !l.on_request_line && !l.on_header && !l.on_headers_complete) return true;
    const auto& head = parser_->get();
    // Order: message begin, request line, each header in parse order, headers complete; the first
    // non-zero result stops the rest.
    bool ok = !l.on_message_begin || l.on_message_begin(handle_, id_) == 0;
    ok = ok && (!l.on_request_line ||
                l.on_request_line(handle_, id_, std::string(head.method_string()), std::string(head.target())) == 0);
    if (ok && l.on_header) {
      for (const auto& field : head) {
        if (l.on_header(handle_, id_, std::string(field.name_string()), std::string(field.value())) != 0) {
          ok = false;
          break;
        }
      }
    }
    ok = ok && (!l.on_headers_complete || l.on_headers_complete(handle_, id_) == 0);
    if (!ok) close();
    return ok;
  }

  // Chunk callbacks cost a hook per chunk: only set when someone listens.
  void hook_chunks() {
    // Beast keeps references to these callbacks, not copies, so they live in members; they capture
    // this, and the parser they are set on is a member too.
    chunk_header_hook_ = [this](std::uint64_t size, beast::string_view, beast::error_code& ec) {
      const HttpServerListener& l = *listener_;
      if ((l.on_chunk_header && l.on_chunk_header(handle_, id_, size) != 0) ||
          (size == 0 && l.on_chunk_complete && l.on_chunk_complete(handle_, id_) != 0)) {
        // Setting the error stops the parse; the read ends with operation_aborted, which on_read
        // closes as a receive error.
        ec = net::error::operation_aborted;
      }
    };
    chunk_body_hook_ = [this](std::uint64_t remain, beast::string_view body, beast::error_code& ec) -> std::size_t {
      // With a body callback set the parser no longer stores chunk data itself, so the hook
      // appends it and reports every byte as used.
      parser_->get().body().append(body.data(), body.size());
      // remain equal to the piece's size means this piece ends the chunk.
      if (remain == body.size() && listener_->on_chunk_complete && listener_->on_chunk_complete(handle_, id_) != 0) {
        ec = net::error::operation_aborted;
      }
      return body.size();
    };
    parser_->on_chunk_header(chunk_header_hook_);
    parser_->on_chunk_body(chunk_body_hook_);
  }

  static UpgradeType upgrade_type_of(const http::request<http::string_body>& message) {
    if (message.method() == http::verb::connect) return UpgradeType::http_tunnel;
    // Example: CONNECT gives http_tunnel and "Upgrade: WebSocket" gives web_socket, compared
    // without case; any other upgrade is unknown.
    return beast::iequals(message[http::field::upgrade], "websocket") ? UpgradeType::web_socket : UpgradeType::unknown;
  }

  void start_ws_reader() {
    ws_ = std::make_unique<WsFrameReader>();
    ws_->on_header = [this](const WsMessageState& state) {
      {
        std::lock_guard lock(state_mu_);
        // Copied under state_mu_ for ws_state readers on other threads; body_remain then drops by
        // each payload piece.
        ws_state_ = state;
      }
      // Without a listener callback each hook reports 0; the result goes back to the frame reader.
      return listener_->on_ws_message_header ? listener_->on_ws_message_header(handle_, id_, state) : 0;
    };
    ws_->on_body = [this](const std::uint8_t* data, std::size_t size) {
      {
        std::lock_guard lock(state_mu_);
        if (ws_state_) ws_state_->body_remain -= size;
      }
      return listener_->on_ws_message_body ? listener_->on_ws_message_body(handle_, id_, data, size) : 0;
    };
    ws_->on_complete = [this] {
      return listener_->on_ws_message_complete ? listener_->on_ws_message_complete(handle_, id_) : 0;
    };
  }

  void read_request() {
    if (!may_read(Parked::request)) return;
    // A fresh parser for each request; limits and chunk hooks are set again on it.
    parser_.emplace();
    if (listener_->on_chunk_header || listener_->on_chunk_complete) hook_chunks();
    // Beast takes the header limit as a 32-bit value, so larger limits are clamped.
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.header_limit, UINT32_MAX)));
    parser_->body_limit(limits_.body_limit);
    // A head that trickles in (or never comes) holds a descriptor: it gets
    // a bound of its own, shorter than the idle time-out.
    stream_.expires_after(std::min(limits_.idle_timeout, limits_.header_timeout));
    // buffer_ is kept across requests: bytes of a pipelined request read ahead stay for the next
    // parse.
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  // Answers to pipelined requests that the peer does not read would pile up
  // without bound: the next request waits while too much is unsent, and the
  // pending write's time-out disconnects a peer that never reads.
  void read_request_unless_backed_up() {
    if (outbox_bytes_ > limits_.unsent_answer_limit) {
      // on_write clears answers_paused_ and reads the next request once the outbox is back within
      // the limit.
      answers_paused_ = true;
      return;
    }
    read_request();
  }

  void on_header(beast::error_code ec) {
    if (closed_) return;
    // Activity counts even when the read failed.
    touch();
    // A head that arrives while paused is parked and handled later with an empty error code.
    if (!ec && !may_read(Parked::head_read)) return;
    if (ec) {
      on_read(ec);
      return;
    }
    if (!head_callbacks()) return;
    // No body expected: the message is already complete.
    if (parser_->is_done()) {
      on_read(ec);
      return;
    }
    // A client that waits for leave to send its body (curl does for larger
    // bodies) would otherwise stall for its own time-out before sending.
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      // Already on the strand, so the outbox is appended directly rather than through queue_write.
      outbox_.push_back("HTTP/1.1 100 Continue\r\n\r\n");
      outbox_bytes_ += outbox_.back().size();
      pending_bytes_.store(outbox_bytes_, std::memory_order_relaxed);
      if (!writing_) write_next();
    }
    read_body();
  }

  void read_body() {
    if (!may_read(Parked::body)) return;
    // Body bytes get the idle time-out, not the shorter head time-out.
    stream_.expires_after(limits_.idle_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (closed_) return;
    if (!ec && !may_read(Parked::message_read)) return;
    if (ec) {
      // Example: a malformed request line is stored in parse_error, reported through
      // on_parse_error and closed with its error value; a plain end of stream closes with error 0.
      if (is_parse_error(ec)) {
        parse_error = ec.value();
        if (listener_->on_parse_error) listener_->on_parse_error(handle_, id_, ec.value(), ec.message());
        close(SocketOperation::receive, ec.value());
      } else if (ec == http::error::end_of_stream || ec == net::error::eof) {
        close();
      } else {
        close(SocketOperation::receive, ec.value());
      }
      return;
    }
    // upgrade() is read before release, which moves the message out of the parser.
    const bool connection_upgrade = parser_->upgrade();
    auto message = parser_->release();
    HttpRequest request;
    request.connection_id = id_;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.path = target_path(request.target);
    request.keep_alive = message.keep_alive();
    // An upgrade needs both the Connection upgrade token, as the parser reports it, and an Upgrade
    // header; CONNECT always counts.
    request.upgrade = (connection_upgrade && message.count(http::field::upgrade) > 0) ||
                      message.method() == http::verb::connect;
    request.body = std::move(message.body());
    UpgradeType upgrade_type = UpgradeType::none;
    if (request.upgrade) {
      upgrade_type = upgrade_type_of(message);
      // From here on the connection is raw: resume reads bytes, not requests.
      raw_ = true;
    }
    // Moves only the fields base out of the message; the version lives in the header part, so
    // reading it next still sees the parsed value.
    auto head_fields = std::move(static_cast<http::fields&>(message));
    const unsigned version = message.version();
    parser_.reset();
    // Busy from now until the hold goes, so close_longest_idle leaves this connection alone.
    busy_ = true;
    touch();

    // No time-out while the request is held: nothing is read until resume, and a slow answer does
    // not close the connection.
    stream_.expires_never();
    auto core = core_.lock();
    if (!core) {
      close();
      return;
    }
    auto hold = std::make_shared<Hold>(std::move(core), shared_from_this());
    hold->head.fields = std::move(head_fields);
    hold->head.version = version;
    // Aliasing constructor: the pointer shows only the head, but its copies own the whole Hold, so
    // the last one going runs ~Hold and resume.
    request.hold = std::shared_ptr<void>(hold, &hold->head);
    // Dropping the local owner leaves request.hold as the only one.
    hold.reset();
    const HttpServerListener& l = *listener_;
    // on_body gets the whole body at once, after the message is complete; a chunked body arrives
    // already joined.
    if (l.on_body && !request.body.empty() &&
        l.on_body(handle_, id_, reinterpret_cast<const std::uint8_t*>(request.body.data()), request.body.size()) != 0) {
      close();
      return;
    }
    if (request.upgrade) {
      // A refused upgrade closes the connection, so on_message_complete is not called.
      if (l.on_upgrade && l.on_upgrade(handle_, id_, upgrade_type) != 0) {
        close();
        return;
      }
      // The frame reader is made only when a WebSocket callback exists; otherwise raw bytes go to
      // on_receive.
      if (upgrade_type == UpgradeType::web_socket &&
          (l.on_ws_message_header || l.on_ws_message_body || l.on_ws_message_complete)) {
        start_ws_reader();
      }
    }
    if (listener_->on_message_complete) {
      // The request and its hold now belong to the listener; the connection waits until every copy
      // of the hold is gone.
      listener_->on_message_complete(handle_, std::move(request));
    }
    // When nobody kept the request, its hold is gone by now and resume() is queued.
  }

  void deliver_raw_leftover() {
    if (buffer_.size() > 0) {
      auto data = buffer_.data();
      // Copied out and consumed before on_raw runs, so nothing in the parser buffer is delivered
      // twice.
      std::string bytes(static_cast<const char*>(data.data()), data.size());
      buffer_.consume(buffer_.size());
      // A refusing listener closed the connection already; no read follows.
      if (!on_raw(bytes.data(), bytes.size())) return;
    }
    read_raw_unless_backed_up();
  }

  // The echo of a peer that sends but does not read would grow without
  // bound: reading waits while too much is unsent, and the pending write's
  // time-out disconnects a peer that never reads.
  void read_raw_unless_backed_up() {
    if (outbox_bytes_ > limits_.raw_echo_limit) {
      // on_write clears raw_paused_ and restarts reading once the outbox is back within the limit.
      raw_paused_ = true;
      return;
    }
    read_raw();
  }

  void read_raw() {
    if (!may_read(Parked::raw)) return;
    stream_.expires_after(limits_.idle_timeout);
    // Reads up to 16384 bytes at a time into raw_buf_.
    stream_.async_read_some(net::buffer(raw_buf_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->closed_) return;
                              if (ec) {
                                // End of file is an orderly close with error 0; anything else is a
                                // receive error.
                                if (ec == net::error::eof) {
                                  self->close();
                                } else {
                                  self->close(SocketOperation::receive, ec.value());
                                }
                                return;
                              }
                              self->touch();
                              // Paused: the bytes wait in raw_buf_ and their count in parked_size_
                              // until unpark.
                              if (!self->may_read(Parked::raw_read)) {
                                self->parked_size_ = n;
                                return;
                              }
                              if (self->on_raw(self->raw_buf_.data(), n)) self->read_raw_unless_backed_up();
                            });
  }

  bool on_raw(const char* data, std::size_t n) {
    if (ws_) {
      // With a frame reader the bytes go only to it and on_receive is not called; a false result
      // from feed closes the connection.
      if (!ws_->feed(reinterpret_cast<const std::uint8_t*>(data), n)) {
        close();
        return false;
      }
      return true;
    }
    // A non-zero result from on_receive closes the connection and stops reading.
    if (listener_->on_receive &&
        listener_->on_receive(handle_, id_, reinterpret_cast<const std::uint8_t*>(data), n) != 0) {
      close();
      return false;
    }
    return true;
  }

  void write_next() {
    // The front string stays in the deque until on_write, keeping the buffer alive during the
    // write.
    writing_ = true;
    // A peer that stops reading holds the write; after the idle time-out it fails and on_write
    // closes.
    stream_.expires_after(limits_.idle_timeout);
    net::async_write(stream_, net::buffer(outbox_.front()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    writing_ = false;
    if (closed_) return;
    if (ec) {
      close(SocketOperation::send, ec.value());
      return;
    }
    touch();
    // on_send sees the bytes just written, before they leave the queue.
    if (listener_->on_send) {
      const std::string& sent = outbox_.front();
      listener_->on_send(handle_, id_, reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size());
    }
    outbox_bytes_ -= outbox_.front().size();
    pending_bytes_.store(outbox_bytes_, std::memory_order_relaxed);
    outbox_.pop_front();
    // Raw reading resumes before the next write starts, as soon as the outbox is within its limit.
    if (raw_paused_ && outbox_bytes_ <= limits_.raw_echo_limit) {
      raw_paused_ = false;
      read_raw();
    }
    if (!outbox_.empty()) {
      write_next();
    } else if (release_requested_) {
      close();
      return;
    }
    // Reading requests resumes once the unsent answers fall to the limit.
    if (answers_paused_ && outbox_bytes_ <= limits_.unsent_answer_limit) {
      answers_paused_ = false;
      read_request();
    }
  }

  // `error` 0: an orderly close by either side.
  void close(SocketOperation operation = SocketOperation::close, int error = 0) {
    // closed_ makes close run once; every handler checks it first, so operations ended by the
    // close below do nothing more.
    if (closed_) return;
    closed_ = true;
    closing_ = true;
    beast::error_code ignored;
    // Shutdown errors are ignored: the socket may already be broken.
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    // Unsent bytes are discarded; a graceful end goes through release instead.
    outbox_.clear();
    outbox_bytes_ = 0;
    pending_bytes_.store(0, std::memory_order_relaxed);
    parked_ = Parked::none;
    // A parked read is dropped; its self-reference goes with this local at the end of the
    // function, not midway.
    auto keep = std::move(parked_self_);
    // The id names nothing from here on, though a held request may keep
    // this object a while longer.
    if (auto core = core_.lock()) core->forget(id_);
    // operation and error tell the listener how the connection ended.
    if (listener_->on_close) listener_->on_close(handle_, id_, operation, error);
  }

  // Weak, so an idle session does not keep a core alive; a held request's Hold does.
  std::weak_ptr<HttpServerCore> core_;
  const HttpServerHandle handle_;
  const std::shared_ptr<HttpServerListener> listener_;
  // A copy taken at accept.
  const HttpServerLimits limits_;
  const ConnectionId id_;
  const tcp::endpoint remote_;
  const tcp::endpoint local_;
  const std::int64_t connected_at_ms_ = steady_ms();
  ServerStream stream_;
  // Shared by head and body reads; after an upgrade it holds the bytes the parser read beyond the
  // request.
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  // Receives raw reads after an upgrade; a parked read keeps its bytes here.
  std::array<char, 16384> raw_buf_{};
  std::deque<std::string> outbox_;
  // Sum of the sizes of every string in outbox_, the one being written included.
  std::size_t outbox_bytes_ = 0;
  bool raw_paused_ = false;
  std::atomic<bool> answers_paused_{false};
  // Highest unsent total ever reached; other threads read it through backlog.
  std::atomic<std::size_t> peak_unsent_{0};
  std::atomic<bool> busy_{false};
  std::atomic<bool> closing_{false};
  // Set at construction and by touch after completed reads, writes, handshakes and on resume.
  std::atomic<std::int64_t> last_active_ms_{steady_ms()};
  bool writing_ = false;
  bool raw_ = false;
  bool release_requested_ = false;
  bool closed_ = false;
  std::atomic<std::size_t> pending_bytes_{0};
  std::atomic<bool> paused_{false};
  std::atomic<bool> http_started_;
  std::atomic<bool> handshake_started_{false};
  const bool auto_handshake_;
  // At most one read waits at a time, since reads on a connection never overlap.
  Parked parked_ = Parked::none;
  std::size_t parked_size_ = 0;
  std::shared_ptr<Session> parked_self_;
  std::function<void(std::uint64_t, beast::string_view, beast::error_code&)> chunk_header_hook_;
  std::function<std::size_t(std::uint64_t, beast::string_view, beast::error_code&)> chunk_body_hook_;
  std::unique_ptr<WsFrameReader> ws_;
  // What other threads read of the TLS session and the WebSocket frame.
  std::mutex state_mu_;
  std::optional<TlsSessionInfo> tls_info_;
  std::optional<WsMessageState> ws_state_;
};

bool HttpServerCore::fail(ServerError error, std::string description) {
  last_error_ = error;
  last_error_desc_ = std::move(description);
  return false;
}

bool HttpServerCore::start(const std::string& address, std::uint16_t port) {
  std::lock_guard lock(state_mu_);
  if (started_ || stopping_ || shut_down_) return fail(ServerError::illegal_state, "the server is not stopped");
  if (https_ && !tls_.ready()) return fail(ServerError::ssl_env_not_ready, "no SSL context is set up");
  try {
    boost::system::error_code ec;
    // An empty address listens on every IPv4 interface.
    auto ip = net::ip::make_address(address.empty() ? std::string("0.0.0.0") : address, ec);
    if (ec) return fail(ServerError::invalid_param, "the address does not parse: " + address);
    tcp::endpoint endpoint(ip, port);
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return fail(ServerError::socket_create, ec.message());
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    acceptor_.bind(endpoint, ec);
    // error names the step that failed: bind, then the listener's prepare hook, then listen.
    ServerError error = ServerError::socket_bind;
    // on_prepare_listen sees the socket bound but not yet listening; non-zero fails start with
    // socket_prepare.
    if (!ec && listener_->on_prepare_listen && listener_->on_prepare_listen(handle_, acceptor_.native_handle()) != 0) {
      error = ServerError::socket_prepare;
      ec = net::error::operation_aborted;
    }
    if (!ec) {
      error = ServerError::socket_listen;
      acceptor_.listen(net::socket_base::max_listen_connections, ec);
    }
    if (ec) {
      std::string why = ec.message();
      acceptor_.close(ec);
      return fail(error, why);
    }
    bound_ = acceptor_.local_endpoint(ec);
    // The cap is fixed here; later changes to max_connections apply at the next start.
    connection_cap_ = limits_.max_connections != 0 ? limits_.max_connections : default_connection_cap();
    started_ = true;
    unsigned n = worker_threads_;
    // Example: 0 threads asked for on an 8-core machine gives 4: ioc_ plus three further contexts.
    // A hardware count of 0 gives 1.
    if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    // A restarted server keeps the contexts of its first start: a held
    // request may still name a connection of one of them.
    while (more_io_.size() + 1 < n) more_io_.push_back(std::make_unique<net::io_context>(1));
    next_io_ = 0;
    // Each context gets a work guard so its thread keeps running while nothing is pending.
    work_.push_back(net::make_work_guard(ioc_));
    for (auto& io : more_io_) work_.push_back(net::make_work_guard(*io));
    retry_timer_.emplace(acceptor_.get_executor());
    // The first accept is queued before the threads exist; it completes once its context runs.
    accept();
    threads_.reserve(more_io_.size() + 1);
    threads_.emplace_back([this] { ioc_.run(); });
    // One thread per kept context, so a restart runs at least as many threads as any earlier
    // start.
    for (auto& io : more_io_) threads_.emplace_back([ctx = io.get()] { ctx->run(); });
    last_error_ = ServerError::ok;
    last_error_desc_.clear();
    return true;
  } catch (...) {
    // Thread creation failed: undo what was made.
    work_.clear();
    // The pending accept would keep ioc_ running, so the contexts are stopped before joining.
    ioc_.stop();
    for (auto& io : more_io_) io->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    started_ = false;
    // restart makes the stopped contexts runnable for a later start.
    ioc_.restart();
    for (auto& io : more_io_) io->restart();
    return fail(ServerError::worker_thread_create, "the I/O threads cannot be started");
  }
}

void HttpServerCore::accept() {
  // Example with ioc_ and two further contexts: sockets go to ioc_, the first, the second, then
  // ioc_ again.
  net::io_context& io = next_io_ == 0 ? ioc_ : *more_io_[next_io_ - 1];
  next_io_ = (next_io_ + 1) % (more_io_.size() + 1);
  // Each socket gets a strand of its chosen context, which orders handlers dispatched from other
  // threads.
  acceptor_.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    // A closed acceptor means a stop: the loop ends without re-arming.
    if (!acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      retry_timer_->expires_after(std::chrono::milliseconds(50));
      retry_timer_->async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && acceptor_.is_open()) accept();
      });
      return;
    }
    // Nagle's delay is turned off; a failure here is ignored.
    socket.set_option(tcp::no_delay(true), ec);
    ConnectionId id;
    std::shared_ptr<Session> session;
    std::shared_ptr<net::ssl::context> tls_context;
    // default_context may yield no context; an HTTPS connection without TLS is then closed below.
    if (https_) tls_context = tls_.default_context();
    {
      // Id and map entry are made under one lock, so find never sees an id before its session.
      std::lock_guard lock(sessions_mu_);
      id = next_id_++;
      session = std::make_shared<Session>(shared_from_this(), std::move(socket), id);
      sessions_[id] = session;
    }
    if (tls_context) session->stream().enable_tls(std::move(tls_context));
    // Runs before on_accept and start; the new session is never the one closed.
    close_longest_idle(session);
    if ((https_ && !session->stream().is_tls()) ||
        (listener_->on_accept &&
         listener_->on_accept(handle_, id, static_cast<int>(session->stream().socket().native_handle())) != 0)) {
      // Closed through the strand; the session never starts reading.
      session->close_from_outside();
    } else {
      session->start();
    }
    // Re-armed after every connection, refused ones included.
    accept();
  });
}

void HttpServerCore::close_longest_idle(const std::shared_ptr<Session>& newest) {
  // A session locked here may meanwhile have lost every other owner on its
  // own I/O thread; its destructor takes sessions_mu_. So every session
  // locked under the mutex is kept until the mutex is released.
  std::vector<std::shared_ptr<Session>> locked;
  Session* victim = nullptr;
  {
    std::lock_guard lock(sessions_mu_);
    // Nothing happens until the map holds more entries than the cap; expired entries count too.
    if (sessions_.size() <= connection_cap_) return;
    locked.reserve(sessions_.size());
    std::int64_t oldest = 0;
    for (auto& [id, weak] : sessions_) {
      auto s = weak.lock();
      if (!s) continue;
      locked.push_back(std::move(s));
      Session* candidate = locked.back().get();
      // Busy, closing and newest sessions never qualify; if all are skipped, the count stays above
      // the cap.
      if (candidate == newest.get() || candidate->busy() || candidate->closing()) continue;
      // Example: cap 2, sessions last active at 1000 ms and 1500 ms plus the newest: the one at
      // 1000 ms is closed.
      if (!victim || candidate->last_active_ms() < oldest) {
        victim = candidate;
        oldest = candidate->last_active_ms();
      }
    }
  }
  // Closed after the lock is released; at most one connection per accept.
  if (victim) victim->close_from_outside();
}

std::size_t HttpServerCore::connection_count() {
  // Counts map entries; a session being freed may count until its destructor erases it.
  std::lock_guard lock(sessions_mu_);
  return sessions_.size();
}

// Blocks the caller until the acceptor is closed on its strand; the server still counts as
// started, so stop is still needed to end it.
void HttpServerCore::stop_accepting() {
  std::promise<void> done;
  auto future = done.get_future();
  {
    std::lock_guard lock(state_mu_);
    // Nothing to close when not started, or while stop or shutdown runs.
    if (!started_ || stopping_ || shut_down_) return;
  }
  // done is captured by reference; the wait below keeps it alive until set.
  net::dispatch(acceptor_.get_executor(), [this, &done] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_timer_->cancel();
    done.set_value();
  });
  future.wait();
}

bool HttpServerCore::listen_address(std::string& address, std::uint16_t& port) {
  std::lock_guard lock(state_mu_);
  if (!started_) return false;
  // The endpoint as bound, so a start with port 0 reports the port the system chose.
  address = bound_.address().to_string();
  port = bound_.port();
  return true;
}

void HttpServerCore::shutdown() {
  {
    std::lock_guard lock(state_mu_);
    // shut_down_ is set even when not started, so every later start is refused.
    if (shut_down_) return;
    shut_down_ = true;
    // A stop under way on another thread is not waited for.
    if (!started_ || stopping_) return;
  }
  stop();
}

bool HttpServerCore::stop() {
  {
    std::lock_guard lock(state_mu_);
    // A second stop while one runs fails here instead of halting twice.
    if (!started_ || stopping_) return fail(ServerError::illegal_state, "the server is not started");
    stopping_ = true;
  }
  // halt runs without state_mu_: callbacks on the I/O threads being joined may query the state,
  // which takes the same mutex.
  halt();
  {
    std::lock_guard lock(state_mu_);
    started_ = false;
    stopping_ = false;
  }
  // Waiters are woken after the flags are cleared, so wait's condition holds.
  state_cv_.notify_all();
  // on_shutdown runs on the caller's thread, after every I/O thread has ended.
  if (listener_->on_shutdown) listener_->on_shutdown(handle_);
  return true;
}

void HttpServerCore::halt() {
  // The acceptor belongs to its strand, so its close is posted there.
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_timer_->cancel();
  });
  // sessions() drops no session under the mutex.
  for (auto& s : sessions()) s->close_from_outside();
  // Every pending operation now ends with an error, so run() returns once
  // the last handler has run.
  work_.clear();
  for (auto& t : threads_) t.join();
  threads_.clear();
  // restart lets a later start run the same contexts again.
  ioc_.restart();
  for (auto& io : more_io_) io->restart();
}

// A negative wait blocks until stopped and returns true; otherwise false means the time ran out
// while still started or stopping. A server never started counts as stopped at once.
bool HttpServerCore::wait(int max_wait_ms) {
  std::unique_lock lock(state_mu_);
  auto stopped = [this] { return !started_ && !stopping_; };
  if (max_wait_ms < 0) {
    state_cv_.wait(lock, stopped);
    return true;
  }
  return state_cv_.wait_for(lock, std::chrono::milliseconds(max_wait_ms), stopped);
}

ServerState HttpServerCore::state() {
  std::lock_guard lock(state_mu_);
  // stopping comes first: a stopping server still has started_ set.
  return stopping_ ? ServerState::stopping : started_ ? ServerState::started : ServerState::stopped;
}

bool HttpServerCore::has_started() {
  std::lock_guard lock(state_mu_);
  return started_ && !stopping_;
}

ServerError HttpServerCore::last_error(std::string* description) {
  std::lock_guard lock(state_mu_);
  if (description) *description = last_error_desc_;
  return last_error_;
}

// Copies under the lock; the copies go (and may free a session) after it.
std::vector<std::shared_ptr<Session>> HttpServerCore::sessions() {
  std::vector<std::weak_ptr<Session>> weak;
  {
    std::lock_guard lock(sessions_mu_);
    weak.reserve(sessions_.size());
    for (auto& [id, w] : sessions_) weak.push_back(w);
  }
  std::vector<std::shared_ptr<Session>> open;
  for (auto& w : weak) {
    if (auto s = w.lock()) open.push_back(std::move(s));
  }
  return open;
}

std::vector<ConnectionId> HttpServerCore::connection_ids() {
  std::lock_guard lock(sessions_mu_);
  std::vector<ConnectionId> ids;
  ids.reserve(sessions_.size());
  for (auto& [id, w] : sessions_) ids.push_back(id);
  // Sorted ascending, which is also the order of acceptance.
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::shared_ptr<Session> HttpServerCore::find(ConnectionId id) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(id);
  // Null for an unknown id and for a session already freed whose entry remains.
  return it == sessions_.end() ? nullptr : it->second.lock();
}

void HttpServerCore::forget(ConnectionId id) {
  std::lock_guard lock(sessions_mu_);
  sessions_.erase(id);
}

// ---------------------------------------------------------------------------
// HttpServerBinding

HttpServerBinding::HttpServerBinding() = default;

// The servers are shut down after mu_ is released: shutdown joins I/O threads whose callbacks may
// call the binding, which takes mu_.
HttpServerBinding::~HttpServerBinding() {
  std::map<HttpServerHandle, std::shared_ptr<HttpServerCore>> servers;
  {
    std::lock_guard lock(mu_);
    servers.swap(servers_);
    listener_.reset();
  }
  for (auto& [handle, core] : servers) core->shutdown();
}

HttpServerListener* HttpServerBinding::get_listener() {
  std::lock_guard lock(mu_);
  // Made on first use; a failed allocation gives null and later calls try again.
  if (!listener_) {
    try {
      listener_ = std::make_shared<HttpServerListener>();
    } catch (...) {
      return nullptr;
    }
  }
  // Every core created from now on shares this object, so a callback set later reaches servers
  // already created.
  return listener_.get();
}

void HttpServerBinding::destroy_listener() {
  std::lock_guard lock(mu_);
  // Cores keep their own reference; the next get_listener makes a new object that only later
  // servers see.
  listener_.reset();
}

template <class Op>
bool HttpServerBinding::with_listener(Op op) {
  auto* listener = get_listener();
  if (!listener) return false;
  op(*listener);
  return true;
}

// Defines set_<name> for each listener member: the callback moves into the shared listener, and
// false means the listener could not be made.
#define KORVEX_SET_ON(name)                                                                               \
  bool HttpServerBinding::set_##name(decltype(HttpServerListener::name) callback) {                         \
    return with_listener([&](HttpServerListener& l) { l.name = std::move(callback); });                      \
  }
KORVEX_SET_ON(on_message_complete)
KORVEX_SET_ON(on_receive)
KORVEX_SET_ON(on_parse_error)
KORVEX_SET_ON(on_prepare_listen)
KORVEX_SET_ON(on_accept)
KORVEX_SET_ON(on_handshake)
KORVEX_SET_ON(on_message_begin)
KORVEX_SET_ON(on_request_line)
KORVEX_SET_ON(on_header)
KORVEX_SET_ON(on_headers_complete)
KORVEX_SET_ON(on_chunk_header)
KORVEX_SET_ON(on_chunk_complete)
KORVEX_SET_ON(on_body)
KORVEX_SET_ON(on_upgrade)
KORVEX_SET_ON(on_send)
KORVEX_SET_ON(on_close)
KORVEX_SET_ON(on_shutdown)
KORVEX_SET_ON(on_ws_message_header)
KORVEX_SET_ON(on_ws_message_body)
KORVEX_SET_ON(on_ws_message_complete)
#undef KORVEX_SET_ON

HttpServerHandle HttpServerBinding::create(bool https) {
  // get_listener takes mu_ itself, so it runs before the lock; the second check covers a
  // destroy_listener in between.
  if (!get_listener()) return -1;
  std::lock_guard lock(mu_);
  if (!listener_) return -1;
  try {
    HttpServerHandle handle = next_handle_++;
    // Any exception, allocation included, gives -1 and leaves the map as it was.
    servers_.emplace(handle, std::make_shared<HttpServerCore>(handle, listener_, https));
    return handle;
  } catch (...) {
    return -1;
  }
}

void HttpServerBinding::destroy(HttpServerHandle server, bool /*https*/) {
  // Handle 0 is never looked up.
  if (server == 0) return;
  std::shared_ptr<HttpServerCore> core;
  {
    std::lock_guard lock(mu_);
    auto it = servers_.find(server);
    if (it == servers_.end()) return;
    core = std::move(it->second);
    servers_.erase(it);
  }
  // Shut down outside mu_, as the I/O threads it joins may call back into the binding.
  core->shutdown();
}

std::shared_ptr<HttpServerCore> HttpServerBinding::find(HttpServerHandle server) {
  std::lock_guard lock(mu_);
  auto it = servers_.find(server);
  return it == servers_.end() ? nullptr : it->second;
}

bool HttpServerBinding::set_limits(HttpServerHandle server, const HttpServerLimits& limits) {
  auto core = find(server);
  if (!core) return false;
  core->set_limits(limits);
  return true;
}

bool HttpServerBinding::set_worker_thread_count(HttpServerHandle server, unsigned count) {
  auto core = find(server);
  if (!core) return false;
  core->set_worker_thread_count(count);
  return true;
}

bool HttpServerBinding::start(HttpServerHandle server, const std::string& address, std::uint16_t port) {
  auto core = find(server);
  return core && core->start(address, port);
}

bool HttpServerBinding::stop_accepting(HttpServerHandle server) {
  auto core = find(server);
  if (!core) return false;
  core->stop_accepting();
  return true;
}

std::size_t HttpServerBinding::connection_count(HttpServerHandle server) {
  auto core = find(server);
  return core ? core->connection_count() : 0;
}

std::optional<ConnectionBacklog> HttpServerBinding::connection_backlog(HttpServerHandle server,
                                                                       ConnectionId connection) {
  auto core = find(server);
  if (!core) return std::nullopt;
  auto session = core->find(connection);
  if (!session) return std::nullopt;
  return session->backlog();
}

bool HttpServerBinding::get_listen_address(HttpServerHandle server, std::string& address, std::uint16_t& port) {
  auto core = find(server);
  return core && core->listen_address(address, port);
}

bool HttpServerBinding::send_response(HttpServerHandle server, ConnectionId connection, int status,
                                      const std::string& reason, const std::vector<HeaderPair>& headers,
                                      std::string_view body) {
  auto core = find(server);
  if (!core) return false;
  auto session = core->find(connection);
  if (!session) return false;
  std::string bytes;
  bytes.reserve(64 + body.size());
  // Example: status 404, empty reason, no headers and body "no" give "HTTP/1.1 404 Not
  // Found\r\nContent-Length: 2\r\n\r\nno".
  bytes += core->local_version.load(std::memory_order_relaxed) == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  // Cut to 16 bits, as in reason_phrase.
  bytes += std::to_string(static_cast<std::uint16_t>(status));
  bytes += ' ';
  bytes += reason.empty() ? reason_phrase(status) : reason;
  bytes += "\r\n";
  for (const auto& h : headers) {
    bytes += h.name;
    bytes += ": ";
    bytes += h.value;
    bytes += "\r\n";
  }
  // Content-Length is always written from the body size, after the caller's headers.
  bytes += "Content-Length: ";
  bytes += std::to_string(body.size());
  bytes += "\r\n\r\n";
  bytes += body;
  // True means queued; a connection closed before the write drops the bytes.
  session->queue_write(std::move(bytes));
  return true;
}

bool HttpServerBinding::send(HttpServerHandle server, ConnectionId connection, const std::uint8_t* data,
                             std::size_t length) {
  auto core = find(server);
  if (!core) return false;
  auto session = core->find(connection);
  if (!session) return false;
  // Bytes go out exactly as given, with no framing.
  session->queue_write(std::string(reinterpret_cast<const char*>(data), length));
  return true;
}

bool HttpServerBinding::release_connection(HttpServerHandle server, ConnectionId connection) {
  auto core = find(server);
  if (!core) return false;
  auto session = core->find(connection);
  if (!session) return false;
  session->release();
  return true;
}

// ---------------------------------------------------------------------------
// Settings, state and connection operations

#define KORVEX_STORED_SETTING(setter, getter, member, type)                                 \
  bool HttpServerBinding::setter(HttpServerHandle server, type value) {                      \
    auto core = find(server);                                                                \
    if (!core) return false;                                                                 \
    core->member = value;                                                                    \
    return true;                                                                             \
  }                                                                                          \
  type HttpServerBinding::getter(HttpServerHandle server) {                                  \
    auto core = find(server);                                                                \
    return core ? static_cast<type>(core->member) : type{};                                  \
  }
// Each use defines a setter storing into the core's atomic and a getter reading it back; an
// unknown handle gives false or type{}.
KORVEX_STORED_SETTING(set_on_send_sync_policy, get_on_send_sync_policy, on_send_sync_policy, int)
KORVEX_STORED_SETTING(set_free_socket_obj_lock_time, get_free_socket_obj_lock_time, free_socket_obj_lock_time, unsigned)
KORVEX_STORED_SETTING(set_free_socket_obj_pool, get_free_socket_obj_pool, free_socket_obj_pool, unsigned)
KORVEX_STORED_SETTING(set_free_buffer_obj_pool, get_free_buffer_obj_pool, free_buffer_obj_pool, unsigned)
KORVEX_STORED_SETTING(set_free_socket_obj_hold, get_free_socket_obj_hold, free_socket_obj_hold, unsigned)
KORVEX_STORED_SETTING(set_free_buffer_obj_hold, get_free_buffer_obj_hold, free_buffer_obj_hold, unsigned)
KORVEX_STORED_SETTING(set_release_delay, get_release_delay, release_delay, unsigned)
KORVEX_STORED_SETTING(set_mark_silence, is_mark_silence, mark_silence, bool)
KORVEX_STORED_SETTING(set_http_auto_start, is_http_auto_start, http_auto_start, bool)
KORVEX_STORED_SETTING(set_ssl_auto_handshake, is_ssl_auto_handshake, ssl_auto_handshake, bool)
#undef KORVEX_STORED_SETTING

unsigned HttpServerBinding::get_worker_thread_count(HttpServerHandle server) {
  auto core = find(server);
  // The stored setting, 0 meaning automatic, not the number of running threads.
  return core ? core->worker_thread_count() : 0;
}

bool HttpServerBinding::set_max_connection_count(HttpServerHandle server, std::size_t count) {
  auto core = find(server);
  if (!core) return false;
  core->set_max_connections(count);
  return true;
}

std::size_t HttpServerBinding::get_max_connection_count(HttpServerHandle server) {
  auto core = find(server);
  if (!core) return 0;
  const std::size_t set = core->limits().max_connections;
  // An unset cap reports what the descriptor limit gives now, which may differ from the cap fixed
  // at start.
  return set != 0 ? set : default_connection_cap();
}

bool HttpServerBinding::set_send_policy(HttpServerHandle server, SendPolicy policy) {
  auto core = find(server);
  if (!core) return false;
  core->send_policy = static_cast<int>(policy);
  return true;
}

SendPolicy HttpServerBinding::get_send_policy(HttpServerHandle server) {
  auto core = find(server);
  // pack is what an unknown handle reports.
  return core ? static_cast<SendPolicy>(core->send_policy.load()) : SendPolicy::pack;
}

bool HttpServerBinding::set_local_version(HttpServerHandle server, HttpVersion version) {
  auto core = find(server);
  // Only the two named versions are accepted.
  if (!core || (version != HttpVersion::v1_0 && version != HttpVersion::v1_1)) return false;
  core->local_version = static_cast<int>(version);
  return true;
}

HttpVersion HttpServerBinding::get_local_version(HttpServerHandle server) {
  auto core = find(server);
  return core ? static_cast<HttpVersion>(core->local_version.load()) : HttpVersion::v1_1;
}

bool HttpServerBinding::stop(HttpServerHandle server) {
  auto core = find(server);
  return core && core->stop();
}

bool HttpServerBinding::wait(HttpServerHandle server, int max_wait_ms) {
  auto core = find(server);
  // An unknown handle counts as stopped and gives true.
  return !core || core->wait(max_wait_ms);
}

bool HttpServerBinding::has_started(HttpServerHandle server) {
  auto core = find(server);
  return core && core->has_started();
}

ServerState HttpServerBinding::get_state(HttpServerHandle server) {
  auto core = find(server);
  return core ? core->state() : ServerState::stopped;
}

ServerError HttpServerBinding::get_last_error(HttpServerHandle server) {
  auto core = find(server);
  return core ? core->last_error() : ServerError::invalid_param;
}

std::string HttpServerBinding::get_last_error_desc(HttpServerHandle server) {
  auto core = find(server);
  if (!core) return "no such server";
  std::string description;
  core->last_error(&description);
  return description;
}

bool HttpServerBinding::is_secure(HttpServerHandle server) {
  auto core = find(server);
  return core && core->https();
}

bool HttpServerBinding::get_all_connection_ids(HttpServerHandle server, std::vector<ConnectionId>& ids) {
  auto core = find(server);
  if (!core) return false;
  ids = core->connection_ids();
  return true;
}

namespace {

std::shared_ptr<Session> session_of(const std::shared_ptr<HttpServerCore>& core, ConnectionId connection) {
  return core ? core->find(connection) : nullptr;
}

void write_address(const tcp::endpoint& endpoint, std::string& address, std::uint16_t& port) {
  address = endpoint.address().to_string();
  port = endpoint.port();
}

}  // namespace

bool HttpServerBinding::send_local_file(HttpServerHandle server, ConnectionId connection,
                                        const std::string& file_name, int status, const std::string& reason,
                                        const std::vector<HeaderPair>& headers) {
  // The whole file is read into memory and sent as one response.
  std::ifstream file(file_name, std::ios::binary);
  if (!file) return false;
  std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Reaching the end of the file is not a failure; only a read error is.
  if (file.bad()) return false;
  return send_response(server, connection, status, reason, headers, body);
}

bool HttpServerBinding::send_chunk_data(HttpServerHandle server, ConnectionId connection, std::string_view data,
                                        const std::string& extensions) {
  auto session = session_of(find(server), connection);
  if (!session) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string size;
  // Lower-case hex built from the lowest digit up; the loop runs once for an empty chunk. Example:
  // 300 bytes give "12c", and no data gives "0", the last-chunk marker.
  for (std::size_t n = data.size(); n > 0 || size.empty(); n >>= 4) size.insert(size.begin(), kHex[n & 15]);
  std::string bytes = size;
  // A ";" is added before extensions that lack one.
  if (!extensions.empty()) bytes += (extensions.front() == ';' ? "" : ";") + extensions;
  bytes += "\r\n";
  bytes += data;
  bytes += "\r\n";  // after the last chunk: the end of the (empty) trailer
  session->queue_write(std::move(bytes));
  return true;
}

bool HttpServerBinding::send_part(HttpServerHandle server, ConnectionId connection, const std::uint8_t* data,
                                  std::size_t length, std::size_t offset) {
  // A null pointer is accepted only with length 0; offset is added to data, and length counts from
  // there.
  if (!data && length > 0) return false;
  return send(server, connection, data ? data + offset : data, length);
}

bool HttpServerBinding::send_packets(HttpServerHandle server, ConnectionId connection,
                                     const std::vector<std::string_view>& packets) {
  auto session = session_of(find(server), connection);
  if (!session) return false;
  std::string bytes;
  // All packets go out as one write, in order.
  for (auto p : packets) bytes += p;
  session->queue_write(std::move(bytes));
  return true;
}

bool HttpServerBinding::send_ws_message(HttpServerHandle server, ConnectionId connection, bool final, int reserved,
                                        int opcode, const std::uint8_t* mask, std::string_view body) {
  auto session = session_of(find(server), connection);
  if (!session) return false;
  // The frame is built whole and queued as one write.
  session->queue_write(make_ws_frame(final, reserved, opcode, mask, body));
  return true;
}

bool HttpServerBinding::get_ws_message_state(HttpServerHandle server, ConnectionId connection,
                                             WsMessageState& state) {
  auto session = session_of(find(server), connection);
  return session && session->ws_state(state);
}

bool HttpServerBinding::disconnect(HttpServerHandle server, ConnectionId connection, bool force) {
  auto session = session_of(find(server), connection);
  if (!session) return false;
  // force drops unsent bytes at once; otherwise queued writes finish before the close.
  if (force) {
    session->close_from_outside();
  } else {
    session->release();
  }
  return true;
}

bool HttpServerBinding::disconnect_long_connections(HttpServerHandle server, std::uint64_t period_ms, bool force) {
  auto core = find(server);
  if (!core) return false;
  const std::int64_t now = steady_ms();
  // A snapshot: connections accepted meanwhile are not checked. Example: period 60000 closes every
  // connection opened at least 60 s ago.
  for (auto& s : core->sessions()) {
    if (static_cast<std::uint64_t>(now - s->connected_at_ms()) >= period_ms) disconnect(server, s->id(), force);
  }
  return true;
}

bool HttpServerBinding::disconnect_silence_connections(HttpServerHandle server, std::uint64_t period_ms,
                                                       bool force) {
  auto core = find(server);
  // Silence is measured only while mark_silence is set; otherwise nothing happens and the result
  // is false.
  if (!core || !core->mark_silence) return false;
  const std::int64_t now = steady_ms();
  for (auto& s : core->sessions()) {
    // last_active_ms moves on each completed read, write or handshake and on resume.
    if (static_cast<std::uint64_t>(now - s->last_active_ms()) >= period_ms) disconnect(server, s->id(), force);
  }
  return true;
}

bool HttpServerBinding::pause_receive(HttpServerHandle server, ConnectionId connection, bool pause) {
  auto session = session_of(find(server), connection);
  if (!session) return false;
  session->pause_receive(pause);
  return true;
}

bool HttpServerBinding::is_pause_receive(HttpServerHandle server, ConnectionId connection, bool& paused) {
  auto session = session_of(find(server), connection);
  if (!session) return false;
  paused = session->paused();
  return true;
}

bool HttpServerBinding::start_http(HttpServerHandle server, ConnectionId connection) {
  auto session = session_of(find(server), connection);
  // False when HTTP already started, which http_auto_start makes the default.
  return session && session->start_http();
}

bool HttpServerBinding::is_connected(HttpServerHandle server, ConnectionId connection) {
  // True until the session's close runs and forgets its id, even after close_from_outside was
  // queued.
  return session_of(find(server), connection) != nullptr;
}

bool HttpServerBinding::get_connect_period(HttpServerHandle server, ConnectionId connection,
                                           std::uint64_t& milliseconds) {
  auto session = session_of(find(server), connection);
  if (!session) return false;
  milliseconds = static_cast<std::uint64_t>(steady_ms() - session->connected_at_ms());
  return true;
}

bool HttpServerBinding::get_silence_period(HttpServerHandle server, ConnectionId connection,
                                           std::uint64_t& milliseconds) {
  auto core = find(server);
  if (!core || !core->mark_silence) return false;
  auto session = session_of(core, connection);
  if (!session) return false;
  // Clamped at 0: the activity time may be stored on an I/O thread after now was read.
  milliseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(0, steady_ms() - session->last_active_ms()));
  return true;
}

bool HttpServerBinding::get_pending_data_length(HttpServerHandle server, ConnectionId connection,
                                                std::size_t& length) {
  auto session = session_of(find(server), connection);
  if (!session) return false;
  // Bytes queued but not yet written, the one in flight included.
  length = session->pending_bytes();
  return true;
}

bool HttpServerBinding::get_remote_address(HttpServerHandle server, ConnectionId connection, std::string& address,
                                           std::uint16_t& port) {
  auto session = session_of(find(server), connection);
  if (!session) return false;
  // Captured at accept; a failed lookup then left the unspecified address and port 0.
  write_address(session->remote(), address, port);
  return true;
}

bool HttpServerBinding::get_local_address(HttpServerHandle server, ConnectionId connection, std::string& address,
                                          std::uint16_t& port) {
  auto session = session_of(find(server), connection);
  if (!session) return false;
  write_address(session->local(), address, port);
  return true;
}

bool HttpServerBinding::set_connection_extra(HttpServerHandle server, ConnectionId connection,
                                             std::uintptr_t extra) {
  auto session = session_of(find(server), connection);
  if (!session) return false;
  session->extra = extra;
  return true;
}

bool HttpServerBinding::get_connection_extra(HttpServerHandle server, ConnectionId connection,
                                             std::uintptr_t& extra) {
  auto session = session_of(find(server), connection);
  if (!session) return false;
  extra = session->extra;
  return true;
}

int HttpServerBinding::get_parse_error_code(HttpServerHandle server, ConnectionId connection) {
  auto session = session_of(find(server), connection);
  // 0 for an unknown connection or one that never failed to parse.
  return session ? session->parse_error.load() : 0;
}

// ---------------------------------------------------------------------------
// HTTPS

bool HttpServerBinding::setup_ssl_context(HttpServerHandle server, int verify_mode, const std::string& cert_file,
                                          const std::string& key_file, const std::string& key_password,
                                          const std::string& ca_file_or_path,
                                          ServerNameCallback server_name_callback) {
  auto core = find(server);
  if (!core || !core->https()) return false;
  // A failed setup records ssl_env_not_ready with the TLS error text, and ssl_setup_failed gives
  // the false; a plain server fails without recording anything.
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
  if (!core || !core->https()) return -1;
  const int index = core->tls().add(verify_mode, cert_file, key_file, key_password, ca_file_or_path);
  // A negative index marks failure and records the TLS error.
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
  return core && core->https() && core->tls().bind_server_name(server_name, context_index);
}

void HttpServerBinding::cleanup_ssl_context(HttpServerHandle server) {
  // Nothing happens for an unknown handle or a plain server.
  if (auto core = find(server); core && core->https()) core->tls().cleanup();
}

bool HttpServerBinding::set_ssl_cipher_list(HttpServerHandle server, const std::string& ciphers) {
  auto core = find(server);
  return core && core->https() && core->tls().set_cipher_list(ciphers);
}

std::string HttpServerBinding::get_ssl_cipher_list(HttpServerHandle server) {
  auto core = find(server);
  return core && core->https() ? core->tls().cipher_list() : std::string();
}

bool HttpServerBinding::start_ssl_handshake(HttpServerHandle server, ConnectionId connection) {
  // False on a plain connection, an unknown one, or a handshake already begun.
  auto session = session_of(find(server), connection);
  return session && session->start_handshake();
}

bool HttpServerBinding::get_ssl_session_info(HttpServerHandle server, ConnectionId connection,
                                             TlsSessionInfo& info) {
  auto session = session_of(find(server), connection);
  // False until a handshake has completed.
  return session && session->tls_info(info);
}

}  // namespace korvex
