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
// once, a limit buy at 90 rests. Follow-ups of fills add "query" and
// "position" (and "algos" when a position remains).
const DecisionRow kRows[] = {
    {"LongAfterShortMarket", "long", "short", "market", 0, -2,
     {"order buy 90", "query", "position", "position"}},
    {"LongAfterShortMarketReverse", "long", "short", "market", 1, -2,
     {"order buy 90", "query", "position", "position", "algos", "order buy "}},
    {"LongAfterShortMarketReverseHalfContractLeft", "long", "short", "market", 1, -2.5,
     {"order buy 90", "query", "position", "position", "algos", "order buy "}},
    {"LongAfterFlatMarketReverse", "long", "flat", "market", 1, 0,
     {"order buy 90", "query", "position", "algos", "position"}},
    {"LongAfterShortLimitReverse", "long", "short", "limit", 1, -2,
     {"close", "query", "position", "algos", "limits", "order buy 90", "position", "algos"}},
    {"LongAfterLong", "long", "long", "market", 1, 2, {"order buy 90"}},
    {"LongAfterNothing", "long", "", "limit", 1, 0, {"order buy 90"}},
    {"ShortAfterLongMarketReverse", "short", "long", "market", 1, 2,
     {"order sell 90", "query", "position", "position", "algos", "order sell 90"}},
    // After "short" only the exact text "0" counts as flat.
    {"ShortAfterLongMarketReverseHalfContractLeft", "short", "long", "market", 1, 2.5,
     {"order sell 90", "query", "position", "position"}},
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

}  // namespace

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

INSTANTIATE_TEST_SUITE_P(Rows, DecisionTable, ::testing::ValuesIn(kRows),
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
