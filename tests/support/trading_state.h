// Ends what a test started in the trading core and leaves the program's
// records as a new start has them, so the next test in the binary begins
// from nothing whatever order the tests run in.
#pragma once

#include <gtest/gtest.h>

#include <chrono>

#include "trading/alert_handling.h"
#include "trading/dingtalk.h"
#include "trading/instrument_ticks.h"
#include "trading/order_follow_up.h"
#include "trading/order_protection.h"
#include "trading/pending_orders.h"
#include "trading/pending_store_writer.h"
#include "trading/pending_watcher.h"
#include "trading/records.h"
#include "trading/run_log.h"
#include "trading/trade_account.h"
#include "trading/trade_gate.h"
#include "trading/trading_core.h"
#include "util/clock.h"
#include "util/thread_helpers.h"

namespace korvex::test {

// kDrain also waits for the notices the trades queued, for tests whose robot
// must have seen them all; a test that left its robot silent skips that wait.
enum class QueuedNotices { kLeave, kDrain };

inline void reset_trading_state(QueuedNotices notices = QueuedNotices::kLeave) {
  // A test that closed trading leaves the next one a core that trades.
  trading_core().reset(notices == QueuedNotices::kDrain);
  // The robots stay: a notice the last test left queued must not reach the
  // next test's robot under a handle used again.
  g_accounts.clear();
  g_tasks.clear();
  g_receiving = 0;
  reset_sleep_interrupt();
  clear_instrument_ticks();
  set_log_sink(nullptr);
}

// A test binary ends as the program does: the threads it started (an
// account's set-up, a notice the last test left queued, a job) end before
// the process's statics they use (the clock, the robots, the run log) are
// destroyed. Everything takes work again afterwards, should another round of
// tests follow.
class EndTradingLikeTheProgram : public ::testing::Environment {
 public:
  void TearDown() override {
    join_all_threads(std::chrono::seconds(10));
    trading_core().stop();
    trading_core().notifier().stop(std::chrono::milliseconds(0), std::chrono::milliseconds(500));
    trading_core().notifier().restart();
    allow_thread_starts();
    reset_sleep_interrupt();
  }
};

inline ::testing::Environment* const kEndTradingLikeTheProgram =
    ::testing::AddGlobalTestEnvironment(new EndTradingLikeTheProgram);

}  // namespace korvex::test
