#include "trading/webhook_listener.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "trading/records.h"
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

// The line of an alert: its task's robot_id and ticker (the texts, not the
// record, so a reloaded task list keeps the line).
std::string line_key(std::string_view robot_id, std::string_view ticker) {
  std::string key(robot_id);
  key += '\0';
  key += ticker;
  return key;
}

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
  {
    // Lines waiting only to write their drops write them now and end.
    std::lock_guard lock(lines_mu_);
    finishing_ = true;
  }
  lines_cv_.notify_all();
  alert_pool_.stop(-1);
  alert_pool_.destroy();
  alert_pool_started_ = false;
  std::lock_guard lock(lines_mu_);
  finishing_ = false;
}

bool WebhookListener::ensure_alert_pool() {
  if (alert_pool_started_) return true;
  if (!alert_pool_.create()) return false;
  // The pool's queue holds at most one job per line; the lines hold the bound.
  if (!alert_pool_.start(settings_.alert_threads == 0 ? 1 : settings_.alert_threads, 0, RejectedPolicy::call_fail)) {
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

std::string WebhookListener::take_drop_line(AlertLine& line, std::chrono::steady_clock::time_point now,
                                            bool now_or_never) {
  if (line.dropped == 0 || (!now_or_never && now < line.next_drop_line)) return {};
  std::string text =
      "\r\n信号队列已满，已丢弃" + std::to_string(line.dropped) + "条信号\r\n交易币种：" + log_value(line.ticker);
  line.dropped = 0;
  line.next_drop_line = now + std::chrono::seconds(1);
  return text;
}

void WebhookListener::line_up(std::string key, std::string_view ticker, QueuedAlert alert) {
  // Each task gets its share of the bound, so a task flooded by whoever
  // knows its alert text fills only its own line.
  const std::size_t tasks = std::max<std::size_t>(1, g_tasks.size());
  const std::size_t count_share = std::max<std::size_t>(1, settings_.alert_queue_limit / tasks);
  const std::size_t byte_share = settings_.alert_queue_bytes / tasks;
  std::string drop_line;
  bool start_line = false;
  {
    std::lock_guard lock(lines_mu_);
    auto [it, added] = lines_.try_emplace(std::move(key));
    AlertLine& line = it->second;
    if (added) line.ticker = std::string(ticker);
    if (line.waiting.size() >= count_share || line.bytes + alert.bytes > byte_share) {
      ++line.dropped;
      // A line nobody runs has nobody to write its drops later.
      drop_line = take_drop_line(line, std::chrono::steady_clock::now(), !line.running);
      if (!line.running) lines_.erase(it);
    } else {
      line.bytes += alert.bytes;
      line.waiting.push_back(std::move(alert));
      if (line.running) {
        lines_cv_.notify_all();  // its thread may be waiting to write its drops
      } else {
        line.running = true;
        start_line = true;
        key = it->first;
      }
    }
  }
  if (!drop_line.empty()) append_log(0, drop_line);
  if (start_line && !alert_pool_.submit([this, key] { run_line(key); }, 0)) {
    // No pool to run it (the alerts were finished): what waits is dropped, and said so.
    {
      std::lock_guard lock(lines_mu_);
      auto it = lines_.find(key);
      if (it == lines_.end()) return;
      it->second.dropped += it->second.waiting.size();
      drop_line = take_drop_line(it->second, std::chrono::steady_clock::now(), true);
      lines_.erase(it);
    }
    append_log(0, drop_line);
  }
}

void WebhookListener::run_line(const std::string& key) {
  std::unique_lock lock(lines_mu_);
  // Only this thread erases a running line, so the reference stays good.
  AlertLine& line = lines_.at(key);
  for (;;) {
    std::string drop_line = take_drop_line(line, std::chrono::steady_clock::now(), finishing_);
    if (!drop_line.empty()) {
      lock.unlock();
      append_log(0, drop_line);
      lock.lock();
      continue;
    }
    if (!line.waiting.empty()) {
      QueuedAlert alert = std::move(line.waiting.front());
      line.waiting.pop_front();
      line.bytes -= alert.bytes;
      lock.unlock();
      try {
        alert.run();
      } catch (const std::exception& e) {
        append_log(0, std::string("\r\n信号处理出错：") + log_value(e.what()));
      }
      alert = {};
      lock.lock();
      continue;
    }
    // Drops not written yet keep the line (and this thread) until their
    // second is up, so a flood's drops are written once a second and none is
    // left unwritten.
    if (line.dropped > 0) {
      lines_cv_.wait_until(lock, line.next_drop_line);
      continue;
    }
    lines_.erase(key);
    return;
  }
}

std::string WebhookListener::on_webhook_post(const std::string& body) {
  if (parsed_alert_handler_) {
    // Read once, here: the line and the handling take the alert as read.
    // Selecting the task costs microseconds: a body that selects none never
    // takes a place in a line.
    std::optional<ParsedAlert> alert = read_alert_if(body, selects_task);
    if (!alert) return {};
    alert->selected = true;
    std::string key = line_key(alert->robot_id, alert->ticker);
    const std::string ticker = alert->ticker;
    const std::size_t size = alert->body_bytes;
    line_up(std::move(key), ticker,
            {[this, alert = std::move(*alert)]() mutable { parsed_alert_handler_(std::move(alert)); }, size});
    return {};
  }
  if (!alert_handler_) return {};
  if (settings_.alert_filter && !settings_.alert_filter(body)) return {};
  const ParsedAlert selecting = read_alert(body);
  line_up(line_key(selecting.robot_id, selecting.ticker), selecting.ticker,
          {[this, body]() mutable { alert_handler_(std::move(body)); }, body.size()});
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
