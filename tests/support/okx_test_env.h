// A fake exchange with one live and one demo account, wired into the
// program's settings for the lifetime of the fixture.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "support/fake_exchange.h"
#include "trading/okx_client.h"
#include "trading/records.h"
#include "trading/settings.h"

namespace korvex::fake {

class OkxTestEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_url_ = g_okx_base_url;
    saved_simulated_ = g_simulated_trading;
    g_okx_base_url = exchange.base_url();
    g_simulated_trading = false;
    exchange.add_account(live.apikey, live.Skey, live.PASSPHRASE);
    exchange.add_account(demo.apikey, demo.Skey, demo.PASSPHRASE, /*demo=*/true);
  }
  void TearDown() override {
    g_okx_base_url = saved_url_;
    g_simulated_trading = saved_simulated_;
  }

  // The reply parsed; null when it is not JSON.
  static nlohmann::json parse(const std::string& reply) {
    auto j = nlohmann::json::parse(reply, nullptr, false);
    return j.is_discarded() ? nlohmann::json() : j;
  }
  static std::string code_of(const std::string& reply) {
    auto j = parse(reply);
    return j.is_object() && j.contains("code") && j["code"].is_string() ? j["code"].get<std::string>() : "<none>";
  }

  FakeExchange exchange;
  OkxCredentials live{"live-key", "pass'word", "live-secret\\x"};
  OkxCredentials demo{"demo-key", "demo-pass", "demo-secret"};

 private:
  std::string saved_url_;
  bool saved_simulated_ = false;
};

}  // namespace korvex::fake
