#include "app/totals_writer.h"

#include "app/store.h"
#include "trading/run_log.h"

namespace korvex {
namespace {

std::string task_name(const TaskRecord& task, const TaskTotalsRow& row) {
  std::string jiaoyi;
  {
    std::lock_guard lock(task.mu);
    jiaoyi = task.jiaoyi;
  }
  return log_value(jiaoyi) + "（数据库id " + log_value(row.id) + "）";
}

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
  std::vector<TaskTotalsRow> rows;
  rows.reserve(batch.size());
  for (auto& [key, entry] : batch) rows.push_back(task_totals_row(*entry.task));
  const std::string reason = store_->write_task_totals(rows);
  size_t i = 0;
  for (auto& [key, entry] : batch) {
    const TaskTotalsRow& row = rows[i++];
    if (!reason.empty()) {
      if (!entry.failed)
        append_log(0, "\r\n" + std::string(kTotalsSaveFailed) + task_name(*entry.task, row) + "\r\n原因：" +
                          log_value(reason) + "\r\n下次变动和程序关闭时再试");
      entry.failed = true;
    } else {
      if (entry.failed) append_log(0, "\r\n" + std::string(kTotalsSavedAgain) + task_name(*entry.task, row));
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
