#include "trading/pending_store_writer.h"

#include <algorithm>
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
// transaction (the placements' rows first, in one of their own). A write
// that fails keeps its jobs; they go again, first, with the next write (and
// with the close's last one).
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
      final_ = false;
      spell_ = false;
      wait_.drop_all();
    });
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
    if (order.placing) wait_.expect(order.seq);
    queue_.post(std::move(job));
  }

  RowCommit wait_row(uint64_t seq, std::chrono::milliseconds bound) { return wait_.wait(seq, bound); }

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
  };

  // A job that only has the writer try the failed jobs again.
  static Job wake_job() {
    Job job;
    job.kind = StoreStep::Kind::kTotals;
    return job;
  }

  static bool placement_row(const Job& job) { return job.kind == StoreStep::Kind::kAdd && job.order.placing; }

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
  // (those of a failed write first) in one transaction, after the
  // placements' rows in one of their own.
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
    std::vector<Job> placements;
    std::vector<StoreStep> steps;
    std::vector<StoreStep> placement_steps;
    bool final = false;
    {
      // Every credit in the totals read here has its mark in this burst.
      std::lock_guard credit_lock(credit_mu_);
      queue_.take_more(jobs);
      std::lock_guard lock(mu_);
      store = store_;
      final = final_;
      // While writes fail, one try for everything; else the orders waiting
      // for their rows do not wait for the rest of the burst.
      if (!spell_ && std::any_of(jobs.begin(), jobs.end(), placement_row) &&
          !std::all_of(jobs.begin(), jobs.end(), placement_row)) {
        auto rest = std::stable_partition(jobs.begin(), jobs.end(), placement_row);
        placements.assign(std::make_move_iterator(jobs.begin()), std::make_move_iterator(rest));
        jobs.erase(jobs.begin(), rest);
      }
      if (store) {
        placement_steps = make_steps(placements);
        steps = make_steps(jobs);
      }
    }
    if (!store) {
      jobs.clear();
      return;
    }
    if (!placement_steps.empty()) {
      if (!write(*store, placements, placement_steps, final)) {
        // The burst goes again whole, the placements' rows first.
        placements.insert(placements.end(), std::make_move_iterator(jobs.begin()), std::make_move_iterator(jobs.end()));
        jobs = std::move(placements);
        keep_for_later(jobs);
        return;
      }
      // The rest's steps of those entries (an order id, a removal) name the
      // rows just added.
      std::lock_guard lock(mu_);
      for (StoreStep& step : steps)
        if (step.stored_id == 0)
          if (auto it = rows_.find(step.seq); it != rows_.end()) step.stored_id = it->second;
    }
    if (!steps.empty() && !write(*store, jobs, steps, final)) {
      keep_for_later(jobs);
      return;
    }
    jobs.clear();
    spell_over_if_written();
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

  // One transaction; true when it was committed. A failure begins (or
  // continues) the spell in which nothing can be written.
  bool write(PendingOrderStore& store, std::vector<Job>& batch, std::vector<StoreStep>& steps, bool final) {
    std::string error;
    const bool written =
        store.write(steps, error, [this] { spell_begins("\r\n" + std::string(kRowsWaitForDatabase)); });
    if (!written) {
      spell_begins("\r\n" + std::string(kWritesFailing) + "\r\n原因：" + log_value(error));
      if (final) name_unsaved_at_close(batch, steps, error);
      return false;
    }
    bool totals = false;
    bool removed = false;
    std::vector<uint64_t> added;
    {
      std::lock_guard lock(mu_);
      for (const StoreStep& step : steps) {
        if (step.kind == StoreStep::Kind::kAdd) {
          rows_[step.seq] = step.row.stored_id;
          ours_.insert(step.row.stored_id);
          added.push_back(step.seq);
        } else if (step.kind == StoreStep::Kind::kRemove) {
          removed = true;
          rows_.erase(step.seq);
        } else if (step.kind == StoreStep::Kind::kTotals) {
          totals = totals || step.fill;
        }
      }
    }
    for (const StoreStep& step : steps)
      if (step.kind == StoreStep::Kind::kAdd) g_pending_orders.set_stored_id(step.seq, step.row.stored_id);
    if (!added.empty()) wait_.committed(added);
    batch.clear();
    if (totals) crash_point("write-committed");
    if (removed) crash_point("removal-committed");
    return true;
  }

  // After a run whose writes all succeeded: what the spell kept is written.
  void spell_over_if_written() {
    bool over = false;
    {
      std::lock_guard lock(mu_);
      over = std::exchange(spell_, false);
    }
    if (!over) return;
    const size_t orders = wait_.end_spell();
    std::string line = "\r\n" + std::string(kRowsWrittenAgain) + std::string(kTotalsWrittenAgain);
    if (orders > 0) line += "；其间" + std::to_string(orders) + "笔订单在其记录写入前发出";
    append_log(0, line);
  }

  // A write failed: its jobs are kept, each once (a task's totals once), to
  // go first with the next write.
  void keep_for_later(std::vector<Job>& batch) {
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
      kept.push_back(std::move(job));
    }
    batch = std::move(kept);
  }

  // The database cannot take writes (held by another program, or the write
  // failed): the placements waiting for their rows go at once, those placed
  // meanwhile do not wait, and the run log says so once, with `line`.
  void spell_begins(const std::string& line) {
    bool began = false;
    {
      std::lock_guard lock(mu_);
      began = !std::exchange(spell_, true);
    }
    wait_.begin_spell();
    if (began) append_log(0, line);
  }

  // The close's last write failed: the tasks whose totals it could not save
  // (and the rows it could not write), in one line.
  void name_unsaved_at_close(const std::vector<Job>& batch, const std::vector<StoreStep>& steps,
                             const std::string& error) {
    std::string names;
    for (const StoreStep& step : steps)
      if (step.kind == StoreStep::Kind::kTotals) names += (names.empty() ? "" : "、") + totals_name(step.totals);
    size_t rows = 0;
    for (const Job& job : batch) rows += job.kind == StoreStep::Kind::kAdd;
    std::string line = "\r\n";
    if (!names.empty())
      line += std::string(kTotalsSaveFailed) + names + "\r\n原因：" + log_value(error) + "\r\n" +
              std::string(kTotalsNotSavedAtClose);
    if (rows > 0)
      line += std::string(names.empty() ? "" : "\r\n") + std::to_string(rows) + "条未跟进订单的记录未能写入pexor.DB（" +
              log_value(error) + "），请到OKX核对持仓和止盈止损";
    if (line.size() > 2) append_log(0, line);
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
  bool final_ = false;
  bool spell_ = false;  // a write failed (or found the database held), none succeeded since
  RowCommitWait wait_;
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
