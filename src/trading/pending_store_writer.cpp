#include "trading/pending_store_writer.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "trading/resume_report.h"
#include "trading/run_log.h"
#include "trading/task_totals.h"
#include "trading/trade_account.h"
#include "util/crash_point.h"
#include "util/queue_thread.h"

namespace korvex {

namespace {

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
class StoreKeeper : public PendingRowWriter {
 public:
  StoreKeeper() { set_pending_row_writer(this); }
  ~StoreKeeper() override {
    set_pending_row_writer(nullptr);
    // What is queued is dropped; a write under way ends first.
    queue_.close(std::chrono::milliseconds(0));
    queue_.join();
  }

  void set_store(std::shared_ptr<PendingOrderStore> store) {
    queue_.hold_runs([&] {  // waits for a write under way
      queue_.clear();  // jobs for the previous store go with it
      std::lock_guard lock(mu_);
      store_ = std::move(store);
      rows_.clear();
      ours_.clear();
      totals_failed_.clear();
      final_ = false;
      held_now_ = false;
      stalled_ = false;
      for (auto& [seq, wait] : awaited_)
        if (wait == RowWait::kPending) wait = RowWait::kNotWritten;
    });
    row_cv_.notify_all();
  }

  bool has_store() override {
    std::lock_guard lock(mu_);
    return store_ != nullptr;
  }

  void add(const PendingOrder& order) override {
    Job job;
    job.kind = StoreStep::Kind::kAdd;
    job.order = order;
    job.row = stored_row(order);
    std::lock_guard lock(mu_);
    if (!store_) return;
    // Its placement waits for the commit, unless the database is known held.
    if (order.placing) awaited_[order.seq] = held_now_ || stalled_ ? RowWait::kNotWritten : RowWait::kPending;
    queue_.post(std::move(job));
  }

  RowCommit wait_row(uint64_t seq, std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    if (awaited_.count(seq) == 0) return RowCommit::kNoStore;
    row_cv_.wait_for(lock, bound, [&] { return awaited_[seq] != RowWait::kPending; });
    const RowWait wait = awaited_[seq];
    awaited_.erase(seq);
    if (wait == RowWait::kCommitted) return RowCommit::kCommitted;
    if (wait == RowWait::kNotWritten) return RowCommit::kNotWritten;
    // The writer is stuck (its connection busy elsewhere): the next
    // placements do not wait for it either, until a write has gone through.
    stalled_ = true;
    return RowCommit::kTimedOut;
  }

  void order_id(const PendingOrder& entry) {
    Job job;
    job.kind = StoreStep::Kind::kOrderId;
    job.order = entry;
    job.row.ordId = entry.ordId;
    post(std::move(job));
  }

  void remove(const PendingOrder& order) {
    Job job;
    job.kind = StoreStep::Kind::kRemove;
    job.order = order;
    post(std::move(job));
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

  void standing(const StoredStanding& standing) {
    Job job;
    job.kind = StoreStep::Kind::kStanding;
    job.standing = standing;
    post(std::move(job));
  }

  bool credit(const PendingOrder& entry, const std::shared_ptr<TaskRecord>& task, double fee, double pnl) {
    if (!task || entry.credited) return false;
    std::lock_guard credit_lock(credit_mu_);
    if (!credited_.insert(entry.seq).second) return false;
    sum_fill_into_totals(*task, fee, pnl);
    crash_point("fill-credited");
    std::lock_guard lock(mu_);
    if (!store_) return true;
    Job mark;
    mark.kind = StoreStep::Kind::kCredit;
    mark.order = entry;
    queue_.post(std::move(mark));
    Job sums;
    sums.kind = StoreStep::Kind::kTotals;
    sums.task = task;
    sums.fill = true;
    queue_.post(std::move(sums));
    return true;
  }

  bool flush(std::chrono::milliseconds bound) { return queue_.wait_idle(bound); }

  bool final_write(const std::vector<std::shared_ptr<TaskRecord>>& tasks, std::chrono::milliseconds bound) {
    {
      std::lock_guard lock(mu_);
      if (!store_) return false;
      final_ = true;
      bool posted = false;
      for (const auto& task : tasks) {
        if (!task) continue;
        Job job;
        job.kind = StoreStep::Kind::kTotals;
        job.task = task;
        posted = queue_.post(std::move(job)) || posted;
      }
      // The failed jobs go again even when nothing new came.
      if (!posted) queue_.post(wake_job());
    }
    return queue_.wait_idle(bound) && queue_.kept_apart() == 0;
  }

 private:
  struct Job {
    StoreStep::Kind kind = StoreStep::Kind::kAdd;
    bool load = false;
    PendingOrder order;                // kAdd, kCredit, kRemove
    StoredPendingOrder row;            // kAdd
    StoredStanding standing;           // kStanding
    std::shared_ptr<TaskRecord> task;  // kTotals (null: only wakes the writer)
    bool fill = false;                 // kTotals: queued by a fill's credit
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
    queue_.post(std::move(job));
  }

  // One run of the writer's thread: a load by itself, or a burst of jobs
  // (those of a failed write first) in one transaction.
  void run(std::vector<Job>& jobs) {
    std::shared_ptr<PendingOrderStore> store;
    if (jobs.size() == 1 && jobs.front().load) {
      // A load reads what is stored now; jobs that failed stay for later
      // (the rows they would remove are skipped by the load).
      jobs.clear();
      {
        std::lock_guard lock(mu_);
        store = store_;
      }
      if (store) apply_load(*store);
      return;
    }
    std::vector<StoreStep> steps;
    bool final = false;
    {
      // Every credit in the totals read here has its mark in this burst.
      std::lock_guard credit_lock(credit_mu_);
      queue_.take_more(jobs);
      std::lock_guard lock(mu_);
      store = store_;
      final = final_;
      if (store) steps = make_steps(jobs);
    }
    if (!store || steps.empty()) {
      jobs.clear();
      return;
    }
    write(*store, jobs, steps, final);
  }

  // Under credit_mu_ and mu_: the steps of a burst, with the totals of its
  // tasks as they are now (one step per task, after the rows).
  std::vector<StoreStep> make_steps(const std::vector<Job>& batch) {
    std::vector<StoreStep> steps;
    std::vector<const TaskRecord*> tasks;
    std::set<const TaskRecord*> filled;
    for (const Job& job : batch) {
      if (job.kind == StoreStep::Kind::kTotals) {
        if (job.task && std::find(tasks.begin(), tasks.end(), job.task.get()) == tasks.end())
          tasks.push_back(job.task.get());
        if (job.task && job.fill) filled.insert(job.task.get());
        continue;
      }
      StoreStep step;
      step.kind = job.kind;
      step.seq = job.order.seq;
      step.stored_id = job.order.stored_id;
      if (step.stored_id == 0)
        if (auto it = rows_.find(job.order.seq); it != rows_.end()) step.stored_id = it->second;
      if (job.kind == StoreStep::Kind::kAdd || job.kind == StoreStep::Kind::kOrderId) step.row = job.row;
      if (job.kind == StoreStep::Kind::kStanding) step.standing = job.standing;
      steps.push_back(std::move(step));
    }
    for (const TaskRecord* task : tasks) {
      StoreStep step;
      step.kind = StoreStep::Kind::kTotals;
      step.task = task;
      step.fill = filled.count(task) != 0;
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

  // On failure the jobs are left in `batch`, each once, for the next write.
  void write(PendingOrderStore& store, std::vector<Job>& batch, std::vector<StoreStep>& steps, bool final) {
    std::string error;
    const bool written = store.write(steps, error, [this] { database_held(); });
    if (written) {
      batch.clear();
      bool totals = false;
      bool removed = false;
      bool was_held = false;
      {
        std::lock_guard lock(mu_);
        was_held = std::exchange(held_now_, false);
        stalled_ = false;
      }
      for (const StoreStep& step : steps) {
        if (step.kind == StoreStep::Kind::kAdd) {
          {
            std::lock_guard lock(mu_);
            rows_[step.seq] = step.row.stored_id;
            ours_.insert(step.row.stored_id);
            if (auto it = awaited_.find(step.seq); it != awaited_.end()) it->second = RowWait::kCommitted;
          }
          g_pending_orders.set_stored_id(step.seq, step.row.stored_id);
        } else if (step.kind == StoreStep::Kind::kRemove) {
          removed = true;
          std::lock_guard lock(mu_);
          rows_.erase(step.seq);
        } else if (step.kind == StoreStep::Kind::kTotals) {
          totals = totals || step.fill;
          bool was_failed;
          {
            std::lock_guard lock(mu_);
            was_failed = totals_failed_.erase(step.totals.id) != 0;
          }
          if (was_failed) append_log(0, "\r\n" + std::string(kTotalsSavedAgain) + totals_name(step.totals));
        }
      }
      row_cv_.notify_all();
      if (was_held) append_log(0, "\r\n" + std::string(kRowsWrittenAgain));
      if (totals) crash_point("write-committed");
      if (removed) crash_point("removal-committed");
      return;
    }
    // The placements waiting for these rows go without them.
    {
      std::lock_guard lock(mu_);
      for (const Job& job : batch)
        if (job.kind == StoreStep::Kind::kAdd)
          if (auto it = awaited_.find(job.order.seq); it != awaited_.end() && it->second == RowWait::kPending)
            it->second = RowWait::kNotWritten;
    }
    row_cv_.notify_all();
    // Nothing was written: every job goes again with the next write. The
    // entries go on being followed up meanwhile (from memory). A job's
    // failure has one line; a task's totals have one for every change (and
    // the close) that could not be saved.
    std::set<const TaskRecord*> changed;
    for (const Job& job : batch) {
      if (job.kind == StoreStep::Kind::kTotals && job.task && (!job.retried || final)) changed.insert(job.task.get());
      if (job.retried) continue;
      if (job.kind == StoreStep::Kind::kAdd) {
        append_account_log(pending_order_account(job.order),
                           pending_order_label(job.order) + "\r\n未跟进订单保存失败：" + log_value(error));
      } else if (job.kind == StoreStep::Kind::kRemove) {
        append_account_log(pending_order_account(job.order),
                           pending_order_label(job.order) + "\r\n未跟进订单记录删除失败：" + log_value(error));
      } else if (job.kind == StoreStep::Kind::kStanding) {
        append_log(0, "\r\n币种：" + log_value(job.standing.instId) + "\r\n止盈止损记录保存失败：" + log_value(error));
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
    std::vector<Job> kept;
    std::vector<const TaskRecord*> tasks;
    std::vector<size_t> totals_at;  // where each task's totals job is in `kept`
    for (Job& job : batch) {
      if (job.kind == StoreStep::Kind::kTotals) {
        if (!job.task) continue;
        if (auto it = std::find(tasks.begin(), tasks.end(), job.task.get()); it != tasks.end()) {
          if (job.fill) kept[totals_at[static_cast<size_t>(it - tasks.begin())]].fill = true;
          continue;
        }
        tasks.push_back(job.task.get());
        totals_at.push_back(kept.size());
      }
      job.retried = true;
      kept.push_back(std::move(job));
    }
    batch = std::move(kept);
  }

  // Another program holds the database: the placements waiting for their
  // rows go at once (and those placed meanwhile do not wait), once said.
  void database_held() {
    bool first = false;
    {
      std::lock_guard lock(mu_);
      first = !std::exchange(held_now_, true);
      for (auto& [seq, wait] : awaited_)
        if (wait == RowWait::kPending) wait = RowWait::kNotWritten;
    }
    row_cv_.notify_all();
    if (first) append_log(0, "\r\n" + std::string(kRowsWaitForDatabase));
  }

  void apply_load(PendingOrderStore& store) {
    std::string error;
    const auto rows = store.load(error);
    if (!rows) {
      append_log(0, "\r\n读取上次未跟进完成的订单失败：" + log_value(error));
      return;
    }
    restore_standing(store);
    // A row this run wrote or loaded before is never loaded (again): its
    // entry is in memory, or was removed and its row's removal is queued or
    // failed. The entries in memory are skipped too (a store installed again).
    std::unordered_set<int64_t> known;
    for (const PendingOrder& o : g_pending_orders.snapshot())
      if (o.stored_id != 0) known.insert(o.stored_id);
    {
      std::lock_guard lock(mu_);
      known.insert(ours_.begin(), ours_.end());
    }
    const auto accounts = g_accounts.snapshot();
    const auto tasks = g_tasks.snapshot();
    resume_load_began();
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
        append_log(0, "\r\n账号ID：" + log_value(row.account_id) + pending_order_label(order) +
                          "\r\n上次未跟进完成的订单找不到所属账号，请到OKX核对");
        continue;
      }
      for (const auto& task : tasks) {
        if (!row.task_id.empty() && record_id(task) == row.task_id) {
          order.task = task;
          break;
        }
      }
      order.task_gone = !row.task_id.empty() && !order.task;
      {
        std::lock_guard lock(mu_);
        ours_.insert(row.stored_id);
      }
      append_account_log(pending_order_account(order), pending_order_label(order) + "\r\n继续跟进上次未完成的订单");
      order.resumed = true;
      resume_entry_expected();
      g_pending_orders.append(std::move(order));
    }
    resume_load_ended();
  }

  // The protection the last run left standing on each position of a known
  // account: a resumed order placed before it leaves it in force.
  static void restore_standing(PendingOrderStore& store) {
    std::string error;
    const auto kept = store.load_standing(error);
    if (!kept) {
      append_log(0, "\r\n读取上次的止盈止损记录失败：" + log_value(error));
      return;
    }
    const auto accounts = g_accounts.snapshot();
    for (const StoredStanding& standing : *kept) {
      for (size_t i = 0; i < accounts.size(); ++i) {
        if (standing.account_id.empty() || record_id(accounts[i]) != standing.account_id) continue;
        restore_standing_protection(accounts[i], i + 1, standing);
        break;
      }
    }
  }

  std::mutex credit_mu_;  // outside mu_
  std::unordered_set<uint64_t> credited_;  // entries credited in this process; under credit_mu_
  std::mutex mu_;  // outside the queue's lock
  std::shared_ptr<PendingOrderStore> store_;
  std::unordered_map<uint64_t, int64_t> rows_;  // entry number -> row written this run
  std::unordered_set<int64_t> ours_;            // rows written or loaded with this store
  std::set<std::string> totals_failed_;        // tasks (by id) whose last totals write failed
  bool final_ = false;
  // The placements waiting for their rows' commit, by entry number.
  enum class RowWait { kPending, kCommitted, kNotWritten };
  std::unordered_map<uint64_t, RowWait> awaited_;
  std::condition_variable row_cv_;  // with mu_
  bool held_now_ = false;           // the last write found the database held, none succeeded since
  bool stalled_ = false;            // a placement waited out its bound, no write succeeded since
  // Last: its thread ends first. A failed write's jobs wait apart and go
  // again, first, with the next job, or after a pause when none comes
  // (another program may hold the database a while).
  QueueThread<Job> queue_{[this](std::vector<Job>& jobs) { run(jobs); },
                          {.take = QueueThread<Job>::Take::kAll,
                           .retry_pause = kStoreRetryPause,
                           .alone = [](const Job& job) { return job.load; }}};
};

// The program's writer is the trading core's.
StoreKeeper& store_keeper() { return static_cast<StoreKeeper&>(pending_store_writer()); }

}  // namespace

std::unique_ptr<PendingRowWriter> make_pending_store_writer() { return std::make_unique<StoreKeeper>(); }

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

RowCommit wait_row_committed(uint64_t seq, std::chrono::milliseconds bound) {
  return store_keeper().wait_row(seq, bound);
}

void store_order_id(const PendingOrder& entry) { store_keeper().order_id(entry); }

void remove_stored_pending_order(const PendingOrder& order) { store_keeper().remove(order); }

void load_stored_pending_orders() { store_keeper().load(); }

void store_standing_protection(const StoredStanding& standing) { store_keeper().standing(standing); }

}  // namespace korvex
