#include "app/program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "support/fake_robot.h"
#include "trading/dingtalk.h"
#include "trading/pending_orders.h"
#include "trading/records.h"
#include "trading/run_log.h"
#include "trading/settings.h"
#include "util/clock.h"
#include "util/thread_helpers.h"
#include "util/time_helpers.h"

namespace korvex {
namespace {

TEST(Program, ColorrefToArgb) {
  EXPECT_EQ(colorref_to_argb(0xFF0000), 0xFF0000FFu);              // the follow items' blue, opaque
  EXPECT_EQ(colorref_to_argb(0xFF000000, 254), 0xFE000000u);       // black, the top byte replaced
  EXPECT_EQ(colorref_to_argb(0x00332211, 0x80), 0x80112233u);      // red and blue swapped
}

TEST(Program, StartUpThenExitWithThreadsStillWaiting) {
  setenv("KORVEX_OKX_BASE_URL", "http://127.0.0.1:4321/", 1);
  unsetenv("KORVEX_DINGTALK_BASE_URL");
  create_globals(true);
  unsetenv("KORVEX_OKX_BASE_URL");
  EXPECT_EQ(g_okx_base_url, "http://127.0.0.1:4321");
  EXPECT_EQ(g_dingtalk_base_url, "https://oapi.dingtalk.com");
  EXPECT_TRUE(g_simulated_trading);

  auto account = std::make_shared<AccountRecord>();
  account->name = "a";
  g_accounts.append(account);
  g_tasks.append(std::make_shared<TaskRecord>());

  // A watcher-like thread waiting an hour and a thread holding a record.
  std::promise<void> started[2];
  std::atomic<int> finished{0};
  start_registered_thread([&] {
    started[0].set_value();
    while (!sleeps_interrupted()) delay_with_message_pump(1, 3);
    ++finished;
  });
  start_thread(
      [&, held = g_accounts.at(1)](int32_t) {
        started[1].set_value();
        delay_with_message_pump(10, 2);
        std::lock_guard lock(held->mu);
        held->pnl_today = "1";
        ++finished;
      },
      0);
  for (auto& s : started) s.get_future().get();

  free_globals();
  EXPECT_EQ(finished.load(), 2);
  EXPECT_EQ(running_thread_count(), 0u);
  EXPECT_EQ(g_accounts.size(), 0u);
  EXPECT_EQ(g_tasks.size(), 0u);
  free_globals();  // a second time is harmless

  // The state can be made again (a new start-up), with threads allowed.
  create_globals(false);
  EXPECT_EQ(g_okx_base_url, "https://www.okx.com");
  EXPECT_FALSE(g_simulated_trading);
  EXPECT_FALSE(sleeps_interrupted());
  std::promise<int> ran;
  EXPECT_NE(start_thread([&](int32_t v) { ran.set_value(v); }, 5), 0u);
  EXPECT_EQ(ran.get_future().get(), 5);
  free_globals();
  allow_thread_starts();
  dingtalk_notifier().restart();  // the exit routine stopped it; later tests send notices
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

TEST(Program, ARefusedBaseUrlStopsTheStartNamingTheSetting) {
  auto sink = std::make_shared<MemoryLogSink>();
  set_log_sink(sink);
  for (const char* setting : {kOkxBaseUrlSetting, kDingtalkBaseUrlSetting}) {
    SCOPED_TRACE(setting);
    unsetenv(kOkxBaseUrlSetting);
    unsetenv(kDingtalkBaseUrlSetting);
    setenv(setting, "http://www.okx.example", 1);  // a typing error, not the live exchange
    const StartupResult result = create_globals(false);
    unsetenv(setting);
    EXPECT_FALSE(result.ok);
    EXPECT_NE(result.message.find(setting), std::string::npos) << result.message;
    EXPECT_EQ(result.message.find("okx.example"), std::string::npos) << result.message;
    EXPECT_NE(sink->all_text(0).find(refused_base_url_message(setting)), std::string::npos);
    // Nothing falls back to the live endpoint.
    EXPECT_EQ(setting == kOkxBaseUrlSetting ? g_okx_base_url : g_dingtalk_base_url, "");
    free_globals();
  }
  EXPECT_TRUE(create_globals(false).ok);
  free_globals();
  set_log_sink(nullptr);
  allow_thread_starts();
  dingtalk_notifier().restart();  // the exit routine stopped it; later tests send notices
}

TEST(Program, ExitSendsTheQueuedNoticesAndEmptiesRobotsAndPendingOrders) {
  fake::FakeRobot robot;
  setenv(kDingtalkBaseUrlSetting, robot.base_url().c_str(), 1);
  ASSERT_TRUE(create_globals(false).ok);
  unsetenv(kDingtalkBaseUrlSetting);
  robot.add_token("t");
  std::vector<std::string> keywords{"量化"};
  const int32_t handle = register_dingtalk_robot("t", keywords);
  const auto pending = [](const std::string& id) {
    PendingOrder order;
    order.ordId = id;
    order.instId = "BTC-USDT-SWAP";
    order.account_index = 1;
    return order;
  };
  g_pending_orders.append(pending("1"));
  // A slow robot: the notices are still queued when the exit begins.
  robot.set_delay(std::chrono::milliseconds(200));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(dingtalk_post_text(handle, "量化运行提醒：" + std::to_string(i)));
  free_globals();
  EXPECT_EQ(robot.accepted().size(), 3u);
  EXPECT_EQ(dingtalk_robot_count(), 0u);
  EXPECT_EQ(g_pending_orders.size(), 0u);

  // A new start begins empty and sends again.
  register_dingtalk_robot("t", keywords);
  g_pending_orders.append(pending("2"));
  setenv(kDingtalkBaseUrlSetting, robot.base_url().c_str(), 1);
  ASSERT_TRUE(create_globals(false).ok);
  unsetenv(kDingtalkBaseUrlSetting);
  EXPECT_EQ(dingtalk_robot_count(), 0u);
  EXPECT_EQ(g_pending_orders.size(), 0u);
  robot.set_delay(std::chrono::milliseconds(0));
  EXPECT_TRUE(dingtalk_post_text(register_dingtalk_robot("t", keywords), "量化运行提醒：again"));
  EXPECT_TRUE(dingtalk_notifier().wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(robot.accepted().size(), 4u);
  free_globals();
  allow_thread_starts();
  dingtalk_notifier().restart();  // the exit routine stopped it; later tests send notices
}

}  // namespace
}  // namespace korvex
