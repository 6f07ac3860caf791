/*
 * Tests what follows an order placement. The follow-up reads the fill, sends a notice to the fake
 * robot, credits the fee and profit to the task that placed the order and places its protective
 * algo order. Orders whose outcome is still open go to a queue, which the watcher walks. The
 * fixture adds to OneFollowerTest a fixed clock, so notice headers can be rebuilt, and a sleeper
 * that ends the watcher after one walk. Tests run placements, closes, alerts or the follow-up
 * functions directly, then compare the exchange's request lines, the queued entries, the notices
 * and the run log. Faults set on the fake decide whether a reply is lost before or after the
 * exchange acts, and so whether the client looks up, resends or queues.
 */
#include "trading/order_follow_up.h"

#include <gtest/gtest.h>

#include <thread>

#include "trading/instrument_ticks.h"
#include "trading/order_placement.h"
#include "trading/pending_orders.h"
#include "trading/pending_watcher.h"
#include "trading/run_log.h"
#include "trading/trade_account.h"
#include "trading/trade_executor.h"
#include "trading_fixture.h"

using namespace korvex;
using namespace korvex::testing;
using namespace std::chrono_literals;

namespace {

// Never blocks; the end-of-pass wait of the watcher ends receiving, so the
// watcher walks its list exactly once.
class OnePassSleeper : public Sleeper {
 public:
  // Returns true without waiting and records each pause, so tests can count them: 100 ms per
  // placement attempt without a usable reply and 200 ms per watcher walk.
  bool sleep_for(std::chrono::milliseconds d) override {
    // Placement and watcher code may call this from different threads, so the list is guarded.
    std::lock_guard lock(mu_);
    waits_.push_back(static_cast<int>(d.count()));
    if (d == 200ms) g_receiving = 0;
    return true;
  }
  // Returns a copy taken under the lock.
  std::vector<int> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<int> waits_;
};

class FollowUpTest : public OneFollowerTest {
 protected:
  // Sets g_receiving to 1 before the call; the sleeper's 200 ms hook sets it back to 0, which is
  // how this call returns after one walk.
  void run_one_watcher_pass() {
    g_receiving = 1;
    pending_order_watcher();
  }

  // The notices the robot received, without the fixed first lines.
  std::vector<std::string> notice_bodies() {
    // Waits until queued notices are sent, so robot.messages() is complete.
    wait_trade_notices_idle();
    // The clock moves only when a test advances it, so every notice shares this header, which ends
    // with the account note.
    const std::string head = "量化运行提醒：\r\n" + datetime_text(current_clock().now()) + "\r\n账号备注：a1\r\n";
    std::vector<std::string> out;
    for (const auto& m : robot.messages()) {
      EXPECT_EQ(m.content.rfind(head, 0), 0u) << m.content;
      // min keeps substr from throwing when a message is shorter than the header; the failed check
      // above already reports that case.
      out.push_back(m.content.substr(std::min(head.size(), m.content.size())));
    }
    return out;
  }

  // A fixed time, so the notices' date-time text is known.
  ManualClock clock{std::chrono::system_clock::now()};
  // Declared after clock, so the clock is built before the override that refers to it; sleeper and
  // its override follow the same order.
  ScopedClockOverride clock_override{clock};
  OnePassSleeper sleeper;
  ScopedSleeperOverride sleep_override{sleeper};
};

// The fourth argument to place_order_checked is the size, matching the quantities 2, 1 and 3 in
// the notices below.
TEST_F(FollowUpTest, NoticeTextsOfTheThreeModes) {
  // Mode "2": a placement with the note is followed up at once.
  place_order_checked(trade_account(1), kInst, "", "2", "buy", "cross", "market", kCloseNote);
  // Mode "": queued, then found by the watcher.
  place_order_checked(trade_account(1), kInst, "", "1", "buy", "cross", "market");
  // Without a note the order waits in the queue until the watcher finds it filled.
  ASSERT_EQ(g_pending_orders.size(), 1u);
  run_one_watcher_pass();
  EXPECT_EQ(g_pending_orders.size(), 0u);
  // Mode "1": the close, looked up by its client order id.
  close_position_checked(trade_account(1), kInst, "cross");

  // Fees follow quantity × 100 × 0.05 %: 2 gives 0.1, 1 gives 0.05 and 3 gives 0.15. The close
  // sells the whole 2 + 1 = 3, and only modes 2 and 1 carry the close header and a profit line.
  EXPECT_EQ(notice_bodies(),
            (std::vector<std::string>{
                "平仓消息提醒\r\n币种：TEST-USDT-SWAP\r\n成交方向：buy\r\n成交价格：100\r\n买入数量：2\r\n"
                "手续费：0.1\r\n本次利润：0\r\n\r\n",
                "币种：TEST-USDT-SWAP\r\n成交方向：buy\r\n成交价格：100\r\n买入数量：1\r\n手续费：0.05\r\n\r\n",
                "平仓消息提醒\r\n币种：TEST-USDT-SWAP\r\n成交方向：sell\r\n成交价格：100\r\n买入数量：3\r\n"
                "手续费：0.15\r\n本次利润：0\r\n\r\n"}));
  const std::string log = log_text();
  EXPECT_NE(log.find("[a1]==>下单成功"), std::string::npos);
}

TEST_F(FollowUpTest, TotalsAfterTwoFillsAreRoundedOnTheirDigits) {
  // Both totals start at 0, so the sums below come only from these two closes.
  task->commission = 0;
  task->profit = 0;
  // Long 1 at 101.2345 closed at the mark of 100.
  exchange.set_position(account->apikey, kInst, 1, 101.2345);
  close_position_checked(trade_account(1), kInst, "cross");  // pnl -1.2345, fee -0.05
  // Short 1 at 25 closed at 24.69; the fee is 24.69 × 0.05 % = 0.012345.
  exchange.set_mark_price(kInst, 24.69);
  exchange.set_position(account->apikey, kInst, -1, 25);
  close_position_checked(trade_account(1), kInst, "cross");  // pnl 0.31, fee -0.012345

  const auto notices = notice_bodies();
  ASSERT_EQ(notices.size(), 2u);
  // The notice shows three decimals: -1.2345 as -1.235 and 0.012345 as 0.012.
  EXPECT_NE(notices[0].find("手续费：0.05\r\n本次利润：-1.235\r\n"), std::string::npos) << notices[0];
  EXPECT_NE(notices[1].find("手续费：0.012\r\n本次利润：0.31\r\n"), std::string::npos) << notices[1];
  // The totals match the three-decimal values: 0.05 + 0.012 = 0.062 and -1.235 + 0.31 = -0.925.
  EXPECT_FLOAT_EQ(task->commission, 0.062f);
  EXPECT_FLOAT_EQ(task->profit, -0.925f);
}

TEST_F(FollowUpTest, ProtectiveOrderOfEveryKindAfterABuyFill) {
  struct Row {
    int kind;
    const char* ordType;
    const char* reduceOnly;
    const char* tpTriggerPx;
    const char* slTriggerPx;
    const char* slOrdPx;
  };
  // Kind 1 sets both triggers, 2 take-profit only, 3 stop-loss only, and 4 and 5 trailing stops;
  // 102 = 100 × 1.02, and 99.01 is 100 / 1.01 = 99.0099… rounded.
  const Row rows[] = {{1, "oco", "true", "102", "99.01", "-1"},
                      {2, "conditional", "true", "102", "", ""},
                      {3, "conditional", "true", "", "99.01", "-1"},
                      {4, "move_order_stop", "", "", "", "-1"},
                      {5, "move_order_stop", "", "", "", "-1"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.kind);
    {
      // Written under the task's mutex, since the task is shared with the code under test.
      std::lock_guard lock(task->mu);
      task->takeprofit = row.kind;
      task->TakeProfitRatio = 1.02f;
      task->Stoplossratio = 1.01f;
      task->callbackSpread = 2.5f;
      task->callbackRatio = 0.01f;
      // The protective order takes the task's isolated mode, not the placement's cross.
      task->tdMode = "isolated";
    }
    // Flat before each buy of 2, so the protective sell is for exactly 2.
    exchange.set_position(account->apikey, kInst, 0, 0);
    place_order_checked(trade_account(1), kInst, "", "2", "buy", "cross", "market", kCloseNote);
    const auto live = exchange.live_algo_orders(account->apikey);
    ASSERT_EQ(live.size(), 1u);  // the previous kind's order was cancelled first
    const auto& a = live[0];
    EXPECT_EQ(a.ordType, row.ordType);
    EXPECT_EQ(a.reduceOnly, row.reduceOnly);
    EXPECT_EQ(a.tpTriggerPx, row.tpTriggerPx);
    EXPECT_EQ(a.slTriggerPx, row.slTriggerPx);
    EXPECT_EQ(a.slOrdPx, row.slOrdPx);
    EXPECT_EQ(a.tdMode, "isolated");
    EXPECT_EQ(a.side, "sell");
    EXPECT_EQ(a.posSide, "net");
    EXPECT_EQ(a.sz, "2");
    // Only kind 4 sends the task's spread, and only kind 5 its ratio.
    EXPECT_EQ(a.callbackSpread, row.kind == 4 ? "2.5" : "");
    EXPECT_EQ(a.callbackRatio, row.kind == 5 ? "0.01" : "");
  }
}

// Trigger prices go on the instrument's price step known ahead. While a
// failed look-up leaves none they keep at most 8 decimals; once a minute has
// passed, the next protective order asks the step on its way and is placed
// on it.
TEST_F(FollowUpTest, TriggerPricesGoOnTheTickKnownAheadAndAFailedLookUpWaitsAMinute) {
  // The instrument's price step is 0.5.
  exchange.add_instrument(kInst, /*ctVal=*/1, /*lotSz=*/1, /*mark=*/100, /*tickSz=*/"0.5");
  clear_instrument_ticks();
  // The next instruments request gets garbage, so the look-up just below fails and leaves no step.
  exchange.set_fault("/api/v5/public/instruments", fake::Fault::garbage, 1);
  ask_instrument_ticks_now({kInst});
  EXPECT_NE(log_text().find("价格步长查询失败"), std::string::npos) << log_text();
  task->takeprofit = 1;
  task->TakeProfitRatio = 1.02f;
  task->Stoplossratio = 1.01f;
  const std::string path = "/api/v5/public/instruments";
  auto instrument_requests = [&] { return exchange.requests_to(path).size(); };
  struct Row {
    const char* name;
    std::chrono::seconds later;  // since the row before
    const char* sl;
    size_t asked;  // instrument requests once the order is protected
  };
  // Delays add up: 0, then 59, then 1 more makes 60 seconds since the failure, when the placement
  // asks again. Without a step the stop-loss keeps 8 decimals, 99.00990099; on the 0.5 step it is
  // 99.
  const Row rows[] = {{"just failed", 0s, "99.00990099", 1},
                      {"within the minute", 59s, "99.00990099", 1},
                      {"a minute on: asked on the order's way", 1s, "99", 2},
                      {"known now", 0s, "99", 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    clock.advance(row.later);
    exchange.set_position(account->apikey, kInst, 0, 0);
    place_order_checked(trade_account(1), kInst, "", "1", "buy", "cross", "market", kCloseNote);
    const auto live = exchange.live_algo_orders(account->apikey);
    ASSERT_EQ(live.size(), 1u);
    EXPECT_EQ(live[0].tpTriggerPx, "102");
    EXPECT_EQ(live[0].slTriggerPx, row.sl);  // 99.0099... without the step
    // One request at the failure, a second once the minute has passed, and none once the step is
    // known.
    EXPECT_EQ(instrument_requests(), row.asked);
  }
}

TEST_F(FollowUpTest, PartOfAContractIsProtectedToo) {
  task->takeprofit = 1;
  task->TakeProfitRatio = 1.02f;
  task->Stoplossratio = 1.01f;
  // Short 1.5, then a buy of 2 leaves long 0.5.
  exchange.set_position(account->apikey, kInst, -1.5, 100);
  place_order_checked(trade_account(1), kInst, "", "2", "buy", "cross", "market", kCloseNote);
  EXPECT_EQ(exchange.position(account->apikey, kInst), 0.5);
  const auto live = exchange.live_algo_orders(account->apikey);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].side, "sell");
  // The protective order covers the resulting 0.5, not the 2 that were bought.
  EXPECT_EQ(live[0].sz, "0.5");
}

TEST_F(FollowUpTest, AFillWithoutATaskIsNoticedAndLoggedButNotCredited) {
  // With g_tasks empty, the fill has no task to credit.
  g_tasks.clear();
  exchange.set_position(account->apikey, kInst, 1, 100);
  close_position_checked(trade_account(1), kInst, "cross");
  EXPECT_EQ(notice_bodies().size(), 1u);
  EXPECT_NE(log_text().find("没有该币种的任务"), std::string::npos) << log_text();
  // No position read, no clean-up after the query (the close step's own algo
  // cancellation still follows).
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"close", "query", "algos"}));
}

TEST_F(FollowUpTest, ARefusedPlacementIsNoticedAndLoggedAndNotQueued) {
  // A size of "0" is refused with Parameter sz error.
  place_order_checked(trade_account(1), kInst, "", "0", "buy", "cross", "market");
  // A refused placement is not queued for the watcher.
  EXPECT_EQ(g_pending_orders.size(), 0u);
  const auto notices = notice_bodies();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].rfind("币种：TEST-USDT-SWAP\r\n发生错误：Parameter sz error\r\n", 0), 0u) << notices[0];
  EXPECT_NE(log_text().find("[a1]==>Parameter sz error"), std::string::npos) << log_text();
}

TEST_F(FollowUpTest, AnUnreadableReplyIsLookedUpBeforeAnythingIsSentAgain) {
  // The single faulty reply goes to the first request, the POST, before the exchange stores
  // anything; the query after it gets a normal answer.
  exchange.set_fault("/api/v5/trade/order", fake::Fault::garbage, 1);
  place_order_checked(trade_account(1), kInst, "", "1", "buy", "cross", "market");
  EXPECT_EQ(exchange.orders(account->apikey).size(), 1u);
  // The reply can't be read and the look-up does not find the order, so it is sent again.
  ASSERT_EQ(request_lines(), (std::vector<std::string>{"order buy ", "query", "order buy "}));
  // Both sends carry the same client order id, the look-up asks for it.
  const auto sent = exchange.requests();
  ASSERT_EQ(sent.size(), 3u);
  const auto id = nlohmann::json::parse(sent[2].body).value("clOrdId", "");
  EXPECT_FALSE(id.empty());
  EXPECT_EQ(nlohmann::json::parse(sent[0].body).value("clOrdId", ""), id);
  EXPECT_EQ(sent[1].query_param("clOrdId"), id);
  EXPECT_EQ(g_pending_orders.size(), 1u);
  // One pause, for the single attempt without a usable reply.
  EXPECT_EQ(sleeper.waits(), (std::vector<int>{100}));
}

TEST_F(FollowUpTest, AnOrderTheExchangeTookIsNotPlacedTwice) {
  // The exchange places the order, but its answer is lost.
  exchange.set_fault("POST /api/v5/trade/order", fake::Fault::garbage, 1, /*after_processing=*/true);
  place_order_checked(trade_account(1), kInst, "", "1", "buy", "cross", "market");
  const auto orders = exchange.orders(account->apikey);
  ASSERT_EQ(orders.size(), 1u);
  // The look-up finds the order, so nothing is sent again.
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"order buy ", "query"}));
  ASSERT_EQ(g_pending_orders.size(), 1u);
  // The queued entry carries the exchange's order id that the look-up found.
  EXPECT_EQ(g_pending_orders.at(1)->ordId, orders[0].ordId);
  EXPECT_NE(log_text().find("[a1]==>下单成功"), std::string::npos);
}

TEST_F(FollowUpTest, PlacementsStopAtTheBound) {
  // A count of -1 keeps the fault on every POST, and since it strikes before processing, the
  // exchange never stores an order.
  exchange.set_fault("POST /api/v5/trade/order", fake::Fault::garbage, -1);
  place_order_checked(trade_account(1), kInst, "", "1", "buy", "cross", "market");
  EXPECT_TRUE(exchange.orders(account->apikey).empty());
  // Three attempts, each a send and a look-up, with a pause after each.
  EXPECT_EQ(request_lines(),
            (std::vector<std::string>{"order buy ", "query", "order buy ", "query", "order buy ", "query"}));
  EXPECT_EQ(sleeper.waits(), (std::vector<int>{100, 100, 100}));
  EXPECT_NE(log_text().find("[a1]==>下单失败：交易所无有效回复，已尝试3次"), std::string::npos) << log_text();
  EXPECT_EQ(notice_bodies().size(), 1u);
  // Should the order still show up, the watcher follows it up.
  ASSERT_EQ(g_pending_orders.size(), 1u);
  // by_client_id: the entry holds the client order id, so the watcher looks it up by that.
  EXPECT_TRUE(g_pending_orders.at(1)->by_client_id);
}

TEST_F(FollowUpTest, WhenNoReplyCanBeReadNothingIsSentAgain) {
  // The placement may have reached the exchange; as long as no look-up can
  // tell, sending again could double it.
  exchange.set_fault("/api/v5/trade/order", fake::Fault::http_500, -1);
  place_order_checked(trade_account(1), kInst, "", "1", "buy", "cross", "market");
  EXPECT_TRUE(exchange.orders(account->apikey).empty());
  // One send, then three look-ups that can't be read, and no second send.
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"order buy ", "query", "query", "query"}));
  EXPECT_NE(log_text().find("下单结果未知"), std::string::npos) << log_text();
  EXPECT_EQ(notice_bodies().size(), 1u);
  // The watcher keeps looking for it by its client order id.
  ASSERT_EQ(g_pending_orders.size(), 1u);
  const PendingOrder queued = *g_pending_orders.at(1);
  EXPECT_TRUE(queued.by_client_id);
  // The entry's ordId field holds the client order id of the first send.
  EXPECT_EQ(queued.ordId, nlohmann::json::parse(exchange.requests()[0].body).value("clOrdId", "?"));
  // An empty mode, as for a placement without a note.
  EXPECT_EQ(queued.mode, "");
}

TEST_F(FollowUpTest, AnOpenPlacementFoundFilledLaterIsFollowedUpAndProtected) {
  {
    std::lock_guard lock(task->mu);
    // Kind 3, stop-loss only, so the check below reads slTriggerPx.
    task->takeprofit = 3;
    task->Stoplossratio = 1.01f;
  }
  // The exchange takes the order but its answer is a server error, and no
  // look-up can reach it.
  exchange.set_market_orders_fill(false);
  exchange.set_fault("POST /api/v5/trade/order", fake::Fault::http_500, 1, /*after_processing=*/true);
  // Three failing queries use up every look-up the placement makes, so the outcome stays open; the
  // later follow_up_pending calls get normal answers.
  exchange.set_fault("GET /api/v5/trade/order", fake::Fault::http_500, 3);
  // The task is passed along, so the queued entry names it.
  place_order_checked(trade_account(1), kInst, "", "2", "buy", "cross", "market", {}, task);
  ASSERT_EQ(g_pending_orders.size(), 1u);
  const PendingOrder queued = *g_pending_orders.at(1);
  EXPECT_EQ(queued.task, task);
  const auto notices = notice_bodies();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_NE(notices[0].find("下单结果未知"), std::string::npos) << notices[0];

  EXPECT_EQ(follow_up_pending(queued), FollowUpResult::kNotFilled);  // live
  const auto orders = exchange.orders(account->apikey);
  ASSERT_EQ(orders.size(), 1u);
  ASSERT_TRUE(exchange.fill_order(orders[0].ordId));
  // Now filled: the follow-up credits the task and places the stop-loss for the position of 2 at
  // 99.01.
  EXPECT_EQ(follow_up_pending(queued), FollowUpResult::kHandled);
  const auto live = exchange.live_algo_orders(account->apikey);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].sz, "2");
  EXPECT_EQ(live[0].slTriggerPx, "99.01");
  EXPECT_GT(task->commission, 0.0f);
}

TEST_F(FollowUpTest, EachFillBelongsToTheTaskWhoseAlertPlacedIt) {
  // Two tasks on one coin, told apart by their protective order: the first
  // protects by a stop-loss in cross margin, the second by a take-profit in
  // isolated margin.
  auto second = add_task(kInst, "key2");
  {
    std::lock_guard lock(task->mu);
    task->takeprofit = 3;
    task->Stoplossratio = 1.01f;
  }
  {
    std::lock_guard lock(second->mu);
    second->takeprofit = 2;
    second->TakeProfitRatio = 1.05f;
    second->tdMode = "isolated";
  }
  struct Row {
    const char* name;
    int task;               // 1 or 2
    const char* action;
    const char* last;
    double position_before;
    bool protected_after;   // a position is left to protect
  };
  // action and last fill order_action and signal; position_before is the position held before the
  // alert, entered at 90.
  const Row rows[] = {
      {"opening order found by the watcher, second task", 2, "long", "", 0, true},
      {"opening order found by the watcher, first task", 1, "long", "", 0, true},
      {"order after a close, followed up at once, second task", 2, "short", "long", 1, true},
      {"order after a close, followed up at once, first task", 1, "short", "long", 1, true},
      {"close, second task", 2, "flat", "long", 2, false},
      {"close, first task", 1, "flat", "short", -2, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& t : {task, second}) {
      std::lock_guard lock(t->mu);
      t->commission = 0;
      t->profit = 0;
    }
    // Entry at 90 against fills at 100, so a close realises (100 − 90) × position: 2 gives 20 and
    // −2 gives −20.
    exchange.set_position(account->apikey, kInst, row.position_before, 90);
    const auto placing = row.task == 1 ? task : second;
    const auto other = row.task == 1 ? second : task;

    AlertFields alert;
    alert.order_action = row.action;
    alert.signal = row.last;
    alert.ordType = "market";
    alert.tdMode = "cross";
    alert.jiaoyi = kInst;
    alert.order_price = "100";
    alert.trade_qty = "3";
    execute_trade_signal(trade_account(1), placing, alert);
    // Opening orders go to the queue, and one watcher pass follows them up.
    if (g_pending_orders.size() > 0) run_one_watcher_pass();
    EXPECT_EQ(g_pending_orders.size(), 0u);

    EXPECT_GT(placing->commission, 0.0f);
    EXPECT_EQ(other->commission, 0.0f);
    EXPECT_EQ(other->profit, 0.0f);
    if (std::string(row.action) == "flat") {
      EXPECT_FLOAT_EQ(placing->profit, row.position_before * 10);
    }
    const auto live = exchange.live_algo_orders(account->apikey);
    // After a close there is nothing to protect, and no algo order is left.
    if (!row.protected_after) {
      EXPECT_TRUE(live.empty());
      continue;
    }
    ASSERT_EQ(live.size(), 1u);
    // The protective order shows which task it came from: cross with a stop-loss for the first,
    // isolated with a take-profit for the second.
    if (row.task == 1) {
      EXPECT_EQ(live[0].tdMode, "cross");
      EXPECT_FALSE(live[0].slTriggerPx.empty());
      EXPECT_TRUE(live[0].tpTriggerPx.empty());
    } else {
      EXPECT_EQ(live[0].tdMode, "isolated");
      EXPECT_TRUE(live[0].slTriggerPx.empty());
      EXPECT_FALSE(live[0].tpTriggerPx.empty());
    }
  }
}

TEST_F(FollowUpTest, AFailedProtectiveOrderIsRetriedWhenItMayPassAndElseReported) {
  {
    std::lock_guard lock(task->mu);
    task->takeprofit = 1;
    task->TakeProfitRatio = 1.02f;
    task->Stoplossratio = 1.01f;
  }
  struct Row {
    const char* name;
    std::function<void(fake::FakeExchange&)> fault;
    size_t sends;         // protective orders sent
    bool protected_after;
    const char* reason;   // in the log line and the notice; "" for none
  };
  const std::string algo = "/api/v5/trade/order-algo";
  // Transient failures are retried, up to three sends in all; a failure after the exchange took
  // the order is not sent again; a refusal such as 51008 is sent once.
  const Row rows[] = {
      {"server error, then placed", [&](fake::FakeExchange& x) { x.set_fault(algo, fake::Fault::http_500, 1); }, 2,
       true, ""},
      {"server error after the exchange took it: not sent again",
       [&](fake::FakeExchange& x) { x.set_fault(algo, fake::Fault::http_500, 1, /*after_processing=*/true); }, 1,
       true, ""},
      {"rate limited twice, then placed",
       [&](fake::FakeExchange& x) { x.set_fault(algo, fake::Fault::http_429_json, 2); }, 3, true, ""},
      {"refused as busy, then placed",
       [&](fake::FakeExchange& x) { x.fail_requests(algo, "50013", "Systems are busy. Please try again later."); },
       2, true, ""},
      {"server error every time", [&](fake::FakeExchange& x) { x.set_fault(algo, fake::Fault::http_500, -1); }, 3,
       false, "HTTP 500 Internal Server Error"},
      {"unreadable every time", [&](fake::FakeExchange& x) { x.set_fault(algo, fake::Fault::garbage, -1); }, 3,
       false, "交易所回复无法解析"},
      {"hang-up every time", [&](fake::FakeExchange& x) { x.set_fault(algo, fake::Fault::drop, -1); }, 3, false,
       "712 服务器未响应!"},
      {"busy every time, the exchange's text",
       [&](fake::FakeExchange& x) { x.set_fault(algo, fake::Fault::http_503_json, -1); }, 3, false,
       "Service temporarily unavailable, please try again later."},
      {"refused: not retried", [&](fake::FakeExchange& x) { x.fail_requests(algo, "51008", "Insufficient margin"); },
       1, false, "Insufficient margin"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto sink = std::make_shared<MemoryLogSink>();
    set_log_sink(sink);
    // Notices from the previous row must go out before the robot is cleared, or they would land in
    // this row's list.
    wait_trade_notices_idle();
    robot.clear();
    exchange.clear_faults();
    exchange.clear_errors();
    exchange.set_position(account->apikey, kInst, 0, 0);
    // With the log cleared, requests_to counts only this row's sends.
    exchange.clear_requests();
    row.fault(exchange);

    // Size 2 with the note, so the fill is followed up and protected at once.
    place_order_checked(trade_account(1), kInst, "", "2", "buy", "cross", "market", kCloseNote, task);
    EXPECT_EQ(exchange.requests_to(algo).size(), row.sends);
    EXPECT_EQ(exchange.live_algo_orders(account->apikey).size(), row.protected_after ? 1u : 0u);
    const std::string log = sink->all_text(0);
    const auto notices = notice_bodies();
    ASSERT_FALSE(notices.empty());  // the fill's own notice comes first
    if (row.protected_after) {
      EXPECT_EQ(log.find("止盈止损下单失败"), std::string::npos) << log;
      EXPECT_EQ(notices.size(), 1u);
      continue;
    }
    // The reason is the HTTP status line, the exchange's own message, or the client's text for
    // unreadable and dropped replies.
    const std::string text = "币种：TEST-USDT-SWAP\r\n止盈止损下单失败：" + std::string(row.reason) +
                             "\r\n持仓没有止盈止损保护，请立即处理";
    // The log entry starts with the account prefix and a line break before the text.
    EXPECT_NE(log.find("[a1]==>\r\n" + text), std::string::npos) << log;
    ASSERT_EQ(notices.size(), 2u);
    // The second notice is the failure text plus a blank line.
    EXPECT_EQ(notices[1], text + "\r\n\r\n");
  }
}

TEST_F(FollowUpTest, ASilentExchangeEndsInALookUp) {
  // The first POST gets no answer until the releaser lets it go.
  exchange.set_fault("/api/v5/trade/order", fake::Fault::silence, 1);
  std::thread releaser([&] {
    // Releases the held connection once the POST has arrived; the placement then has no reply,
    // looks the order up and sends it again.
    if (exchange.wait_for_requests(1)) exchange.release_silent_connections();
  });
  place_order_checked(trade_account(1), kInst, "", "1", "buy", "cross", "market");
  // Joined before the checks, so the thread never outlives the test.
  releaser.join();
  EXPECT_EQ(exchange.orders(account->apikey).size(), 1u);
  EXPECT_EQ(request_lines(), (std::vector<std::string>{"order buy ", "query", "order buy "}));
}

TEST_F(FollowUpTest, AnImmediateFollowUpThatFindsTheOrderLiveQueuesItForTheWatcher) {
  exchange.set_market_orders_fill(false);
  // With market orders left live, the follow-up made at once finds the order unfilled.
  place_order_checked(trade_account(1), kInst, "", "2", "buy", "cross", "market", kCloseNote);
  ASSERT_EQ(g_pending_orders.size(), 1u);
  const PendingOrder queued = *g_pending_orders.at(1);
  // The entry keeps mode 2, so its later notice still carries the close header.
  EXPECT_EQ(queued.mode, "2");
  // No notice while the order is live.
  EXPECT_TRUE(notice_bodies().empty());

  run_one_watcher_pass();  // still live: stays
  EXPECT_EQ(g_pending_orders.size(), 1u);
  ASSERT_TRUE(exchange.fill_order(queued.ordId));
  run_one_watcher_pass();
  EXPECT_EQ(g_pending_orders.size(), 0u);
  const auto notices = notice_bodies();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].rfind("平仓消息提醒\r\n", 0), 0u);  // its mode was kept
  EXPECT_EQ(sleeper.waits(), (std::vector<int>{200, 200}));  // a pause per walk, none per entry
}

TEST_F(FollowUpTest, ACanceledOrderLeavesTheList) {
  exchange.set_market_orders_fill(false);
  place_order_checked(trade_account(1), kInst, "", "1", "buy", "cross", "market");
  ASSERT_EQ(g_pending_orders.size(), 1u);
  ASSERT_TRUE(exchange.cancel_order(g_pending_orders.at(1)->ordId));
  // The watcher sees the cancel and drops the entry with a log line.
  run_one_watcher_pass();
  EXPECT_EQ(g_pending_orders.size(), 0u);
  EXPECT_NE(log_text().find("订单已撤销，不再跟踪"), std::string::npos) << log_text();
}

TEST_F(FollowUpTest, PlacementsWhoseOutcomeIsOpenAreLookedUpAndFollowedUp) {
  struct Row {
    const char* name;
    std::function<void(fake::FakeExchange&)> fault;
    std::vector<std::string> requests;
  };
  // Each row loses one reply in a different way; the request lines show whether a look-up found
  // the order or a resend was needed.
  const Row rows[] = {
      {"server error after the exchange executed the order",
       [](fake::FakeExchange& x) {
         x.set_fault("POST /api/v5/trade/order", fake::Fault::http_503_json, 1, /*after_processing=*/true);
       },
       {"order buy ", "query"}},
      {"server error before the exchange took the order",
       [](fake::FakeExchange& x) { x.set_fault("POST /api/v5/trade/order", fake::Fault::http_503_json, 1); },
       {"order buy ", "query", "order buy "}},
      {"re-send refused as a duplicate after a look-up that did not see the order yet",
       [](fake::FakeExchange& x) {
         x.set_fault("POST /api/v5/trade/order", fake::Fault::garbage, 1, /*after_processing=*/true);
         // The first look-up says not found though the order exists, so the client resends and the
         // fake refuses the duplicate client id; the second look-up then finds the order.
         x.fail_requests("GET /api/v5/trade/order", "51603", "Order does not exist", 1);
       },
       {"order buy ", "query", "order buy ", "query"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Cleared so this row's entry sits at index 1.
    g_pending_orders.clear();
    exchange.clear_requests();
    robot.clear();
    const size_t orders_before = exchange.orders(account->apikey).size();
    row.fault(exchange);
    place_order_checked(trade_account(1), kInst, "", "1", "buy", "cross", "market");
    const auto orders = exchange.orders(account->apikey);
    ASSERT_EQ(orders.size(), orders_before + 1);
    EXPECT_EQ(request_lines(), row.requests);
    ASSERT_EQ(g_pending_orders.size(), 1u);
    // back() is this row's order.
    EXPECT_EQ(g_pending_orders.at(1)->ordId, orders.back().ordId);
    // An open outcome that resolves without trouble sends no notice.
    EXPECT_TRUE(notice_bodies().empty());
  }
  // Across all rows, neither an error line nor the 503 message reached the log.
  EXPECT_EQ(log_text().find("发生错误"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("Service temporarily unavailable"), std::string::npos) << log_text();
}

TEST_F(FollowUpTest, AnUnreadablePositionAfterAFillKeepsTheProtectiveOrders) {
  struct Row {
    const char* name;
    std::function<void(fake::FakeExchange&)> fault;
  };
  const Row rows[] = {
      {"garbage", [](fake::FakeExchange& x) { x.set_fault("/api/v5/account/positions", fake::Fault::garbage, 1); }},
      {"http 500", [](fake::FakeExchange& x) { x.set_fault("/api/v5/account/positions", fake::Fault::http_500, 1); }},
      {"error code",
       [](fake::FakeExchange& x) { x.fail_requests("/api/v5/account/positions", "50001", "busy", 1); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto sink = std::make_shared<MemoryLogSink>();
    set_log_sink(sink);
    // Left live, so the fill can come after the queue entry is removed.
    exchange.set_market_orders_fill(false);
    place_order_checked(trade_account(1), kInst, "", "1", "buy", "cross", "market");
    ASSERT_EQ(g_pending_orders.size(), 1u);
    const std::string ord_id = g_pending_orders.at(1)->ordId;
    // Emptied, so the direct follow_up_order call below is the only follow-up.
    g_pending_orders.clear();
    ASSERT_TRUE(exchange.fill_order(ord_id));
    fake::ExchangeAlgoOrder protect;
    protect.instId = kInst;
    protect.ordType = "oco";
    // A protective order already live, which must survive the failed position read.
    exchange.add_algo_order(account->apikey, protect);
    const size_t live = exchange.live_algo_orders(account->apikey).size();

    row.fault(exchange);
    // Without a readable position the follow-up reports kPositionUnknown and cancels no algo
    // order.
    EXPECT_EQ(follow_up_order(trade_account(1), kInst, ord_id), FollowUpResult::kPositionUnknown);
    EXPECT_EQ(exchange.live_algo_orders(account->apikey).size(), live);
    EXPECT_NE(sink->all_text(0).find("[a1]==>\r\n币种：TEST-USDT-SWAP\r\n持仓查询失败"), std::string::npos)
        << sink->all_text(0);
  }
}

TEST_F(FollowUpTest, AnAccountDeletedDuringItsTradeKeepsItsNameInTheLog) {
  // The TradeAccount copy is taken before the account is removed and still carries its note.
  const TradeAccount trading = trade_account(1);
  g_accounts.remove(1);
  place_order_checked(trading, kInst, "", "0", "buy", "cross", "market");
  EXPECT_NE(log_text().find("[a1]==>Parameter sz error"), std::string::npos) << log_text();
  // No line uses the [初始信息] prefix in place of the account note.
  EXPECT_EQ(log_text().find("初始信息"), std::string::npos) << log_text();
}

TEST_F(FollowUpTest, ExchangeTextsCannotForgeLogLines) {
  // The message holds CR LF and text shaped like another log entry.
  exchange.fail_requests("/api/v5/trade/order", "51000", "bad\r\n2026年1月1日\r\n[a2]==>下单成功", 1);
  place_order_checked(trade_account(1), kInst, "", "1", "buy", "cross", "market");
  // Line breaks in the message are logged as the escapes \r\n, so all of it stays within the a1
  // entry.
  EXPECT_NE(log_text().find("[a1]==>bad\\r\\n2026年1月1日\\r\\n[a2]==>下单成功\r\n币种：TEST-USDT-SWAP\r\n\r\n"),
            std::string::npos)
      << log_text();
}

TEST_F(FollowUpTest, ANoticeTheQueueCannotTakeLeavesALogLine) {
  // The robot holds the first notice; the queue behind it fills up.
  robot.set_silent(true);
  // Sends until the log reports an unsent notice, at most 1100 times; with the first notice held,
  // the queue behind it fills up.
  for (int i = 0; i < 1100 && log_text().find("通知未发送") == std::string::npos; ++i)
    send_trade_notice(trade_account(1), "n" + std::to_string(i));
  EXPECT_NE(log_text().find("[a1]==>\r\n钉钉通知队列已满或已停止，本条通知未发送"), std::string::npos);
  robot.set_silent(false);
  // Lets the held notice go and drains the queue, so no held request outlives the test.
  robot.release_held_connections();
  wait_trade_notices_idle();
}

}  // namespace
