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

#include <sys/resource.h>

namespace korvex {

// ---------------------------------------------------------------------------
// reason_phrase

std::string reason_phrase(int status) {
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

std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool is_parse_error(const boost::system::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

}  // namespace

class Session;

class HttpServerCore : public std::enable_shared_from_this<HttpServerCore> {
 public:
  HttpServerCore(HttpServerHandle handle, std::shared_ptr<HttpServerListener> listener)
      : handle_(handle), listener_(std::move(listener)), acceptor_(net::make_strand(ioc_)) {}
  ~HttpServerCore() { shutdown(); }

  HttpServerHandle handle() const { return handle_; }
  const HttpServerLimits& limits() const { return limits_; }
  const std::shared_ptr<HttpServerListener>& listener() const { return listener_; }

  void set_limits(const HttpServerLimits& limits) { limits_ = limits; }
  void set_worker_thread_count(unsigned n) { worker_threads_ = n; }

  bool start(const std::string& address, std::uint16_t port);
  void stop_accepting();
  bool listen_address(std::string& address, std::uint16_t& port);
  void shutdown();

  std::shared_ptr<Session> find(ConnectionId id);
  void forget(ConnectionId id);
  std::size_t connection_count();

 private:
  void accept();
  // Above the cap, closes the connection that has been idle the longest.
  void close_longest_idle(const std::shared_ptr<Session>& newest);

  const HttpServerHandle handle_;
  const std::shared_ptr<HttpServerListener> listener_;
  HttpServerLimits limits_;
  unsigned worker_threads_ = 0;
  std::size_t connection_cap_ = 0;

  // Declared before the io_context: sessions freed with it still reach them.
  std::mutex sessions_mu_;
  std::unordered_map<ConnectionId, std::weak_ptr<Session>> sessions_;
  ConnectionId next_id_ = 1;

  std::mutex state_mu_;
  bool started_ = false;
  bool shut_down_ = false;
  tcp::endpoint bound_;

  net::io_context ioc_{1};
  // One context per further I/O thread, each run by that thread alone: a
  // connection stays on one thread, so its completions need no hand-off (and
  // no condition-variable wake-up) from a shared scheduler to another thread.
  std::vector<std::unique_ptr<net::io_context>> more_io_;
  std::size_t next_io_ = 0;
  std::vector<net::executor_work_guard<net::io_context::executor_type>> work_;
  tcp::acceptor acceptor_;
  std::optional<net::steady_timer> retry_timer_;
  std::vector<std::thread> threads_;
};

// One connection. Every member is touched only on the session's strand.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(const std::shared_ptr<HttpServerCore>& core, tcp::socket&& socket, ConnectionId id)
      : core_(core),
        handle_(core->handle()),
        listener_(core->listener()),
        limits_(core->limits()),
        id_(id),
        stream_(std::move(socket)) {}

  ~Session() {
    if (auto core = core_.lock()) core->forget(id_);
  }

  ConnectionId id() const { return id_; }

  // Read from other threads to choose which idle connection goes first.
  bool busy() const { return busy_.load(std::memory_order_relaxed); }
  std::int64_t last_active_ms() const { return last_active_ms_.load(std::memory_order_relaxed); }

  void start() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->read_request(); });
  }

  // Thread-safe entry points: they hop onto the strand. Called on the strand
  // itself (a request answered on the I/O thread) they run at once, which
  // spares a trip through the scheduler and the wake-up of another I/O thread.
  void queue_write(std::string bytes) {
    net::dispatch(stream_.get_executor(), [self = shared_from_this(), bytes = std::move(bytes)]() mutable {
      if (self->closed_) return;
      self->outbox_bytes_ += bytes.size();
      if (self->outbox_bytes_ > self->peak_unsent_.load(std::memory_order_relaxed))
        self->peak_unsent_.store(self->outbox_bytes_, std::memory_order_relaxed);
      self->outbox_.push_back(std::move(bytes));
      if (!self->writing_) self->write_next();
    });
  }
  void release() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->release_requested_ = true;
      if (!self->writing_) self->close();
    });
  }
  bool closing() const { return closing_.load(std::memory_order_relaxed); }
  void close_from_outside() {
    closing_ = true;
    net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }
  // Run when the last copy of a request's hold goes.
  void resume() {
    net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      self->busy_ = false;
      self->touch();
      if (self->closed_ || self->release_requested_) return;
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
    ~Hold() { session->resume(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    std::shared_ptr<HttpServerCore> core;
    std::shared_ptr<Session> session;
  };

  void touch() { last_active_ms_.store(steady_ms(), std::memory_order_relaxed); }

  void read_request() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.header_limit, UINT32_MAX)));
    parser_->body_limit(limits_.body_limit);
    // A head that trickles in (or never comes) holds a descriptor: it gets
    // a bound of its own, shorter than the idle time-out.
    stream_.expires_after(std::min(limits_.idle_timeout, limits_.header_timeout));
    http::async_read_header(stream_, buffer_, *parser_,
                            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  // Answers to pipelined requests that the peer does not read would pile up
  // without bound: the next request waits while too much is unsent, and the
  // pending write's time-out disconnects a peer that never reads.
  void read_request_unless_backed_up() {
    if (outbox_bytes_ > limits_.unsent_answer_limit) {
      answers_paused_ = true;
      return;
    }
    read_request();
  }

  void on_header(beast::error_code ec) {
    if (closed_) return;
    touch();
    if (ec || parser_->is_done()) {
      on_read(ec);
      return;
    }
    // A client that waits for leave to send its body (curl does for larger
    // bodies) would otherwise stall for its own time-out before sending.
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      outbox_.push_back("HTTP/1.1 100 Continue\r\n\r\n");
      if (!writing_) write_next();
    }
    stream_.expires_after(limits_.idle_timeout);
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (closed_) return;
    if (ec) {
      if (is_parse_error(ec) && listener_->on_parse_error) {
        listener_->on_parse_error(handle_, id_, ec.value(), ec.message());
      }
      close();
      return;
    }
    const bool connection_upgrade = parser_->upgrade();
    auto message = parser_->release();
    HttpRequest request;
    request.connection_id = id_;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.path = target_path(request.target);
    request.keep_alive = message.keep_alive();
    request.upgrade = (connection_upgrade && message.count(http::field::upgrade) > 0) ||
                      message.method() == http::verb::connect;
    request.body = std::move(message.body());
    parser_.reset();
    if (request.upgrade) raw_ = true;
    busy_ = true;
    touch();

    stream_.expires_never();
    auto core = core_.lock();
    if (!core) {
      close();
      return;
    }
    request.hold = std::make_shared<Hold>(std::move(core), shared_from_this());
    if (listener_->on_message_complete) {
      listener_->on_message_complete(handle_, std::move(request));
    }
    // When nobody kept the request, its hold is gone by now and resume() is queued.
  }

  void deliver_raw_leftover() {
    if (buffer_.size() > 0) {
      auto data = buffer_.data();
      std::string bytes(static_cast<const char*>(data.data()), data.size());
      buffer_.consume(buffer_.size());
      if (!on_raw(bytes.data(), bytes.size())) return;
    }
    read_raw_unless_backed_up();
  }

  // The echo of a peer that sends but does not read would grow without
  // bound: reading waits while too much is unsent, and the pending write's
  // time-out disconnects a peer that never reads.
  void read_raw_unless_backed_up() {
    if (outbox_bytes_ > limits_.raw_echo_limit) {
      raw_paused_ = true;
      return;
    }
    read_raw();
  }

  void read_raw() {
    stream_.expires_after(limits_.idle_timeout);
    stream_.async_read_some(net::buffer(raw_buf_),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (self->closed_) return;
                              if (ec) {
                                self->close();
                                return;
                              }
                              self->touch();
                              if (self->on_raw(self->raw_buf_.data(), n)) self->read_raw_unless_backed_up();
                            });
  }

  bool on_raw(const char* data, std::size_t n) {
    if (listener_->on_receive &&
        listener_->on_receive(handle_, id_, reinterpret_cast<const std::uint8_t*>(data), n) != 0) {
      close();
      return false;
    }
    return true;
  }

  void write_next() {
    writing_ = true;
    stream_.expires_after(limits_.idle_timeout);
    net::async_write(stream_, net::buffer(outbox_.front()),
                     [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_write(ec); });
  }

  void on_write(beast::error_code ec) {
    writing_ = false;
    if (closed_) return;
    if (ec) {
      close();
      return;
    }
    touch();
    outbox_bytes_ -= outbox_.front().size();
    outbox_.pop_front();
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
    if (answers_paused_ && outbox_bytes_ <= limits_.unsent_answer_limit) {
      answers_paused_ = false;
      read_request();
    }
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    closing_ = true;
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
    outbox_.clear();
    outbox_bytes_ = 0;
  }

  std::weak_ptr<HttpServerCore> core_;
  const HttpServerHandle handle_;
  const std::shared_ptr<HttpServerListener> listener_;
  const HttpServerLimits limits_;
  const ConnectionId id_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::array<char, 16384> raw_buf_{};
  std::deque<std::string> outbox_;
  std::size_t outbox_bytes_ = 0;
  bool raw_paused_ = false;
  std::atomic<bool> answers_paused_{false};
  std::atomic<std::size_t> peak_unsent_{0};
  std::atomic<bool> busy_{false};
  std::atomic<bool> closing_{false};
  std::atomic<std::int64_t> last_active_ms_{steady_ms()};
  bool writing_ = false;
  bool raw_ = false;
  bool release_requested_ = false;
  bool closed_ = false;
};

bool HttpServerCore::start(const std::string& address, std::uint16_t port) {
  std::lock_guard lock(state_mu_);
  if (started_ || shut_down_) return false;
  try {
    boost::system::error_code ec;
    auto ip = net::ip::make_address(address.empty() ? std::string("0.0.0.0") : address, ec);
    if (ec) return false;
    tcp::endpoint endpoint(ip, port);
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return false;
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    acceptor_.bind(endpoint, ec);
    if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
      acceptor_.close(ec);
      return false;
    }
    bound_ = acceptor_.local_endpoint(ec);
    connection_cap_ = limits_.max_connections != 0 ? limits_.max_connections : default_connection_cap();
    started_ = true;
    unsigned n = worker_threads_;
    if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 1; i < n; ++i) more_io_.push_back(std::make_unique<net::io_context>(1));
    work_.push_back(net::make_work_guard(ioc_));
    for (auto& io : more_io_) work_.push_back(net::make_work_guard(*io));
    retry_timer_.emplace(acceptor_.get_executor());
    accept();
    threads_.reserve(n);
    threads_.emplace_back([this] { ioc_.run(); });
    for (auto& io : more_io_) threads_.emplace_back([ctx = io.get()] { ctx->run(); });
    return true;
  } catch (...) {
    // Thread creation failed: undo what was made.
    work_.clear();
    ioc_.stop();
    for (auto& io : more_io_) io->stop();
    for (auto& t : threads_) t.join();
    threads_.clear();
    boost::system::error_code ignored;
    acceptor_.close(ignored);
    return false;
  }
}

void HttpServerCore::accept() {
  net::io_context& io = next_io_ == 0 ? ioc_ : *more_io_[next_io_ - 1];
  next_io_ = (next_io_ + 1) % (more_io_.size() + 1);
  acceptor_.async_accept(net::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      retry_timer_->expires_after(std::chrono::milliseconds(50));
      retry_timer_->async_wait([this](beast::error_code wait_ec) {
        if (!wait_ec && acceptor_.is_open()) accept();
      });
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    ConnectionId id;
    std::shared_ptr<Session> session;
    {
      std::lock_guard lock(sessions_mu_);
      id = next_id_++;
      session = std::make_shared<Session>(shared_from_this(), std::move(socket), id);
      sessions_[id] = session;
    }
    close_longest_idle(session);
    session->start();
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
    if (sessions_.size() <= connection_cap_) return;
    locked.reserve(sessions_.size());
    std::int64_t oldest = 0;
    for (auto& [id, weak] : sessions_) {
      auto s = weak.lock();
      if (!s) continue;
      locked.push_back(std::move(s));
      Session* candidate = locked.back().get();
      if (candidate == newest.get() || candidate->busy() || candidate->closing()) continue;
      if (!victim || candidate->last_active_ms() < oldest) {
        victim = candidate;
        oldest = candidate->last_active_ms();
      }
    }
  }
  if (victim) victim->close_from_outside();
}

std::size_t HttpServerCore::connection_count() {
  std::lock_guard lock(sessions_mu_);
  return sessions_.size();
}

void HttpServerCore::stop_accepting() {
  std::promise<void> done;
  auto future = done.get_future();
  {
    std::lock_guard lock(state_mu_);
    if (!started_ || shut_down_) return;
  }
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
  address = bound_.address().to_string();
  port = bound_.port();
  return true;
}

void HttpServerCore::shutdown() {
  {
    std::lock_guard lock(state_mu_);
    if (shut_down_) return;
    shut_down_ = true;
    if (!started_) return;
  }
  net::post(acceptor_.get_executor(), [this] {
    beast::error_code ignored;
    acceptor_.close(ignored);
    retry_timer_->cancel();
  });
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(sessions_mu_);
    open.reserve(sessions_.size());  // no session dropped under the mutex
    for (auto& [id, weak] : sessions_) {
      if (auto s = weak.lock()) open.push_back(std::move(s));
    }
  }
  for (auto& s : open) s->close_from_outside();
  open.clear();
  // Every pending operation now ends with an error, so run() returns once
  // the last handler has run.
  work_.clear();
  for (auto& t : threads_) t.join();
  threads_.clear();
}

std::shared_ptr<Session> HttpServerCore::find(ConnectionId id) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.lock();
}

void HttpServerCore::forget(ConnectionId id) {
  std::lock_guard lock(sessions_mu_);
  sessions_.erase(id);
}

// ---------------------------------------------------------------------------
// HttpServerBinding

HttpServerBinding::HttpServerBinding() = default;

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
  if (!listener_) {
    try {
      listener_ = std::make_shared<HttpServerListener>();
    } catch (...) {
      return nullptr;
    }
  }
  return listener_.get();
}

void HttpServerBinding::destroy_listener() {
  std::lock_guard lock(mu_);
  listener_.reset();
}

bool HttpServerBinding::set_on_message_complete(std::function<int(HttpServerHandle, HttpRequest)> callback) {
  auto* listener = get_listener();
  if (!listener) return false;
  listener->on_message_complete = std::move(callback);
  return true;
}

bool HttpServerBinding::set_on_receive(
    std::function<int(HttpServerHandle, ConnectionId, const std::uint8_t*, std::size_t)> callback) {
  auto* listener = get_listener();
  if (!listener) return false;
  listener->on_receive = std::move(callback);
  return true;
}

bool HttpServerBinding::set_on_parse_error(
    std::function<int(HttpServerHandle, ConnectionId, int, const std::string&)> callback) {
  auto* listener = get_listener();
  if (!listener) return false;
  listener->on_parse_error = std::move(callback);
  return true;
}

HttpServerHandle HttpServerBinding::create(bool https) {
  if (https) return -1;
  if (!get_listener()) return -1;
  std::lock_guard lock(mu_);
  if (!listener_) return -1;
  try {
    HttpServerHandle handle = next_handle_++;
    servers_.emplace(handle, std::make_shared<HttpServerCore>(handle, listener_));
    return handle;
  } catch (...) {
    return -1;
  }
}

void HttpServerBinding::destroy(HttpServerHandle server, bool /*https*/) {
  if (server == 0) return;
  std::shared_ptr<HttpServerCore> core;
  {
    std::lock_guard lock(mu_);
    auto it = servers_.find(server);
    if (it == servers_.end()) return;
    core = std::move(it->second);
    servers_.erase(it);
  }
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
  bytes += "HTTP/1.1 ";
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
  bytes += "Content-Length: ";
  bytes += std::to_string(body.size());
  bytes += "\r\n\r\n";
  bytes += body;
  session->queue_write(std::move(bytes));
  return true;
}

bool HttpServerBinding::send(HttpServerHandle server, ConnectionId connection, const std::uint8_t* data,
                             std::size_t length) {
  auto core = find(server);
  if (!core) return false;
  auto session = core->find(connection);
  if (!session) return false;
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

}  // namespace korvex
