// Profit statistics: today's, since-yesterday and seven-day realised profit of
// every account, summed from the exchange's archived order history and kept as
// texts in the account records (pnl_today, pnl_yesterday, pnl_7days).
//
// A refresh pages through the history until the exchange answers code "0"
// with an empty page. Anything else (no answer, an error reply such as a rate
// limit, a page that cannot be read, a page that repeats, too many pages)
// leaves the account's previous figure as it was and writes one run-log line
// under the account: a failure must never show as a profit of 0.
//
// Every wait here (300 ms between accounts, 100 ms between pages, 10 s
// between periods) happens on a worker thread through the program's sleeper,
// never on the window thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "trading/okx_client.h"
#include "util/thread_helpers.h"
#include "util/time_helpers.h"

namespace korvex {

// A history longer than this is not summed (the exchange would be answering
// wrongly; 1 000 pages are 100 000 orders).
inline constexpr int kMaxProfitPages = 1000;
inline constexpr std::chrono::milliseconds kProfitPageWait{100};
inline constexpr std::chrono::milliseconds kProfitAccountStagger{300};
inline constexpr std::chrono::milliseconds kProfitPeriodWait{10000};

// Days back of a period code: 1 -> 0, 2 -> 1, 7 -> 7; nullopt for any other.
std::optional<int> profit_period_days(int period);

// Unix milliseconds of local midnight the period's days before the day of
// `now` (calendar days of the local clock); nullopt for an unknown period.
std::optional<int64_t> profit_period_begin_ms(DateTime now, int period);

// sum + pnl rounded half away from zero to 3 places, as the text of a double;
// an empty or unreadable text counts as 0 and a zero result is "0" (never "-0").
std::string add_profit_text(std::string_view sum, std::string_view pnl);

// One page of the history for the given `after` (empty: the first page).
using HistoryPageFetch = std::function<std::string(const std::string& after)>;

struct ProfitSum {
  bool ok = false;
  std::string sum;    // empty when the period had no order
  std::string error;  // why the figure was not refreshed (run-log text)
  int pages = 0;      // requests made
};

// Pages through the history, each further page asked with the previous page's
// last ordId as `after`, waiting kProfitPageWait between two pages; stops on
// the first empty page (ok) or on the first failure, a repeated page or
// kMaxProfitPages pages (not ok).
ProfitSum sum_order_history(const HistoryPageFetch& fetch);

// One refresh of one figure of the account at the 1-based index of
// g_accounts. Returns true when the figure was replaced. A refresh of the same
// account and period that is still running makes this one return false at
// once, doing nothing.
bool sync_account_profit(size_t account_index, int period);
// Thread entry of a refresh.
void profit_sync_thread_entry(int32_t account_index, int32_t period);

// Starts one refresh thread per account (counted once), kProfitAccountStagger
// apart, and returns when the last has been started. For worker threads.
void run_profit_sync_starts(int period);
// The same on a thread of its own; returns at once (window thread).
ThreadId start_profit_sync(int period);

// Runs `body` on a thread of its own that wait_profit_syncs_idle also waits
// for (the main timer's rollover sequence).
ThreadId start_profit_worker(std::function<void()> body);

// Waits until no refresh, start sequence, display thread or rollover
// sequence is running; false when
// `timeout` passed first.
bool wait_profit_syncs_idle(std::chrono::milliseconds timeout);
// Waits until no refresh thread is running (start sequences, the display
// thread and the rollover may still run).
bool wait_profit_refreshes_idle(std::chrono::milliseconds timeout);

// What the three home-page labels show.
struct ProfitLabels {
  std::string today;
  std::string yesterday;
  std::string seven_days;
};
// The figures of the account with `account_id` (the first account's when the
// id is empty or no longer loaded), "0.00" for an empty one (all three
// without an account).
ProfitLabels profit_label_texts(std::string_view account_id = {});
// "更新时间:" + "MM月dd日hh时mm分ss秒" (24-hour) of `now`.
std::string update_time_text(DateTime now);

// Where the display thread puts the labels; it is called on that thread and
// must hand the texts over to the window thread itself.
using ProfitLabelsSink = std::function<void(const ProfitLabels& labels, const std::string& update_time)>;

// The three refreshes 10 s apart (today, since yesterday, seven days), then
// 10 s later the labels. Blocking: the display thread's body.
void show_profit_totals(const ProfitLabelsSink& show);
// Starts the display thread (start of receiving).
ThreadId profit_display_thread_entry(ProfitLabelsSink show);

}  // namespace korvex
