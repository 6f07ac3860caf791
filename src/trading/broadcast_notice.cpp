/*
 * Builds the broadcast and daily-summary texts and queues one notice per account robot.
 * broadcast_notice reads the clock once, so every account's notice shows the same moment. It walks
 * a snapshot of the accounts, copies each one's robot handle and name under that account's mutex,
 * and posts to the notifier, skipping handles of 0.
 */
#include "trading/broadcast_notice.h"

#include <cstdint>
#include <mutex>

#include "trading/dingtalk.h"
#include "trading/records.h"
#include "trading/run_log.h"
#include "util/clock.h"

namespace korvex {

std::string broadcast_notice_text(DateTime now, std::string_view account_name, std::string_view text) {
  std::string out = "量化运行提醒：\r\n" + datetime_text(now) + "\r\n账号备注:";
  out += account_name;
  out += "\r\n";
  out += text;
  return out;
}

std::string daily_summary_text(std::string_view today, std::string_view yesterday, std::string_view seven_days) {
  std::string out = "今日盈亏:";
  out += today;
  out += "\r\n昨日盈亏:";
  out += yesterday;
  out += "\r\n七日盈亏:";
  out += seven_days;
  return out;
}

void broadcast_notice(std::string_view text) { broadcast_notice(text, dingtalk_notifier()); }

void broadcast_notice(std::string_view text, DingTalkNotifier& notifier) {
  const DateTime now = current_clock().now();
  for (const auto& account : g_accounts.snapshot()) {
    int32_t handle = 0;
    std::string name;
    {
      // Copied under the lock so that the post runs with no account mutex held.
      std::lock_guard lock(account->mu);
      handle = account->robot_handle;
      name = account->name;
    }
    if (handle != 0) notifier.post(handle, broadcast_notice_text(now, name, text));
  }
}

}  // namespace korvex
