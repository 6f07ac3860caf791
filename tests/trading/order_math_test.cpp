// The parts of placement and follow-up that need no exchange: the protective
// algo order of every kind, the task totals, replace_substrings.
#include <gtest/gtest.h>

#include "trading/alert_handling.h"
#include "trading/order_follow_up.h"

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
    auto o = protective_algo_order(settings(r.kind), "buy", "100", "3");
    ASSERT_TRUE(o);
    EXPECT_EQ(o->ordType, r.ordType);
    EXPECT_EQ(o->reduceOnly, r.reduceOnly);
    EXPECT_EQ(o->instId, "BTC-USDT-SWAP");
    EXPECT_EQ(o->tdMode, "isolated");
    EXPECT_EQ(o->side, "sell");
    EXPECT_EQ(o->posSide, "net");
    EXPECT_EQ(o->sz, "3");
    EXPECT_EQ(o->tpTriggerPx, r.tp ? "101.9999980927" : "");
    EXPECT_EQ(o->tpOrdPx, r.tp ? "-1" : "");
    EXPECT_EQ(o->slTriggerPx, r.sl ? "99.00990192498" : "");
    EXPECT_EQ(o->slOrdPx, r.slOrdPx);
    EXPECT_EQ(o->slTriggerPxType, "");
    EXPECT_EQ(o->callbackRatio, r.callbackRatio);
    EXPECT_EQ(o->callbackSpread, r.callbackSpread);
    EXPECT_EQ(o->ccy, "");
    EXPECT_EQ(o->tgtCcy, "");
    EXPECT_EQ(o->activePx, "");
  }
  for (int kind : {0, -1, 6}) EXPECT_FALSE(protective_algo_order(settings(kind), "buy", "100", "3"));
}

TEST(ProtectiveAlgoOrder, ASellFillMirrorsThePricesAndTheSide) {
  auto o = protective_algo_order(settings(1), "sell", "100", "2");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->side, "buy");
  EXPECT_EQ(o->tpTriggerPx, "98.03921751956");  // 100 / 1.02f
  EXPECT_EQ(o->slTriggerPx, "100.9999990463");  // 100 * 1.01f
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

TEST(ReplaceSubstrings, ReplacesAsAskedAndOnlyAtCharacterStarts) {
  EXPECT_EQ(replace_substrings("-0.5", "-", ""), "0.5");
  EXPECT_EQ(replace_substrings("a-b-c", "-", ""), "abc");
  EXPECT_EQ(replace_substrings("Hello hello HELLO", "hello", "x"), "x x x");
  EXPECT_EQ(replace_substrings("Hello hello", "hello", "x", 0, 0, true), "Hello x");
  EXPECT_EQ(replace_substrings("aaaa", "a", "b", 2), "bbaa");
  EXPECT_EQ(replace_substrings("aaaa", "a", "b", 0, 3), "aabb");
  EXPECT_EQ(replace_substrings("abc", "", "x"), "abc");
  EXPECT_EQ(replace_substrings("量化交易", "交易", "trade"), "量化trade");
  // "\x8C" is the last byte of "交"; it never matches inside the character.
  EXPECT_EQ(replace_substrings("交", "\x8C", "x"), "交");
  EXPECT_EQ(replace_substrings("{a}{b}", {{"{a}", "1"}, {"{b}", "2"}, {"", "z"}}), "12");
}
