// The tasks' totals (profit, commission) and last action on their way to
// pexor.DB. The trading threads hand over a task that changed and go on at
// once: they never wait for the database, however long another program holds
// it. The writes are made by the one writer of the trading side
// (trading/pending_store_writer.h), in the same transactions as the pending
// orders' rows, so a burst of fills costs one write per task.
//
// A write that fails (the database held by another program, a full disk, or
// the store closed) is kept and tried again with the next change, after a
// pause, and at close; the run log names the spell once when it begins and
// once when everything kept is written, never each task; the close's last
// failure names the tasks whose totals were not saved. No task lock is held
// while the database is used.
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
