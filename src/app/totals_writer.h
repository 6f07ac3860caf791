// The tasks' totals (profit, commission) and last action on their way to
// pexor.DB. The trading threads hand over a task that changed and go on at
// once: they never wait for the database, however long another program holds
// it. The writes are made by the one writer of the trading side
// (trading/pending_store_writer.h), in the same transactions as the pending
// orders' rows, so a burst of fills costs one write per task.
//
// A write that fails (the database locked by another program, or closed) is
// kept and tried again with the next change and at close; every failed write
// leaves a run-log line per task, naming the task and SQLite's reason, and
// one more when its totals are saved again; the close's last failure says
// that they were not saved. No task lock is held while the database is used.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "trading/records.h"

namespace korvex {

class TotalsWriter {
 public:
  // The writes go through the pending-order store installed at the time
  // (app/pending_store.h).
  TotalsWriter() = default;
  TotalsWriter(const TotalsWriter&) = delete;
  TotalsWriter& operator=(const TotalsWriter&) = delete;

  // Any thread, never blocks on the database: the task is written soon.
  // Ignored once closed.
  void task_changed(const std::shared_ptr<TaskRecord>& task);

  // Blocks until every task handed over so far has been written or has
  // failed, for at most `bound` (tests).
  bool wait_idle(std::chrono::milliseconds bound);

  // The close: writes `tasks` together with every task still waiting or
  // failed, in one transaction, and waits for it (bounded). True when that
  // write succeeded. Later changes are ignored. A second call only writes.
  bool close(const std::vector<std::shared_ptr<TaskRecord>>& tasks);

 private:
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace korvex
