// The webhook endpoint: an HTTP server to which TradingView posts the alerts.
//
// Every GET and POST is answered at once with 200, the header
// "Accept: text/plain, text/html" and the handler's result as body; every POST
// body that selects a task is queued for alert handling, which runs on a
// bounded pool of its own, so the answer never waits for the trading work.
// A body that selects no task is dropped at once: junk cannot crowd out a
// real alert. Where a body arrives only its key (robot_id and ticker) is
// read; the program's listener (ParsedAlertIntake) reads the whole alert on
// the pool thread that handles it, so the I/O threads stay free for the
// requests. HEAD, "/favicon.ico", other methods and other letter case get
// no answer; a connection that is not keep-alive is released after its
// request.
//
// Each task's alerts wait in a line of their own (KeyedWorkerPool), in the
// order their requests were read, and one pool thread at a time takes a
// task's alert: the order of a task's alerts is settled here, before any
// thread takes one, and different tasks' lines run side by side. Each line
// has its own share of the waiting bound, so one task's flood drops only its
// own alerts; a share always holds one request of the largest size the
// listener takes. A task's drops are counted apart from its line, which
// comes and goes with its alerts: one line a second at most per task says
// how many were dropped, and none is left unsaid.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>

#include "trading/alert_handling.h"
#include "trading/worker_pool.h"
#include "web/http_server.h"
#include "web/thread_pool.h"

namespace korvex {

// A handler of the listener: one text in, one text out.
using ListenerTextHandler = std::function<std::string(const std::string&)>;
// Alert handling: receives one POST body (UTF-8 text, invalid bytes replaced).
using AlertHandler = std::function<void(std::string body)>;
// Alert handling of an alert read on the thread that handles it.
using ParsedAlertHandler = std::function<void(ParsedAlert alert)>;
// The program's intake: a body whose key selects no task is answered and
// dropped; the others are queued in their task's line, read (read_alert)
// when their turn comes and handed to the handler (handle_alert).
struct ParsedAlertIntake {
  explicit ParsedAlertIntake(ParsedAlertHandler alert_handler) : handler(std::move(alert_handler)) {}
  ParsedAlertHandler handler;
};

// The GET handler the start button installs: answers with the empty text.
std::string on_webhook_get(const std::string& argument);
// The error handler the start button installs: gives back its text.
std::string store_listener_error(const std::string& text);

struct WebhookListenerSettings {
  std::string address = "0.0.0.0";
  HttpServerLimits limits;          // header 8 KiB, body 256 KiB, idle 60 s
  unsigned io_threads = 0;          // 0: by the number of processors
  unsigned request_threads = 0;     // 0: twice the number of processors
  unsigned alert_threads = 8;       // tasks whose alerts are handled at the same time (2 to 10)
  // Alerts waiting, and their bytes, over all tasks: each task's line may
  // hold its share (the bound divided by the number of tasks, at least one
  // alert and one request of the largest size `limits` allow); past it the
  // task's next alert is dropped and counted.
  std::size_t alert_queue_limit = 10000;
  std::size_t alert_queue_bytes = 16 * 1024 * 1024;
  // Which bodies an AlertHandler gets; the others are answered and dropped.
  // Empty: every body. (A ParsedAlertIntake takes the alerts that select a
  // task.)
  std::function<bool(const std::string& body)> alert_filter = alert_selects_task;
};

class WebhookListener {
 public:
  explicit WebhookListener(AlertHandler alert_handler = {}, WebhookListenerSettings settings = {});
  explicit WebhookListener(ParsedAlertIntake intake, WebhookListenerSettings settings = {});
  // Stops the listener, then finish_alerts().
  ~WebhookListener();
  WebhookListener(const WebhookListener&) = delete;
  WebhookListener& operator=(const WebhookListener&) = delete;

  // Starts receiving on `port` of the configured address (0: any free port,
  // see `port()`). False when the port cannot be opened (in use) or the
  // listener is running already; a failed start keeps nothing it made.
  bool start_http_listener(std::uint16_t port, ListenerTextHandler get_handler, ListenerTextHandler post_handler,
                           ListenerTextHandler error_handler);
  // What the start button does: the handlers `on_webhook_get`, this
  // listener's `on_webhook_post` and `store_listener_error`.
  bool start_http_listener(std::uint16_t port);

  // Stops accepting, lets the request tasks that run finish, then frees the
  // server and its pool. Alerts already queued are still handled. Safe to call
  // when stopped; a later start works on the same object.
  void stop_http_listener();

  // Lets the queued alerts be handled and joins the alert threads (after the
  // close has shut the trade gate, handling an alert only names it), then
  // writes the drops not written yet. A later start makes a new alert pool.
  void finish_alerts();

  // The POST handler: lines the body up for alert handling behind the alerts
  // of its task (when the filter takes it; on the program's intake, when its
  // key selects a task) and answers with the empty text. A task whose line
  // is full has the alert dropped; its drops are logged with their count,
  // one line a second at most.
  std::string on_webhook_post(const std::string& body);

  // The port listened on, 0 when not listening.
  std::uint16_t port();
  bool is_listening() const { return http_server_handle_ != 0; }

 private:
  // `post_inline`: the POST handler never blocks, so POSTs may be answered on
  // the I/O thread.
  bool start(std::uint16_t port, ListenerTextHandler get_handler, ListenerTextHandler post_handler,
             ListenerTextHandler error_handler, bool post_inline);
  void handle_http_request(HttpServerHandle server, const HttpRequest& request);
  bool ensure_alert_pool();
  // Lines `run` up behind the alerts with the same key, counted as `bytes`
  // against the task's share; a full line drops it.
  void line_up(const std::string& key, std::string_view ticker, std::function<void()> run, std::size_t bytes);
  // One more alert of the key dropped. Its line is written now when its
  // second is up (or `now_or_never`: nothing would write it later), else by
  // the drop writer when it is.
  void count_drop(const std::string& key, std::string_view ticker, bool now_or_never);
  // The drop writer's thread, from the alert pool's start to its finish.
  void write_drops();
  // A task's drops not written yet; kept while they wait or their second runs.
  struct Drops {
    std::string ticker;  // names the task in the drop lines
    std::size_t dropped = 0;
    std::chrono::steady_clock::time_point next_line{};
  };
  static std::string take_drop_line(Drops& drops, std::chrono::steady_clock::time_point now);

  const AlertHandler alert_handler_;
  const ParsedAlertHandler parsed_alert_handler_;
  const WebhookListenerSettings settings_;

  ListenerTextHandler get_handler_;
  ListenerTextHandler post_handler_;
  ListenerTextHandler error_handler_;

  std::mutex pool_mu_;
  std::shared_ptr<KeyedWorkerPool> alert_pool_;
  std::mutex drops_mu_;
  std::condition_variable drops_cv_;  // a task's first drop to wait, or the finish
  std::unordered_map<std::string, Drops> drops_;
  bool drop_writer_running_ = false;
  bool drops_finishing_ = false;
  std::thread drop_writer_;
  // Destroyed first: the server and its request pool go before the alert pool.
  HttpServerBinding http_server_;
  ThreadPoolBinding thread_pool_;
  HttpServerHandle http_server_handle_ = 0;
};

}  // namespace korvex
