#include "web/http_server_core.h"

#include <algorithm>
#include <future>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "web/http_session.h"
#include "web/tls_handshake.h"

namespace korvex {

namespace net = boost::asio;
using tcp = net::ip::tcp;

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
    auto ip = net::ip::make_address(address.empty() ? std::string("0.0.0.0") : address, ec);
    if (ec) return fail(ServerError::invalid_param, "the address does not parse: " + address);
    tcp::endpoint endpoint(ip, port);
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) return fail(ServerError::socket_create, ec.message());
    acceptor_.set_option(net::socket_base::reuse_address(true), ec);
    acceptor_.bind(endpoint, ec);
    ServerError error = ServerError::socket_bind;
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
    connection_cap_ = limits_.max_connections != 0 ? limits_.max_connections : default_connection_cap();
    started_ = true;
    unsigned n = worker_threads_;
    if (n == 0) n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    // A restarted server keeps the contexts of its first start: a held
    // request may still name a connection of one of them.
    while (more_io_.size() + 1 < n) more_io_.push_back(std::make_unique<net::io_context>(1));
    next_io_ = 0;
    work_.push_back(net::make_work_guard(ioc_));
    for (auto& io : more_io_) work_.push_back(net::make_work_guard(*io));
    retry_timer_.emplace(acceptor_.get_executor());
    accept();
    threads_.reserve(more_io_.size() + 1);
    threads_.emplace_back([this] { ioc_.run(); });
    for (auto& io : more_io_) threads_.emplace_back([ctx = io.get()] { ctx->run(); });
    last_error_ = ServerError::ok;
    last_error_desc_.clear();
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
    started_ = false;
    ioc_.restart();
    for (auto& io : more_io_) io->restart();
    return fail(ServerError::worker_thread_create, "the I/O threads cannot be started");
  }
}

void HttpServerCore::accept() {
  net::io_context& io = next_io_ == 0 ? ioc_ : *more_io_[next_io_ - 1];
  next_io_ = (next_io_ + 1) % (more_io_.size() + 1);
  acceptor_.async_accept(net::make_strand(io), [this](boost::system::error_code ec, tcp::socket socket) {
    if (!acceptor_.is_open()) return;
    if (ec) {
      // Out of descriptors and the like: try again shortly instead of spinning.
      retry_timer_->expires_after(std::chrono::milliseconds(50));
      retry_timer_->async_wait([this](boost::system::error_code wait_ec) {
        if (!wait_ec && acceptor_.is_open()) accept();
      });
      return;
    }
    socket.set_option(tcp::no_delay(true), ec);
    ConnectionId id;
    std::shared_ptr<ServerConnection> session;
    std::shared_ptr<net::ssl::context> tls_context;
    if (https_) tls_context = tls_.default_context();
    {
      std::lock_guard lock(sessions_mu_);
      id = next_id_++;
      ConnectionSettings settings{handle_, listener_, limits_, http_auto_start.load(), ssl_auto_handshake.load()};
      session = std::make_shared<ServerConnection>(weak_from_this(), settings, std::move(socket), id);
      if (tls_context) session->stream().enable_tls(std::move(tls_context));
      session->set_reader(session->stream().is_tls() ? make_tls_handshake(*session, make_http_session(*session))
                                                     : make_http_session(*session));
      sessions_[id] = session;
    }
    close_longest_idle(session);
    if ((https_ && !session->stream().is_tls()) ||
        (listener_->on_accept &&
         listener_->on_accept(handle_, id, static_cast<int>(session->stream().socket().native_handle())) != 0)) {
      session->close_from_outside();
    } else {
      session->start();
    }
    accept();
  });
}

// The idle connections at the moment the cap was passed, longest idle
// first. Each is looked at on its own strand, one after the other: only
// there is its socket surely its own.
struct HttpServerCore::Eviction {
  std::vector<std::shared_ptr<ServerConnection>> order;
  std::size_t next = 0;
  std::shared_ptr<ServerConnection> first_unread;  // the longest idle of those holding a request unread
};

bool HttpServerCore::over_cap() {
  std::lock_guard lock(sessions_mu_);
  return sessions_.size() > connection_cap_;
}

void HttpServerCore::close_longest_idle(const std::shared_ptr<ServerConnection>& newest) {
  // A session locked here may meanwhile have lost every other owner on its
  // own I/O thread; its destructor takes sessions_mu_. So every session
  // locked under the mutex is kept until the mutex is released.
  std::vector<std::shared_ptr<ServerConnection>> locked;
  auto eviction = std::make_shared<Eviction>();
  {
    std::lock_guard lock(sessions_mu_);
    if (sessions_.size() <= connection_cap_) return;
    locked.reserve(sessions_.size());
    for (auto& [id, weak] : sessions_) {
      auto s = weak.lock();
      if (!s) continue;
      locked.push_back(s);
      if (s != newest && !s->busy() && !s->closing()) eviction->order.push_back(std::move(s));
    }
  }
  std::stable_sort(eviction->order.begin(), eviction->order.end(),
                   [](const auto& a, const auto& b) { return a->last_active_ms() < b->last_active_ms(); });
  evict_next(std::move(eviction));
}

void HttpServerCore::evict_next(std::shared_ptr<Eviction> eviction) {
  // Another eviction, or a client, may have made room meanwhile.
  if (!over_cap()) return;
  if (eviction->next == eviction->order.size()) {
    // Every idle one holds a request unread: the cap holds all the same, or
    // a flood of such connections would keep it exceeded.
    if (auto oldest = std::move(eviction->first_unread)) {
      oldest->visit_idle([oldest](bool idle, bool) {
        if (idle) oldest->close();
      });
    }
    return;
  }
  std::shared_ptr<ServerConnection> candidate = eviction->order[eviction->next++];
  if (!candidate->claim_for_eviction()) {
    evict_next(std::move(eviction));  // another eviction looks at it
    return;
  }
  candidate->visit_idle([this, eviction = std::move(eviction), candidate](bool idle, bool unread) mutable {
    // A request that has just reached a connection unread is passed over: a
    // real client must not lose its request to a flood of idle connections.
    if (idle && !unread) {
      candidate->close();
      return;
    }
    candidate->release_eviction_claim();
    if (idle && !eviction->first_unread) eviction->first_unread = candidate;
    evict_next(std::move(eviction));
  });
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
    if (!started_ || stopping_ || shut_down_) return;
  }
  net::dispatch(acceptor_.get_executor(), [this, &done] {
    boost::system::error_code ignored;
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
    if (!started_ || stopping_) return;
  }
  stop();
}

bool HttpServerCore::stop() {
  {
    std::lock_guard lock(state_mu_);
    if (!started_ || stopping_) return fail(ServerError::illegal_state, "the server is not started");
    stopping_ = true;
  }
  halt();
  {
    std::lock_guard lock(state_mu_);
    started_ = false;
    stopping_ = false;
  }
  state_cv_.notify_all();
  if (listener_->on_shutdown) listener_->on_shutdown(handle_);
  return true;
}

void HttpServerCore::halt() {
  net::post(acceptor_.get_executor(), [this] {
    boost::system::error_code ignored;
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
  ioc_.restart();
  for (auto& io : more_io_) io->restart();
}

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
std::vector<std::shared_ptr<ServerConnection>> HttpServerCore::sessions() {
  std::vector<std::weak_ptr<ServerConnection>> weak;
  {
    std::lock_guard lock(sessions_mu_);
    weak.reserve(sessions_.size());
    for (auto& [id, w] : sessions_) weak.push_back(w);
  }
  std::vector<std::shared_ptr<ServerConnection>> open;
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
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::shared_ptr<ServerConnection> HttpServerCore::find(ConnectionId id) {
  std::lock_guard lock(sessions_mu_);
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : it->second.lock();
}

void HttpServerCore::forget(ConnectionId id) {
  std::lock_guard lock(sessions_mu_);
  sessions_.erase(id);
}

}  // namespace korvex
