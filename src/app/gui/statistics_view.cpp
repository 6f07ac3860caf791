#include "app/gui/statistics_view.h"

#include <chrono>
#include <string>

#include "app/gui/main_window.h"
#include "trading/dingtalk.h"
#include "trading/records.h"
#include "trading/run_log.h"
#include "util/clock.h"

namespace korvex {

void on_main_timer(MainWindow&) {}

void start_profit_display(MainWindow&) {}

void save_daily_log(MainWindow&) {}

void broadcast_notice(std::string_view text) {
  const std::string now = datetime_text(current_clock().now());
  for (const auto& account : g_accounts.snapshot()) {
    int32_t handle = 0;
    std::string notice;
    {
      std::lock_guard lock(account->mu);
      handle = account->robot_handle;
      notice = "量化运行提醒：\r\n" + now + "\r\n账号备注:" + account->name + "\r\n" + std::string(text);
    }
    // An account whose robot is not registered gets nothing.
    if (handle != 0) dingtalk_post_text(handle, std::move(notice));
  }
}

}  // namespace korvex
