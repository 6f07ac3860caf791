// The parts of placement and follow-up that need no exchange: the protective
// algo order of every kind, the task totals.
#include <gtest/gtest.h>

#include "trading/alert_handling.h"
#include "trading/order_follow_up.h"
#include "trading/order_protection.h"
#include "trading/task_totals.h"

using namespace korvex;

namespace {

ProtectionSettings settings(int kind) {
  ProtectionSettings s;
  s.jiaoyi = "BTC-USDT-SWAP";
  s.tdMode = "isolated";
  s.takeprofit = kind;
  s.TakeProfitRatio = 1.02f;
  s.Stoplossratio = 1.01f;
  s.callbackSpread = 12.5f;
  s.callbackRatio = 0.015f;
  return s;
}

PositionState position(const char* pos, const char* avg = "100") { return {pos, avg}; }

}  // namespace

TEST(ProtectiveAlgoOrder, EveryKindSendsItsMembers) {
  struct Row {
    int kind;
    const char* ordType;
    const char* reduceOnly;
    bool tp, sl;
    const char* slOrdPx;
    const char* callbackRatio;
    const char* callbackSpread;
  };
  const Row rows[] = {
      {1, "oco", "true", true, true, "-1", "", ""},
      {2, "conditional", "true", true, false, "", "", ""},
      {3, "conditional", "true", false, true, "-1", "", ""},
      {4, "move_order_stop", "", false, false, "-1", "", "12.5"},
      {5, "move_order_stop", "", false, false, "-1", "0.015", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.kind);
    auto o = protective_algo_order(settings(r.kind), position("3"), "buy", "100");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->ordType, r.ordType);
    EXPECT_EQ(o->reduceOnly, r.reduceOnly);
    EXPECT_EQ(o->instId, "BTC-USDT-SWAP");
    EXPECT_EQ(o->tdMode, "isolated");
    EXPECT_EQ(o->side, "sell");
    EXPECT_EQ(o->posSide, "net");
    EXPECT_EQ(o->sz, "3");
    EXPECT_EQ(o->tpTriggerPx, r.tp ? "102" : "");  // 1.02 as typed, not the float's 1.0199999
    EXPECT_EQ(o->tpOrdPx, r.tp ? "-1" : "");
    EXPECT_EQ(o->slTriggerPx, r.sl ? "99.00990099" : "");
    EXPECT_EQ(o->slOrdPx, r.slOrdPx);
    EXPECT_EQ(o->slTriggerPxType, "");
    EXPECT_EQ(o->callbackRatio, r.callbackRatio);
    EXPECT_EQ(o->callbackSpread, r.callbackSpread);
    EXPECT_EQ(o->ccy, "");
    EXPECT_EQ(o->tgtCcy, "");
    EXPECT_EQ(o->activePx, "");
  }
  for (int kind : {0, -1, 6}) EXPECT_FALSE(protective_algo_order(settings(kind), position("3"), "buy", "100"));
}

// The order protects the position as it stands after the fill, whichever way
// the fill went: side and size from the signed position, prices from the
// fill when it opened, added or turned the position, from the position's
// average entry when the fill only reduced it.
TEST(ProtectiveAlgoOrder, FollowsThePositionNotTheFill) {
  struct Row {
    const char* name;
    const char* pos;
    const char* fill_side;
    const char* side, *sz, *tp, *sl;
  };
  const Row rows[] = {
      {"long opened by a buy", "2", "buy", "sell", "2", "102", "99.00990099"},
      {"short opened by a sell", "-2", "sell", "buy", "2", "98.03921569", "101"},
      {"long reduced by a sell: entry 200", "1", "sell", "sell", "1", "204", "198.01980198"},
      {"short reduced by a buy: entry 200", "-1", "buy", "buy", "1", "196.07843137", "202"},
      {"turned to short by a sell", "-1", "sell", "buy", "1", "98.03921569", "101"},
      {"half a contract long", "0.5", "buy", "sell", "0.5", "102", "99.00990099"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto o = protective_algo_order(settings(1), position(r.pos, "200"), r.fill_side, "100");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->ordType, "oco");
    EXPECT_EQ(o->side, r.side);
    EXPECT_EQ(o->sz, r.sz);
    EXPECT_EQ(o->tpTriggerPx, r.tp);
    EXPECT_EQ(o->slTriggerPx, r.sl);
  }
  for (const char* flat : {"0", "", "-0"}) EXPECT_FALSE(protective_algo_order(settings(1), position(flat), "buy", "100"));
}

// A leg whose factor is not above 1 (an empty percent, or the 1 older alert
// texts carry) is left out; the other leg goes alone, never a trigger at the
// entry price.
TEST(ProtectiveAlgoOrder, ALegWithoutItsPercentIsLeftOut) {
  struct Row {
    int kind;
    float tp, sl;
    const char* ordType;  // nullptr: no order
    const char* tpTrigger, *slTrigger;
  };
  const Row rows[] = {
      {1, 0, 1.01f, "conditional", "", "99.00990099"}, {1, 1, 1.01f, "conditional", "", "99.00990099"},
      {1, 1.02f, 0, "conditional", "102", ""},         {1, 1.02f, 1, "conditional", "102", ""},
      {1, 1, 0, nullptr, "", ""},                      {1, 0.98f, 0.5f, nullptr, "", ""},
      {2, 1, 1.01f, nullptr, "", ""},                  {3, 1.02f, 0, nullptr, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << r.kind << " " << r.tp << " " << r.sl);
    ProtectionSettings s = settings(r.kind);
    s.TakeProfitRatio = r.tp;
    s.Stoplossratio = r.sl;
    auto o = protective_algo_order(s, position("3"), "buy", "100");
    if (!r.ordType) {
      EXPECT_FALSE(o);
      continue;
    }
    ASSERT_TRUE(o);
    EXPECT_EQ(o->ordType, r.ordType);
    EXPECT_EQ(o->tpTriggerPx, r.tpTrigger);
    EXPECT_EQ(o->tpOrdPx, *r.tpTrigger ? "-1" : "");
    EXPECT_EQ(o->slTriggerPx, r.slTrigger);
    EXPECT_EQ(o->slOrdPx, *r.slTrigger ? "-1" : "");
  }
}

TEST(ProtectiveAlgoOrder, PricesGoOnTheTickWhenItIsKnown) {
  ProtectionSettings s = settings(1);
  s.tick = "0.1";
  auto o = protective_algo_order(s, position("1"), "buy", "60000.3");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->tpTriggerPx, "61200.3");  // 61200.306
  EXPECT_EQ(o->slTriggerPx, "59406.2");  // 59406.23762...
}

TEST(TaskTotals, EveryFillIsAddedAndRounded) {
  TaskRecord task;
  task.commission = 0.1f;
  task.profit = 1.2f;
  add_fill_to_totals(task, 0.012, -1.235);
  EXPECT_FLOAT_EQ(task.commission, 0.112f);
  EXPECT_FLOAT_EQ(task.profit, -0.035f);
  add_fill_to_totals(task, 0.0125, 0.0005);  // halves round away from zero
  EXPECT_FLOAT_EQ(task.commission, 0.1245f);
  EXPECT_FLOAT_EQ(task.profit, -0.035f);
}
