#include "trading/trading_core.h"

#include "trading/pending_store_writer.h"
#include "trading/pending_watcher.h"
#include "trading/resume_report.h"
#include "trading/trade_gate.h"
#include "util/clock.h"

namespace korvex {

TradingCore::TradingCore() : store_writer_(make_pending_store_writer()) {}

TradingCore::~TradingCore() = default;

std::shared_ptr<KeyedWorkerPool> TradingCore::trade_pool() {
  std::lock_guard lock(pool_mu_);
  if (!trade_pool_) trade_pool_ = std::make_shared<KeyedWorkerPool>(KeyedWorkerPool::kMaxThreads);
  return trade_pool_;
}

std::shared_ptr<KeyedWorkerPool> TradingCore::current_pool() {
  std::lock_guard lock(pool_mu_);
  return trade_pool_;
}

void TradingCore::set_task_changed_hook(TaskChangedHook hook) {
  std::shared_ptr<const TaskChangedHook> next;
  if (hook) next = std::make_shared<const TaskChangedHook>(std::move(hook));
  std::lock_guard lock(hook_mu_);
  hook_.swap(next);
}

std::shared_ptr<const TaskChangedHook> TradingCore::task_changed_hook() const {
  std::lock_guard lock(hook_mu_);
  return hook_;
}

void TradingCore::start() {
  reset();
  accounts_.clear();
  tasks_.clear();
  receiving_ = 0;
  clear_dingtalk_robots();
}

void TradingCore::exit(std::chrono::milliseconds notices, const std::function<void()>& join_threads) {
  receiving_ = 0;
  // The notices already queued go out before anything is interrupted: an
  // interrupted wait also ends the request that sends one.
  notifier_.wait_idle(notices);
  // Threads next: they may still hold records, and none may outlive the
  // state they use.
  if (join_threads) join_threads();
  // The trade jobs and the watcher (their waits already interrupted).
  stop();
  // What the last jobs queued meanwhile, within a bound.
  notifier_.stop(notices, kNoticeAnswerBound);
  accounts_.clear();
  tasks_.clear();
  pending_orders_.clear();
  clear_dingtalk_robots();
}

void TradingCore::start_watcher() { start_pending_order_watcher(); }

void TradingCore::stop_watcher() { stop_pending_order_watcher(); }

void TradingCore::attach_pending_store(std::shared_ptr<PendingOrderStore> store) {
  set_pending_order_store(std::move(store));
}

void TradingCore::close(const CloseBounds& bounds, const std::function<void()>& finish_alerts) {
  // 1. Nothing new goes to the exchange; what was queued is named.
  close_trade_dispatch();
  // 2. The jobs in flight place nothing new; their requests under way end.
  const bool jobs_ended = wait_trade_jobs_idle_for(bounds.jobs);
  // 3. What was placed and not yet followed up: one last pass.
  finish_pending_orders(bounds.pending);
  // 4. The notices of all this; what is left is named now, before any
  // interrupt could end a send unseen. Later notices are refused and named
  // by whoever posts them.
  notifier_.stop(bounds.notices, bounds.notice_answer);
  // 5. From here every request and wait ends at once: the alert threads
  // and jobs still at the exchange come back, and each names what it held.
  interrupt_all_sleeps();
  if (finish_alerts) finish_alerts();
  stop();
  // A job that outlived its bound may have left an order to follow up.
  if (!jobs_ended) finish_pending_orders(std::chrono::milliseconds(0));
}

void TradingCore::close_trade_dispatch() {
  shut_trading();
  const std::shared_ptr<KeyedWorkerPool> pool = current_pool();
  if (pool) pool->drop_queued();
}

void TradingCore::wait_trade_jobs_idle() {
  const std::shared_ptr<KeyedWorkerPool> pool = current_pool();
  if (pool) pool->wait_idle();
}

bool TradingCore::wait_trade_jobs_idle_for(std::chrono::milliseconds bound) {
  const std::shared_ptr<KeyedWorkerPool> pool = current_pool();
  return !pool || pool->wait_idle_for(bound);
}

void TradingCore::stop() {
  std::shared_ptr<KeyedWorkerPool> pool;
  {
    std::lock_guard lock(pool_mu_);
    pool.swap(trade_pool_);
  }
  stop_pending_order_watcher();
  if (pool) pool->stop();
}

void TradingCore::reset(bool drain_notices) {
  stop();
  if (drain_notices) notifier_.wait_idle(std::chrono::seconds(10));
  pending_orders_.clear();
  clear_resume_report();
  // A close leaves the next start a core that trades.
  reopen_trading();
  notifier_.restart();
}

TradingCore& trading_core() {
  // Made while the program's globals are (g_pending_orders leads into it);
  // at exit, after the exit routine stopped what runs in it, its members go
  // in reverse: the pool, the watcher's thread, the list, the writer (its
  // thread joined), the notifier.
  static TradingCore core;
  return core;
}

// ---- The names the rest of the program reaches the core by ----

AccountArray& g_accounts = trading_core().accounts();
TaskArray& g_tasks = trading_core().tasks();
std::atomic<int>& g_receiving = trading_core().receiving();
PendingOrderList& g_pending_orders = trading_core().pending_orders();
std::mutex& g_wake_mu = trading_core().watcher().wake_mu;
std::condition_variable& g_wake_cv = trading_core().watcher().wake_cv;
uint64_t& g_wake_count = trading_core().watcher().wake_count;

PendingWatcherThread& pending_watcher_thread() { return trading_core().watcher(); }

DingTalkNotifier& dingtalk_notifier() { return trading_core().notifier(); }

PendingRowWriter& pending_store_writer() { return trading_core().store_writer(); }

bool trading_open() { return trading_core().trading_open(); }

void wait_trade_jobs_idle() { trading_core().wait_trade_jobs_idle(); }

bool wait_trade_jobs_idle_for(std::chrono::milliseconds bound) {
  return trading_core().wait_trade_jobs_idle_for(bound);
}

void close_trade_dispatch() { trading_core().close_trade_dispatch(); }

void shut_trading() { trading_core().shut_trading(); }

void reopen_trading() { trading_core().reopen_trading(); }

void set_task_changed_hook(TaskChangedHook hook) { trading_core().set_task_changed_hook(std::move(hook)); }

void notify_task_changed(const TaskRecord& task) {
  const std::shared_ptr<const TaskChangedHook> hook = trading_core().task_changed_hook();
  if (!hook) return;
  // The hook gets the shared record, so the task stays valid for it even when
  // its row is deleted meanwhile.
  for (const auto& record : g_tasks.snapshot()) {
    if (record.get() == &task) {
      (*hook)(record);
      return;
    }
  }
}

}  // namespace korvex
