// Whether the program still trades. The close shuts the gate before it waits
// for anything: from then on no alert is dispatched, no queued trade job
// starts and a job already running places nothing new; each of them names in
// the run log what it leaves undone, so the trader knows what to check on the
// exchange. Following up orders already placed and protecting their fills
// go on (they open nothing).
#pragma once

#include <chrono>
#include <string_view>

namespace korvex {

struct TradeAccount;

// The gate is the trading core's (trading/trading_core.h).
// True until the close shuts the gate.
bool trading_open();
// Shuts the gate; idempotent.
void shut_trading();
// Opens it again (a new start of the program state).
void reopen_trading();

// The trade jobs, the trading core's pool; these reach the program's.
// Waits until every posted job has ended (tests, and the exit routine).
void wait_trade_jobs_idle();
// The same for at most `bound`; false when jobs were still queued or running.
bool wait_trade_jobs_idle_for(std::chrono::milliseconds bound);

// The close's first step in the trading core: shuts the trade gate (no alert
// is dispatched and no job starts from now on; see above) and
// drops the queued jobs, each named in the run log with its account, action
// and coin. Jobs already running go on, placing nothing new.
void close_trade_dispatch();

// The run-log line of a signal that will not be traded for an account: the
// signal was never started for it (`partly` false), or the close stopped it
// half way (`partly` true).
void log_untraded_signal(const TradeAccount& account, std::string_view action, std::string_view instrument,
                         bool partly = false);

}  // namespace korvex
