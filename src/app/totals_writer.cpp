#include "app/totals_writer.h"

#include "app/sqlite_db.h"
#include "app/store.h"
#include "trading/run_log.h"
#include "util/number_text.h"

namespace korvex {
namespace {

struct TotalsRow {
  std::string jiaoyi;
  std::string id;
  std::string profit;
  double commission = 0;
  std::string signal;
};

TotalsRow totals_row(const TaskRecord& task) {
  TotalsRow row;
  std::string commission;
  {
    std::lock_guard lock(task.mu);
    row.jiaoyi = task.jiaoyi;
    row.id = task.id;
    row.profit = float_text(task.profit);
    commission = float_text(task.commission);
    row.signal = saved_signal(task);
  }
  // profit goes as the text, commission as the number that text denotes,
  // as the window's list shows them.
  row.commission = text_to_double(commission);
  return row;
}

// Writes the rows in one transaction; empty when it worked, else SQLite's reason.
std::string write_rows(SqliteDb& db, const std::vector<TotalsRow>& rows) {
  SqliteStatement begin = db.prepare("BEGIN IMMEDIATE");
  if (!begin.run()) return begin.error_message();
  for (const TotalsRow& row : rows) {
    SqliteStatement update =
        db.prepare(R"(UPDATE "transaction" SET "profit" = ?, "signal" = ?, "commission" = ? WHERE "id" = ?)");
    update.bind(1, row.profit).bind(2, row.signal).bind(3, row.commission).bind(4, row.id);
    if (!update.run()) {
      std::string reason = update.error_message();
      db.prepare("ROLLBACK").run();
      return reason;
    }
  }
  SqliteStatement commit = db.prepare("COMMIT");
  if (!commit.run()) {
    std::string reason = commit.error_message();
    db.prepare("ROLLBACK").run();
    return reason;
  }
  return {};
}

std::string task_name(const TotalsRow& row) { return log_value(row.jiaoyi) + "（数据库id " + log_value(row.id) + "）"; }

}  // namespace

TotalsWriter::TotalsWriter(std::shared_ptr<Store> store) : store_(std::move(store)) {
  thread_ = std::thread([this] { run(); });
}

TotalsWriter::~TotalsWriter() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TotalsWriter::task_changed(const std::shared_ptr<TaskRecord>& task) {
  if (!task) return;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    Entry& entry = waiting_[task.get()];
    entry.task = task;
    wake_ = true;
  }
  cv_.notify_one();
}

bool TotalsWriter::wait_idle(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  return idle_cv_.wait_for(lock, bound, [this] { return closed_ || (!wake_ && !writing_); });
}

void TotalsWriter::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return closed_ || wake_; });
    if (closed_) return;
    wake_ = false;
    // The failed entries go along: one transaction retries them too.
    Batch batch;
    batch.swap(waiting_);
    writing_ = true;
    lock.unlock();
    write(batch);
    lock.lock();
    writing_ = false;
    // What failed waits for the next change (or the close); a change that
    // came meanwhile is newer and already waiting.
    for (auto& [key, entry] : batch)
      if (entry.failed) waiting_.try_emplace(key, std::move(entry)).first->second.failed = true;
    if (!wake_) idle_cv_.notify_all();
  }
}

void TotalsWriter::write(Batch& batch) {
  if (batch.empty()) return;
  std::vector<TotalsRow> rows;
  rows.reserve(batch.size());
  for (auto& [key, entry] : batch) rows.push_back(totals_row(*entry.task));
  const std::string reason = store_->with_database([&](SqliteDb& db) { return write_rows(db, rows); });
  size_t i = 0;
  for (auto& [key, entry] : batch) {
    const TotalsRow& row = rows[i++];
    if (!reason.empty()) {
      if (!entry.failed)
        append_log(0, "\r\n" + std::string(kTotalsSaveFailed) + task_name(row) + "\r\n原因：" + log_value(reason) +
                          "\r\n下次变动和程序关闭时再试");
      entry.failed = true;
    } else {
      if (entry.failed) append_log(0, "\r\n" + std::string(kTotalsSavedAgain) + task_name(row));
      entry.failed = false;
    }
  }
}

bool TotalsWriter::close(const std::vector<std::shared_ptr<TaskRecord>>& tasks) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
  idle_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  Batch batch;
  {
    std::lock_guard lock(mu_);
    batch.swap(waiting_);
  }
  for (const auto& task : tasks)
    if (task) batch.try_emplace(task.get(), Entry{task, false});
  write(batch);
  bool ok = true;
  std::lock_guard lock(mu_);
  for (auto& [key, entry] : batch) {
    if (!entry.failed) continue;
    ok = false;
    waiting_.try_emplace(key, std::move(entry));
  }
  return ok;
}

}  // namespace korvex
