// The word that closes a start's resume. The entries loaded from the last
// run's rows ("继续跟进上次未完成的订单") are counted as they end; once the
// load is over and the last of them has left the pending list, one run-log
// line says how many there were, how many were filled and how many of those
// fills are in their task's totals, how many positions they left protected,
// and names the positions still bare or unknown, so the trader knows the
// crash is behind them. A close before that leaves the line out (the close
// names the orders still open).
#pragma once

#include <string_view>

#include "trading/pending_orders.h"

namespace korvex {

inline constexpr std::string_view kResumeDoneText = "上次未完成的订单已全部跟进完毕：";

// A load of stored rows begins; the entries it appends are counted from
// here (before each is appended, with resume_entry_expected, so none can end
// uncounted). The line comes only after resume_load_ended.
void resume_load_began();
void resume_entry_expected();
void resume_load_ended();

// A resumed entry's fill was found; `counted`: it is in a task's totals
// (now or in the run that stored it).
void note_resumed_fill(const PendingOrder& entry, bool counted);
// A resumed entry left the pending list.
void note_resumed_end(const PendingOrder& entry);

// Forgets the resume under way (a new start of the trading core).
void clear_resume_report();

}  // namespace korvex
