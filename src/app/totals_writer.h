// The one writer of the tasks' totals (profit, commission) and last action
// to pexor.DB. The trading threads hand it a task that changed and go on at
// once: they never wait for the database, however long another program holds
// it. A thread of its own takes every task that changed meanwhile and writes
// them in one transaction (so a burst of fills costs one write per task).
//
// A write that fails (the database locked by another program, or closed) is
// kept and tried again with the next change and at close; the run log gets
// one line per task when its totals first fail to be saved, naming the task
// and SQLite's reason, and one more when they are saved again. No task lock
// is held while the database is used.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "trading/records.h"

namespace korvex {

class Store;

// Log texts.
inline constexpr std::string_view kTotalsSaveFailed = "任务累计数据保存失败：";
inline constexpr std::string_view kTotalsSavedAgain = "任务累计数据已保存：";

class TotalsWriter {
 public:
  explicit TotalsWriter(std::shared_ptr<Store> store);
  ~TotalsWriter();
  TotalsWriter(const TotalsWriter&) = delete;
  TotalsWriter& operator=(const TotalsWriter&) = delete;

  // Any thread, never blocks on the database: the task is written soon.
  // Ignored once closed.
  void task_changed(const std::shared_ptr<TaskRecord>& task);

  // Blocks until every task handed over so far has been written or has
  // failed, for at most `bound` (tests).
  bool wait_idle(std::chrono::milliseconds bound);

  // The close: ends the thread (a write under way finishes first), then
  // writes `tasks` together with every task still waiting or failed, on the
  // calling thread, in one transaction. True when that write succeeded.
  // Later changes are ignored. Idempotent: a second call only writes.
  bool close(const std::vector<std::shared_ptr<TaskRecord>>& tasks);

 private:
  struct Entry {
    std::shared_ptr<TaskRecord> task;
    bool failed = false;  // its last write failed (a line is in the log)
  };
  using Batch = std::map<const TaskRecord*, Entry>;

  void run();
  // Writes the batch; every entry comes back with `failed` set as it went.
  // Logs the lines of tasks whose state changed.
  void write(Batch& batch);

  std::shared_ptr<Store> store_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  Batch waiting_;   // changed since the last write, and the failed ones
  bool writing_ = false;
  bool wake_ = false;   // a change arrived (failed entries alone do not wake)
  bool closed_ = false;
  std::thread thread_;
};

}  // namespace korvex
