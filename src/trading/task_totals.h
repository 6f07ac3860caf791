// A task's totals (累计手续费, 累计利润): every fill's fee and profit are
// added here, and only here.
#pragma once

#include "trading/records.h"

namespace korvex {

// Adds a fill to a task's totals under its lock: commission rounded to 4
// decimals, profit to 3, both kept as 32-bit floats.
void add_fill_to_totals(TaskRecord& task, double fee, double pnl);
// The same addition without telling the app the task changed, for a caller
// that tells it once its own bookkeeping is done.
void sum_fill_into_totals(TaskRecord& task, double fee, double pnl);

}  // namespace korvex
