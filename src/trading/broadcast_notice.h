// Notices to every account's robot: the stop notice and the nightly profit
// summary. They go on the DingTalk notifier's queue (trading/dingtalk.h), so
// the caller never waits for a robot.
#pragma once

#include <string>
#include <string_view>

#include "util/time_helpers.h"

namespace korvex {

class DingTalkNotifier;

// "量化运行提醒：\r\n" + datetime_text(now) + "\r\n账号备注:" + name + "\r\n" + text.
std::string broadcast_notice_text(DateTime now, std::string_view account_name, std::string_view text);

// "今日盈亏:" + today + "\r\n昨日盈亏:" + yesterday + "\r\n七日盈亏:" + seven days.
std::string daily_summary_text(std::string_view today, std::string_view yesterday, std::string_view seven_days);

// Queues the notice for every account whose robot is registered, in account
// order, on the DingTalk notifier (the program's unless given); returns at once.
void broadcast_notice(std::string_view text);
void broadcast_notice(std::string_view text, DingTalkNotifier& notifier);

}  // namespace korvex
