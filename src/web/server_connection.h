// One accepted connection of the HTTP server, as the binding addresses it by
// its id: the byte stream (TCP, or TLS over it), the queue of answers
// waiting to be written, the gate that pauses its reading, and its one
// close. What is read from it is the job of its reader: the TLS
// handshake first where it has TLS (web/tls_handshake.h), then HTTP requests
// (web/http_session.h), then raw bytes or WebSocket frames once a request
// upgraded it (web/upgraded_session.h).
//
// Everything but the thread-safe entry points runs on the connection's strand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "web/http_server.h"
#include "web/server_stream.h"

namespace korvex {

std::int64_t steady_ms();

// What a connection needs of the server that accepted it.
class ConnectionHome {
 public:
  virtual ~ConnectionHome() = default;
  // The id names no connection from here on.
  virtual void forget(ConnectionId id) = 0;
  // What the binding reports of a completed TLS handshake.
  virtual TlsSessionInfo tls_session_info(ssl_st* ssl) = 0;
};

// The reading half of a connection; its calls come on the strand.
class ConnectionReader {
 public:
  virtual ~ConnectionReader() = default;
  // The connection is ready for it: read (or shake hands).
  virtual void start() = 0;
  // What was handed out of the last read was released: read on.
  virtual void resume() = 0;
  // A write completed; `unsent` bytes still wait to be written.
  virtual void unsent_dropped(std::size_t unsent) = 0;
};

// What a connection takes from its server when it is accepted.
struct ConnectionSettings {
  HttpServerHandle handle = 0;
  std::shared_ptr<HttpServerListener> listener;
  HttpServerLimits limits;
  bool http_auto_start = true;
  bool ssl_auto_handshake = true;
};

class ServerConnection : public std::enable_shared_from_this<ServerConnection> {
 public:
  ServerConnection(std::weak_ptr<ConnectionHome> home, const ConnectionSettings& settings,
                   boost::asio::ip::tcp::socket&& socket, ConnectionId id);
  ~ServerConnection();

  // Set once, before `start`; a reader may hand over to another (`switch_reader`).
  void set_reader(std::unique_ptr<ConnectionReader> reader) { reader_ = std::move(reader); }

  // --- Thread-safe entry points (they hop onto the strand) ---------------
  void start();
  // Queues bytes to be written after what is queued already.
  void queue_write(std::string bytes);
  // Closes the connection once what is queued has been written.
  void release();
  // Closes it at once, dropping what is unsent.
  void close_from_outside();
  // Run when what a reader handed out was released.
  void resume();
  void pause_receive(bool pause);
  // False when HTTP was started already.
  bool start_http();
  // False on a plain connection, or when the handshake began already.
  bool start_handshake();

  ConnectionId id() const { return id_; }
  ServerStream& stream() { return stream_; }
  const boost::asio::ip::tcp::endpoint& remote() const { return remote_; }
  const boost::asio::ip::tcp::endpoint& local() const { return local_; }
  std::int64_t connected_at_ms() const { return connected_at_ms_; }
  // Bytes queued and not yet written.
  std::size_t unsent() const { return unsent_.load(std::memory_order_relaxed); }
  bool paused() const { return paused_.load(); }
  bool closing() const { return closing_.load(std::memory_order_relaxed); }
  // Read from other threads to choose which idle connection goes first.
  bool busy() const { return busy_.load(std::memory_order_relaxed); }
  std::int64_t last_active_ms() const { return last_active_ms_.load(std::memory_order_relaxed); }
  // Runs `visit(idle, unread)` on the strand, where the socket cannot close
  // under it: `idle` when the connection is open, not closing and holds no
  // request; `unread` when, idle, its socket holds bytes not read yet (a
  // request just arrived). `visit` may call `close`.
  void visit_idle(std::function<void(bool idle, bool unread)> visit);
  // Evictions at the cap that run at the same time look at different
  // connections: one takes a connection (false when another has it) and lets
  // it go once it is not the one closed.
  bool claim_for_eviction() { return !eviction_claimed_.exchange(true); }
  void release_eviction_claim() { eviction_claimed_ = false; }
  ConnectionBacklog backlog() const {
    return {peak_unsent_.load(std::memory_order_relaxed), answers_paused_.load(std::memory_order_relaxed)};
  }
  bool tls_info(TlsSessionInfo& info);
  bool ws_state(WsMessageState& state);

  std::atomic<std::uintptr_t> extra{0};
  std::atomic<int> parse_error{0};

  // --- For the readers, on the strand ------------------------------------
  HttpServerHandle handle() const { return handle_; }
  const HttpServerListener& listener() const { return *listener_; }
  const HttpServerLimits& limits() const { return limits_; }
  std::weak_ptr<ConnectionHome> home() const { return home_; }
  bool closed() const { return closed_; }
  void touch() { last_active_ms_.store(steady_ms(), std::memory_order_relaxed); }
  void set_busy(bool busy) { busy_ = busy; }
  void set_answers_paused(bool paused) { answers_paused_ = paused; }
  void set_tls_info(TlsSessionInfo info);
  void set_ws_state(std::optional<WsMessageState> state);
  void count_down_ws_body(std::size_t size);
  // Queues bytes from the strand itself; an interim answer (100 Continue)
  // does not count towards the peak of unsent answers.
  void write(std::string bytes, bool interim = false);
  // `error` 0: an orderly close by either side. Gives the one on_close.
  void close(SocketOperation operation = SocketOperation::close, int error = 0);
  // The next read step waits while receiving is paused (and, for `request`,
  // until HTTP is started): false parks `then` until it may go on, holding
  // the connection alive meanwhile.
  template <class Then>
  bool may_read(Then&& then, bool request = false) {
    if (paused_.load() || (request && !http_started_.load())) {
      park(std::function<void()>(std::forward<Then>(then)));
      return false;
    }
    return true;
  }
  // The handshake is done (or there is none): on_handshake, then the
  // reader starts.
  void ready();
  // The next reader takes over; the one handing over stays alive (it
  // may be on the stack) until the connection goes.
  void switch_reader(std::unique_ptr<ConnectionReader> next);

 private:
  void begin();
  void park(std::function<void()> then);
  void unpark();
  void write_next();
  void on_write(boost::system::error_code ec);

  std::weak_ptr<ConnectionHome> home_;
  const HttpServerHandle handle_;
  const std::shared_ptr<HttpServerListener> listener_;
  const HttpServerLimits limits_;
  const ConnectionId id_;
  const boost::asio::ip::tcp::endpoint remote_;
  const boost::asio::ip::tcp::endpoint local_;
  const std::int64_t connected_at_ms_ = steady_ms();
  ServerStream stream_;
  std::unique_ptr<ConnectionReader> reader_;
  std::unique_ptr<ConnectionReader> retired_reader_;

  std::deque<std::string> outbox_;
  bool writing_ = false;
  bool release_requested_ = false;
  bool closed_ = false;
  std::function<void()> parked_;
  std::shared_ptr<ServerConnection> parked_self_;

  std::atomic<bool> answers_paused_{false};
  std::atomic<std::size_t> peak_unsent_{0};
  // The bytes in outbox_: changed on the strand only, read from any thread.
  std::atomic<std::size_t> unsent_{0};
  std::atomic<bool> busy_{false};
  std::atomic<bool> eviction_claimed_{false};
  std::atomic<bool> closing_{false};
  std::atomic<std::int64_t> last_active_ms_{steady_ms()};
  std::atomic<bool> paused_{false};
  std::atomic<bool> http_started_;
  std::atomic<bool> handshake_started_{false};
  const bool auto_handshake_;

  // What other threads read of the TLS session and the WebSocket frame.
  std::mutex state_mu_;
  std::optional<TlsSessionInfo> tls_info_;
  std::optional<WsMessageState> ws_state_;
};

}  // namespace korvex
