/*
 * Sums each account's realised profit for a period from paged order history, on counted worker
 * threads. sum_order_history asks each page with the previous page's last ordId.
 * sync_account_profit claims one (account, period) through RunningClaim, fetches, and on success
 * writes the sum into the matching account field under the account's mutex. Every thread from
 * start_counted is counted in the shared SyncState before it starts and uncounted when its body
 * ends, so the wait functions can block until none is left, or no refresh is. show_profit_totals
 * runs the three periods in turn and then hands the labels to a sink.
 */
#include "app/profit_stats.h"

#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>

#include "trading/decimal_rounding.h"
#include "trading/records.h"
#include "trading/run_log.h"
#include "util/clock.h"
#include "util/json_document.h"
#include "util/number_text.h"

namespace korvex {
namespace {

// Refreshes and start sequences still running, and which (account, period)
// pairs are being refreshed: a timer tick must not start a second refresh of
// a figure whose first one is still paging.
struct SyncState {
  std::mutex mu;
  std::condition_variable idle;
  int active = 0;     // every counted thread
  int refreshes = 0;  // the refresh threads among them
  std::set<std::pair<const AccountRecord*, int>> running;
};

SyncState& sync_state() {
  // Allocated once and never deleted, so the object outlives static destruction for threads still
  // ending then.
  static SyncState* s = new SyncState;
  return *s;
}

void begin_active(bool refresh) {
  std::lock_guard lock(sync_state().mu);
  ++sync_state().active;
  if (refresh) ++sync_state().refreshes;
}

void end_active(bool refresh) {
  SyncState& s = sync_state();
  std::lock_guard lock(s.mu);
  --s.active;
  if (refresh) --s.refreshes;
  // One notify serves both waits; each rechecks its own counter.
  s.idle.notify_all();
}

// Runs `body` on a registered thread that the idle waits wait for.
ThreadId start_counted(std::function<void()> body, bool refresh = false) {
  // Counted before the thread exists, so a wait begun right after the call cannot see zero while
  // the thread is still being launched.
  begin_active(refresh);
  const ThreadId id = start_registered_thread([body = std::move(body), refresh] {
    struct Done {
      bool refresh;
      // The destructor uncounts even when `body` throws.
      ~Done() { end_active(refresh); }
    } done{refresh};
    body();
  });
  // The code treats id 0 as no thread started, so the count taken above is given back here.
  if (id == 0) end_active(refresh);
  return id;
}

// Claims the refresh of one figure; false when it is already running.
class RunningClaim {
 public:
  RunningClaim(const AccountRecord* account, int period) : key_(account, period) {
    std::lock_guard lock(sync_state().mu);
    // insert's second is false when the pair is already present. Only the instance that inserted
    // it erases it, so a losing claim never releases the winner's.
    claimed_ = sync_state().running.insert(key_).second;
  }
  ~RunningClaim() {
    if (!claimed_) return;
    std::lock_guard lock(sync_state().mu);
    sync_state().running.erase(key_);
  }
  RunningClaim(const RunningClaim&) = delete;
  RunningClaim& operator=(const RunningClaim&) = delete;
  bool claimed() const { return claimed_; }

 private:
  std::pair<const AccountRecord*, int> key_;
  bool claimed_ = false;
};

// Null for an unknown period; sync_account_profit checks the period before it gets here.
std::string* period_field(AccountRecord& account, int period) {
  switch (period) {
    case 1: return &account.pnl_today;
    case 2: return &account.pnl_yesterday;
    case 7: return &account.pnl_7days;
    default: return nullptr;
  }
}

const char* period_name(int period) {
  switch (period) {
    case 1: return "今日";
    case 2: return "昨日";
    // Any code other than 1 or 2 gets the 7-day name.
    default: return "7日";
  }
}

// data_path(2, "pnl") gives "data[2].pnl".
std::string data_path(int index, const char* key) { return "data[" + std::to_string(index) + "]." + key; }

std::string label_text(const std::string& figure) { return figure.empty() ? "0.00" : figure; }

}  // namespace

std::optional<int> profit_period_days(int period) {
  switch (period) {
    case 1: return 0;
    case 2: return 1;
    case 7: return 7;
    default: return std::nullopt;
  }
}

std::optional<int64_t> profit_period_begin_ms(DateTime now, int period) {
  const auto days = profit_period_days(period);
  if (!days) return std::nullopt;
  const LocalDateTime today = to_local_datetime(now);
  LocalDateTime begin;
  begin.year = today.year;
  begin.month = today.month;
  // The day may drop to zero or below: day 3 minus 7 is -4. It goes to from_local_datetime as is,
  // and hours and minutes stay at LocalDateTime's defaults.
  begin.day = today.day - *days;
  return std::chrono::duration_cast<std::chrono::milliseconds>(from_local_datetime(begin).time_since_epoch())
      .count();
}

std::string add_profit_text(std::string_view sum, std::string_view pnl) {
  // Rounding at every step keeps binary error from piling up: "0.1" plus "0.2" gives 0.3, not
  // 0.30000000000000004.
  const double value = round_half_away(text_to_double(sum) + text_to_double(pnl), 3);
  // A result rounded to -0.0 compares equal to 0 as well, so "-0" is never produced.
  if (value == 0) return "0";
  return double_to_text(value);
}

ProfitSum sum_order_history(const HistoryPageFetch& fetch) {
  ProfitSum result;
  std::string sum;
  std::string after;
  for (;;) {
    // Checked before each request, so at most kMaxProfitPages requests are made.
    if (result.pages >= kMaxProfitPages) {
      result.error = "订单历史超过" + std::to_string(kMaxProfitPages) + "页，已停止";
      return result;
    }
    if (result.pages > 0) {
      // There is no wait before the first page. A false pause means sleeps were interrupted.
      if (!pause_ms(kProfitPageWait.count())) {
        result.error = "程序正在退出";
        return result;
      }
    }
    const std::string reply = fetch(after);
    ++result.pages;
    const std::string page = "第" + std::to_string(result.pages) + "页";
    if (reply.empty()) {
      result.error = page + "请求失败，交易所无应答";
      return result;
    }
    JsonDocument doc;
    if (!doc.parse_text(reply)) {
      result.error = page + "应答无法解析";
      return result;
    }
    const std::string code = doc.get_text("code");
    if (code != "0") {
      result.error = page + "交易所返回错误：" + code + " " + doc.get_text("msg");
      return result;
    }
    if (doc.get_type("data") != JSON_TYPE_ARRAY) {
      result.error = page + "应答无法解析";
      return result;
    }
    const int n = doc.get_count("data");
    // Only an empty page ends with ok. When the first page is already empty, the sum stays empty.
    if (n == 0) {
      result.ok = true;
      result.sum = sum;
      return result;
    }
    const std::string last = doc.get_text(data_path(n - 1, "ordId"));
    if (last.empty()) {
      result.error = page + "应答无法解析";
      return result;
    }
    // The exchange answers `after` with older orders only: the same last
    // order again would page forever.
    if (result.pages > 1 && last == after) {
      result.error = page + "与上一页相同（ordId " + last + "），已停止";
      return result;
    }
    // A pnl text that cannot be read adds 0.
    for (int j = 0; j < n; ++j) sum = add_profit_text(sum, doc.get_text(data_path(j, "pnl")));
    after = last;
  }
}

bool sync_account_profit(size_t account_index, int period) {
  const auto account = g_accounts.at(account_index);
  // Checked before the claim, so period_field's null case is never reached.
  if (!account || !profit_period_days(period)) return false;
  // The claim is released by its destructor on every return below.
  RunningClaim claim(account.get(), period);
  if (!claim.claimed()) return false;

  const OkxCredentials credentials = okx_credentials_of(*account);
  const DateTime now = current_clock().now();
  const std::string end = datetime_to_ms_timestamp(now);
  // Never nullopt here, since the period was checked above.
  const std::string begin = std::to_string(*profit_period_begin_ms(now, period));
  const ProfitSum result = sum_order_history([&](const std::string& after) {
    return okx_get_orders_history_archive("SWAP", "", "", after, "", begin, end, credentials);
  });
  if (result.ok) {
    // Only success writes the field; each failure path leaves the previous figure.
    std::lock_guard lock(account->mu);
    *period_field(*account, period) = result.sum;
    return true;
  }
  // Logged under the account's current position; a deleted account's figure
  // no longer matters.
  if (const size_t index = g_accounts.index_of(account.get()); index != 0 && !sleeps_interrupted())
    append_log(index, std::string(period_name(period)) + "盈亏未更新，保留上次数值：" + result.error);
  return false;
}

void profit_sync_thread_entry(int32_t account_index, int32_t period) {
  // Indexes are 1-based, so zero or a negative index does nothing.
  if (account_index > 0) sync_account_profit(static_cast<size_t>(account_index), period);
}

void run_profit_sync_starts(int period) {
  const size_t n = g_accounts.size();
  // n is read once, so accounts added later are not refreshed by this sequence.
  for (size_t i = 1; i <= n; ++i) {
    const auto index = static_cast<int32_t>(i);
    start_counted([index, period] { profit_sync_thread_entry(index, period); }, /*refresh=*/true);
    // An interrupted pause stops further starts; the refreshes already started keep running.
    if (!pause_ms(kProfitAccountStagger.count())) return;
  }
}

ThreadId start_profit_sync(int period) {
  return start_counted([period] { run_profit_sync_starts(period); });
}

ThreadId start_profit_worker(std::function<void()> body) { return start_counted(std::move(body)); }

bool wait_profit_syncs_idle(std::chrono::milliseconds timeout) {
  SyncState& s = sync_state();
  std::unique_lock lock(s.mu);
  // wait_for with a predicate returns the predicate's last value, so false means the timeout came
  // first.
  return s.idle.wait_for(lock, timeout, [&] { return s.active == 0; });
}

bool wait_profit_refreshes_idle(std::chrono::milliseconds timeout) {
  SyncState& s = sync_state();
  std::unique_lock lock(s.mu);
  return s.idle.wait_for(lock, timeout, [&] { return s.refreshes == 0; });
}

ProfitLabels profit_label_texts(std::string_view account_id) {
  ProfitLabels labels{"0.00", "0.00", "0.00"};
  const auto accounts = g_accounts.snapshot();
  // The first account is the default and the fallback when no id matches.
  std::shared_ptr<AccountRecord> shown = accounts.empty() ? nullptr : accounts.front();
  if (!account_id.empty()) {
    for (const auto& account : accounts) {
      std::lock_guard lock(account->mu);
      if (account->id == account_id) {
        shown = account;
        break;
      }
    }
  }
  if (shown) {
    std::lock_guard lock(shown->mu);
    labels = {label_text(shown->pnl_today), label_text(shown->pnl_yesterday), label_text(shown->pnl_7days)};
  }
  return labels;
}

std::string update_time_text(DateTime now) {
  return "更新时间:" + format_datetime(now, "MM月dd日", "hh时mm分ss秒", true);
}

void show_profit_totals(const ProfitLabelsSink& show) {
  // Each period is followed by kProfitPeriodWait, so the labels come at least 30 s after the
  // start. An interrupted pause drops the labels altogether.
  for (const int period : {1, 2, 7}) {
    run_profit_sync_starts(period);
    if (!pause_ms(kProfitPeriodWait.count())) return;
  }
  if (show) show(profit_label_texts(), update_time_text(current_clock().now()));
}

ThreadId profit_display_thread_entry(ProfitLabelsSink show) {
  return start_counted([show = std::move(show)] { show_profit_totals(show); });
}

}  // namespace korvex
