#include "app/program.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include "trading/dingtalk.h"
#include "trading/records.h"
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
  EXPECT_TRUE(dingtalk_post_text(0, "量化"));  // the notice queue takes notices again
  free_globals();
  // What the exit routine stopped, the tests after this one still use.
  allow_thread_starts();
  restart_dingtalk_notifier();
}

}  // namespace
}  // namespace korvex
