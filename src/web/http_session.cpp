#include "web/http_session.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/http_request_head.h"
#include "web/http_step_callbacks.h"
#include "web/upgraded_session.h"

namespace korvex {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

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

bool is_parse_error(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_method).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message;
}

UpgradeType upgrade_type_of(const http::request<http::string_body>& message) {
  if (message.method() == http::verb::connect) return UpgradeType::http_tunnel;
  return beast::iequals(message[http::field::upgrade], "websocket") ? UpgradeType::web_socket : UpgradeType::unknown;
}

// Keeps the server (and so the io_context that `resume` posts to) alive for
// as long as a request is held outside the I/O threads, and lets the
// connection read on when the last copy of the request goes.
struct Hold {
  Hold(std::shared_ptr<ConnectionHome> h, std::shared_ptr<ServerConnection> c)
      : home(std::move(h)), connection(std::move(c)) {}
  ~Hold() { connection->resume(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;
  std::shared_ptr<ConnectionHome> home;
  std::shared_ptr<ServerConnection> connection;
  RequestHead head;
};

class HttpSession final : public ConnectionReader {
 public:
  explicit HttpSession(ServerConnection& connection)
      : conn_(connection), listener_(connection.listener()), limits_(connection.limits()) {}

  void start() override { read_request(); }
  void resume() override { read_request_unless_backed_up(); }
  void unsent_dropped(std::size_t unsent) override {
    if (backed_up_ && unsent <= limits_.unsent_answer_limit) {
      backed_up_ = false;
      conn_.set_answers_paused(false);
      read_request();
    }
  }

 private:
  void read_request() {
    if (!conn_.may_read([this] { read_request(); }, true)) return;
    parser_.emplace();
    if (wants_chunk_steps(listener_)) chunk_steps_.hook(*parser_, listener_, conn_.handle(), conn_.id());
    parser_->header_limit(static_cast<std::uint32_t>(std::min<std::size_t>(limits_.header_limit, UINT32_MAX)));
    parser_->body_limit(limits_.body_limit);
    // A head that trickles in (or never comes) holds a descriptor: it gets
    // a bound of its own, shorter than the idle time-out.
    conn_.stream().expires_after(std::min(limits_.idle_timeout, limits_.header_timeout));
    http::async_read_header(
        conn_.stream(), buffer_, *parser_,
        [self = conn_.shared_from_this(), this](beast::error_code ec, std::size_t) { on_header(ec); });
  }

  // Answers to pipelined requests that the peer does not read would pile up
  // without bound: the next request waits while too much is unsent, and the
  // pending write's time-out disconnects a peer that never reads.
  void read_request_unless_backed_up() {
    if (conn_.unsent() > limits_.unsent_answer_limit) {
      backed_up_ = true;
      conn_.set_answers_paused(true);
      return;
    }
    read_request();
  }

  void on_header(beast::error_code ec) {
    if (conn_.closed()) return;
    conn_.touch();
    if (!ec && !conn_.may_read([this] { on_header({}); })) return;
    if (ec) {
      on_read(ec);
      return;
    }
    if (wants_head_steps(listener_) &&
        !call_head_steps(listener_, conn_.handle(), conn_.id(), parser_->get())) {
      conn_.close();
      return;
    }
    if (parser_->is_done()) {
      on_read(ec);
      return;
    }
    // A client that waits for leave to send its body (curl does for larger
    // bodies) would otherwise stall for its own time-out before sending.
    if (beast::iequals(parser_->get()[http::field::expect], "100-continue")) {
      conn_.write("HTTP/1.1 100 Continue\r\n\r\n", true);
    }
    read_body();
  }

  void read_body() {
    if (!conn_.may_read([this] { read_body(); })) return;
    conn_.stream().expires_after(limits_.idle_timeout);
    http::async_read(conn_.stream(), buffer_, *parser_,
                     [self = conn_.shared_from_this(), this](beast::error_code ec, std::size_t) { on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (conn_.closed()) return;
    if (!ec && !conn_.may_read([this] { on_read({}); })) return;
    const HttpServerHandle handle = conn_.handle();
    const ConnectionId id = conn_.id();
    if (ec) {
      if (is_parse_error(ec)) {
        conn_.parse_error = ec.value();
        if (listener_.on_parse_error) listener_.on_parse_error(handle, id, ec.value(), ec.message());
        conn_.close(SocketOperation::receive, ec.value());
      } else if (ec == http::error::end_of_stream || ec == net::error::eof) {
        conn_.close();
      } else {
        conn_.close(SocketOperation::receive, ec.value());
      }
      return;
    }
    const bool connection_upgrade = parser_->upgrade();
    auto message = parser_->release();
    HttpRequest request;
    request.connection_id = id;
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.path = target_path(request.target);
    request.keep_alive = message.keep_alive();
    request.upgrade =
        (connection_upgrade && message.count(http::field::upgrade) > 0) || message.method() == http::verb::connect;
    request.body = std::move(message.body());
    const UpgradeType upgrade_type = request.upgrade ? upgrade_type_of(message) : UpgradeType::none;
    auto head_fields = std::move(static_cast<http::fields&>(message));
    const unsigned version = message.version();
    parser_.reset();
    conn_.set_busy(true);
    conn_.touch();

    conn_.stream().expires_never();
    auto home = conn_.home().lock();
    if (!home) {
      conn_.close();
      return;
    }
    auto hold = std::make_shared<Hold>(std::move(home), conn_.shared_from_this());
    hold->head.fields = std::move(head_fields);
    hold->head.version = version;
    request.hold = std::shared_ptr<void>(hold, &hold->head);
    hold.reset();
    if (listener_.on_body && !request.body.empty() &&
        listener_.on_body(handle, id, reinterpret_cast<const std::uint8_t*>(request.body.data()),
                          request.body.size()) != 0) {
      conn_.close();
      return;
    }
    if (request.upgrade && !upgrade_to(upgrade_type)) return;
    if (listener_.on_message_complete) listener_.on_message_complete(handle, std::move(request));
    // When nobody kept the request, its hold is gone by now and resume() has
    // run here on the strand; after an upgrade it reached the upgraded reader.
  }

  // False when on_upgrade refused (the connection is closed then). This
  // reader is retired here; it stays alive until the connection goes.
  bool upgrade_to(UpgradeType type) {
    if (listener_.on_upgrade && listener_.on_upgrade(conn_.handle(), conn_.id(), type) != 0) {
      conn_.close();
      return false;
    }
    const bool frames =
        type == UpgradeType::web_socket &&
        (listener_.on_ws_message_header || listener_.on_ws_message_body || listener_.on_ws_message_complete);
    auto data = buffer_.data();
    std::string leftover(static_cast<const char*>(data.data()), data.size());
    buffer_.consume(buffer_.size());
    conn_.switch_reader(make_upgraded_session(conn_, std::move(leftover), frames));
    return true;
  }

  ServerConnection& conn_;
  const HttpServerListener& listener_;
  const HttpServerLimits& limits_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  bool backed_up_ = false;
  ChunkSteps chunk_steps_;
};

}  // namespace

std::unique_ptr<ConnectionReader> make_http_session(ServerConnection& connection) {
  return std::make_unique<HttpSession>(connection);
}

}  // namespace korvex
