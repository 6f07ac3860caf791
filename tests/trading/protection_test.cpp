// The protective order follows the position as it stands after every fill:
// sequences of TradingView alerts go through alert handling, the trade
// executor, the follow-ups and the pending-order watcher on the fake
// exchange, and after each alert the account holds exactly one protective
// order per open position (its side closing that position, its size the
// position's) and none on a flat position.
#include <gtest/gtest.h>

#include <cmath>
#include <ostream>
#include <string>
#include <vector>

#include "trading/alert_handling.h"
#include "trading/order_follow_up.h"
#include "trading/pending_orders.h"
#include "trading/pending_watcher.h"
#include "trading/trade_gate.h"
#include "trading_fixture.h"
#include "util/number_text.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

struct Step {
  const char* action;  // order_action of the alert
  const char* qty;     // coins (one coin is one contract of kInst)
  int rule;            // BillingRules: 1 reverse after a close, 2 not
  double mark = 100;   // the price market orders fill at
  bool close_fails = false;  // the exchange refuses the close-position request
};

struct Row {
  const char* name;
  std::vector<Step> steps;
  double position;  // signed contracts after the last step
  const char* tp;   // trigger prices of the protective order then ("" when flat)
  const char* sl;
};

std::ostream& operator<<(std::ostream& os, const Row& row) { return os << row.name; }

// Take-profit 2 %, stop-loss 1 %: long from 100 gives 102 / 99.01 (on the
// instrument's tick of 0.01).
const Row kRows[] = {
    {"OpenLong", {{"long", "1", 2}}, 1, "102", "99.01"},
    {"AddToLong", {{"long", "1", 2}, {"long", "1", 2}}, 2, "102", "99.01"},
    // The sell only reduced the long: still a sell, for the long's size, at
    // the long's entry of 100 (not the fill at 110).
    {"ReduceLong", {{"long", "2", 2}, {"short", "1", 2, 110}}, 1, "102", "99.01"},
    {"FlipLongToShort", {{"long", "1", 2}, {"short", "2", 2, 110}}, -1, "107.84", "111.1"},
    {"CloseLongToFlatRule2", {{"long", "1", 2}, {"flat", "1", 2}}, 0, "", ""},
    {"ShortClosesLongToFlatRule2", {{"long", "1", 2}, {"short", "1", 2}}, 0, "", ""},
    {"CloseLongRule1ReversesThenCloses", {{"long", "1", 1}, {"flat", "1", 1}, {"flat", "1", 1}}, 0, "", ""},
    {"CloseLongRule1Reverses", {{"long", "1", 1}, {"flat", "1", 1}}, -1, "98.04", "101"},
    // The close is refused; the reverse sell of 1 only reduces the long of 2.
    {"FailedCloseThenReverseReducesLong", {{"long", "2", 2}, {"flat", "1", 1, 110, true}}, 1, "102", "99.01"},
    {"FailedCloseThenReverseFlattensLong", {{"long", "1", 2}, {"flat", "1", 1, 110, true}}, 0, "", ""},
    // The close is refused; the next short only closes the long.
    {"FailedCloseThenShortFlattensLong", {{"long", "1", 2}, {"flat", "1", 2, 100, true}, {"short", "1", 2}}, 0, "",
     ""},
    {"OpenShort", {{"short", "1", 2}}, -1, "98.04", "101"},
    {"AddToShort", {{"short", "1", 2}, {"short", "1", 2}}, -2, "98.04", "101"},
    {"ReduceShort", {{"short", "2", 2}, {"long", "1", 2, 90}}, -1, "98.04", "101"},
    {"FlipShortToLong", {{"short", "1", 2}, {"long", "2", 2, 90}}, 1, "91.8", "89.11"},
    {"CloseShortToFlatRule2", {{"short", "1", 2}, {"flat", "1", 2}}, 0, "", ""},
    {"LongClosesShortToFlatRule2", {{"short", "1", 2}, {"long", "1", 2}}, 0, "", ""},
    {"CloseShortRule1Reverses", {{"short", "1", 1}, {"flat", "1", 1}}, 1, "102", "99.01"},
    {"FailedCloseThenReverseReducesShort", {{"short", "2", 2}, {"flat", "1", 1, 90, true}}, -1, "98.04",
     "101"},
    {"FailedCloseThenLongFlattensShort", {{"short", "1", 2}, {"flat", "1", 2, 100, true}, {"long", "1", 2}}, 0,
     "", ""},
};

std::string alert_text(const Step& step) {
  return R"({"robot_id":"key","ticker":")" + std::string(kInst) + R"(","trade_qty":")" + step.qty +
         R"(","trade_usdt":"","order_action":")" + step.action +
         R"(","order_price":"100","exchange":"0","takeprofit":"1","TakeProfitRatio":"1.02",)"
         R"("Stoplossratio":"1.01","callbackSpread":"0","callbackRatio":"0","BillingRules":")" +
         std::to_string(step.rule) + R"(","ordType":"market","tdMode":"cross","Protect":"2","time":"t"})";
}

class ProtectionTable : public TradingTest, public ::testing::WithParamInterface<Row> {
 protected:
  // Posts the alert and waits until everything it set off has ended: the
  // trade jobs and the watcher's follow-ups of the orders they queued.
  void post(const Step& step) {
    exchange.set_mark_price(kInst, step.mark);
    if (step.close_fails) exchange.fail_requests("/api/v5/trade/close-position", "51000", "Parameter mgnMode error");
    handle_webhook_signal(alert_text(step));
    wait_trade_jobs_idle();
    int passes = 0;
    pending_order_watcher(follow_up_pending, [&] { return g_pending_orders.size() > 0 && ++passes < 100; });
    ASSERT_EQ(g_pending_orders.size(), 0u) << "an order was never found filled";
    if (step.close_fails) exchange.clear_errors();
  }

  // Exactly one protective order per open position, closing it, for its
  // size; none on a flat position.
  void expect_protected_as_it_stands() {
    const double pos = exchange.position(account->apikey, kInst);
    const auto live = exchange.live_algo_orders(account->apikey);
    if (pos == 0) {
      EXPECT_TRUE(live.empty()) << live.size() << " protective order(s) on a flat position";
      return;
    }
    ASSERT_EQ(live.size(), 1u) << "position " << pos;
    EXPECT_EQ(live[0].instId, kInst);
    EXPECT_EQ(live[0].side, pos > 0 ? "sell" : "buy") << "position " << pos;
    EXPECT_EQ(text_to_double(live[0].sz), std::abs(pos)) << "position " << pos;
    EXPECT_EQ(live[0].reduceOnly, "true");
  }

  std::shared_ptr<AccountRecord> account;
  // The watcher's pauses pass at once.
  ManualClock clock_{std::chrono::system_clock::from_time_t(1772438400)};
  InstantSleeper sleeper_{&clock_};
  ScopedClockOverride clock_override_{clock_};
  ScopedSleeperOverride sleeper_override_{sleeper_};
};

TEST_P(ProtectionTable, EveryPositionIsProtectedAsItStands) {
  const Row& row = GetParam();
  g_receiving = 1;
  account = add_account("a1", kInst, "key");
  add_task(kInst, "key");
  for (size_t i = 0; i < row.steps.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "after alert " << i + 1 << ": " << row.steps[i].action << " "
                                      << row.steps[i].qty);
    post(row.steps[i]);
    expect_protected_as_it_stands();
  }
  EXPECT_EQ(exchange.position(account->apikey, kInst), row.position);
  const auto live = exchange.live_algo_orders(account->apikey);
  if (row.position != 0 && live.size() == 1) {
    EXPECT_EQ(live[0].ordType, "oco");
    EXPECT_EQ(live[0].tpTriggerPx, row.tp);
    EXPECT_EQ(live[0].slTriggerPx, row.sl);
  }
  // The tick was known ahead: no protective order asks it.
  EXPECT_TRUE(exchange.requests_to("/api/v5/public/instruments").empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, ProtectionTable, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
