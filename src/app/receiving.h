// Receiving of signals, the same unit for the main window and the headless
// bench: the webhook listener with its alert pool, the pending-order watcher,
// the task-changed hook with the totals writer, the start and stop notices,
// and the close that ends all of it. No widget: the window adds its buttons,
// timer and statistics around it.
//
// The close, in this order (each wait bounded, so the process ends within
// about 15 s whatever the exchange does); steps 2 to 6 are the trading
// core's close (TradingCore::close, bounds in CloseBounds):
//   1. intake stops (the listener, as the stop button does);
//   2. the trade gate shuts: no alert is dispatched, no queued job starts,
//      no running job places anything new; the queued jobs are named;
//   3. the jobs in flight end (bounded);
//   4. the watcher's last pass over the pending orders (bounded: the
//      follow-ups still under way at the bound, the running watcher's
//      included, have their requests ended);
//   5. queued DingTalk notices go out (bounded), the one being sent then is
//      answered (bounded) and the notifier stops: every notice not
//      delivered is named, later ones are refused and named;
//   6. every request still in flight ends (interrupt_all_sleeps()); the
//      alert threads name the alerts they held, the alert pool names its
//      queued alerts, the trade pool is joined;
//   7. the final write of every task's totals and last action (before the
//      logs are saved, so a failed write is in the day's file);
//   8. the caller saves its logs (the window: the daily log file);
//   9. the database is closed.
// The registered threads are joined by the exit routine afterwards.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "trading/dingtalk.h"
#include "trading/records.h"
#include "trading/trading_core.h"
#include "trading/webhook_listener.h"

namespace korvex {

class Store;
class TotalsWriter;

// Run-log texts of the start and the stop, and the stop notice.
inline constexpr std::string_view kReceivingStartedText = "已开始接收信号";
inline constexpr std::string_view kReceivingStoppedText = "已停止接收信号";
inline constexpr std::string_view kStopNoticeText = "已经停止接受信号";

class Receiving {
 public:
  // Called after a task's totals or last action changed (once handed to the
  // writer), on the trading thread that changed them: must not block.
  using TaskObserver = std::function<void(const std::shared_ptr<TaskRecord>&)>;

  // `store` holds the open pexor.DB that the totals and the pending orders
  // are written to (the pending-order store is installed here); the close
  // closes it.
  explicit Receiving(std::shared_ptr<Store> store, WebhookListenerSettings settings = {},
                     ParsedAlertHandler alert_handler = handle_alert);
  // Without close(): stops the intake, the watcher and the hook and writes
  // the totals still waiting; the trading core is left to the exit routine.
  ~Receiving();
  Receiving(const Receiving&) = delete;
  Receiving& operator=(const Receiving&) = delete;

  // Set before the first start.
  void set_task_observer(TaskObserver observer);

  // The start: the task-changed hook with the writer, then the listener on
  // `port`. When the port cannot be opened, false with nothing else changed
  // (no notice, no log line); else the price steps of the tasks' coins are
  // asked in the background, the start-up notice goes when `notices`, the
  // run-log line "已开始接收信号", g_receiving := 1 and the pending-order
  // watcher starts. False after the close.
  bool start(std::uint16_t port, bool notices);

  // The stop button: the listener first, then the stop notice when
  // `notices`, "已停止接收信号" and g_receiving := 0 (the watcher ends after
  // its pass). Alerts already answered are still handled and traded.
  void stop(bool notices);

  // Runs the close's waiting steps (2 to 6) to their end; the window's runs
  // them on a thread of their own and keeps the window responsive meanwhile.
  // Empty: on the calling thread.
  using CloseRunner = std::function<void(const std::function<void()>& steps)>;

  // The close (see above); runs once, later calls return at once. Steps 1,
  // 7, 8 and 9 run on this thread; `save_logs` is step 8.
  void close(bool notices, const std::function<void()>& save_logs = {}, const CloseBounds& bounds = {},
             const CloseRunner& runner = {});
  bool closed() const { return closed_.load(); }

  bool listening() const;
  // The port listened on, 0 when not listening.
  std::uint16_t port();

  TotalsWriter& totals_writer() { return *writer_; }

 private:
  std::shared_ptr<Store> store_;
  std::shared_ptr<TotalsWriter> writer_;
  std::unique_ptr<WebhookListener> listener_;
  TaskObserver observer_;
  bool hooked_ = false;
  std::atomic<bool> closed_{false};
};

}  // namespace korvex
