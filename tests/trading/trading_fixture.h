// A fake exchange and a fake robot wired into the program's settings, with
// helpers to add accounts and tasks and to read the exchange's request log
// as short lines.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "support/fake_exchange.h"
#include "support/fake_robot.h"
#include "support/trading_state.h"
#include "trading/alert_handling.h"
#include "trading/dingtalk.h"
#include "trading/instrument_ticks.h"
#include "trading/order_follow_up.h"
#include "trading/order_placement.h"
#include "trading/pending_orders.h"
#include "trading/pending_watcher.h"
#include "trading/records.h"
#include "trading/run_log.h"
#include "trading/settings.h"
#include "trading/trade_account.h"
#include "util/clock.h"

namespace korvex::testing {

inline constexpr const char* kInst = "TEST-USDT-SWAP";

class TradingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_okx_ = g_okx_base_url;
    saved_robot_ = g_dingtalk_base_url;
    g_okx_base_url = exchange.base_url();
    g_dingtalk_base_url = robot.base_url();
    exchange.add_instrument(kInst, /*ctVal=*/1, /*lotSz=*/1, /*mark=*/100);
    set_log_sink(log);
    reset_sleep_interrupt();
    // Known before any order, as after the program's start; the request log
    // starts after it.
    ask_instrument_ticks_now({kInst});
    exchange.clear_requests();
  }
  void TearDown() override {
    test::reset_trading_state();
    g_okx_base_url = saved_okx_;
    g_dingtalk_base_url = saved_robot_;
  }

  // An account known to the exchange, with a registered robot of its own.
  std::shared_ptr<AccountRecord> add_account(const std::string& name, const std::string& documentary = "",
                                             const std::string& password = "") {
    auto a = std::make_shared<AccountRecord>();
    a->apikey = name + "-key";
    a->Skey = name + "-secret";
    a->PASSPHRASE = name + "-pass";
    a->name = name;
    a->ddapi = name + "-token";
    a->documentary = documentary;
    a->password = password;
    exchange.add_account(a->apikey, a->Skey, a->PASSPHRASE);
    robot.add_token(a->ddapi);
    std::vector<std::string> keywords{"量化"};
    a->robot_handle = register_dingtalk_robot(a->ddapi, keywords);
    g_accounts.append(a);
    return a;
  }

  std::shared_ptr<TaskRecord> add_task(const std::string& jiaoyi, const std::string& password) {
    auto t = std::make_shared<TaskRecord>();
    t->jiaoyi = jiaoyi;
    t->password = password;
    t->tdMode = "cross";
    t->ordType = "market";
    g_tasks.append(t);
    return t;
  }

  // The exchange's requests as short lines: "order buy 90", "close",
  // "query", "position", "limits", "algos" (the three pending-algo queries),
  // "cancel", "cancel-algo", "algo-order", "convert".
  std::vector<std::string> request_lines() const {
    std::vector<std::string> lines;
    for (const auto& r : exchange.requests()) {
      std::string line;
      if (r.path == "/api/v5/trade/order" && r.method == "POST") {
        auto body = nlohmann::json::parse(r.body, nullptr, false);
        line = "order " + body.value("side", "?") + " " + body.value("px", "?");
      } else if (r.path == "/api/v5/trade/close-position") {
        line = "close";
      } else if (r.path == "/api/v5/trade/order") {
        line = "query";
      } else if (r.path == "/api/v5/account/positions") {
        line = "position";
      } else if (r.path == "/api/v5/trade/orders-pending") {
        line = "limits";
      } else if (r.path == "/api/v5/trade/orders-algo-pending") {
        if (r.query_param("ordType") != "move_order_stop") continue;  // one line for the three
        line = "algos";
      } else if (r.path == "/api/v5/trade/cancel-order") {
        line = "cancel";
      } else if (r.path == "/api/v5/trade/cancel-algos") {
        line = "cancel-algo";
      } else if (r.path == "/api/v5/trade/order-algo") {
        line = "algo-order";
      } else if (r.path == "/api/v5/public/convert-contract-coin") {
        line = "convert";
      } else {
        line = r.method + " " + r.path;
      }
      lines.push_back(line);
    }
    return lines;
  }

  std::string log_text() const { return log->all_text(0); }

  fake::FakeExchange exchange;
  fake::FakeRobot robot;
  std::shared_ptr<MemoryLogSink> log = std::make_shared<MemoryLogSink>();

 private:
  std::string saved_okx_, saved_robot_;
};

// One following account "a1" and one task for kInst, its key "key".
class OneFollowerTest : public TradingTest {
 protected:
  void SetUp() override {
    TradingTest::SetUp();
    account = add_account("a1");
    task = add_task(kInst, "key");
  }

  std::shared_ptr<AccountRecord> account;
  std::shared_ptr<TaskRecord> task;
};

}  // namespace korvex::testing
