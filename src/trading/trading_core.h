// The trading core's running state, owned by one object: the account and
// task records and the receiving flag, the trade pool and its gate, the list
// of orders awaiting their fill with its watcher's thread and wake-up, the
// DingTalk notifier, the pending store's writer and the hook that tells the
// app a task changed. The program has one (trading_core()); the names the rest
// of the code reaches it by (g_accounts, g_tasks, g_receiving,
// g_pending_orders, g_wake_*, dingtalk_notifier(), trading_open(), the hook,
// the writer's functions) lead into it.
//
// Start (start(), at program start): empty records, list and robot table, an
// open gate, a notifier that takes notices. Nothing runs until it is used:
// the notifier's thread starts with its first notice, the trade pool with the
// first job, the writer's thread with its first job; start_watcher() starts
// the watcher (receiving's start) and attach_pending_store() gives the writer
// its database (the store's opening).
//
// The close, in this order (each wait bounded), after the intake stopped:
//   1. the trade gate shuts: no alert is dispatched, no queued job starts,
//      no running job places anything new; the queued jobs are named;
//   2. the jobs in flight end (bounds.jobs);
//   3. the watcher's last pass over the pending orders (bounds.pending: the
//      follow-ups still under way at the bound have their requests ended);
//   4. queued DingTalk notices go out (bounds.notices), the one being sent
//      then is answered (bounds.notice_answer) and the notifier stops: every
//      notice not delivered is named, later ones are refused and named;
//   5. every request still in flight ends (interrupt_all_sleeps()); the
//      caller's alert threads name the alerts they held; the watcher ends and
//      the trade pool is joined; when the jobs outlived their bound, one more
//      pass without waiting names what they left to follow up.
// The hook is removed and the writer's last write made by the owner of the
// database afterwards (app/receiving.h).
//
// Exit (exit(), at program exit, after the window's close): the queued
// notices go out, the caller joins the program's other threads, the trade
// jobs and the watcher end, the notifier stops, and the records, list and
// robot table are emptied.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include "trading/dingtalk.h"
#include "trading/pending_orders.h"
#include "trading/pending_store_writer.h"
#include "trading/pending_watcher.h"
#include "trading/records.h"
#include "trading/task_events.h"
#include "trading/worker_pool.h"

namespace korvex {

// How long each step of the close may take.
struct CloseBounds {
  std::chrono::milliseconds jobs{4000};                         // trade jobs in flight
  std::chrono::milliseconds pending{4000};                      // the watcher's last pass
  std::chrono::milliseconds notices{2000};                      // queued DingTalk notices
  std::chrono::milliseconds notice_answer{kNoticeAnswerBound};  // the one being sent then
};

class TradingCore {
 public:
  TradingCore();
  ~TradingCore();
  TradingCore(const TradingCore&) = delete;
  TradingCore& operator=(const TradingCore&) = delete;

  AccountArray& accounts() { return accounts_; }
  TaskArray& tasks() { return tasks_; }
  std::atomic<int>& receiving() { return receiving_; }
  PendingOrderList& pending_orders() { return pending_orders_; }
  DingTalkNotifier& notifier() { return notifier_; }
  PendingRowWriter& store_writer() { return *store_writer_; }
  // The watcher's thread and its wake-up (trading/pending_watcher.h).
  PendingWatcherThread& watcher() { return watcher_; }

  // The pool the trade jobs are posted to: made on the first job after a
  // start or a stop().
  std::shared_ptr<KeyedWorkerPool> trade_pool();

  // The gate (trading/trade_gate.h).
  bool trading_open() const { return trading_open_.load(std::memory_order_acquire); }
  void shut_trading() { trading_open_.store(false, std::memory_order_release); }
  void reopen_trading() { trading_open_.store(true, std::memory_order_release); }

  // The task-changed hook (trading/task_events.h).
  void set_task_changed_hook(TaskChangedHook hook);
  std::shared_ptr<const TaskChangedHook> task_changed_hook() const;

  // A new start's state (above). The program calls it once before anything
  // else uses the core.
  void start();
  // The exit above; `join_threads` joins the program's other threads (their
  // requests already interrupted) while the notifier may still send.
  void exit(std::chrono::milliseconds notices, const std::function<void()>& join_threads);

  // Starts and ends the pending-order watcher (trading/pending_watcher.h).
  void start_watcher();
  void stop_watcher();
  // The database the pending list's rows and the totals go to; null when it
  // closes (trading/pending_store_writer.h).
  void attach_pending_store(std::shared_ptr<PendingOrderStore> store);

  // The close's steps 1 to 5 above, on the calling thread; `finish_alerts`
  // is where the alert threads name what they held (step 5).
  void close(const CloseBounds& bounds, const std::function<void()>& finish_alerts);

  // Step 1: shuts the gate and drops the queued jobs, each named.
  void close_trade_dispatch();
  // Waits until every posted job has ended; the same for at most `bound`
  // (false when jobs were still queued or running).
  void wait_trade_jobs_idle();
  bool wait_trade_jobs_idle_for(std::chrono::milliseconds bound);
  // Ends the watcher, lets the running jobs end, drops the queued ones and
  // joins the pool's threads. Later jobs start a new pool. The notifier is
  // stopped on its own.
  void stop();

  // The services back to a new start's state, the records kept (tests; the
  // program starts once): stop(), then (when `drain_notices`) the queued
  // notices go out, the list is emptied, the gate opens and the notifier
  // takes notices again.
  void reset(bool drain_notices = false);

 private:
  // Declared in the order they may use each other: the pool's jobs use the
  // records, the list, the writer and the notifier, so the pool ends first.
  AccountArray accounts_;
  TaskArray tasks_;
  std::atomic<int> receiving_{0};
  DingTalkNotifier notifier_;
  std::unique_ptr<PendingRowWriter> store_writer_;
  PendingOrderList pending_orders_;
  PendingWatcherThread watcher_;
  std::atomic<bool> trading_open_{true};
  mutable std::mutex hook_mu_;
  std::shared_ptr<const TaskChangedHook> hook_;
  std::mutex pool_mu_;
  std::shared_ptr<KeyedWorkerPool> trade_pool_;

  // The pool as it is, null when none was made since the last stop().
  std::shared_ptr<KeyedWorkerPool> current_pool();
};

// The program's trading core.
TradingCore& trading_core();

}  // namespace korvex
