#include "trading/pending_watcher.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <variant>

#include "trading/decimal_rounding.h"
#include "trading/order_follow_up.h"
#include "trading/run_log.h"
#include "util/clock.h"
#include "util/crash_point.h"
#include "util/time_helpers.h"

namespace korvex {

PendingOrderList g_pending_orders;

namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(current_clock().now().time_since_epoch()).count();
}

// Wakes the watcher: a new entry, a finished follow-up or a stop. The
// counters let a waiter tell whether something happened since it looked.
std::mutex g_wake_mu;
std::condition_variable g_wake_cv;
uint64_t g_wake_count = 0;  // under g_wake_mu
std::atomic<uint64_t> g_stop_count{0};
std::atomic<uint64_t> g_next_seq{0};

void wake_watcher() {
  {
    std::lock_guard lock(g_wake_mu);
    ++g_wake_count;
  }
  g_wake_cv.notify_all();
}

TradeAccount log_account(const PendingOrder& order) {
  TradeAccount account;
  account.index = static_cast<size_t>(order.account_index);
  account.record = order.account;
  return account;
}

std::string order_label(const PendingOrder& order) {
  return "\r\n币种：" + log_value(order.instId) + (order.by_client_id ? "\r\n客户订单号：" : "\r\n订单：") +
         log_value(order.ordId);
}

std::string record_id(const std::shared_ptr<AccountRecord>& record) {
  if (!record) return {};
  std::lock_guard lock(record->mu);
  return record->id;
}

std::string record_id(const std::shared_ptr<TaskRecord>& record) {
  if (!record) return {};
  std::lock_guard lock(record->mu);
  return record->id;
}

// ---- The stored list and the totals ----

// The one writer of the stored list and the tasks' totals: jobs queued by any
// thread, applied on a thread of its own, every burst of jobs in one
// transaction. A write that fails keeps its jobs; they go again, first, with
// the next write (and with the close's last one).
//
// A fill's credit puts the task's new totals and the entry's mark in the
// queue under credit_mu_, and a burst reads the totals of its tasks under the
// same lock: any totals a write stores include exactly the credits whose
// marks it (or an earlier write) stores.
class StoreKeeper {
 public:
  ~StoreKeeper() {
    {
      std::lock_guard lock(mu_);
      ending_ = true;
      queue_.clear();
      failed_.clear();
    }
    retry_cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void set_store(std::shared_ptr<PendingOrderStore> store) {
    std::vector<uint64_t> unwritten;  // entries whose row is not going to be written now
    {
      std::lock_guard run(run_mu_);  // waits for a write under way
      std::lock_guard lock(mu_);
      for (const Job& job : queue_)
        if (job.kind == StoreStep::Kind::kAdd && !job.load) unwritten.push_back(job.order.seq);
      for (const Job& job : failed_)
        if (job.kind == StoreStep::Kind::kAdd) unwritten.push_back(job.order.seq);
      replace_store_locked(std::move(store));
    }
    retry_cv_.notify_all();
    for (uint64_t seq : unwritten) g_pending_orders.set_stored_id(seq, 0);
  }

  void replace_store_locked(std::shared_ptr<PendingOrderStore> store) {
    store_ = std::move(store);
    queue_.clear();
    failed_.clear();
    rows_.clear();
    removing_.clear();
    totals_failed_.clear();
    final_ = false;
  }

  bool has_store() {
    std::lock_guard lock(mu_);
    return store_ != nullptr;
  }

  void add(const PendingOrder& order) {
    Job job;
    job.kind = StoreStep::Kind::kAdd;
    job.order = order;
    job.row = stored_row(order);
    post(std::move(job));
  }

  void remove(const PendingOrder& order) {
    Job job;
    job.kind = StoreStep::Kind::kRemove;
    job.order = order;
    std::lock_guard lock(mu_);
    if (!store_) return;
    if (order.stored_id != 0) removing_.insert(order.stored_id);
    queue_.push_back(std::move(job));
    start_locked();
  }

  void totals(const std::shared_ptr<TaskRecord>& task) {
    if (!task) return;
    Job job;
    job.kind = StoreStep::Kind::kTotals;
    job.task = task;
    post(std::move(job));
  }

  void load() {
    Job job;
    job.load = true;
    post(std::move(job));
  }

  bool credit(const PendingOrder& entry, const std::shared_ptr<TaskRecord>& task, double fee, double pnl) {
    if (!task || entry.credited) return false;
    std::lock_guard credit_lock(credit_mu_);
    if (!credited_.insert(entry.seq).second) return false;
    {
      std::lock_guard lock(task->mu);
      task->commission = static_cast<float>(round_half_away(static_cast<double>(task->commission) + fee, 4));
      task->profit = static_cast<float>(round_half_away(static_cast<double>(task->profit) + pnl, 3));
    }
    crash_point("fill-credited");
    std::lock_guard lock(mu_);
    if (!store_) return true;
    Job mark;
    mark.kind = StoreStep::Kind::kCredit;
    mark.order = entry;
    queue_.push_back(std::move(mark));
    Job sums;
    sums.kind = StoreStep::Kind::kTotals;
    sums.task = task;
    queue_.push_back(std::move(sums));
    start_locked();
    return true;
  }

  // A row whose entry is being removed from memory: a load skips it.
  void hold(int64_t stored_id) {
    if (stored_id == 0) return;
    std::lock_guard lock(mu_);
    held_.insert(stored_id);
  }
  void release(int64_t stored_id) {
    if (stored_id == 0) return;
    std::lock_guard lock(mu_);
    if (auto it = held_.find(stored_id); it != held_.end()) held_.erase(it);
  }

  bool flush(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return idle_cv_.wait_for(lock, bound, [&] { return queue_.empty() && !busy_; });
  }

  bool final_write(const std::vector<std::shared_ptr<TaskRecord>>& tasks, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    if (!store_) return false;
    final_ = true;
    for (const auto& task : tasks) {
      if (!task) continue;
      Job job;
      job.kind = StoreStep::Kind::kTotals;
      job.task = task;
      queue_.push_back(std::move(job));
    }
    // The failed jobs go again even when nothing new came.
    if (queue_.empty() && !failed_.empty()) queue_.push_back(wake_job());
    start_locked();
    idle_cv_.wait_for(lock, bound, [&] { return queue_.empty() && !busy_; });
    return queue_.empty() && !busy_ && failed_.empty();
  }

 private:
  struct Job {
    StoreStep::Kind kind = StoreStep::Kind::kAdd;
    bool load = false;
    PendingOrder order;                // kAdd, kCredit, kRemove
    StoredPendingOrder row;            // kAdd
    std::shared_ptr<TaskRecord> task;  // kTotals (null: only wakes the writer)
    bool retried = false;              // failed before: its failure has its line already
  };

  // A job that only has the writer try the failed jobs again.
  static Job wake_job() {
    Job job;
    job.kind = StoreStep::Kind::kTotals;
    return job;
  }

  static StoredPendingOrder stored_row(const PendingOrder& order) {
    StoredPendingOrder row;
    row.ordId = order.ordId;
    row.instId = order.instId;
    row.account_id = record_id(order.account);
    row.task_id = record_id(order.task);
    row.mode = order.mode;
    row.by_client_id = order.by_client_id;
    row.queued_ms = order.queued_ms;
    row.protection = order.protection;
    row.credited = order.credited;
    return row;
  }

  void post(Job job) {
    std::lock_guard lock(mu_);
    if (!store_) return;
    queue_.push_back(std::move(job));
    start_locked();
  }

  void start_locked() {
    retry_cv_.notify_all();
    if (running_) return;
    running_ = true;
    if (thread_.joinable()) thread_.join();  // it has ended: running_ was false
    thread_ = std::thread([this] { run(); });
  }

  void run() {
    for (;;) {
      std::unique_lock run(run_mu_);
      std::vector<Job> batch;
      std::vector<StoreStep> steps;
      std::shared_ptr<PendingOrderStore> store;
      bool load = false;
      bool final = false;
      {
        // Jobs that failed are tried again after a pause when nothing new
        // comes meanwhile (another program may hold the database a while).
        std::unique_lock wait(mu_);
        if (queue_.empty() && !failed_.empty() && !ending_ && store_) {
          busy_ = false;
          idle_cv_.notify_all();
          run.unlock();
          retry_cv_.wait_for(wait, kStoreRetryPause, [&] { return !queue_.empty() || ending_ || !store_; });
          wait.unlock();
          run.lock();
          wait.lock();
          if (queue_.empty() && !failed_.empty()) queue_.push_back(wake_job());
        }
      }
      {
        std::lock_guard credit_lock(credit_mu_);
        std::lock_guard lock(mu_);
        if (queue_.empty() || ending_ || !store_) {
          running_ = false;
          busy_ = false;
          idle_cv_.notify_all();
          return;
        }
        store = store_;
        busy_ = true;
        final = final_;
        // A load reads what is stored now; jobs that failed stay for later
        // (the rows they would remove are skipped by the load).
        if (queue_.front().load) {
          queue_.pop_front();
          load = true;
        } else {
          // The jobs that failed first, then the queue up to the next load.
          batch = std::move(failed_);
          failed_.clear();
          while (!queue_.empty() && !queue_.front().load) {
            batch.push_back(std::move(queue_.front()));
            queue_.pop_front();
          }
          steps = make_steps(batch);
        }
      }
      if (load) {
        apply_load(*store);
      } else {
        write(*store, batch, steps, final);
      }
      run.unlock();
      std::lock_guard lock(mu_);
      busy_ = false;
      if (queue_.empty()) idle_cv_.notify_all();
    }
  }

  // Under credit_mu_ and mu_: the steps of a burst, with the totals of its
  // tasks as they are now (one step per task, after the rows).
  std::vector<StoreStep> make_steps(const std::vector<Job>& batch) {
    std::vector<StoreStep> steps;
    std::vector<const TaskRecord*> tasks;
    for (const Job& job : batch) {
      if (job.kind == StoreStep::Kind::kTotals) {
        if (job.task && std::find(tasks.begin(), tasks.end(), job.task.get()) == tasks.end())
          tasks.push_back(job.task.get());
        continue;
      }
      StoreStep step;
      step.kind = job.kind;
      step.seq = job.order.seq;
      step.stored_id = job.order.stored_id;
      if (step.stored_id == 0)
        if (auto it = rows_.find(job.order.seq); it != rows_.end()) step.stored_id = it->second;
      if (job.kind == StoreStep::Kind::kAdd) step.row = job.row;
      steps.push_back(std::move(step));
    }
    for (const TaskRecord* task : tasks) {
      StoreStep step;
      step.kind = StoreStep::Kind::kTotals;
      step.task = task;
      std::lock_guard lock(task->mu);
      step.totals.id = task->id;
      step.totals.jiaoyi = task->jiaoyi;
      step.totals.profit = task->profit;
      step.totals.commission = task->commission;
      step.totals.signal = saved_signal(*task);
      steps.push_back(std::move(step));
    }
    return steps;
  }

  static std::string totals_name(const StoredTaskTotals& totals) {
    return log_value(totals.jiaoyi) + "（数据库id " + log_value(totals.id) + "）";
  }

  void write(PendingOrderStore& store, std::vector<Job>& batch, std::vector<StoreStep>& steps, bool final) {
    if (steps.empty()) return;
    std::string error;
    const bool written = store.write(steps, error);
    if (written) {
      bool credited = false;
      for (const StoreStep& step : steps) {
        if (step.kind == StoreStep::Kind::kAdd) {
          {
            std::lock_guard lock(mu_);
            rows_[step.seq] = step.row.stored_id;
          }
          g_pending_orders.set_stored_id(step.seq, step.row.stored_id);
        } else if (step.kind == StoreStep::Kind::kRemove) {
          std::lock_guard lock(mu_);
          rows_.erase(step.seq);
          if (auto it = removing_.find(step.stored_id); it != removing_.end()) removing_.erase(it);
        } else if (step.kind == StoreStep::Kind::kCredit) {
          credited = true;
        } else if (step.kind == StoreStep::Kind::kTotals) {
          bool was_failed;
          {
            std::lock_guard lock(mu_);
            was_failed = totals_failed_.erase(step.totals.id) != 0;
          }
          if (was_failed) append_log(0, "\r\n" + std::string(kTotalsSavedAgain) + totals_name(step.totals));
        }
      }
      if (credited) crash_point("write-committed");
      return;
    }
    // Nothing was written: every job goes again with the next write. The
    // entries go on being followed up meanwhile (from memory). A job's
    // failure has one line; a task's totals have one for every change (and
    // the close) that could not be saved.
    std::set<const TaskRecord*> changed;
    for (const Job& job : batch) {
      if (job.kind == StoreStep::Kind::kTotals && job.task && (!job.retried || final)) changed.insert(job.task.get());
      if (job.retried) continue;
      if (job.kind == StoreStep::Kind::kAdd) {
        g_pending_orders.set_stored_id(job.order.seq, 0);
        append_account_log(log_account(job.order), order_label(job.order) + "\r\n未跟进订单保存失败：" + log_value(error));
      } else if (job.kind == StoreStep::Kind::kRemove) {
        append_account_log(log_account(job.order),
                           order_label(job.order) + "\r\n未跟进订单记录删除失败：" + log_value(error));
      }
    }
    for (const StoreStep& step : steps) {
      if (step.kind != StoreStep::Kind::kTotals) continue;
      {
        std::lock_guard lock(mu_);
        totals_failed_.insert(step.totals.id);
      }
      if (changed.count(step.task) == 0) continue;
      append_log(0, "\r\n" + std::string(kTotalsSaveFailed) + totals_name(step.totals) + "\r\n原因：" +
                        log_value(error) + "\r\n" + std::string(final ? kTotalsNotSavedAtClose : kTotalsRetryLater));
    }
    std::lock_guard lock(mu_);
    std::vector<Job> kept;
    std::vector<const TaskRecord*> tasks;
    for (Job& job : batch) {
      if (job.kind == StoreStep::Kind::kTotals) {
        if (!job.task || std::find(tasks.begin(), tasks.end(), job.task.get()) != tasks.end()) continue;
        tasks.push_back(job.task.get());
      }
      job.retried = true;
      kept.push_back(std::move(job));
    }
    failed_ = std::move(kept);
  }

  void apply_load(PendingOrderStore& store) {
    std::string error;
    const auto rows = store.load(error);
    if (!rows) {
      append_log(0, "\r\n读取上次未跟进完成的订单失败：" + log_value(error));
      return;
    }
    std::unordered_set<int64_t> known;
    for (const PendingOrder& o : g_pending_orders.snapshot())
      if (o.stored_id != 0) known.insert(o.stored_id);
    {
      std::lock_guard lock(mu_);
      known.insert(held_.begin(), held_.end());
      known.insert(removing_.begin(), removing_.end());
    }
    const auto accounts = g_accounts.snapshot();
    const auto tasks = g_tasks.snapshot();
    for (const StoredPendingOrder& row : *rows) {
      if (known.count(row.stored_id) != 0) continue;
      PendingOrder order;
      order.ordId = row.ordId;
      order.instId = row.instId;
      order.mode = row.mode;
      order.by_client_id = row.by_client_id;
      order.queued_ms = row.queued_ms;
      order.stored_id = row.stored_id;
      order.protection = row.protection;
      order.credited = row.credited;
      for (size_t i = 0; i < accounts.size(); ++i) {
        if (!row.account_id.empty() && record_id(accounts[i]) == row.account_id) {
          order.account = accounts[i];
          order.account_index = static_cast<int32_t>(i + 1);
          break;
        }
      }
      if (!order.account) {
        // Without its account the order cannot be looked up; the row stays.
        append_log(0, "\r\n账号ID：" + log_value(row.account_id) + order_label(order) +
                          "\r\n上次未跟进完成的订单找不到所属账号，请到OKX核对");
        continue;
      }
      for (const auto& task : tasks) {
        if (!row.task_id.empty() && record_id(task) == row.task_id) {
          order.task = task;
          break;
        }
      }
      append_account_log(log_account(order), order_label(order) + "\r\n继续跟进上次未完成的订单");
      g_pending_orders.append(std::move(order));
    }
  }

  std::mutex credit_mu_;  // outside mu_
  std::unordered_set<uint64_t> credited_;  // entries credited in this process; under credit_mu_
  std::mutex mu_;
  std::condition_variable idle_cv_;
  std::condition_variable retry_cv_;  // a new job, an end or a new store cuts the pause short
  std::deque<Job> queue_;
  std::vector<Job> failed_;  // the jobs of the last write, which failed
  std::shared_ptr<PendingOrderStore> store_;
  std::unordered_map<uint64_t, int64_t> rows_;  // entry number -> row written this run
  std::unordered_multiset<int64_t> held_;
  std::unordered_multiset<int64_t> removing_;  // rows whose removal is queued
  std::set<std::string> totals_failed_;        // tasks (by id) whose last totals write failed
  bool final_ = false;
  bool running_ = false;
  bool busy_ = false;
  bool ending_ = false;
  std::thread thread_;
  std::mutex run_mu_;  // held while a write runs
};


StoreKeeper& store_keeper() {
  static StoreKeeper keeper;
  return keeper;
}

}  // namespace

// ---- The list ----

void PendingOrderList::append(PendingOrder order) {
  order.seq = ++g_next_seq;
  // A resumed entry's grace starts now, not when a previous run queued it.
  order.grace_from_ms = now_ms();
  if (order.queued_ms == 0) order.queued_ms = order.grace_from_ms;
  const bool store = order.stored_id == 0 && store_keeper().has_store();
  order.storing = store;
  std::optional<PendingOrder> copy;
  if (store) copy = order;
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(order));
  }
  wake_watcher();
  if (copy) store_keeper().add(*copy);
}

size_t PendingOrderList::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::optional<PendingOrder> PendingOrderList::at(size_t index) const {
  std::lock_guard lock(mu_);
  if (index == 0 || index > items_.size()) return std::nullopt;
  return items_[index - 1];
}

bool PendingOrderList::remove(size_t index) {
  PendingOrder gone;  // freed outside the lock
  std::lock_guard lock(mu_);
  if (index == 0 || index > items_.size()) return false;
  gone = std::move(items_[index - 1]);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index - 1));
  return true;
}

std::optional<PendingOrder> PendingOrderList::remove_seq(uint64_t seq) {
  std::lock_guard lock(mu_);
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->seq != seq) continue;
    PendingOrder gone = std::move(*it);
    items_.erase(it);
    return gone;
  }
  return std::nullopt;
}

void PendingOrderList::set_stored_id(uint64_t seq, int64_t stored_id) {
  {
    std::lock_guard lock(mu_);
    for (PendingOrder& o : items_) {
      if (o.seq != seq) continue;
      if (stored_id != 0) o.stored_id = stored_id;
      o.storing = false;
    }
  }
  wake_watcher();
}

void PendingOrderList::set_credited(uint64_t seq) {
  std::lock_guard lock(mu_);
  for (PendingOrder& o : items_)
    if (o.seq == seq) o.credited = true;
}

std::vector<PendingOrder> PendingOrderList::snapshot() const {
  std::lock_guard lock(mu_);
  return items_;
}

void PendingOrderList::clear() {
  std::vector<PendingOrder> gone;
  std::lock_guard lock(mu_);
  gone.swap(items_);
}

void set_pending_order_store(std::shared_ptr<PendingOrderStore> store) {
  store_keeper().set_store(std::move(store));
}

bool flush_pending_order_store(std::chrono::milliseconds bound) { return store_keeper().flush(bound); }

void store_task_totals(const std::shared_ptr<TaskRecord>& task) { store_keeper().totals(task); }

bool store_final_write(const std::vector<std::shared_ptr<TaskRecord>>& tasks, std::chrono::milliseconds bound) {
  return store_keeper().final_write(tasks, bound);
}

bool credit_pending_fill(const PendingOrder& entry, const std::shared_ptr<TaskRecord>& task, double fee,
                         double pnl) {
  return store_keeper().credit(entry, task, fee, pnl);
}

namespace {

// ---- The walk ----

void report_drop(const PendingOrder& order, FollowUpResult result) {
  std::string why;
  if (result == FollowUpResult::kCanceled)
    why = "\r\n订单已撤销，不再跟踪";
  else if (order.by_client_id)
    why = "\r\n下单结果未知，交易所一直查无此订单，不再跟踪";
  else
    why = "\r\n交易所查无此订单，不再跟踪";
  append_account_log(log_account(order), order_label(order) + why);
}

// The follow-ups of one watcher: dispatched to a small pool of its own,
// their results applied (and entries removed) on the watcher's thread only.
class Walk {
 public:
  explicit Walk(const PendingFollowUp& follow_up) : follow_up_(follow_up) {
    for (int i = 0; i < kPendingFollowUpThreads; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Walk() { drain(); }
  Walk(const Walk&) = delete;
  Walk& operator=(const Walk&) = delete;

  // Ends the requests and waits of the follow-ups under way (and of any
  // started later): the close's bound has passed.
  void cut() { cut_.raise(); }

  // Hands every entry that is due to the pool, last entry first. The final
  // pass takes every entry not under way, as the look-up limit allows.
  void dispatch(const std::function<bool()>& keep_running, bool final_pass) {
    {
      std::lock_guard lock(g_wake_mu);
      seen_wake_ = g_wake_count;
    }
    const std::vector<PendingOrder> entries = g_pending_orders.snapshot();
    const int64_t now = now_ms();
    std::unordered_set<uint64_t> listed;
    // Due entries, last first; where the look-up limit cannot serve them all,
    // the one looked up longest ago goes first, so none is starved.
    std::vector<const PendingOrder*> due;
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
      listed.insert(it->seq);
      const EntryState& state = states_[it->seq];
      if (state.in_flight || (final_pass ? state.tried_last : state.next_due_ms > now)) continue;
      // A row still being written is waited for, but never for long: a held
      // database must not keep a fill from its protection.
      if (it->storing && !final_pass && now - it->grace_from_ms < kRowWriteWait.count()) continue;
      due.push_back(&*it);
    }
    std::stable_sort(due.begin(), due.end(), [&](const PendingOrder* a, const PendingOrder* b) {
      return states_[a->seq].looked_up_ms < states_[b->seq].looked_up_ms;
    });
    for (const PendingOrder* order : due) {
      if (!keep_running()) return;
      // Two fills of one account in one instrument are handled one after
      // the other: each replaces the position's protective order, and side
      // by side both could stay.
      const std::string key = account_key(*order);
      if (busy_keys_.count(key) != 0) continue;
      if (!take_lookup(key, now)) continue;
      busy_keys_.insert(key);
      EntryState& state = states_[order->seq];
      state.in_flight = true;
      state.tried_last = final_pass;
      state.looked_up_ms = now;
      {
        std::lock_guard lock(g_wake_mu);
        ++in_flight_;
      }
      std::lock_guard lock(jobs_mu_);
      jobs_.push_back(*order);
      jobs_cv_.notify_one();
    }
    std::erase_if(states_, [&](const auto& kv) { return !kv.second.in_flight && listed.count(kv.first) == 0; });
  }

  // Applies the results that came in; returns how many.
  size_t apply_results(bool final_pass) {
    std::deque<std::pair<PendingOrder, FollowUpResult>> results;
    {
      std::lock_guard lock(g_wake_mu);
      results.swap(results_);
    }
    const int64_t now = now_ms();
    for (auto& [order, result] : results) {
      EntryState& state = states_[order.seq];
      state.in_flight = false;
      busy_keys_.erase(account_key(order));
      bool drop = result == FollowUpResult::kHandled || result == FollowUpResult::kCanceled;
      bool position_unknown = false;
      if (result == FollowUpResult::kUnknownOrder) {
        ++state.unknown_answers;
        const auto bound = order.by_client_id ? kClientIdLookupBound : kUnknownOrderGrace;
        drop = !final_pass && state.unknown_answers >= kUnknownOrderAnswers &&
               now - order.grace_from_ms >= bound.count();
      } else if (result == FollowUpResult::kPositionUnknown) {
        // Credited: the next follow-ups only protect.
        g_pending_orders.set_credited(order.seq);
        if (state.position_unknown_since_ms == 0) state.position_unknown_since_ms = now;
        position_unknown = !final_pass && now - state.position_unknown_since_ms >= kPositionUnknownBound.count();
        drop = position_unknown;
      }
      if (drop) {
        // Held first, so a load running meanwhile does not take the row for
        // an entry that is not in memory.
        store_keeper().hold(order.stored_id);
        std::optional<PendingOrder> gone = g_pending_orders.remove_seq(order.seq);
        if (gone) {
          crash_point("entry-removed");
          store_keeper().remove(*gone);
          if (position_unknown) {
            report_position_never_known(*gone);
          } else if (result != FollowUpResult::kHandled) {
            report_drop(*gone, result);
          }
        }
        store_keeper().release(order.stored_id);
        states_.erase(order.seq);
        continue;
      }
      const bool young = now - order.grace_from_ms < kYoungEntryAge.count();
      state.next_due_ms = now + (young ? kYoungRevisit : kOldRevisit).count();
    }
    return results.size();
  }

  // The pause after a walk: up to 200 ms, cut short by a new entry, a
  // finished follow-up or a stop. With a test's sleeper installed the time
  // passes through it, but only while no follow-up is under way, so a test
  // sees each result before its clock moves on. False when sleeps are
  // interrupted.
  bool pause(uint64_t stop_count) {
    std::unique_lock lock(g_wake_mu);
    auto woken = [&] {
      return !results_.empty() || g_wake_count != seen_wake_ || g_stop_count.load() != stop_count;
    };
    if (woken()) return true;
    if (sleeper_overridden()) {
      if (in_flight_ > 0) {
        g_wake_cv.wait_for(lock, kPendingPassPause, woken);
        return true;
      }
      lock.unlock();
      return current_sleeper().sleep_for(kPendingPassPause);
    }
    g_wake_cv.wait_for(lock, kPendingPassPause, woken);
    return !sleeps_interrupted();
  }

  // Waits for a result until the deadline; false when none came (or none
  // can come: nothing is under way).
  bool wait_result(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(g_wake_mu);
    g_wake_cv.wait_until(lock, deadline, [&] { return !results_.empty() || in_flight_ == 0; });
    return !results_.empty();
  }

  // Drops the follow-ups not started, lets the running ones end and applies
  // every result.
  void drain(bool final_pass = false) {
    {
      std::lock_guard lock(jobs_mu_);
      if (stopping_ && threads_.empty()) return;
      stopping_ = true;
      size_t dropped = jobs_.size();
      for (const PendingOrder& o : jobs_) {
        states_[o.seq].in_flight = false;
        busy_keys_.erase(account_key(o));
      }
      jobs_.clear();
      std::lock_guard wake(g_wake_mu);
      in_flight_ -= dropped;
    }
    jobs_cv_.notify_all();
    for (std::thread& t : threads_) t.join();
    threads_.clear();
    apply_results(final_pass);
  }

 private:
  struct EntryState {
    int64_t next_due_ms = 0;
    int64_t looked_up_ms = 0;  // 0: never
    int unknown_answers = 0;
    int64_t position_unknown_since_ms = 0;  // 0: the position was never unknown
    bool in_flight = false;
    bool tried_last = false;  // followed up by the last pass
  };

  static std::string account_key(const PendingOrder& order) {
    return std::to_string(reinterpret_cast<uintptr_t>(order.account.get())) + "/" +
           std::to_string(order.account_index) + "/" + order.instId;
  }

  // One order look-up of an account in an instrument, when the exchange's
  // limit leaves room for it.
  bool take_lookup(const std::string& key, int64_t now) {
    std::deque<int64_t>& times = lookups_[key];
    while (!times.empty() && times.front() <= now - kOrderLookupWindow.count()) times.pop_front();
    if (times.size() >= static_cast<size_t>(kOrderLookupsPerWindow)) return false;
    times.push_back(now);
    return true;
  }

  void work() {
    ScopedInterruptFlag cut(cut_);
    for (;;) {
      PendingOrder order;
      {
        std::unique_lock lock(jobs_mu_);
        jobs_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        order = std::move(jobs_.front());
        jobs_.pop_front();
      }
      const FollowUpResult result = follow_up_(order);
      {
        std::lock_guard lock(g_wake_mu);
        results_.emplace_back(std::move(order), result);
        --in_flight_;
      }
      g_wake_cv.notify_all();
    }
  }

  const PendingFollowUp& follow_up_;
  std::unordered_map<uint64_t, EntryState> states_;
  std::map<std::string, std::deque<int64_t>> lookups_;
  std::set<std::string> busy_keys_;  // account and instrument with a follow-up under way
  uint64_t seen_wake_ = 0;

  // Under g_wake_mu, so a waiter for the pause sees them.
  std::deque<std::pair<PendingOrder, FollowUpResult>> results_;
  size_t in_flight_ = 0;

  std::mutex jobs_mu_;
  std::condition_variable jobs_cv_;
  std::deque<PendingOrder> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  InterruptFlag cut_;
};

// The walks of the running watchers, so that a bounded stop can cut them.
std::mutex g_walks_mu;
std::set<Walk*> g_walks;

struct ListedWalk {
  explicit ListedWalk(Walk& walk) : walk_(walk) {
    std::lock_guard lock(g_walks_mu);
    g_walks.insert(&walk_);
  }
  ~ListedWalk() {
    std::lock_guard lock(g_walks_mu);
    g_walks.erase(&walk_);
  }
  Walk& walk_;
};

void cut_watcher_walks() {
  std::lock_guard lock(g_walks_mu);
  for (Walk* walk : g_walks) walk->cut();
}

std::mutex g_watcher_mu;
std::thread g_watcher;                  // the newest watcher thread
std::shared_future<void> g_watcher_done;  // ready once it (and those before it) ended
std::atomic<unsigned> g_watcher_generation{0};

}  // namespace

void pending_order_watcher(const PendingFollowUp& follow_up,
                           const std::function<bool()>& keep_running) {
  Walk walk(follow_up);
  ListedWalk listed(walk);
  for (;;) {
    if (g_receiving.load() != 1 || !keep_running() || sleeps_interrupted()) break;
    const uint64_t stop_count = g_stop_count.load();
    walk.apply_results(false);
    walk.dispatch(keep_running, false);
    if (!walk.pause(stop_count)) break;
  }
  walk.drain();
}

void pending_order_watcher() {
  pending_order_watcher(follow_up_pending, [] { return true; });
}

void pending_order_watcher_entry() { pending_order_watcher(); }

void start_pending_order_watcher(PendingFollowUp follow_up) {
  if (!follow_up) follow_up = follow_up_pending;
  {
    std::lock_guard lock(g_watcher_mu);
    const unsigned generation = ++g_watcher_generation;
    ++g_stop_count;
    g_wake_cv.notify_all();
    std::thread previous = std::move(g_watcher);
    auto done = std::make_shared<std::promise<void>>();
    g_watcher_done = done->get_future().share();
    g_watcher = std::thread([previous = std::move(previous), generation, done,
                             follow_up = std::move(follow_up)]() mutable {
      if (previous.joinable()) previous.join();
      pending_order_watcher(follow_up, [generation] { return g_watcher_generation.load() == generation; });
      done->set_value();
    });
  }
  // The entries a previous run left: queued (and so walked) once read.
  store_keeper().load();
}

namespace {

void stop_watcher(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::thread watcher;
  std::shared_future<void> done;
  {
    std::lock_guard lock(g_watcher_mu);
    ++g_watcher_generation;
    ++g_stop_count;
    watcher = std::move(g_watcher);
    done = std::move(g_watcher_done);
  }
  {
    std::lock_guard lock(g_wake_mu);
  }
  g_wake_cv.notify_all();
  // A follow-up may sit in a request that the exchange never answers: at
  // the deadline its requests end, and the entry stays for the last pass.
  if (deadline && done.valid() && done.wait_until(*deadline) != std::future_status::ready) cut_watcher_walks();
  if (watcher.joinable()) watcher.join();
}

}  // namespace

void stop_pending_order_watcher() { stop_watcher(std::nullopt); }

void stop_pending_order_watcher(std::chrono::steady_clock::time_point deadline) { stop_watcher(deadline); }

void finish_pending_orders(std::chrono::milliseconds bound, const PendingFollowUp& follow_up) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  stop_pending_order_watcher(deadline);
  {
    // Every entry once; one whose account and instrument are busy goes as
    // soon as the follow-up before it has ended.
    Walk walk(follow_up);
    if (std::chrono::steady_clock::now() < deadline) {
      do {
        walk.dispatch([] { return true; }, /*final_pass=*/true);
      } while (walk.wait_result(deadline) && walk.apply_results(true) > 0);
    }
    // What is still under way at the bound ends now; its entry is named below.
    walk.cut();
    walk.drain(true);
  }
  for (const PendingOrder& order : g_pending_orders.snapshot()) {
    append_account_log(log_account(order), order_label(order) + "\r\n程序关闭时订单仍未跟进完成，请到OKX核对");
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  flush_pending_order_store(std::max(left, std::chrono::milliseconds(1000)));
}

void finish_pending_orders(std::chrono::milliseconds bound) { finish_pending_orders(bound, follow_up_pending); }

}  // namespace korvex
