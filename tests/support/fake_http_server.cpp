#include "support/fake_http_server.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cctype>
#include <future>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

namespace korvex::fake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Lengths must match first; each char goes through unsigned char before tolower, because passing a
// negative char to tolower is undefined.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Value of one hex digit, or -1 when the char is not one, which percent_decode uses to leave a bad
// escape alone.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Decodes %XX escapes: "a%20b" gives 2*16+0 = 32, a space, so "a b". A '%' without two hex digits
// after it is copied as is, and '+' stays '+'.
std::string percent_decode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
        hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// First header whose name matches case-insensitively; an empty string when absent, so use
// has_header to tell absent from empty.
std::string HttpRequestRecord::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (equals_ignore_case(n, name)) return v;
  return {};
}

bool HttpRequestRecord::has_header(std::string_view name) const {
  for (const auto& h : headers)
    if (equals_ignore_case(h.first, name)) return true;
  return false;
}

namespace {

// Finds `key` in an "a=1&b=2" query; returns the raw value.
bool find_query_value(std::string_view query, std::string_view key, std::string_view& value) {
  // pos <= size lets an empty last item be checked; the loop ends when pos passes size. The first
  // matching key wins, keys are compared undecoded, and "a=1&b" finds "b" with an empty value.
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t end = query.find('&', pos);
    if (end == std::string_view::npos) end = query.size();
    std::string_view item = query.substr(pos, end - pos);
    size_t eq = item.find('=');
    std::string_view k = item.substr(0, eq);
    if (k == key) {
      value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
      return true;
    }
    pos = end + 1;
  }
  return false;
}

}  // namespace

std::string HttpRequestRecord::query_param(std::string_view key) const {
  std::string_view value;
  if (!find_query_value(query, key, value)) return {};
  return percent_decode(value);
}

// True even when the key has no '=' or an empty value.
bool HttpRequestRecord::has_query_param(std::string_view key) const {
  std::string_view value;
  return find_query_value(query, key, value);
}

class Session;

struct FakeHttpServer::Impl {
  FakeHttpServer* owner = nullptr;
  Handler handler;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  bool listening = true;  // false while refusing (set_refusing); on the loop's thread
  // Keeps the loop running while the acceptor is closed (set_refusing).
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  // Runs ioc.run() until the destructor stops the context.
  std::thread thread;
  // Sessions whose answer is withheld; kept here so their sockets stay open.
  std::mutex held_mu;
  // Owning pointers keep a Session alive after its async chain ends, since no pending handler
  // holds it then.
  std::set<std::shared_ptr<Session>> held;

  void accept();
};

// Serves one connection; every async handler captures shared_from_this(), which keeps the session
// alive while an operation is pending.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, FakeHttpServer::Impl& server) : socket_(std::move(socket)), server_(server), timer_(server.ioc) {}

  void start() { read(); }

  // Cancelling the timer makes a pending delay wait finish with an error, so a withheld answer is
  // never written after close; socket errors are ignored.
  void close() {
    beast::error_code ec;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  void read() {
    // A fresh parser per request, as one parser handles one message; a body over 16 MiB fails the
    // read and closes the connection.
    parser_.emplace();
    parser_->body_limit(16 * 1024 * 1024);
    http::async_read(socket_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    // Any read error, including the client closing an idle keep-alive connection, ends the
    // session.
    if (ec) {
      close();
      return;
    }
    http::request<http::string_body> req = parser_->release();
    HttpRequestRecord record;
    record.method = std::string(req.method_string());
    record.target = std::string(req.target());
    // Splits at the first '?'; without one, substr(0, npos) keeps the whole target as path and
    // query stays empty.
    const size_t q = record.target.find('?');
    record.path = record.target.substr(0, q);
    if (q != std::string::npos) record.query = record.target.substr(q + 1);
    for (const auto& field : req) record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    record.body = req.body();
    keep_alive_ = req.keep_alive();

    // The handler runs on the loop thread, so a slow handler holds up every connection. The record
    // is logged only after the handler acted, so a wait_for_requests waiter sees effects already
    // applied.
    HttpReply reply = server_.handler(record);
    server_.owner->record_request(std::move(record));

    switch (reply.action) {
      case HttpReply::Action::drop:
        close();
        return;
      // No read is started again, so the connection sits idle with its socket open until the
      // session is closed.
      case HttpReply::Action::silence: {
        std::lock_guard lock(server_.held_mu);
        server_.held.insert(shared_from_this());
        return;
      }
      case HttpReply::Action::trickle: {
        {
          std::lock_guard lock(server_.held_mu);
          server_.held.insert(shared_from_this());
        }
        // reply.delay is reused as the pause between bytes, 50 ms when zero.
        trickle_every_ = reply.delay.count() > 0 ? reply.delay : std::chrono::milliseconds(50);
        // The header promises 1000000 body bytes and the body opens with "{", so a client keeps
        // waiting for the rest.
        raw_ = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000\r\n\r\n{";
        trickle();
        return;
      }
      case HttpReply::Action::respond:
        break;
    }
    response_.emplace();
    response_->version(11);
    response_->result(static_cast<unsigned>(reply.status));
    response_->set(http::field::content_type, reply.content_type);
    response_->keep_alive(keep_alive_);
    response_->body() = std::move(reply.body);
    response_->prepare_payload();
    // A delayed answer is held so release_held_connections can close it early; close cancels the
    // timer, wait_ec is then set and nothing is written.
    if (reply.delay.count() > 0) {
      {
        std::lock_guard lock(server_.held_mu);
        server_.held.insert(shared_from_this());
      }
      timer_.expires_after(reply.delay);
      timer_.async_wait([self = shared_from_this()](beast::error_code wait_ec) {
        {
          std::lock_guard lock(self->server_.held_mu);
          self->server_.held.erase(self);
        }
        if (!wait_ec) self->write();
      });
      return;
    }
    write();
  }

  // Sends what is in raw_, then one more blank after each pause, until the
  // connection is closed.
  void trickle() {
    // After each write, one space follows a pause; the chain stops on a write error or when close
    // cancels the timer.
    asio::async_write(socket_, asio::buffer(raw_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return;
      self->raw_ = " ";
      self->timer_.expires_after(self->trickle_every_);
      self->timer_.async_wait([self](beast::error_code wait_ec) {
        if (!wait_ec) self->trickle();
      });
    });
  }

  void write() {
    http::async_write(socket_, *response_, [self = shared_from_this()](beast::error_code ec, size_t) {
      // Without keep-alive the connection closes after the answer; otherwise the next request is
      // read on it.
      if (ec || !self->keep_alive_) {
        self->close();
        return;
      }
      self->read();
    });
  }

  tcp::socket socket_;
  FakeHttpServer::Impl& server_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  std::optional<http::response<http::string_body>> response_;
  bool keep_alive_ = true;
  std::string raw_;
  std::chrono::milliseconds trickle_every_{50};
};

// Re-arms after each connection; an error, as when the acceptor is closed, ends the loop.
void FakeHttpServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec) return;  // closed at stop
    std::make_shared<Session>(std::move(socket), *this)->start();
    accept();
  });
}

FakeHttpServer::FakeHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->owner = this;
  impl_->handler = std::move(handler);
  // Port 0 lets the system pick a free port, read back after bind.
  const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->accept();
  // The thread starts last, so the acceptor is fully set up before the loop runs.
  impl_->thread = std::thread([this] { impl_->ioc.run(); });
}

// After stop and join no handler runs, so the acceptor and held sessions are torn down without
// racing the loop thread.
FakeHttpServer::~FakeHttpServer() {
  impl_->ioc.stop();
  impl_->thread.join();
  beast::error_code ec;
  impl_->acceptor.close(ec);
  std::lock_guard lock(impl_->held_mu);
  impl_->held.clear();
}

void FakeHttpServer::set_refusing(bool refusing) {
  std::promise<std::string> done;
  // Runs on the loop thread and blocks on the promise; calling it from the loop thread, such as
  // inside the handler, would wait forever.
  asio::post(impl_->ioc, [this, refusing, &done] {
    beast::error_code ec;
    // While refusing, the port stays bound but has no listener, so a
    // connection is refused and no other test's server can take the port
    // (its requests would then reach a stranger).
    if (refusing && impl_->listening) {
      const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port_);
      impl_->acceptor.close(ec);
      impl_->acceptor.open(endpoint.protocol(), ec);
      if (!ec) impl_->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) impl_->acceptor.bind(endpoint, ec);
      impl_->listening = false;
    } else if (!refusing && !impl_->listening) {
      // Listens again on the still-bound acceptor and re-arms accepting; on error listening stays
      // false, so a later call tries again.
      impl_->acceptor.listen(asio::socket_base::max_listen_connections, ec);
      if (!ec) impl_->accept();
      impl_->listening = !ec;
    }
    // An empty message means success; any error is thrown on the caller's thread.
    done.set_value(ec ? ec.message() : std::string());
  });
  const std::string error = done.get_future().get();
  if (!error.empty()) throw std::runtime_error("fake server on port " + std::to_string(port_) + ": " + error);
}

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeHttpServer::record_request(HttpRequestRecord request) {
  {
    std::lock_guard lock(log_mu_);
    log_.push_back(std::move(request));
  }
  // Notified after the lock is released, so woken waiters need not block on it.
  log_cv_.notify_all();
}

std::vector<HttpRequestRecord> FakeHttpServer::requests() const {
  std::lock_guard lock(log_mu_);
  return log_;
}

size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(log_mu_);
  return log_.size();
}

void FakeHttpServer::clear_requests() {
  std::lock_guard lock(log_mu_);
  log_.clear();
}

std::vector<HttpRequestRecord> FakeHttpServer::take_requests() {
  std::lock_guard lock(log_mu_);
  // Moves the log out and leaves it empty.
  return std::exchange(log_, {});
}

bool FakeHttpServer::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(log_mu_);
  // False on timeout; counts only what is in the log now, so clear_requests or take_requests
  // lowers the count.
  return log_cv_.wait_for(lock, timeout, [&] { return log_.size() >= count; });
}

void FakeHttpServer::release_held_connections() {
  // Posted, so this returns before the sessions are closed; the set is swapped out under the lock
  // and closed outside it, which also cancels delayed answers.
  asio::post(impl_->ioc, [this] {
    std::set<std::shared_ptr<Session>> held;
    {
      std::lock_guard lock(impl_->held_mu);
      held.swap(impl_->held);
    }
    for (const auto& s : held) s->close();
  });
}

}  // namespace korvex::fake
