#include "trading/alert_handling.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "trading/trade_gate.h"
#include "trading/webhook_listener.h"
#include "trading_fixture.h"

using namespace korvex;
using namespace korvex::testing;
using namespace std::chrono_literals;

namespace {

constexpr const char* kBtc = "BTC-USDT-SWAP";  // contract value 0.01 BTC at the fake

std::string alert(const std::string& action, const std::string& extra = "",
                  const std::string& robot_id = "key1", const std::string& ticker = kBtc) {
  return R"({"robot_id":")" + robot_id + R"(","ticker":")" + ticker + R"(","trade_qty":"0.5","order_action":")" +
         action + R"(","order_price":"30000","exchange":"0","takeprofit":"0","TakeProfitRatio":"0",)"
         R"("Stoplossratio":"0","callbackSpread":"0","callbackRatio":"0","BillingRules":"2","ordType":"market",)"
         R"("tdMode":"cross")" + extra + R"(,"time":"2024-01-01T00:00:00Z"})";
}

class AlertTest : public TradingTest {
 protected:
  void handle(const std::string& body) {
    handle_webhook_signal(body);
    wait_trade_jobs_idle();
    wait_trade_notices_idle();
  }
  std::vector<std::string> keys_with_orders() {
    std::vector<std::string> keys;
    for (const auto& r : exchange.requests_to("/api/v5/trade/order"))
      if (r.method == "POST") keys.push_back(r.header("OK-ACCESS-KEY"));
    return keys;
  }
  std::vector<fake::HttpRequestRecord> conversions() {
    return exchange.requests_to("/api/v5/public/convert-contract-coin");
  }
};

TEST_F(AlertTest, TheSignalIsLoggedAndEveryFollowerTrades) {
  auto task = add_task(kBtc, "key1");
  add_task("ETH-USDT-SWAP", "key2");
  add_account("follower", kBtc, "key1");
  add_account("all", std::string(kFollowAllSignals));
  add_account("nothing");
  add_account("other", "ETH-USDT-SWAP", "key2");
  add_account("wrong-key", kBtc, "key2");
  handle(alert("long"));

  const auto conv = conversions();
  ASSERT_EQ(conv.size(), 1u);
  EXPECT_EQ(conv[0].target,
            "/api/v5/public/convert-contract-coin?instId=BTC-USDT-SWAP&px=30000&sz=0.5&unit=");
  EXPECT_FALSE(conv[0].has_header("OK-ACCESS-KEY"));
  EXPECT_NE(log_text().find("[初始信息]==>\r\n交易信号：long\r\n交易币种：BTC-USDT-SWAP\r\n交易数量：50\r\n"
                            "开仓价格：30000\r\n\r\n"),
            std::string::npos)
      << log_text();
  auto keys = keys_with_orders();
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"all-key", "follower-key"}));
  EXPECT_EQ(task->signal, "long");
  EXPECT_EQ(task->trade_qty, "50");
}

TEST_F(AlertTest, FieldsAreStoredWithTheirConversions) {
  auto task = add_task(kBtc, "key1");
  handle(alert("flat", R"(,"Protect":"１","TakeProfitRatio":"1.02","takeprofit":"3.9","BillingRules":"1.7",)"
                       R"("exchange":"0x","callbackSpread":"2.5abc","trade_qty":"-0.5")"));
  std::lock_guard lock(task->mu);
  EXPECT_EQ(task->Protect, 1);
  EXPECT_EQ(task->TakeProfitRatio, 1.02f);
  EXPECT_EQ(task->takeprofit, 3);
  EXPECT_EQ(task->BillingRules, 1);
  EXPECT_EQ(task->callbackSpread, 2.5f);
  EXPECT_EQ(task->exchange, 0);
  EXPECT_EQ(task->ordType, "market");
  EXPECT_EQ(task->tdMode, "cross");
  EXPECT_EQ(task->order_action, "flat");
  EXPECT_EQ(task->order_price, "30000");
  const auto conv = conversions();
  ASSERT_EQ(conv.size(), 1u);
  EXPECT_EQ(conv[0].query_param("sz"), "0.5");  // every "-" removed
}

TEST_F(AlertTest, AUsdtAmountIsConvertedWithTheUnitUsdt) {
  add_task(kBtc, "key1");
  std::string body = alert("long");
  body.replace(body.find(R"("trade_qty":"0.5")"), 17, R"("trade_qty":"","trade_usdt":"100")");
  handle(body);
  const auto conv = conversions();
  ASSERT_EQ(conv.size(), 1u);
  EXPECT_EQ(conv[0].query_param("sz"), "100");
  EXPECT_EQ(conv[0].query_param("unit"), "usdt");
}

TEST_F(AlertTest, AFailedConversionIsStillLoggedAndDispatched) {
  add_task(kBtc, "key1");
  add_account("follower", kBtc, "key1");
  exchange.set_fault("/api/v5/public/convert-contract-coin", fake::Fault::garbage, 1);
  handle(alert("long"));
  EXPECT_NE(log_text().find("交易数量：\r\n开仓价格：30000"), std::string::npos) << log_text();
  EXPECT_EQ(keys_with_orders(), (std::vector<std::string>{"follower-key"}));
}

TEST_F(AlertTest, AlertsThatSelectNoTaskLeaveNoTrace) {
  add_task(kBtc, "key1");
  add_account("all", std::string(kFollowAllSignals));
  for (const std::string& body : {alert("long", "", "key1", "btc-usdt-swap"), alert("long", "", "key2"),
                                  alert("long", "", "key"), std::string("not json"), std::string("{}"),
                                  alert("long", "", "", kBtc)}) {
    handle(body);
  }
  EXPECT_EQ(exchange.request_count(), 0u);
  EXPECT_TRUE(log->entries(0).empty());
}

TEST_F(AlertTest, TheLowerIndexTaskTakesTheAlert) {
  auto first = add_task(kBtc, "key1");
  auto second = add_task(kBtc, "key1");
  handle(alert("short"));
  EXPECT_EQ(first->order_action, "short");
  EXPECT_EQ(second->order_action, "");
  EXPECT_EQ(find_task("key1", kBtc), 1u);
  EXPECT_EQ(find_task("key1", "BTC-USDT-swap"), 0u);
}

TEST_F(AlertTest, AddPositionProtection) {
  struct Row {
    const char* protect;  // nullptr: no key
    const char* signal;
    const char* action;
    bool blocked;
  };
  const Row rows[] = {{"1", "long", "long", true},   {"1", "short", "short", true},
                      {"1", "long", "short", false}, {"1", "flat", "flat", false},
                      {"2", "long", "long", false},  {nullptr, "short", "short", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.signal) + "/" + row.action);
    g_tasks.clear();
    exchange.clear_requests();
    auto log_sink = std::make_shared<MemoryLogSink>();
    set_log_sink(log_sink);
    auto task = add_task(kBtc, "key1");
    task->signal = row.signal;
    handle(alert(row.action, row.protect ? std::string(R"(,"Protect":")") + row.protect + "\"" : ""));
    const std::string text = log_sink->all_text(0);
    if (row.blocked) {
      EXPECT_TRUE(conversions().empty());
      EXPECT_NE(text.find(std::string("[初始信息]==>\r\n交易信号：") + row.action + "\r\n加仓保护中\r\n\r\n"),
                std::string::npos)
          << text;
      // The task's lock is free again: the next alert goes through.
      handle(alert("flat"));
      EXPECT_EQ(conversions().size(), 1u);
    } else {
      EXPECT_EQ(conversions().size(), 1u);
      EXPECT_EQ(text.find("加仓保护中"), std::string::npos);
    }
  }
}

TEST_F(AlertTest, AnotherExchangeIsDroppedSilentlyAndFreesTheLock) {
  add_task(kBtc, "key1");
  add_account("all", std::string(kFollowAllSignals));
  handle(alert("long", R"(,"exchange":"1")"));
  EXPECT_EQ(exchange.request_count(), 0u);
  EXPECT_TRUE(log->entries(0).empty());
  handle(alert("long"));
  EXPECT_EQ(conversions().size(), 1u);
}

TEST_F(AlertTest, AllJobsOfOneAlertDecideFromTheActionBeforeIt) {
  auto task = add_task(kBtc, "key1");
  task->signal = "short";
  const int kAccounts = 14;  // more than the pool has threads
  for (int i = 0; i < kAccounts; ++i) {
    auto a = add_account("acct" + std::to_string(i), kBtc, "key1");
    exchange.set_position(a->apikey, kBtc, -50, 30000);
  }
  handle(alert("long"));
  // Every account bought with the closing note, so each fill was looked up at once.
  EXPECT_EQ(keys_with_orders().size(), static_cast<size_t>(kAccounts));
  EXPECT_EQ(exchange.requests_to("/api/v5/trade/order").size(), 2u * kAccounts);
  EXPECT_EQ(g_pending_orders.size(), 0u);
}

TEST_F(AlertTest, AlertsFromSeveralThreadsAtOnceAreEachHandledOnce) {
  std::vector<std::shared_ptr<TaskRecord>> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back(add_task(kBtc, "key" + std::to_string(i)));
  add_account("all", std::string(kFollowAllSignals));
  std::vector<std::thread> senders;
  for (int i = 0; i < 6; ++i)
    senders.emplace_back([i] { handle_webhook_signal(alert("long", "", "key" + std::to_string(i))); });
  for (auto& t : senders) t.join();
  wait_trade_jobs_idle();
  EXPECT_EQ(conversions().size(), 6u);
  EXPECT_EQ(keys_with_orders().size(), 6u);
  for (const auto& t : tasks) EXPECT_EQ(t->signal, "long");
}

std::string timed_alert(const std::string& action, const std::string& protect, const std::string& robot_id = "key1",
                        const std::string& ticker = kBtc) {
  return R"({"robot_id":")" + robot_id + R"(","ticker":")" + ticker + R"(","trade_qty":"0.5","order_action":")" +
         action + R"(","order_price":"30000","exchange":"0","takeprofit":"0","BillingRules":"1",)"
         R"("ordType":"market","tdMode":"cross","Protect":")" + protect + R"("})";
}

TEST_F(AlertTest, AlertsCloseTogetherTradeAsTheyWouldApart) {
  struct Row {
    const char* name;
    const char* first;
    const char* second;
    const char* protect;
    double position;  // contracts after both alerts
  };
  const Row rows[] = {
      {"long then a reversing short", "long", "short", "2", -50},
      {"two protected longs", "long", "long", "1", 50},
  };
  for (const Row& row : rows) {
    for (const bool close_together : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (close_together ? ", close together" : ", apart"));
      g_tasks.clear();
      g_accounts.clear();
      add_task(kBtc, "key1");
      auto follower = add_account(std::string("f") + (close_together ? "1" : "0") + row.first + row.second +
                                      row.protect,
                                  kBtc, "key1");
      if (close_together) {
        // The first order's answer is held at the exchange until the second
        // alert has been handled.
        exchange.set_fault("POST /api/v5/trade/order", fake::Fault::silence, 1, /*after_processing=*/true);
        const size_t before = exchange.request_count();
        handle_webhook_signal(timed_alert(row.first, row.protect));
        ASSERT_TRUE(exchange.wait_for_requests(before + 2));  // conversion and order
        handle_webhook_signal(timed_alert(row.second, row.protect));
        exchange.release_silent_connections();
        wait_trade_jobs_idle();
      } else {
        handle(timed_alert(row.first, row.protect));
        handle(timed_alert(row.second, row.protect));
      }
      EXPECT_EQ(exchange.position(follower->apikey, kBtc), row.position);
    }
  }
}

// A task's alert is held in a conversion that gets no answer: the task's
// later alert waits for it in the task's line at the intake, without a
// thread, while another task's alert, on the same coin, trades at once.
TEST_F(AlertTest, ASilentConversionHoldsUpItsOwnTaskOnlyNotAnotherOnTheSameCoin) {
  add_task(kBtc, "key1");
  add_task(kBtc, "key2");
  auto first = add_account("first", kBtc, "key1");
  auto second = add_account("second", kBtc, "key2");
  exchange.set_fault("/api/v5/public/convert-contract-coin", fake::Fault::silence, 1);
  WebhookListenerSettings settings;
  settings.address = "127.0.0.1";
  WebhookListener listener(ParsedAlertIntake(handle_alert), settings);
  ASSERT_TRUE(listener.start_http_listener(0));
  listener.on_webhook_post(timed_alert("long", "2"));
  ASSERT_TRUE(exchange.wait_for_requests(1));  // held in its conversion
  listener.on_webhook_post(timed_alert("short", "2"));
  listener.on_webhook_post(timed_alert("long", "2", "key2"));

  const auto until = std::chrono::steady_clock::now() + 20s;
  while (exchange.orders(second->apikey).empty() && std::chrono::steady_clock::now() < until)
    exchange.wait_for_requests(exchange.request_count() + 1, 100ms);
  ASSERT_EQ(exchange.orders(second->apikey).size(), 1u) << "the other task's alert waited" << log_text();
  EXPECT_TRUE(exchange.orders(first->apikey).empty());

  exchange.release_silent_connections();
  listener.finish_alerts();
  wait_trade_jobs_idle();
  // In the order they arrived: the short decided after the long.
  const std::string text = log->all_text(1);
  const size_t long_at = text.find("交易信号：long\r\n交易币种：BTC-USDT-SWAP");
  const size_t short_at = text.find("交易信号：short\r\n交易币种：BTC-USDT-SWAP");
  ASSERT_NE(long_at, std::string::npos) << text;
  ASSERT_NE(short_at, std::string::npos) << text;
  EXPECT_LT(short_at, long_at);  // newest first
  EXPECT_EQ(alert_fields_of(*g_tasks.at(1)).signal, "short");
}

// The program's intake lines a task's alerts up behind one whose conversion
// gets no answer; the line holds the task's share of the bound (the bound
// divided by the number of tasks), and what does not fit is dropped and
// counted with its task.
TEST_F(AlertTest, AlertsWaitingBehindAHeldConversionHoldTheirTasksShareOfTheBound) {
  add_task(kBtc, "key1");
  add_task("ETH-USDT-SWAP", "key2");
  add_task("ETH-USDT-SWAP", "key3");
  auto btc = add_account("btc", kBtc, "key1");
  exchange.set_fault("/api/v5/public/convert-contract-coin", fake::Fault::silence, 1);
  const std::string body = timed_alert("long", "2");
  WebhookListenerSettings settings;
  settings.address = "127.0.0.1";
  // Two and a half alerts a task; the largest request is one and a half.
  settings.alert_queue_bytes = 3 * body.size() * 5 / 2;
  settings.limits.body_limit = body.size();
  settings.limits.header_limit = body.size() / 2;
  WebhookListener listener(ParsedAlertIntake(handle_alert), settings);
  ASSERT_TRUE(listener.start_http_listener(0));
  listener.on_webhook_post(body);
  ASSERT_TRUE(exchange.wait_for_requests(1));  // held in its conversion
  listener.on_webhook_post(body);
  listener.on_webhook_post(body);
  EXPECT_EQ(log_text().find("信号队列已满"), std::string::npos) << log_text();

  listener.on_webhook_post(body);
  EXPECT_NE(log_text().find("信号队列已满，已丢弃1条信号\r\n交易币种：BTC-USDT-SWAP"), std::string::npos) << log_text();

  exchange.release_silent_connections();
  listener.finish_alerts();
  wait_trade_jobs_idle();
  // The three alerts taken were all dispatched (the first one's conversion
  // was cut off, so the exchange refuses its empty quantity).
  EXPECT_EQ(keys_with_orders(), std::vector<std::string>(3, btc->apikey));
}

// The task is deleted while its second alert waits behind the first one's
// held conversion: when its turn comes the second alert trades for nobody,
// not even an account that follows every task, and the run log names it.
TEST_F(AlertTest, AnAlertWhoseTaskIsDeletedWhileItWaitsIsNotTradedAndIsNamed) {
  add_task(kBtc, "key1");
  auto all = add_account("all", std::string(kFollowAllSignals));
  exchange.set_fault("/api/v5/public/convert-contract-coin", fake::Fault::silence, 1);
  WebhookListenerSettings settings;
  settings.address = "127.0.0.1";
  WebhookListener listener(ParsedAlertIntake(handle_alert), settings);
  ASSERT_TRUE(listener.start_http_listener(0));
  listener.on_webhook_post(timed_alert("long", "2"));
  ASSERT_TRUE(exchange.wait_for_requests(1));  // held in its conversion
  listener.on_webhook_post(timed_alert("short", "2"));
  ASSERT_TRUE(g_tasks.remove(1));  // what deleting the task does to the list
  exchange.release_silent_connections();
  listener.finish_alerts();
  wait_trade_jobs_idle();

  // Only the first alert, under way when the task went, reached the exchange.
  EXPECT_EQ(keys_with_orders(), std::vector<std::string>{all->apikey});
  const auto orders = exchange.orders(all->apikey);
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].side, "buy");
  const std::string text = log_text();
  EXPECT_NE(text.find("交易信号：short\r\n交易币种：BTC-USDT-SWAP\r\n任务已删除，交易信号未执行"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("交易信号：long\r\n交易币种：BTC-USDT-SWAP\r\n任务已删除"), std::string::npos) << text;
}

// The close shuts the trade gate while a job waits for the exchange: the
// job places nothing more (no reverse after its close), says so, and a later
// alert is not dispatched but named.
TEST_F(AlertTest, AJobStopsAtTheShutGateAndLaterAlertsAreNamed) {
  auto task = add_task(kBtc, "key1");
  task->signal = "long";
  auto a = add_account("alice", kBtc, "key1");
  exchange.set_position(a->apikey, kBtc, 5, 30000);
  exchange.set_fault("/api/v5/trade/close-position", fake::Fault::silence, 1, /*after_processing=*/true);
  std::thread first([] { handle_webhook_signal(timed_alert("flat", "2")); });  // with the reverse
  const bool held = exchange.wait_for_requests(2);  // the conversion and the close, its answer held
  shut_trading();
  exchange.release_silent_connections();
  first.join();
  ASSERT_TRUE(held);
  wait_trade_jobs_idle();
  handle(alert("short"));

  for (const auto& r : exchange.requests_to("/api/v5/trade/order")) EXPECT_NE(r.method, "POST") << r.body;
  EXPECT_EQ(exchange.position(a->apikey, kBtc), 0) << "the close that was under way went through";
  const std::string text = log_text();
  EXPECT_NE(text.find("[alice]==>\r\n程序关闭，交易信号未执行完：flat\r\n交易币种：BTC-USDT-SWAP"), std::string::npos) << text;
  EXPECT_NE(text.find("[alice]==>\r\n程序关闭，交易信号未执行：short\r\n交易币种：BTC-USDT-SWAP"), std::string::npos) << text;
  EXPECT_EQ(conversions().size(), 1u) << "no request at all for the alert after the close";
  std::lock_guard lock(task->mu);
  EXPECT_EQ(saved_signal(*task), "flat");
}

// A placement whose answer never came and that the exchange does not know is
// not sent again once the gate is shut: the line names its client order id.
TEST_F(AlertTest, APlacementIsNotSentAgainAfterTheGateShut) {
  add_task(kBtc, "key1");
  auto a = add_account("alice", kBtc, "key1");
  InstantSleeper sleeper;  // the look-ups' pauses
  ScopedSleeperOverride instant(sleeper);
  exchange.set_fault("POST /api/v5/trade/order", fake::Fault::silence, 1);  // never processed
  std::thread first([] { handle_webhook_signal(alert("long")); });
  const bool held = exchange.wait_for_requests(2);  // the conversion and the order
  shut_trading();
  exchange.release_silent_connections();
  first.join();
  wait_trade_jobs_idle();
  ASSERT_TRUE(held);

  EXPECT_TRUE(exchange.orders(a->apikey).empty());
  size_t posts = 0;
  for (const auto& r : exchange.requests_to("/api/v5/trade/order")) posts += r.method == "POST";
  EXPECT_EQ(posts, 1u) << "sent once, never again";
  const std::string text = log_text();
  const size_t line = text.find("[alice]==>程序关闭，未重新下单：交易所未收到此订单，客户订单号 Kx1");
  EXPECT_NE(line, std::string::npos) << text;
  // "Does not exist" may come too early: the watcher keeps looking it up.
  const auto pending = g_pending_orders.snapshot();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending[0].by_client_id);
  EXPECT_EQ(pending[0].ordId.rfind("Kx1", 0), 0u);
}

TEST_F(AlertTest, AlertValuesCannotForgeLogLines) {
  add_task(kBtc, "key1");
  handle(R"({"robot_id":"key1","ticker":"BTC-USDT-SWAP","trade_qty":"0.5","order_action":"long",)"
         R"("order_price":"1\r\n2026年1月1日\r\n[管理员]==>x"})");
  EXPECT_NE(log_text().find("开仓价格：1\\r\\n2026年1月1日\\r\\n[管理员]==>x\r\n\r\n"), std::string::npos) << log_text();
}

}  // namespace
