#include "trading/webhook_listener.h"

#include <algorithm>
#include <exception>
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
  std::shared_ptr<KeyedWorkerPool> pool;
  {
    std::lock_guard lock(pool_mu_);
    pool.swap(alert_pool_);
  }
  if (pool) pool->finish();
  {
    // What was dropped and not written yet is written now.
    std::lock_guard lock(drops_mu_);
    drops_finishing_ = true;
  }
  drops_cv_.notify_all();
  if (drop_writer_.joinable()) drop_writer_.join();
  std::lock_guard lock(drops_mu_);
  drops_finishing_ = false;
}

bool WebhookListener::ensure_alert_pool() {
  std::lock_guard lock(pool_mu_);
  if (alert_pool_) return true;
  try {
    alert_pool_ = std::make_shared<KeyedWorkerPool>(settings_.alert_threads);
    if (!drop_writer_.joinable()) {
      {
        std::lock_guard drops_lock(drops_mu_);
        drop_writer_running_ = true;
      }
      drop_writer_ = std::thread([this] { write_drops(); });
    }
  } catch (...) {
    // Without threads nothing is queued: every alert is dropped and said so.
    if (alert_pool_) alert_pool_->stop();
    alert_pool_.reset();
    std::lock_guard drops_lock(drops_mu_);
    drop_writer_running_ = false;
    return false;
  }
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

std::string WebhookListener::take_drop_line(Drops& drops, std::chrono::steady_clock::time_point now) {
  std::string text =
      "\r\n信号队列已满，已丢弃" + std::to_string(drops.dropped) + "条信号\r\n交易币种：" + log_value(drops.ticker);
  drops.dropped = 0;
  drops.next_line = now + std::chrono::seconds(1);
  return text;
}

void WebhookListener::line_up(const std::string& key, std::string_view ticker, std::function<void()> run,
                              std::size_t bytes) {
  std::shared_ptr<KeyedWorkerPool> pool;
  {
    std::lock_guard lock(pool_mu_);
    pool = alert_pool_;
  }
  // Each task gets its share of the bound, so a task flooded by whoever
  // knows its alert text fills only its own line; a share that could not
  // take the largest request even empty would drop such a task's every alert.
  const std::size_t tasks = std::max<std::size_t>(1, g_tasks.size());
  KeyedWorkerPool::LineBound share;
  share.jobs = std::max<std::size_t>(1, settings_.alert_queue_limit / tasks);
  share.bytes =
      std::max(settings_.alert_queue_bytes / tasks, settings_.limits.body_limit + settings_.limits.header_limit);
  const KeyedWorkerPool::Posted posted =
      pool ? pool->post(
                 key,
                 [run = std::move(run)] {
                   try {
                     run();
                   } catch (const std::exception& e) {
                     append_log(0, std::string("\r\n信号处理出错：") + log_value(e.what()));
                   }
                 },
                 bytes, share)
           : KeyedWorkerPool::Posted::kStopped;
  if (posted == KeyedWorkerPool::Posted::kQueued) return;
  // Without a pool (the alerts were finished) no writer would say it later.
  count_drop(key, ticker, posted == KeyedWorkerPool::Posted::kStopped);
}

void WebhookListener::count_drop(const std::string& key, std::string_view ticker, bool now_or_never) {
  std::string drop_line;
  bool wake_writer = false;
  {
    std::lock_guard lock(drops_mu_);
    Drops& drops = drops_[key];
    if (drops.ticker.empty()) drops.ticker = std::string(ticker);
    ++drops.dropped;
    const auto now = std::chrono::steady_clock::now();
    if (now_or_never || !drop_writer_running_ || now >= drops.next_line) {
      drop_line = take_drop_line(drops, now);
    } else {
      wake_writer = drops.dropped == 1;  // the writer learns when this task's line is due
    }
  }
  if (wake_writer) drops_cv_.notify_all();
  if (!drop_line.empty()) append_log(0, drop_line);
}

void WebhookListener::write_drops() {
  std::unique_lock lock(drops_mu_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    auto wake = std::chrono::steady_clock::time_point::max();
    std::vector<std::string> due;
    for (auto it = drops_.begin(); it != drops_.end();) {
      Drops& drops = it->second;
      if (drops.dropped > 0 && (drops_finishing_ || now >= drops.next_line)) due.push_back(take_drop_line(drops, now));
      if (drops.dropped > 0) {
        wake = std::min(wake, drops.next_line);
      } else if (now >= drops.next_line) {
        // Its second is over: the task's next drop is written at once.
        it = drops_.erase(it);
        continue;
      }
      ++it;
    }
    if (!due.empty()) {
      lock.unlock();
      for (const std::string& line : due) append_log(0, line);
      lock.lock();
      continue;
    }
    if (drops_finishing_) {
      drop_writer_running_ = false;
      return;
    }
    if (wake == std::chrono::steady_clock::time_point::max()) {
      drops_cv_.wait(lock);
    } else {
      drops_cv_.wait_until(lock, wake);
    }
  }
}

std::string WebhookListener::on_webhook_post(const std::string& body) {
  if (parsed_alert_handler_) {
    // Only the key here: a body that selects no task never takes a place
    // in a line, and the whole alert is read on the thread that handles it.
    const AlertKey key = read_alert_key(body);
    if (find_task(key.robot_id, key.ticker) == 0) return {};
    line_up(
        line_key(key.robot_id, key.ticker), key.ticker,
        [this, body] {
          ParsedAlert alert = read_alert(body);
          alert.selected = true;
          parsed_alert_handler_(std::move(alert));
        },
        body.size());
    return {};
  }
  if (!alert_handler_) return {};
  if (settings_.alert_filter && !settings_.alert_filter(body)) return {};
  const AlertKey key = read_alert_key(body);
  line_up(
      line_key(key.robot_id, key.ticker), key.ticker, [this, body]() mutable { alert_handler_(std::move(body)); },
      body.size());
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
