/*
 * Adds a fill's fee and profit to a task's totals under task.mu, rounding each sum half away from
 * zero before storing it as a float. add_fill_to_totals calls notify_task_changed only after the
 * lock has been released.
 */
#include "trading/task_totals.h"

#include <mutex>

#include "trading/decimal_rounding.h"
#include "trading/task_events.h"

namespace korvex {

void sum_fill_into_totals(TaskRecord& task, double fee, double pnl) {
  std::lock_guard lock(task.mu);
  // For example, a profit of 1.25 plus 0.0004 becomes 1.2504, which rounds to 1.250.
  task.commission = static_cast<float>(round_half_away(static_cast<double>(task.commission) + fee, 4));
  task.profit = static_cast<float>(round_half_away(static_cast<double>(task.profit) + pnl, 3));
}

void add_fill_to_totals(TaskRecord& task, double fee, double pnl) {
  sum_fill_into_totals(task, fee, pnl);
  // Called after the lock is released, since the hook must run with no record lock held.
  notify_task_changed(task);
}

}  // namespace korvex
