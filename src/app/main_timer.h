// The main timer (every 100 s once receiving has started) and the nightly
// rollover (the daily log file itself: daily_log.h; the notice to every
// account's robot: trading/broadcast_notice.h).
//
// A tick refreshes today's figure of every account, shows the figures of the
// account the choice shows (the first until the trader picks another) and
// keeps the account choice up to date. The first tick in hour 0
// of a calendar day also rolls the day over: since-yesterday refresh, one
// minute, seven-day refresh, one minute, then (back on the window thread) the
// run log goes into the daily file, both log boxes are emptied, "日志已清除" is
// logged and the profit summary goes to every robot. A save that fails is
// logged (file and reason) and the boxes keep their text. The minutes pass on a
// worker thread; the rest of that tick follows the rollover, in that order.
// The rollover is remembered by the date it ran for (g_rollover_done holds
// yyyymmdd), so every night has exactly one, whatever the ticks of the day.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/daily_log.h"
#include "app/profit_stats.h"
#include "trading/broadcast_notice.h"
#include "util/time_helpers.h"

namespace korvex {

inline constexpr std::chrono::milliseconds kRolloverWait{std::chrono::minutes(1)};
inline constexpr std::string_view kLogClearedText = "日志已清除";

struct AccountChoiceItem {
  std::string name;
  std::string id;
};

// The main window as the timer sees it. post_to_window may be called from any
// thread; everything else is called on the window thread.
class MainTimerHost {
 public:
  virtual ~MainTimerHost() = default;
  // Queues `task` for the window thread; dropped when the window has gone.
  virtual void post_to_window(std::function<void()> task) = 0;
  // The text of the small log box, the one the daily file keeps.
  virtual std::string log_text() = 0;
  // Empties both log boxes.
  virtual void clear_log_boxes() = 0;
  // What the three profit labels show now.
  virtual ProfitLabels shown_profit_labels() = 0;
  virtual void show_profit_labels(const ProfitLabels& labels, const std::string& update_time) = 0;
  // Empties the account choice, shows it and lists these accounts; the
  // account it showed stays chosen while it is listed.
  virtual void refill_account_choice(const std::vector<AccountChoiceItem>& items) = 0;
  // The id of the account the choice shows; empty: none chosen (the labels
  // then show the first account's figures).
  virtual std::string chosen_account_id() { return {}; }
  // The folder that holds the daily log folder (beside the executable).
  virtual std::filesystem::path program_folder() = 0;

  // The day's file holds the boxes' text now (the journal may go).
  virtual void daily_log_saved() {}

  // The program's own actions; tests watch them. run_profit_sync_starts runs
  // on worker threads.
  virtual void run_profit_sync_starts(int period);
  virtual void broadcast_notice(const std::string& text);
};

// The tick handler of the main timer; window thread.
void on_main_timer(const std::shared_ptr<MainTimerHost>& host);

// Local date as yyyymmdd (the rollover's memory).
int local_day_number(DateTime t);

// The nightly summary of the figures shown (daily_summary_text); the
// host's broadcast_notice sends it (trading/broadcast_notice.h).
std::string profit_summary_text(const ProfitLabels& labels);

}  // namespace korvex
