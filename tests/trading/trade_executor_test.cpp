#include "trading/trade_executor.h"

#include <gtest/gtest.h>

#include <regex>

#include "trading_fixture.h"
#include "util/number_text.h"

using namespace korvex;
using namespace korvex::testing;

namespace {

struct DecisionRow {
  const char* name;
  const char* action;       // A
  const char* last;         // L
  const char* order_type;   // T
  int reverse;              // R
  double position_before;   // signed contracts held before the alert
  std::vector<std::string> requests;
};

std::ostream& operator<<(std::ostream& os, const DecisionRow& row) { return os << row.name; }

class DecisionTable : public TradingTest, public ::testing::WithParamInterface<DecisionRow> {};

// Quantity 2 at price "90"; the mark price is 100, market orders fill at
// once, a limit buy at 90 rests. Follow-ups of fills add "query",
// "position" and "algos" (the old protection goes, whether a position
// remains or not).
const DecisionRow kDecisionRows[] = {
    {"LongAfterShortMarket", "long", "short", "market", 0, -2,
     {"order buy 90", "query", "position", "algos", "position"}},
    {"LongAfterShortMarketReverse", "long", "short", "market", 1, -2,
     {"order buy 90", "query", "position", "algos", "position", "algos", "order buy "}},
    {"LongAfterShortMarketReverseHalfContractLeft", "long", "short", "market", 1, -2.5,
     {"order buy 90", "query", "position", "algos", "position", "algos", "order buy "}},
    {"LongAfterFlatMarketReverse", "long", "flat", "market", 1, 0,
     {"order buy 90", "position"}},  // an opening order: the watcher follows it up
    {"LongAfterShortLimitReverse", "long", "short", "limit", 1, -2,
     {"close", "query", "position", "algos", "limits", "order buy 90", "position", "algos"}},
    {"LongAfterLong", "long", "long", "market", 1, 2, {"order buy 90"}},
    {"LongAfterNothing", "long", "", "limit", 1, 0, {"order buy 90"}},
    {"ShortAfterLongMarketReverse", "short", "long", "market", 1, 2,
     {"order sell 90", "query", "position", "algos", "position", "algos", "order sell 90"}},
    // After "short" only the exact text "0" counts as flat.
    {"ShortAfterLongMarketReverseHalfContractLeft", "short", "long", "market", 1, 2.5,
     {"order sell 90", "query", "position", "algos", "position"}},
    {"ShortAfterFlatLimit", "short", "flat", "limit", 0, 0,
     {"close", "algos", "limits", "order sell 90", "position"}},
    {"ShortAfterShort", "short", "short", "limit", 1, -2, {"order sell 90"}},
    {"FlatAfterLongMarket", "flat", "long", "market", 0, 2, {"close", "query", "position", "algos"}},
    {"FlatAfterLongMarketReverse", "flat", "long", "market", 1, 2,
     {"close", "query", "position", "algos", "algos", "order sell 90"}},
    {"FlatAfterShortLimitReverse", "flat", "short", "limit", 1, -2,
     {"limits", "close", "query", "position", "algos", "algos", "order buy 90"}},
    {"FlatAfterFlatReverse", "flat", "flat", "market", 1, 0, {"close", "algos"}},
    {"EmptyActionDoesNothing", "", "short", "market", 1, -2, {}},
    {"UpperCaseActionDoesNothing", "LONG", "short", "market", 1, -2, {}},
};

TEST_P(DecisionTable, SendsExactlyTheseRequests) {
  const DecisionRow& row = GetParam();
  auto account_record = add_account("a1");
  auto task = add_task(kInst, "key");
  task->signal = row.last;
  if (row.position_before != 0) exchange.set_position(account_record->apikey, kInst, row.position_before, 100);

  AlertFields alert;
  alert.order_action = row.action;
  alert.signal = row.last;
  alert.ordType = row.order_type;
  alert.tdMode = "cross";
  alert.BillingRules = row.reverse;
  alert.jiaoyi = kInst;
  alert.order_price = "90";
  alert.trade_qty = "2";
  execute_trade_signal(trade_account(1), task, alert);

  EXPECT_EQ(request_lines(), row.requests);
  // The last action is recorded when an alert's jobs are posted, never by a job.
  EXPECT_EQ(task->signal, row.last);
}

INSTANTIATE_TEST_SUITE_P(Rows, DecisionTable, ::testing::ValuesIn(kDecisionRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TradingTest, CloseCarriesZxAccountAndMillisecondsAndIsFollowedUpByThatId) {
  add_account("a1");
  auto second = add_account("a2");
  exchange.set_position(second->apikey, kInst, 3, 100);
  close_position_checked(trade_account(2), kInst, "isolated");
  const auto closes = exchange.requests_to("/api/v5/trade/close-position");
  ASSERT_EQ(closes.size(), 1u);
  const auto body = nlohmann::json::parse(closes[0].body);
  const std::string id = body.value("clOrdId", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("Zx2[0-9]{13}"))) << id;
  EXPECT_EQ(body.value("mgnMode", ""), "isolated");
  EXPECT_EQ(body.value("autoCxl", ""), "true");
  EXPECT_EQ(body.value("posSide", "?"), "");
  const auto queries = exchange.requests_to("/api/v5/trade/order");
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries[0].query_param("clOrdId"), id);
  EXPECT_EQ(queries[0].query_param("ordId"), "");
  EXPECT_NE(log_text().find("[a2]==>平仓成功"), std::string::npos);
}

TEST(CloseClientId, TwoClosesInOneMillisecondGetDifferentIds) {
  ManualClock clock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123)));
  ScopedClockOverride over(clock);
  const std::string a = make_close_client_id(1), b = make_close_client_id(1);
  EXPECT_TRUE(std::regex_match(a, std::regex("Zx1[0-9]{13}"))) << a;
  EXPECT_TRUE(std::regex_match(b, std::regex("Zx1[0-9]{13}"))) << b;
  EXPECT_NE(a, b);
}

TEST_F(TradingTest, ARefusedCloseLogsTheExchangeMessageAndStillCancelsAlgos) {
  add_account("a1");
  close_position_checked(trade_account(1), kInst, "cross");
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"close", "algos"}));
  EXPECT_NE(log_text().find("[a1]==>Position does not exist"), std::string::npos) << log_text();
}

class CloseTest : public OneFollowerTest {
 protected:
  InstantSleeper sleeper;
  ScopedSleeperOverride sleep_override{sleeper};
};

TEST_F(CloseTest, AClosesProtectionGoesOnlyWithThePosition) {
  const std::string close = "/api/v5/trade/close-position";
  struct Row {
    const char* name;
    std::function<void(fake::FakeExchange&)> fault;
    bool executed;        // the exchange closed the position
    const char* outcome;  // the line and notice of a close not known to have executed; "" for none
  };
  const Row rows[] = {
      {"server error, closed",
       [&](fake::FakeExchange& x) { x.set_fault(close, fake::Fault::http_500, 1, /*after_processing=*/true); }, true,
       ""},
      {"server error, not closed", [&](fake::FakeExchange& x) { x.set_fault(close, fake::Fault::http_500, 1); },
       false, "平仓未成交：HTTP 500 Internal Server Error"},
      {"hang-up, closed",
       [&](fake::FakeExchange& x) { x.set_fault(close, fake::Fault::drop, 1, /*after_processing=*/true); }, true, ""},
      {"hang-up, not closed", [&](fake::FakeExchange& x) { x.set_fault(close, fake::Fault::drop, 1); }, false,
       "平仓未成交：712 服务器未响应!"},
      {"unreadable, look-ups fail, not closed",
       [&](fake::FakeExchange& x) {
         x.set_fault(close, fake::Fault::garbage, 1);
         x.set_fault("GET /api/v5/trade/order", fake::Fault::http_500, 3);
       },
       false, "平仓结果未知：交易所回复无法解析"},
      {"unreadable, look-ups fail, closed",
       [&](fake::FakeExchange& x) {
         x.set_fault(close, fake::Fault::garbage, 1, /*after_processing=*/true);
         x.set_fault("GET /api/v5/trade/order", fake::Fault::http_500, 3);
       },
       true, "平仓结果未知：交易所回复无法解析"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto sink = std::make_shared<MemoryLogSink>();
    set_log_sink(sink);
    wait_trade_notices_idle();
    robot.clear();
    g_pending_orders.clear();
    exchange.set_position(account->apikey, kInst, 2, 100);
    fake::ExchangeAlgoOrder protect;
    protect.instId = kInst;
    protect.ordType = "oco";
    exchange.add_algo_order(account->apikey, protect);
    row.fault(exchange);

    close_position_checked(trade_account(1), kInst, "cross", task);
    wait_trade_notices_idle();
    const std::string log = sink->all_text(0);
    const auto messages = robot.messages();
    EXPECT_EQ(exchange.position(account->apikey, kInst), row.executed ? 0 : 2);
    const bool known = std::string(row.outcome).empty();
    // Protection goes exactly when the close is known to have executed.
    EXPECT_EQ(exchange.live_algo_orders(account->apikey).empty(), known) << log;
    if (known) {
      EXPECT_NE(log.find("[a1]==>平仓成功"), std::string::npos) << log;
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_NE(messages[0].content.find("平仓消息提醒"), std::string::npos);
      EXPECT_EQ(g_pending_orders.size(), 0u);
      continue;
    }
    const std::string text = "币种：TEST-USDT-SWAP\r\n" + std::string(row.outcome) +
                             "\r\n止盈止损委托保持不变，请核对持仓，平仓客户订单号 Zx1";
    EXPECT_NE(log.find("[a1]==>\r\n" + text), std::string::npos) << log;
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_NE(messages[0].content.find(text), std::string::npos) << messages[0].content;

    // The watcher keeps looking the close up: once it shows filled, the
    // protection goes with the position.
    ASSERT_EQ(g_pending_orders.size(), 1u);
    const PendingOrder entry = *g_pending_orders.at(1);
    EXPECT_TRUE(entry.by_client_id);
    EXPECT_EQ(entry.task, task);
    EXPECT_EQ(follow_up_pending(entry),
              row.executed ? FollowUpResult::kHandled : FollowUpResult::kUnknownOrder);
    EXPECT_EQ(exchange.live_algo_orders(account->apikey).empty(), row.executed);
  }
}

TEST_F(CloseTest, ACloseRefusedWhileThePositionStaysKeepsItsProtection) {
  exchange.set_position(account->apikey, kInst, 2, 100);
  fake::ExchangeAlgoOrder protect;
  protect.instId = kInst;
  protect.ordType = "conditional";
  exchange.add_algo_order(account->apikey, protect);
  exchange.fail_requests("/api/v5/trade/close-position", "51000", "Parameter mgnMode error");
  close_position_checked(trade_account(1), kInst, "cross", task);
  EXPECT_EQ(exchange.live_algo_orders(account->apikey).size(), 1u);
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"close"}));
  EXPECT_NE(log_text().find("[a1]==>Parameter mgnMode error"), std::string::npos) << log_text();
}

TEST_F(CloseTest, AReverseAfterACloseThatDidNotExecuteLeavesTheProtectionToTheReverseOrdersFollowUp) {
  exchange.set_position(account->apikey, kInst, 5, 100);
  fake::ExchangeAlgoOrder protect;
  protect.instId = kInst;
  protect.ordType = "oco";
  protect.sz = "5";
  exchange.add_algo_order(account->apikey, protect);
  {
    std::lock_guard lock(task->mu);
    task->takeprofit = 3;
    task->Stoplossratio = 1.01f;
  }
  exchange.set_fault("/api/v5/trade/close-position", fake::Fault::http_500, 1);

  AlertFields alert;
  alert.order_action = "flat";
  alert.signal = "long";
  alert.ordType = "market";
  alert.tdMode = "cross";
  alert.BillingRules = 1;
  alert.jiaoyi = kInst;
  alert.order_price = "100";
  alert.trade_qty = "2";
  execute_trade_signal(trade_account(1), task, alert);
  EXPECT_EQ(exchange.position(account->apikey, kInst), 3);
  // Three contracts are still long: the old protection stays...
  ASSERT_EQ(exchange.live_algo_orders(account->apikey).size(), 1u);

  // ...until the reverse order's follow-up protects what is there.
  std::optional<PendingOrder> sell;
  for (const auto& entry : g_pending_orders.snapshot())
    if (!entry.by_client_id) sell = entry;
  ASSERT_TRUE(sell);
  EXPECT_EQ(follow_up_pending(*sell), FollowUpResult::kHandled);
  const auto live = exchange.live_algo_orders(account->apikey);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].sz, "3");
}

}  // namespace
