/*
 * Implements one accepted server connection whose state lives on the strand of its stream's
 * executor. The thread-safe entry points hop onto that strand with dispatch, or with post for an
 * outside close, and capture a shared_ptr so the object lives until the hop runs. On start, a
 * plain stream goes straight to ready and its reader, while a TLS stream's reader shakes hands
 * first. Answers queue in outbox_ and go out one async_write at a time, and a requested release
 * closes once the queue drains. close runs once: it shuts the socket, drops queued bytes and the
 * parked read step, tells the home to forget the id and reports on_close.
 */
#include "web/server_connection.h"

#include <sys/ioctl.h>

#include <algorithm>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

namespace korvex {

namespace net = boost::asio;
using tcp = net::ip::tcp;

// Milliseconds on the monotonic clock, so values only compare with each other (connect and
// last-activity times) and do not move with wall-clock changes.
std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

namespace {

// Reads an endpoint without throwing: when the query fails, the default-constructed endpoint is
// returned, so building a connection does not fail on it.
tcp::endpoint endpoint_of(const tcp::socket& socket, bool remote) {
  boost::system::error_code ec;
  auto endpoint = remote ? socket.remote_endpoint(ec) : socket.local_endpoint(ec);
  return ec ? tcp::endpoint() : endpoint;
}

}  // namespace

// remote_ and local_ are declared before stream_, so both endpoints are read from the socket
// before it is moved into the stream.
ServerConnection::ServerConnection(std::weak_ptr<ConnectionHome> home, const ConnectionSettings& settings,
                                   tcp::socket&& socket, ConnectionId id)
    : home_(std::move(home)),
      handle_(settings.handle),
      listener_(settings.listener),
      limits_(settings.limits),
      id_(id),
      remote_(endpoint_of(socket, true)),
      local_(endpoint_of(socket, false)),
      stream_(std::move(socket)),
      http_started_(settings.http_auto_start),
      auto_handshake_(settings.ssl_auto_handshake) {}

void ServerConnection::visit_idle(std::function<void(bool idle, bool unread)> visit) {
  net::dispatch(stream_.get_executor(), [self = shared_from_this(), visit = std::move(visit)] {
    // A time-out closes the socket on the strand too, so an open socket
    // here is this connection's and not a reused descriptor.
    const bool idle = !self->closed_ && !self->closing_ && !self->busy_ && self->stream_.socket().is_open();
    int waiting = 0;
    // FIONREAD asks the kernel how many received bytes wait unread. It is asked only when idle, so
    // a connection holding a request never counts as unread, and a failing ioctl gives false.
    const bool unread = idle && ::ioctl(self->stream_.socket().native_handle(), FIONREAD, &waiting) == 0 && waiting > 0;
    visit(idle, unread);
  });
}

ServerConnection::~ServerConnection() {
  // Also runs when close never did; after a close, the home is told to forget the same id a second
  // time. A home already destroyed is skipped by the failed lock.
  if (auto home = home_.lock()) home->forget(id_);
}

// Thread-safe entry points. Called on the strand itself (a request answered
// on the I/O thread) they run at once, which spares a trip through the
// scheduler and the wake-up of another I/O thread.

void ServerConnection::start() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->begin(); });
}

void ServerConnection::queue_write(std::string bytes) {
  net::dispatch(stream_.get_executor(),
                [self = shared_from_this(), bytes = std::move(bytes)]() mutable { self->write(std::move(bytes)); });
}

void ServerConnection::release() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    self->release_requested_ = true;
    // writing_ is false only while the outbox is empty, so nothing is left to send and it closes
    // now; otherwise on_write closes once the last queued answer is written.
    if (!self->writing_) self->close();
  });
}

void ServerConnection::close_from_outside() {
  // Set on the caller's thread, so closing() and visit_idle see the connection as going before the
  // close runs. post, unlike dispatch, never runs close inside the caller's own stack.
  closing_ = true;
  net::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
}

void ServerConnection::resume() {
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    // Cleared even on a closed or releasing connection, so idle checks see it free; only a
    // connection that keeps reading resumes its reader.
    self->busy_ = false;
    self->touch();
    if (self->closed_ || self->release_requested_) return;
    self->reader_->resume();
  });
}

void ServerConnection::pause_receive(bool pause) {
  // Set before the hop, so a read step checking may_read on the strand sees it. unpark then runs a
  // parked step, if any.
  paused_ = pause;
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->unpark(); });
}

bool ServerConnection::start_http() {
  // exchange lets only the first caller across threads succeed.
  if (http_started_.exchange(true)) return false;
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->unpark(); });
  return true;
}

bool ServerConnection::start_handshake() {
  if (!stream_.is_tls() || handshake_started_.exchange(true)) return false;
  net::dispatch(stream_.get_executor(), [self = shared_from_this()] {
    // The reader started here does the handshake; on a connection closed meanwhile nothing starts.
    if (!self->closed_) self->reader_->start();
  });
  return true;
}

bool ServerConnection::tls_info(TlsSessionInfo& info) {
  std::lock_guard lock(state_mu_);
  if (!tls_info_) return false;
  info = *tls_info_;
  return true;
}

bool ServerConnection::ws_state(WsMessageState& state) {
  std::lock_guard lock(state_mu_);
  if (!ws_state_) return false;
  state = *ws_state_;
  return true;
}

void ServerConnection::set_tls_info(TlsSessionInfo info) {
  std::lock_guard lock(state_mu_);
  tls_info_ = std::move(info);
}

void ServerConnection::set_ws_state(std::optional<WsMessageState> state) {
  std::lock_guard lock(state_mu_);
  ws_state_ = std::move(state);
}

void ServerConnection::count_down_ws_body(std::size_t size) {
  std::lock_guard lock(state_mu_);
  // Subtracts the bytes taken from the frame body still expected; with no WebSocket state it does
  // nothing.
  if (ws_state_) ws_state_->body_remain -= size;
}

// --- The start: its first reader does the TLS handshake where the stream has TLS

void ServerConnection::begin() {
  if (closed_) return;  // disconnected between its accept and its start
  // A TLS stream without auto handshake waits for start_handshake; ready runs only once the
  // handshake is done.
  if (!stream_.is_tls()) {
    ready();
  } else if (auto_handshake_ && !handshake_started_.exchange(true)) {
    reader_->start();
  }
}

void ServerConnection::ready() {
  // A nonzero answer from on_handshake refuses the connection, which closes without its reader
  // starting.
  if (listener_->on_handshake && listener_->on_handshake(handle_, id_) != 0) {
    close();
    return;
  }
  reader_->start();
}

// --- The receive gate -----------------------------------------------------

void ServerConnection::park(std::function<void()> then) {
  // The self-reference is a cycle that only unpark or close breaks.
  parked_ = std::move(then);
  // No operation is pending now to keep the connection alive.
  parked_self_ = shared_from_this();
}

void ServerConnection::unpark() {
  if (closed_ || !parked_) return;
  // parked_ is emptied before running so that then may park again; keep holds the object alive
  // through then, as parked_self_ is given up here.
  auto then = std::move(parked_);
  parked_ = nullptr;
  auto keep = std::move(parked_self_);
  then();
}

void ServerConnection::switch_reader(std::unique_ptr<ConnectionReader> next) {
  // Only the latest handed-over reader is kept; an earlier retired one is destroyed by this
  // assignment.
  retired_reader_ = std::move(reader_);
  reader_ = std::move(next);
}

// --- The answer queue -----------------------------------------------------

void ServerConnection::write(std::string bytes, bool interim) {
  if (closed_) return;
  // unsent_ changes only on the strand, so load then store needs no atomic read-modify-write.
  // Example: 300 bytes unsent plus a 100-byte answer gives 400, which also becomes the peak unless
  // the answer is interim.
  const std::size_t unsent = unsent_.load(std::memory_order_relaxed) + bytes.size();
  unsent_.store(unsent, std::memory_order_relaxed);
  if (!interim && unsent > peak_unsent_.load(std::memory_order_relaxed))
    peak_unsent_.store(unsent, std::memory_order_relaxed);
  outbox_.push_back(std::move(bytes));
  // Starts the write chain only when none runs; otherwise on_write reaches this answer in turn.
  if (!writing_) write_next();
}

void ServerConnection::write_next() {
  writing_ = true;
  // Each write gets the idle time-out as its deadline, so a peer that stops reading ends the write
  // with an error.
  stream_.expires_after(limits_.idle_timeout);
  // The front string stays in place until on_write pops it; pushing at the back of a deque does
  // not move existing elements.
  net::async_write(stream_, net::buffer(outbox_.front()),
                   [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->on_write(ec); });
}

void ServerConnection::on_write(boost::system::error_code ec) {
  writing_ = false;
  if (closed_) return;
  if (ec) {
    // A failed or timed-out write closes with the send operation and the system error code.
    close(SocketOperation::send, ec.value());
    return;
  }
  touch();
  if (listener_->on_send) {
    const std::string& sent = outbox_.front();
    listener_->on_send(handle_, id_, reinterpret_cast<const std::uint8_t*>(sent.data()), sent.size());
  }
  unsent_.store(unsent() - outbox_.front().size(), std::memory_order_relaxed);
  outbox_.pop_front();
  if (!outbox_.empty()) {
    write_next();
  } else if (release_requested_) {
    close();
    return;
  }
  // Reported after every completed write, also when another write has just started.
  reader_->unsent_dropped(unsent());
}

void ServerConnection::close(SocketOperation operation, int error) {
  if (closed_) return;
  closed_ = true;
  closing_ = true;
  boost::system::error_code ignored;
  // Shutdown errors are ignored; the socket may already be dead.
  stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream_.close();
  outbox_.clear();
  unsent_.store(0, std::memory_order_relaxed);
  parked_ = nullptr;
  // Dropping the parked self-reference only as close returns keeps the object alive for the rest
  // of this function.
  auto keep = std::move(parked_self_);
  // The id names nothing from here on, though a held request may keep this
  // object a while longer.
  if (auto home = home_.lock()) home->forget(id_);
  // closed_ guards entry, so on_close is reported once per connection.
  if (listener_->on_close) listener_->on_close(handle_, id_, operation, error);
}

}  // namespace korvex
