// The webhook endpoint: an HTTP server to which TradingView posts the alerts.
//
// Every GET and POST is answered at once with 200, the header
// "Accept: text/plain, text/html" and the handler's result as body; every POST
// body that selects a task is queued for alert handling, which runs on a
// bounded pool of its own, so the answer never waits for the trading work.
// A body that selects no task is dropped at once: junk cannot crowd out a
// real alert. The program's listener reads each body once, here, and queues
// the alert as read (ParsedAlertIntake). HEAD, "/favicon.ico", other
// methods and other letter case get no answer; a connection that is not
// keep-alive is released after its request.
//
// Each task's alerts wait in a line of their own, in the order their
// requests were read, and one pool thread at a time runs a task's line: the
// order of a task's alerts is settled here, before any thread takes one, and
// different tasks' lines run side by side. Each line has its own share of the
// waiting bound, so one task's flood drops only its own alerts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "trading/alert_handling.h"
#include "web/http_server.h"
#include "web/thread_pool.h"

namespace korvex {

// A handler of the listener: one text in, one text out.
using ListenerTextHandler = std::function<std::string(const std::string&)>;
// Alert handling: receives one POST body (UTF-8 text, invalid bytes replaced).
using AlertHandler = std::function<void(std::string body)>;
// Alert handling of an alert read where its body arrived.
using ParsedAlertHandler = std::function<void(ParsedAlert alert)>;
// The program's intake: each body is read once, as it arrives (read_alert);
// one whose alert selects no task (selects_task) is answered and dropped, the
// others are queued as read and handed to the handler (handle_alert).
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
  unsigned alert_threads = 8;       // tasks whose alerts are handled at the same time
  // Alerts waiting, and their bytes, over all tasks: each task's line may
  // hold its share (the bound divided by the number of tasks, at least one
  // alert); past it the task's next alert is dropped and counted.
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
  // close has shut the trade gate, handling an alert only names it). A later
  // start makes a new alert pool.
  void finish_alerts();

  // The POST handler: lines the body up for alert handling (when the filter
  // takes it), or the alert read from it (when it selects a task), behind
  // the alerts of its task, and answers with the empty text. A task whose
  // line is full has the alert dropped; its drops are logged with their
  // count, one line a second at most.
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
  struct QueuedAlert {
    std::function<void()> run;
    std::size_t bytes = 0;
  };
  // The alerts of one task (its robot_id and ticker), oldest first.
  struct AlertLine {
    std::string ticker;  // names the task in the drop lines
    std::deque<QueuedAlert> waiting;
    std::size_t bytes = 0;
    bool running = false;     // a pool thread runs the line
    std::size_t dropped = 0;  // not logged yet
    std::chrono::steady_clock::time_point next_drop_line{};
  };
  // Lines `alert` up behind the alerts with the same key; a full line drops it.
  void line_up(std::string key, std::string_view ticker, QueuedAlert alert);
  // The pool's job: runs the line's alerts in turn until it is empty.
  void run_line(const std::string& key);
  // What a full line dropped since its last drop line (call with lines_mu_).
  // `now_or_never`: whatever its second, as nothing would write them later.
  static std::string take_drop_line(AlertLine& line, std::chrono::steady_clock::time_point now, bool now_or_never);

  const AlertHandler alert_handler_;
  const ParsedAlertHandler parsed_alert_handler_;
  const WebhookListenerSettings settings_;

  ListenerTextHandler get_handler_;
  ListenerTextHandler post_handler_;
  ListenerTextHandler error_handler_;

  ThreadPoolBinding alert_pool_;
  bool alert_pool_started_ = false;
  std::mutex lines_mu_;
  std::condition_variable lines_cv_;  // a line got an alert, or the alerts are being finished
  std::unordered_map<std::string, AlertLine> lines_;
  bool finishing_ = false;
  // Destroyed first: the server and its request pool go before the alert pool.
  HttpServerBinding http_server_;
  ThreadPoolBinding thread_pool_;
  HttpServerHandle http_server_handle_ = 0;
};

}  // namespace korvex
