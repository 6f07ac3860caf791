// The pending-order watcher: while signals are received, one thread keeps
// following up the orders in g_pending_orders until each is found filled.
//
// Pacing: 1 s after every entry, 2 s more after an entry is removed, 200 ms
// after every pass; every wait goes through the injected sleeper. An entry
// the exchange reports canceled (or does not know) is dropped with a run-log
// line. Only one watcher runs: starting another first lets the previous one
// end (it leaves its pass at the next entry) and joins it.
#pragma once

#include <functional>

#include "trading/order_follow_up.h"

namespace korvex {

using PendingFollowUp = std::function<FollowUpResult(const PendingOrder&)>;

// The loop on the calling thread: returns when receiving has stopped
// (g_receiving is not 1 at the start of a pass), when `keep_running` turns
// false (checked before every entry too) or when sleeps are interrupted.
void pending_order_watcher(const PendingFollowUp& follow_up,
                           const std::function<bool()>& keep_running);
// The same with follow_up_pending, until receiving stops.
void pending_order_watcher();
// The watcher thread's entry: runs pending_order_watcher().
void pending_order_watcher_entry();

// Starts the watcher thread (follow_up_pending unless another is given).
// Returns at once; the new watcher begins its first pass after the previous
// one has ended.
void start_pending_order_watcher(PendingFollowUp follow_up = {});

// Asks the watcher to end after its current step and joins it.
void stop_pending_order_watcher();

}  // namespace korvex
