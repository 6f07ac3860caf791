// Ends what a test started in the trading core and leaves the program's
// records as a new start has them, so the next test in the binary begins
// from nothing whatever order the tests run in.
#pragma once

#include "trading/alert_handling.h"
#include "trading/dingtalk.h"
#include "trading/order_follow_up.h"
#include "trading/order_protection.h"
#include "trading/pending_orders.h"
#include "trading/pending_store_writer.h"
#include "trading/pending_watcher.h"
#include "trading/records.h"
#include "trading/run_log.h"
#include "trading/trade_account.h"
#include "trading/trade_gate.h"
#include "util/clock.h"

namespace korvex::test {

// kDrain also waits for the notices the trades queued, for tests whose robot
// must have seen them all; a test that left its robot silent skips that wait.
enum class QueuedNotices { kLeave, kDrain };

inline void reset_trading_state(QueuedNotices notices = QueuedNotices::kLeave) {
  stop_trading_core();
  if (notices == QueuedNotices::kDrain) wait_trade_notices_idle();
  g_pending_orders.clear();
  g_accounts.clear();
  g_tasks.clear();
  g_receiving = 0;
  // A test that closed trading leaves the next one a program that trades.
  reopen_trading();
  dingtalk_notifier().restart();
  reset_sleep_interrupt();
  clear_instrument_ticks();
  set_log_sink(nullptr);
}

}  // namespace korvex::test
