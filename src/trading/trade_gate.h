// Whether the program still trades. The close shuts the gate before it waits
// for anything: from then on no alert is dispatched, no queued trade job
// starts and a job already running places nothing new; each of them names in
// the run log what it leaves undone, so the trader knows what to check on the
// exchange. Following up orders already placed and protecting their fills
// go on (they open nothing).
#pragma once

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

// The run-log line of a signal that will not be traded for an account: the
// signal was never started for it (`partly` false), or the close stopped it
// half way (`partly` true).
void log_untraded_signal(const TradeAccount& account, std::string_view action, std::string_view instrument,
                         bool partly = false);

}  // namespace korvex
