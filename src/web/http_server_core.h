// One HTTP server of the binding: its acceptor, its I/O threads (one
// io_context each, so a connection stays on one thread), the table of its
// open connections with their cap (the longest idle goes first), and its
// start and stop. The connections themselves are web/server_connection.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "web/http_server.h"
#include "web/server_connection.h"
#include "web/tls_server_context.h"

namespace korvex {

class HttpServerCore : public ConnectionHome, public std::enable_shared_from_this<HttpServerCore> {
 public:
  HttpServerCore(HttpServerHandle handle, std::shared_ptr<HttpServerListener> listener, bool https)
      : handle_(handle), listener_(std::move(listener)), https_(https), acceptor_(boost::asio::make_strand(ioc_)) {}
  ~HttpServerCore() override { shutdown(); }

  HttpServerHandle handle() const { return handle_; }
  const HttpServerLimits& limits() const { return limits_; }
  const std::shared_ptr<HttpServerListener>& listener() const { return listener_; }

  void set_limits(const HttpServerLimits& limits) { limits_ = limits; }
  void set_worker_thread_count(unsigned n) { worker_threads_ = n; }
  unsigned worker_thread_count() const { return worker_threads_; }
  void set_max_connections(std::size_t n) { limits_.max_connections = n; }
  bool https() const { return https_; }
  TlsServerContext& tls() { return tls_; }

  // Settings that connections and the binding read at any time.
  std::atomic<bool> mark_silence{true};
  std::atomic<bool> http_auto_start{true};
  std::atomic<bool> ssl_auto_handshake{true};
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
    return fail(ServerError::ssl_env_not_ready, tls_.last_error());
  }
  ServerState state();
  bool has_started();
  ServerError last_error(std::string* description = nullptr);
  std::vector<std::shared_ptr<ServerConnection>> sessions();
  std::vector<ConnectionId> connection_ids();

  bool start(const std::string& address, std::uint16_t port);
  void stop_accepting();
  bool listen_address(std::string& address, std::uint16_t& port);
  void shutdown();

  std::shared_ptr<ServerConnection> find(ConnectionId id);
  void forget(ConnectionId id) override;
  TlsSessionInfo tls_session_info(ssl_st* ssl) override { return tls_.session_info(ssl); }
  std::size_t connection_count();

 private:
  void accept();
  // Closes the acceptor and every connection and joins the I/O threads; the
  // contexts are made ready for another start.
  void halt();
  bool fail(ServerError error, std::string description);
  struct Eviction;
  // Above the cap, closes the connection that has been idle the longest,
  // passing over those whose request waits unread unless every one does.
  void close_longest_idle(const std::shared_ptr<ServerConnection>& newest);
  // Looks at the eviction's next candidate, on the candidate's strand.
  void evict_next(std::shared_ptr<Eviction> eviction);
  bool over_cap();

  const HttpServerHandle handle_;
  const std::shared_ptr<HttpServerListener> listener_;
  const bool https_;
  TlsServerContext tls_;
  HttpServerLimits limits_;
  unsigned worker_threads_ = 0;
  std::size_t connection_cap_ = 0;

  // Declared before the io_context: sessions freed with it still reach them.
  std::mutex sessions_mu_;
  std::unordered_map<ConnectionId, std::weak_ptr<ServerConnection>> sessions_;
  ConnectionId next_id_ = 1;

  std::mutex state_mu_;
  bool started_ = false;
  bool stopping_ = false;
  bool shut_down_ = false;
  ServerError last_error_ = ServerError::ok;
  std::string last_error_desc_;
  std::condition_variable state_cv_;
  boost::asio::ip::tcp::endpoint bound_;

  boost::asio::io_context ioc_{1};
  // One context per further I/O thread, each run by that thread alone: a
  // connection stays on one thread, so its completions need no hand-off (and
  // no condition-variable wake-up) from a shared scheduler to another thread.
  std::vector<std::unique_ptr<boost::asio::io_context>> more_io_;
  std::size_t next_io_ = 0;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::optional<boost::asio::steady_timer> retry_timer_;
  std::vector<std::thread> threads_;
};

// The open connection of a server; nullptr when either is gone.
inline std::shared_ptr<ServerConnection> connection_of(const std::shared_ptr<HttpServerCore>& core,
                                                       ConnectionId connection) {
  return core ? core->find(connection) : nullptr;
}

}  // namespace korvex
