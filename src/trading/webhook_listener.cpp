#include "trading/webhook_listener.h"

#include <string_view>
#include <utility>
#include <vector>

namespace korvex {
namespace {

const std::vector<HeaderPair>& reply_headers() {
  static const std::vector<HeaderPair> headers{{"Accept", "text/plain, text/html"}};
  return headers;
}

// Valid UTF-8 passes unchanged; every byte that does not belong to a
// well-formed sequence becomes U+FFFD. The text ends at its first zero byte.
std::string to_program_text(std::string_view bytes) {
  bytes = bytes.substr(0, bytes.find('\0'));
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = p[i];
    std::size_t len = 0;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    bool ok = len != 0 && i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      unsigned char b = p[i + k];
      ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    }
    if (ok) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

int hex_value(int c) {
  if (c < 0) return 0;  // past the end
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -2;
}

// Percent decoding of a request path: "+" stays, a missing digit counts 0, a
// character that is no hex digit counts -2, a decoded zero byte is dropped;
// the bytes are then read as UTF-8.
std::string decode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size();) {
    if (path[i] != '%') {
      out += path[i++];
      continue;
    }
    int first = i + 1 < path.size() ? static_cast<unsigned char>(path[i + 1]) : -1;
    int second = i + 2 < path.size() ? static_cast<unsigned char>(path[i + 2]) : -1;
    int byte = (16 * hex_value(first) + hex_value(second)) & 0xFF;
    if (byte != 0) out += static_cast<char>(byte);
    i += 3;
  }
  return to_program_text(out);
}

void report_dropped_alert(std::size_t body_size) {
  (void)body_size;
}

}  // namespace

std::string on_webhook_get(const std::string&) { return {}; }

std::string store_listener_error(const std::string& text) { return text; }

WebhookListener::WebhookListener(AlertHandler alert_handler, WebhookListenerSettings settings)
    : alert_handler_(std::move(alert_handler)), settings_(std::move(settings)) {}

WebhookListener::~WebhookListener() {
  stop_http_listener();
  alert_pool_.stop(-1);
  alert_pool_.destroy();
}

bool WebhookListener::ensure_alert_pool() {
  if (alert_pool_started_) return true;
  if (!alert_pool_.create()) return false;
  if (!alert_pool_.start(settings_.alert_threads == 0 ? 1 : settings_.alert_threads, settings_.alert_queue_limit,
                         RejectedPolicy::call_fail)) {
    alert_pool_.destroy();
    return false;
  }
  alert_pool_started_ = true;
  return true;
}

bool WebhookListener::start_http_listener(std::uint16_t port) {
  return start_http_listener(port, on_webhook_get, [this](const std::string& body) { return on_webhook_post(body); },
                             store_listener_error);
}

bool WebhookListener::start_http_listener(std::uint16_t port, ListenerTextHandler get_handler,
                                          ListenerTextHandler post_handler, ListenerTextHandler error_handler) {
  if (http_server_handle_ != 0) return false;
  bool ok = false;
  try {
    http_server_handle_ = http_server_.create(false);
    get_handler_ = std::move(get_handler);
    post_handler_ = std::move(post_handler);
    error_handler_ = std::move(error_handler);
    if (http_server_handle_ > 0 && thread_pool_.create() &&
        thread_pool_.start(settings_.request_threads, 0, RejectedPolicy::wait_for)) {
      http_server_.set_on_receive(
          [this](HttpServerHandle server, ConnectionId connection, const std::uint8_t* data, std::size_t length) {
            // Bytes of an upgraded connection go back unchanged.
            return http_server_.send(server, connection, data, length) ? 0 : 2;
          });
      http_server_.set_on_message_complete([this](HttpServerHandle server, HttpRequest request) {
        // The session reads the connection's next request once this task is done.
        thread_pool_.submit([this, server, request = std::move(request)] { handle_http_request(server, request); });
        return 0;
      });
      http_server_.set_on_parse_error([this](HttpServerHandle, ConnectionId, int, const std::string&) {
        if (error_handler_) error_handler_("出现异常");
        return 0;
      });
      http_server_.set_limits(http_server_handle_, settings_.limits);
      http_server_.set_worker_thread_count(http_server_handle_, settings_.io_threads);
      ok = http_server_.start(http_server_handle_, settings_.address, port) && ensure_alert_pool();
    }
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    stop_http_listener();
    return false;
  }
  return true;
}

void WebhookListener::stop_http_listener() {
  if (http_server_handle_ > 0) http_server_.stop_accepting(http_server_handle_);
  thread_pool_.stop(-1);
  if (http_server_handle_ > 0) http_server_.destroy(http_server_handle_, false);
  http_server_handle_ = 0;
  thread_pool_.destroy();
  http_server_.destroy_listener();
}

std::uint16_t WebhookListener::port() {
  std::string address;
  std::uint16_t port = 0;
  if (http_server_handle_ <= 0 || !http_server_.get_listen_address(http_server_handle_, address, port)) return 0;
  return port;
}

std::string WebhookListener::on_webhook_post(const std::string& body) {
  if (!alert_handler_) return {};
  if (!alert_pool_.submit([this, body]() mutable { alert_handler_(std::move(body)); }, 0)) {
    report_dropped_alert(body.size());
  }
  return {};
}

void WebhookListener::handle_http_request(HttpServerHandle server, const HttpRequest& request) {
  // An upgraded connection carries raw bytes from here on: no answer, no release.
  if (request.upgrade) return;
  const ConnectionId connection = request.connection_id;
  if (request.method == "GET") {
    if (request.path != "/favicon.ico") {
      std::string argument = decode_path(std::string_view(request.path).substr(request.path.empty() ? 0 : 1));
      std::string reply = get_handler_ ? get_handler_(argument) : std::string();
      http_server_.send_response(server, connection, 200, "", reply_headers(), reply);
    }
  } else if (request.method == "POST") {
    std::string reply = post_handler_ ? post_handler_(to_program_text(request.body)) : std::string();
    http_server_.send_response(server, connection, 200, "OK", reply_headers(), reply);
  }
  if (!request.keep_alive) http_server_.release_connection(server, connection);
}

}  // namespace korvex
