#include "trading/webhook_listener.h"

#include <string_view>
#include <utility>
#include <vector>

#include "trading/run_log.h"
#include "util/text_codec.h"

namespace korvex {
namespace {

const std::vector<HeaderPair>& reply_headers() {
  static const std::vector<HeaderPair> headers{{"Accept", "text/plain, text/html"}};
  return headers;
}

// The body as program text: UTF-8 with invalid bytes replaced, ending at its
// first zero byte.
std::string body_text(std::string_view body) { return to_system_text(body.substr(0, body.find('\0'))); }

}  // namespace

std::string on_webhook_get(const std::string&) { return {}; }

std::string store_listener_error(const std::string& text) { return text; }

WebhookListener::WebhookListener(AlertHandler alert_handler, WebhookListenerSettings settings)
    : alert_handler_(std::move(alert_handler)), settings_(std::move(settings)) {}

WebhookListener::WebhookListener(ParsedAlertIntake intake, WebhookListenerSettings settings)
    : parsed_alert_handler_(std::move(intake.handler)), settings_(std::move(settings)) {}

WebhookListener::~WebhookListener() {
  stop_http_listener();
  finish_alerts();
}

void WebhookListener::finish_alerts() {
  alert_pool_.stop(-1);
  alert_pool_.destroy();
  alert_pool_started_ = false;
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
  return start(port, on_webhook_get, [this](const std::string& body) { return on_webhook_post(body); },
               store_listener_error, true);
}

bool WebhookListener::start_http_listener(std::uint16_t port, ListenerTextHandler get_handler,
                                          ListenerTextHandler post_handler, ListenerTextHandler error_handler) {
  return start(port, std::move(get_handler), std::move(post_handler), std::move(error_handler), false);
}

bool WebhookListener::start(std::uint16_t port, ListenerTextHandler get_handler, ListenerTextHandler post_handler,
                            ListenerTextHandler error_handler, bool post_inline) {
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
      http_server_.set_on_message_complete([this, post_inline](HttpServerHandle server, HttpRequest request) {
        // The built-in POST handler only queues the body on the alert pool and
        // never blocks, so its answer is written from here: a hop through the
        // request pool per POST costs more than the work itself.
        if (post_inline && !request.upgrade && request.method == "POST") {
          handle_http_request(server, request);
          return 0;
        }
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
      // The alert pool first: an alert that arrives the moment the port
      // opens must find it.
      ok = ensure_alert_pool() && http_server_.start(http_server_handle_, settings_.address, port);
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

template <typename Handle>
void WebhookListener::queue_alert(std::size_t size, Handle handle) {
  const std::size_t held = settings_.held_alert_bytes ? settings_.held_alert_bytes() : 0;
  if (queued_bytes_.fetch_add(size) + size + held > settings_.alert_queue_bytes) {
    queued_bytes_ -= size;
    append_log(0, "\r\n信号队列已满，已丢弃本条信号");
    return;
  }
  if (!alert_pool_.submit(
          [this, handle = std::move(handle), size]() mutable {
            queued_bytes_ -= size;
            handle();
          },
          0)) {
    queued_bytes_ -= size;
    append_log(0, "\r\n信号队列已满，已丢弃本条信号");
  }
}

std::string WebhookListener::on_webhook_post(const std::string& body) {
  if (parsed_alert_handler_) {
    // Read once, here: the queue and the handling take the alert as read.
    // Selecting the task costs microseconds: a body that selects none never
    // takes a place in the queue.
    std::optional<ParsedAlert> alert = read_alert_if(body, selects_task);
    if (!alert) return {};
    const std::size_t size = alert->body_bytes;
    queue_alert(size, [this, alert = std::move(*alert)]() mutable { parsed_alert_handler_(std::move(alert)); });
    return {};
  }
  if (!alert_handler_) return {};
  if (settings_.alert_filter && !settings_.alert_filter(body)) return {};
  queue_alert(body.size(), [this, body]() mutable { alert_handler_(std::move(body)); });
  return {};
}

void WebhookListener::handle_http_request(HttpServerHandle server, const HttpRequest& request) {
  // An upgraded connection carries raw bytes from here on: no answer, no release.
  if (request.upgrade) return;
  const ConnectionId connection = request.connection_id;
  if (request.method == "GET") {
    if (request.path != "/favicon.ico") {
      std::string argument = url_decode(std::string_view(request.path).substr(request.path.empty() ? 0 : 1), true);
      std::string reply = get_handler_ ? get_handler_(argument) : std::string();
      http_server_.send_response(server, connection, 200, "", reply_headers(), reply);
    }
  } else if (request.method == "POST") {
    std::string reply = post_handler_ ? post_handler_(body_text(request.body)) : std::string();
    http_server_.send_response(server, connection, 200, "OK", reply_headers(), reply);
  }
  if (!request.keep_alive) http_server_.release_connection(server, connection);
}

}  // namespace korvex
