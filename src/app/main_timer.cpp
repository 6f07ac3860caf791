/*
 * Runs the main timer's tick on the window thread. An ordinary tick refreshes the account choice,
 * starts today's profit refresh on a worker and shows the stored figures. The first tick in hour 0
 * of a new local day instead starts a worker that refreshes periods 2 and 7 with a pause after
 * each. That worker then posts the daily-log save, the box clearing, the summary broadcast and the
 * usual tick steps back to the window thread.
 */
#include "app/main_timer.h"

#include <utility>

#include "app/program.h"
#include "trading/broadcast_notice.h"
#include "trading/records.h"
#include "trading/run_log.h"
#include "util/clock.h"

namespace korvex {
namespace {

void refresh_account_choice(MainTimerHost& host) {
  const size_t n = g_accounts.size();
  // Rebuilds when the account count grows past the last count seen and there are at least two
  // accounts; a flag already at 1 also forces it. For example, going from 1 to 3 accounts sets the
  // count to 3 and rebuilds.
  if (n > static_cast<size_t>(g_account_choice_count) && n > 1) {
    g_account_choice_count = static_cast<int>(n);
    g_account_choice_rebuild = 1;
  }
  if (g_account_choice_rebuild == 1) {
    std::vector<AccountChoiceItem> items;
    for (const auto& account : g_accounts.snapshot()) {
      std::lock_guard lock(account->mu);
      items.push_back({account->name, account->id});
    }
    host.refill_account_choice(items);
    g_account_choice_rebuild = 0;
  }
}

// The steps of every tick: account choice, today's refresh, the labels (which
// show what is stored now; this refresh shows on the next tick).
void tick_steps(const std::shared_ptr<MainTimerHost>& host) {
  refresh_account_choice(*host);
  start_profit_worker([host] { host->run_profit_sync_starts(1); });
  host->show_profit_labels(profit_label_texts(host->chosen_account_id()), update_time_text(current_clock().now()));
}

// Back on the window thread after the two refreshes and their minutes.
void finish_rollover(MainTimerHost& host) {
  const DailyLogSave saved = save_daily_log(host.program_folder(), host.log_text());
  if (saved) {
    host.daily_log_saved();
    host.clear_log_boxes();
    append_log(0, kLogClearedText);
  } else {
    // Nothing is lost: the boxes keep the day until a save succeeds.
    append_log(0, daily_log_failure_text(saved));
  }
  host.broadcast_notice(profit_summary_text(host.shown_profit_labels()));
}

}  // namespace

void MainTimerHost::run_profit_sync_starts(int period) { korvex::run_profit_sync_starts(period); }

void MainTimerHost::broadcast_notice(const std::string& text) { korvex::broadcast_notice(text); }

int local_day_number(DateTime t) {
  const LocalDateTime local = to_local_datetime(t);
  return local.year * 10000 + local.month * 100 + local.day;
}

void on_main_timer(const std::shared_ptr<MainTimerHost>& host) {
  const DateTime now = current_clock().now();
  const int today = local_day_number(now);
  if (to_local_datetime(now).hour == 0 && g_rollover_done != today) {
    // Set before the worker starts, so a later tick in the same hour cannot start a second
    // rollover.
    g_rollover_done = today;
    const ThreadId started = start_profit_worker([host] {
      host->run_profit_sync_starts(2);
      // When pause_ms returns false the worker ends here: no save, no summary and no tick steps
      // from it.
      if (!pause_ms(kRolloverWait.count())) return;
      host->run_profit_sync_starts(7);
      if (!pause_ms(kRolloverWait.count())) return;
      host->post_to_window([host] {
        finish_rollover(*host);
        tick_steps(host);
      });
    });
    // When a worker started, its posted task runs the tick steps after the rollover. When none
    // started (0), the steps run now, and that day gets no rollover because g_rollover_done
    // already holds it.
    if (started != 0) return;
  }
  tick_steps(host);
}

std::string profit_summary_text(const ProfitLabels& labels) {
  return daily_summary_text(labels.today, labels.yesterday, labels.seven_days);
}

}  // namespace korvex
