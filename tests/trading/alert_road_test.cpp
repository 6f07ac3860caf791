// The whole road of an alert: the webhook listener takes a TradingView post,
// alert handling picks the task and converts the quantity, the trade core
// places signed orders for every following account, follows them up, places
// the protective orders, reports to DingTalk, logs and adds to the task's
// totals; the exchange and the robots are the loopback fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_exchange.h"
#include "support/fake_robot.h"
#include "support/loopback_socket.h"
#include "support/trading_state.h"
#include "trading/alert_handling.h"
#include "trading/dingtalk.h"
#include "trading/instrument_ticks.h"
#include "trading/order_follow_up.h"
#include "trading/pending_orders.h"
#include "trading/pending_watcher.h"
#include "trading/records.h"
#include "trading/run_log.h"
#include "trading/trade_account.h"
#include "trading/trade_gate.h"
#include "trading/webhook_listener.h"
#include "util/clock.h"

using namespace korvex;
using namespace std::chrono_literals;

namespace alert_road {

constexpr char kInstrument[] = "BTC-USDT-SWAP";
constexpr char kTaskKey[] = "tv-task-key";

// The alert as the task editor's template makes TradingView send it.
std::string tradingview_alert(const std::string& action) {
  return std::string("{\"robot_id\":\"") + kTaskKey + "\",\"ticker\":\"" + kInstrument +
         "\",\"trade_qty\":\"0.02\",\"trade_usdt\":\"\",\"order_action\":\"" + action +
         "\",\"order_price\":\"30000\",\"exchange\":\"0\",\"takeprofit\":\"1\",\"TakeProfitRatio\":\"1.02\","
         "\"Stoplossratio\":\"1.01\",\"callbackSpread\":\"0\",\"callbackRatio\":\"0\",\"BillingRules\":\"1\","
         "\"ordType\":\"market\",\"tdMode\":\"cross\",\"Protect\":\"1\",\"time\":\"2026-03-02T08:00:00Z\"}";
}

std::string post_request(const std::string& body) {
  return "POST /webhook HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Go-http-client/1.1\r\n"
         "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// An alert of `task` that adds to the position (no protective order, no
// add-position protection) with `qty` coins: its order's size names it.
std::string adding_alert(const std::string& task, const std::string& instrument, const std::string& qty) {
  std::string body = tradingview_alert("long");
  auto replace = [&body](const std::string& from, const std::string& to) {
    body.replace(body.find(from), from.size(), to);
  };
  replace(kTaskKey, task);
  replace(kInstrument, instrument);
  replace("\"trade_qty\":\"0.02\"", "\"trade_qty\":\"" + qty + "\"");
  replace("\"takeprofit\":\"1\"", "\"takeprofit\":\"0\"");
  replace("\"Protect\":\"1\"", "\"Protect\":\"2\"");
  return body;
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

struct Follower {
  std::string name;
  std::string apikey;
  std::string token;
};

class AlertRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_okx_ = g_okx_base_url;
    saved_dingtalk_ = g_dingtalk_base_url;
    saved_simulated_ = g_simulated_trading;
    g_okx_base_url = exchange_.base_url();
    g_dingtalk_base_url = robot_.base_url();
    g_simulated_trading = false;
    g_receiving = 1;
    set_log_sink(log_);

    auto task = std::make_shared<TaskRecord>();
    task->jiaoyi = kInstrument;
    task->password = kTaskKey;
    task->signal = "flat";  // as loaded from the database
    g_tasks.append(task);
    task_ = task;

    add_account(followers_[0], kInstrument, kTaskKey);
    add_account(followers_[1], kInstrument, kTaskKey);
    add_account(bystander_, "ETH-USDT-SWAP", "another-task");
    // The task's price step, as the program's start asks it.
    ask_instrument_ticks_now({kInstrument});
    exchange_.clear_requests();
  }

  // Task B (the bystander's ETH task) beside task A, whose contract
  // conversions get no answer: A's alerts wait while B's may trade.
  void add_eth_task_while_btc_conversions_go_unanswered() {
    auto other = std::make_shared<TaskRecord>();
    other->jiaoyi = "ETH-USDT-SWAP";
    other->password = "another-task";
    other->signal = "flat";
    g_tasks.append(other);
    exchange_.set_fault("/api/v5/public/convert-contract-coin?instId=BTC-USDT-SWAP", fake::Fault::silence);
  }

  void TearDown() override {
    listener_.reset();
    test::reset_trading_state(test::QueuedNotices::kDrain);
    g_okx_base_url = saved_okx_;
    g_dingtalk_base_url = saved_dingtalk_;
    g_simulated_trading = saved_simulated_;
  }

  void add_account(const Follower& who, const std::string& documentary, const std::string& password) {
    auto account = std::make_shared<AccountRecord>();
    account->name = who.name;
    account->apikey = who.apikey;
    account->PASSPHRASE = who.apikey + "-pass";
    account->Skey = who.apikey + "-secret";
    account->ddapi = who.token;
    account->documentary = documentary;
    account->password = password;
    std::vector<std::string> keywords{std::string(kDingTalkKeyword)};
    account->robot_handle = register_dingtalk_robot(who.token, keywords);
    exchange_.add_account(account->apikey, account->Skey, account->PASSPHRASE);
    robot_.add_token(who.token);
    g_accounts.append(account);
  }

  void start_listener() {
    WebhookListenerSettings settings;
    settings.address = "127.0.0.1";
    listener_ = std::make_unique<WebhookListener>(
        [this](std::string body) {
          handle_webhook_signal(std::move(body));
          std::lock_guard lock(mu_);
          ++alerts_handled_;
          cv_.notify_all();
        },
        settings);
    ASSERT_TRUE(listener_->start_http_listener(0));
  }

  // The listener as the program runs it: each body's key read where it
  // arrives, the alert read when its turn in its task's line comes.
  void start_program_intake(WebhookListenerSettings settings = {}) {
    settings.address = "127.0.0.1";
    listener_ = std::make_unique<WebhookListener>(ParsedAlertIntake(handle_alert), settings);
    ASSERT_TRUE(listener_->start_http_listener(0));
  }

  // The sizes of an account's orders at the exchange once it has `count`,
  // oldest first; fewer when they never all came.
  std::vector<std::string> order_sizes(const std::string& apikey, size_t count) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (exchange_.orders(apikey).size() < count && std::chrono::steady_clock::now() < until)
      exchange_.wait_for_requests(exchange_.request_count() + 1, 100ms);
    std::vector<std::string> sizes;
    for (const auto& order : exchange_.orders(apikey)) sizes.push_back(order.sz);
    return sizes;
  }

  // Posts the alert as TradingView does and waits until everything it set
  // off has ended: the alert, the trade jobs, one watcher pass over the
  // orders it queued, and the notices.
  void post_alert(const std::string& action, bool reverse = true) {
    const int before = alerts_handled_;
    test::LoopbackSocket tradingview(listener_->port());
    std::string body = tradingview_alert(action);
    const std::string reverse_on = "\"BillingRules\":\"1\"";
    if (!reverse) body.replace(body.find(reverse_on), reverse_on.size(), "\"BillingRules\":\"0\"");
    ASSERT_TRUE(tradingview.send(post_request(body)));
    // Answered at once, whatever the alert leads to.
    EXPECT_EQ(tradingview.read_response(),
              "HTTP/1.1 200 OK\r\nAccept: text/plain, text/html\r\nContent-Length: 0\r\n\r\n");
    {
      std::unique_lock lock(mu_);
      ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return alerts_handled_ > before; }));
    }
    wait_trade_jobs_idle();
    int passes = 0;
    pending_order_watcher(follow_up_pending, [&] { return g_pending_orders.size() > 0 && ++passes < 100; });
    EXPECT_EQ(g_pending_orders.size(), 0u) << "an order was never found filled";
    wait_trade_notices_idle();
  }

  std::vector<fake::RobotMessage> notices_of(const Follower& who) const {
    std::vector<fake::RobotMessage> out;
    for (auto& m : robot_.accepted())
      if (m.token == who.token) out.push_back(m);
    return out;
  }

  ManualClock clock_{std::chrono::system_clock::from_time_t(1772438400)};  // 2026-03-02 08:00 UTC
  InstantSleeper sleeper_{&clock_};
  ScopedClockOverride clock_override_{clock_};
  ScopedSleeperOverride sleeper_override_{sleeper_};

  fake::FakeExchange exchange_;
  fake::FakeRobot robot_{"unused-token", std::string(kDingTalkKeyword)};
  std::shared_ptr<MemoryLogSink> log_ = std::make_shared<MemoryLogSink>();
  std::shared_ptr<TaskRecord> task_;
  const Follower followers_[2] = {{"alice", "alice-key", "alice-robot"}, {"bob", "bob-key", "bob-robot"}};
  const Follower bystander_{"carol", "carol-key", "carol-robot"};
  std::unique_ptr<WebhookListener> listener_;

  std::mutex mu_;
  std::condition_variable cv_;
  int alerts_handled_ = 0;

 private:
  std::string saved_okx_;
  std::string saved_dingtalk_;
  bool saved_simulated_ = false;
};

TEST_F(AlertRoad, AlertTradesEveryFollowerAndTheNextAlertReverses) {
  start_listener();

  // --- Long after flat: one market buy per follower, an opening order that
  // the watcher follows up.
  post_alert("long");

  for (const Follower& who : followers_) {
    SCOPED_TRACE(who.name);
    const auto orders = exchange_.orders(who.apikey);  // the fake took only correctly signed requests
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].side, "buy");
    EXPECT_EQ(orders[0].sz, "2");  // 0.02 BTC at 0.01 BTC per contract
    EXPECT_EQ(orders[0].ordType, "market");
    EXPECT_EQ(orders[0].tdMode, "cross");
    EXPECT_EQ(orders[0].tag, kOkxOrderTag);
    EXPECT_EQ(orders[0].state, "filled");
    EXPECT_DOUBLE_EQ(exchange_.position(who.apikey, kInstrument), 2);

    const auto algos = exchange_.live_algo_orders(who.apikey);
    ASSERT_EQ(algos.size(), 1u);
    EXPECT_EQ(algos[0].ordType, "oco");
    EXPECT_EQ(algos[0].side, "sell");
    EXPECT_EQ(algos[0].sz, "2");
    EXPECT_EQ(algos[0].reduceOnly, "true");
    // On the instrument's tick of 0.1.
    EXPECT_EQ(algos[0].tpTriggerPx, "30600");
    EXPECT_EQ(algos[0].slTriggerPx, "29703");  // 29702.97...

    const auto notices = notices_of(who);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].content.rfind("量化运行提醒：", 0), 0u);
    EXPECT_NE(notices[0].content.find("账号备注：" + who.name), std::string::npos);
    EXPECT_EQ(notices[0].content.find("平仓消息提醒"), std::string::npos);
    EXPECT_EQ(notices[0].content.find("本次利润"), std::string::npos);
    EXPECT_NE(notices[0].content.find("成交方向：buy"), std::string::npos);
    EXPECT_NE(notices[0].content.find("手续费：0.3\r\n"), std::string::npos);
  }
  // Every request for a follower carried the signature headers.
  for (const auto& request : exchange_.requests()) {
    if (request.path.rfind("/api/v5/public/", 0) == 0) continue;
    EXPECT_TRUE(request.has_header("OK-ACCESS-SIGN")) << request.target;
    EXPECT_FALSE(request.has_header("x-simulated-trading")) << request.target;
  }
  {
    std::lock_guard lock(task_->mu);
    EXPECT_EQ(task_->signal, "long");
    EXPECT_NEAR(task_->commission, 0.6, 1e-4);  // 0.3 per follower
    EXPECT_NEAR(task_->profit, 0, 1e-6);
  }
  const std::string log_after_long = log_->all_text(0);
  EXPECT_NE(log_after_long.find("交易信号：long\r\n交易币种：BTC-USDT-SWAP\r\n交易数量：2\r\n开仓价格：30000"),
            std::string::npos);
  EXPECT_EQ(count_of(log_after_long, "[alice]==>下单成功"), 1u);
  EXPECT_EQ(count_of(log_after_long, "[bob]==>下单成功"), 1u);

  // --- The market moves; short with reverse: the sell closes the long at
  // once, and with no position left the opposite position is opened by a
  // second sell that the watcher follows up.
  exchange_.set_mark_price(kInstrument, 31000);
  post_alert("short");

  for (const Follower& who : followers_) {
    SCOPED_TRACE(who.name);
    const auto orders = exchange_.orders(who.apikey);
    ASSERT_EQ(orders.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
      EXPECT_EQ(orders[i].side, "sell");
      EXPECT_EQ(orders[i].sz, "2");
      EXPECT_EQ(orders[i].state, "filled");
    }
    EXPECT_NEAR(orders[1].pnl, 20, 1e-9);  // (31000 - 30000) * 2 contracts * 0.01
    EXPECT_DOUBLE_EQ(exchange_.position(who.apikey, kInstrument), -2);

    // The long's protection is gone; the short is protected.
    const auto algos = exchange_.algo_orders(who.apikey);
    ASSERT_EQ(algos.size(), 2u);
    EXPECT_EQ(algos[0].state, "canceled");
    EXPECT_EQ(algos[1].state, "live");
    EXPECT_EQ(algos[1].side, "buy");
    EXPECT_EQ(algos[1].tpTriggerPx, "30392.2");  // 30392.156...
    EXPECT_EQ(algos[1].slTriggerPx, "31310");

    const auto notices = notices_of(who);
    ASSERT_EQ(notices.size(), 3u);
    EXPECT_NE(notices[1].content.find("平仓消息提醒"), std::string::npos);
    EXPECT_NE(notices[1].content.find("本次利润：20\r\n"), std::string::npos);
    // The watcher's notice of the opening sell has neither header nor profit.
    EXPECT_EQ(notices[2].content.find("平仓消息提醒"), std::string::npos);
    EXPECT_EQ(notices[2].content.find("本次利润"), std::string::npos);
    EXPECT_NE(notices[2].content.find("成交方向：sell"), std::string::npos);
  }
  {
    std::lock_guard lock(task_->mu);
    EXPECT_EQ(task_->signal, "short");
    EXPECT_NEAR(task_->profit, 40, 1e-3);
    EXPECT_NEAR(task_->commission, 0.6 + 4 * 0.31, 1e-3);
  }
  const std::string log = log_->all_text(0);
  EXPECT_NE(log.find("交易信号：short\r\n交易币种：BTC-USDT-SWAP"), std::string::npos);
  EXPECT_EQ(count_of(log, "[alice]==>下单成功"), 3u);
  EXPECT_EQ(count_of(log, "[bob]==>下单成功"), 3u);

  // The account that follows another task saw nothing of it.
  EXPECT_TRUE(exchange_.orders(bystander_.apikey).empty());
  for (const auto& request : exchange_.requests()) EXPECT_NE(request.header("OK-ACCESS-KEY"), bystander_.apikey);
  EXPECT_TRUE(notices_of(bystander_).empty());
  EXPECT_EQ(count_of(log, "[carol]"), 0u);
}

// A repeated long is dropped by the add-position protection before anything
// reaches the exchange; an alert for no task leaves no trace at all, and is
// not even queued for alert handling.
TEST_F(AlertRoad, ProtectedRepeatAndUnknownTaskReachNoExchange) {
  start_listener();
  post_alert("long");
  exchange_.clear_requests();
  const size_t log_entries = log_->entries(0).size();

  post_alert("long");
  EXPECT_EQ(exchange_.request_count(), 0u);
  const auto entries = log_->entries(0);
  ASSERT_EQ(entries.size(), log_entries + 1);
  EXPECT_NE(entries[0].find("交易信号：long\r\n加仓保护中"), std::string::npos);

  test::LoopbackSocket tradingview(listener_->port());
  std::string body = tradingview_alert("short");
  body.replace(body.find(kTaskKey), std::string(kTaskKey).size(), "wrong-key");
  const int before = alerts_handled_;
  ASSERT_TRUE(tradingview.send(post_request(body)));
  EXPECT_NE(tradingview.read_response().find("200 OK"), std::string::npos);
  // It selects no task, so it was dropped before the answer: never queued.
  wait_trade_jobs_idle();
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(alerts_handled_, before);
  }
  EXPECT_EQ(exchange_.request_count(), 0u);
  EXPECT_EQ(log_->entries(0).size(), log_entries + 1);
  std::lock_guard lock(task_->mu);
  EXPECT_EQ(task_->signal, "long");
}

// A long right after a flat signal opens a position: its notice is the
// opening one (no closing header, no profit line), whatever the flat left.
TEST_F(AlertRoad, ALongAfterAFlatSignalIsReportedAsAnOpening) {
  start_listener();
  post_alert("long");
  post_alert("flat", /*reverse=*/false);
  for (const Follower& who : followers_) ASSERT_DOUBLE_EQ(exchange_.position(who.apikey, kInstrument), 0);
  post_alert("long");
  for (const Follower& who : followers_) {
    SCOPED_TRACE(who.name);
    EXPECT_DOUBLE_EQ(exchange_.position(who.apikey, kInstrument), 2);
    const auto notices = notices_of(who);
    ASSERT_GE(notices.size(), 2u);
    // The flat's close is reported as a close...
    EXPECT_NE(notices[notices.size() - 2].content.find("平仓消息提醒"), std::string::npos);
    // ...the long that follows as an opening.
    const std::string& last = notices.back().content;
    EXPECT_NE(last.find("账号备注：" + who.name + "\r\n币种：BTC-USDT-SWAP\r\n成交方向：buy"), std::string::npos) << last;
    EXPECT_EQ(last.find("平仓消息提醒"), std::string::npos) << last;
    EXPECT_EQ(last.find("本次利润"), std::string::npos) << last;
  }
}

// Task A's exchange is slow: eight of its alerts wait for a contract
// conversion that gets no answer. Task B's alert, posted after them, still
// trades at once: A's alerts hold one alert thread, not all eight.
TEST_F(AlertRoad, ASlowTasksAlertsLeaveTheOtherTasksTheirThreads) {
  add_eth_task_while_btc_conversions_go_unanswered();
  start_listener();
  for (int i = 0; i < 8; ++i) {
    test::LoopbackSocket tradingview(listener_->port());
    ASSERT_TRUE(tradingview.send(post_request(tradingview_alert(i % 2 == 0 ? "long" : "short"))));
    EXPECT_NE(tradingview.read_response().find("200 OK"), std::string::npos);
  }
  ASSERT_TRUE(exchange_.wait_for_requests(1)) << "task A's conversion was never asked for";

  std::string body = tradingview_alert("long");
  body.replace(body.find(kTaskKey), std::string(kTaskKey).size(), "another-task");
  body.replace(body.find(kInstrument), std::string(kInstrument).size(), "ETH-USDT-SWAP");
  body.replace(body.find("\"0.02\""), 6, "\"1\"");  // ten contracts of ETH
  const auto posted = std::chrono::steady_clock::now();
  test::LoopbackSocket tradingview(listener_->port());
  ASSERT_TRUE(tradingview.send(post_request(body)));
  EXPECT_NE(tradingview.read_response().find("200 OK"), std::string::npos);
  auto carol_ordered = [&] {
    for (const auto& order : exchange_.orders("carol-key"))
      if (order.instId == "ETH-USDT-SWAP" && order.side == "buy") return true;
    return false;
  };
  // Generous: the point is that it does not wait for A's conversions (30 s each).
  while (!carol_ordered() && std::chrono::steady_clock::now() - posted < 10s)
    exchange_.wait_for_requests(exchange_.request_count() + 1, 100ms);
  const auto waited = std::chrono::steady_clock::now() - posted;
  const bool ordered = carol_ordered();
  // The close ends A's wait (also when the order failed to leave, so the
  // test does not sit out A's conversions); each of A's alerts is named for
  // both followers, none traded.
  close_trade_dispatch();
  interrupt_all_sleeps();
  listener_.reset();
  ASSERT_TRUE(ordered) << "task B's order never left" << log_->all_text(0);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(exchange_.orders("alice-key").size() + exchange_.orders("bob-key").size(), 0u);
  EXPECT_EQ(count_of(log_->all_text(0), "程序关闭，交易信号未执行"), 16u) << log_->all_text(0);
}

// Twenty alerts of one task close together reach the exchange in the order
// their requests were read: pipelined on one connection, and posted one
// after another on twenty connections opened in order; twenty rounds each.
TEST_F(AlertRoad, ATasksAlertsReachTheExchangeInTheOrderTheyArrived) {
  constexpr int kAlerts = 20;
  constexpr int kRounds = 20;
  const std::string answer = "HTTP/1.1 200 OK\r\nAccept: text/plain, text/html\r\nContent-Length: 0\r\n\r\n";
  start_program_intake();
  // Alert i buys i contracts (a contract is 0.01 BTC at the fake).
  std::vector<std::string> requests, sizes;
  for (int i = 1; i <= kAlerts; ++i) {
    const std::string coins = (i < 10 ? "0.0" : "0.") + std::to_string(i);
    requests.push_back(post_request(adding_alert(kTaskKey, kInstrument, coins)));
    sizes.push_back(std::to_string(i));
  }
  std::vector<std::string> expected;
  for (int round = 0; round < kRounds; ++round) {
    for (const bool pipelined : {true, false}) {
      SCOPED_TRACE("round " + std::to_string(round) + (pipelined ? ", pipelined" : ", twenty connections"));
      if (pipelined) {
        test::LoopbackSocket tradingview(listener_->port());
        std::string all;
        for (const auto& request : requests) all += request;
        ASSERT_TRUE(tradingview.send(all));
        for (int i = 0; i < kAlerts; ++i) ASSERT_EQ(tradingview.read_response(), answer);
      } else {
        std::vector<std::unique_ptr<test::LoopbackSocket>> connections;
        for (int i = 0; i < kAlerts; ++i) {
          connections.push_back(std::make_unique<test::LoopbackSocket>(listener_->port()));
          ASSERT_TRUE(connections.back()->connected());
        }
        for (int i = 0; i < kAlerts; ++i) {
          ASSERT_TRUE(connections[i]->send(requests[i]));
          ASSERT_EQ(connections[i]->read_response(), answer);
        }
      }
      expected.insert(expected.end(), sizes.begin(), sizes.end());
      for (const Follower& who : followers_) ASSERT_EQ(order_sizes(who.apikey, expected.size()), expected) << who.name;
    }
  }
}

// A's drop lines in the run log: their number and the alerts they count.
struct DropLines {
  size_t lines = 0;
  size_t dropped = 0;
  bool only_a = true;  // no line names another task
};

DropLines drop_lines_of_a(const std::string& text) {
  const std::string drop = "信号队列已满，已丢弃";
  const std::string of_a = "条信号\r\n交易币种：BTC-USDT-SWAP";
  DropLines found;
  for (size_t at = text.find(drop); at != std::string::npos; at = text.find(drop, at + 1)) {
    const size_t end = text.find(of_a, at);
    if (end == std::string::npos || end - at - drop.size() > 20) {
      found.only_a = false;
      continue;
    }
    ++found.lines;
    found.dropped += std::stoul(text.substr(at + drop.size(), end - at - drop.size()));
  }
  return found;
}

// Whoever knows task A's alert text floods it with bodies of 250 KB while
// A's conversions get no answer; A is one of seventy tasks, so its share of
// the bound (16 MiB / 70) is below one such body, and the other sixty-nine
// tasks' alerts come one after another on fresh connections meanwhile.
// Every one of those trades. A's line holds one large alert behind the one
// held in its conversion and drops the rest, counted a line a second at
// most; what was dropped since the last line is written within its second
// without another drop or the close. Every A alert is either dropped and
// counted or named at the close.
TEST_F(AlertRoad, OneTaskOfSeventyFloodedWithLargeBodiesDropsOnlyItsOwnAlertsALineASecond) {
  add_eth_task_while_btc_conversions_go_unanswered();
  std::vector<std::string> others{"another-task"};
  while (g_tasks.size() < 70) {
    auto task = std::make_shared<TaskRecord>();
    task->jiaoyi = "ETH-USDT-SWAP";
    task->password = "task-" + std::to_string(g_tasks.size());
    task->signal = "flat";
    others.push_back(task->password);
    g_tasks.append(task);
  }
  {
    auto carol = g_accounts.at(3);
    std::lock_guard lock(carol->mu);
    carol->documentary = std::string(kFollowAllSignals);
    carol->password.clear();
  }
  std::string large = tradingview_alert("long");
  large.insert(large.size() - 1, ",\"comment\":\"" + std::string(250000 - large.size() - 13, 'x') + "\"");
  ASSERT_EQ(large.size(), 250000u);
  const auto started = std::chrono::steady_clock::now();
  start_program_intake();

  std::atomic<bool> stop{false};
  std::atomic<size_t> flood_sent{0};
  std::atomic<bool> flood_failed{false};
  std::thread flood([&] {
    constexpr int kBatch = 4;
    std::string batch;
    for (int i = 0; i < kBatch; ++i) batch += post_request(large);
    test::LoopbackSocket attacker(listener_->port());
    while (!stop) {
      if (!attacker.send(batch)) break;
      for (int i = 0; i < kBatch; ++i) {
        if (attacker.read_response().find("200 OK") == std::string::npos) {
          flood_failed = true;
          return;
        }
        ++flood_sent;
      }
    }
  });
  auto until = std::chrono::steady_clock::now() + 20s;
  while (flood_sent < 20 && !flood_failed && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  const bool flooding = flood_sent >= 20;

  std::vector<std::string> traded;
  for (size_t i = 0; flooding && i < others.size(); ++i) {
    test::LoopbackSocket tradingview(listener_->port());
    ASSERT_TRUE(tradingview.send(post_request(adding_alert(others[i], "ETH-USDT-SWAP", "0.1"))));
    EXPECT_NE(tradingview.read_response().find("200 OK"), std::string::npos);
    traded = order_sizes("carol-key", i + 1);
    if (traded.size() != i + 1) break;
  }
  // The flood goes on into its third second of drop lines.
  until = std::chrono::steady_clock::now() + 20s;
  while (flooding && !flood_failed && drop_lines_of_a(log_->all_text(0)).lines < 3 &&
         std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  stop = true;
  flood.join();
  // One alert held in its conversion and one behind it were taken; the
  // rest are counted in the log within a second, without a close.
  until = std::chrono::steady_clock::now() + 20s;
  while (drop_lines_of_a(log_->all_text(0)).dropped + 2 < flood_sent && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const DropLines before_close = drop_lines_of_a(log_->all_text(0));
  close_trade_dispatch();
  interrupt_all_sleeps();
  listener_.reset();
  ASSERT_TRUE(flooding) << "the flood never got going";
  ASSERT_FALSE(flood_failed);
  EXPECT_EQ(traded, std::vector<std::string>(others.size(), "1")) << "the other tasks' alerts were not all traded";

  const std::string text = log_->all_text(0);
  const DropLines after_close = drop_lines_of_a(text);
  EXPECT_TRUE(after_close.only_a) << "a drop line of another task";
  EXPECT_GE(before_close.lines, 3u);
  EXPECT_LE(before_close.lines, static_cast<size_t>(seconds) + 1) << seconds << " s";
  EXPECT_EQ(before_close.dropped + 2, flood_sent.load()) << "drops left unwritten until the close";
  EXPECT_EQ(after_close.lines, before_close.lines);
  // The two A alerts taken are named at the close for both of A's followers.
  EXPECT_EQ(count_of(text, "[alice]==>\r\n程序关闭，交易信号未执行"), 2u) << text;
  EXPECT_EQ(count_of(text, "[bob]==>\r\n程序关闭，交易信号未执行"), 2u);
}

}  // namespace alert_road
