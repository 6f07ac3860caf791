/*
 * Passes each changed task and the final close on to the pending-order store writer; a closed
 * flag, read and set under the mutex, makes changes after close do nothing.
 */
#include "app/totals_writer.h"

#include "trading/pending_store_writer.h"

namespace korvex {

void TotalsWriter::task_changed(const std::shared_ptr<TaskRecord>& task) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
  }
  // Called after the lock is released, so the mutex is not held while the task is handed on.
  store_task_totals(task);
}

bool TotalsWriter::wait_idle(std::chrono::milliseconds bound) { return flush_pending_order_store(bound); }

bool TotalsWriter::close(const std::vector<std::shared_ptr<TaskRecord>>& tasks) {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  return store_final_write(tasks);
}

}  // namespace korvex
