/*
 * Tests the profit figures. sync_account_profit(account, period) pages through a FakeExchange's
 * order history archive, sums the pnl as decimal text and stores it in the account's today,
 * yesterday or 7-day figure. sum_order_history is also driven alone, with scripted pages. Other
 * tests cover how add_profit_text rounds, when each period begins, and that only one refresh of a
 * figure runs at a time. The display thread refreshes every account before it hands labels to its
 * callback. The fixture points g_okx_base_url at the fake and restores it in TearDown.
 */
#include "app/profit_stats.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "stats_test_util.h"
#include "support/fake_exchange.h"

namespace korvex {
namespace {

using test::cst;
using test::unix_ms;

// The figures of an account under its lock.
std::string figure(const AccountRecord& a, int period) {
  // Refresh threads write these strings, so they are read under the account's lock.
  std::lock_guard lock(a.mu);
  // Period 1 is today, 2 is yesterday, and any other value reads the 7-day figure.
  return period == 1 ? a.pnl_today : period == 2 ? a.pnl_yesterday : a.pnl_7days;
}

class ProfitStatsTest : public test::StatsClockTest {
 protected:
  void SetUp() override {
    StatsClockTest::SetUp();
    saved_url_ = g_okx_base_url;
    g_okx_base_url = exchange.base_url();
  }
  void TearDown() override {
    // Connections held by a silence fault are let go first, so no request stays blocked on the
    // fake past the test.
    exchange.release_silent_connections();
    StatsClockTest::TearDown();
    g_okx_base_url = saved_url_;
  }

  // Registers the credentials with the fake and appends to g_accounts; the tests address the first
  // account added as index 1.
  std::shared_ptr<AccountRecord> add_account(const std::string& name) {
    auto a = std::make_shared<AccountRecord>();
    a->name = name;
    a->apikey = name + "-key";
    a->Skey = name + "-secret";
    a->PASSPHRASE = name + "-pass";
    exchange.add_account(a->apikey, a->Skey, a->PASSPHRASE);
    g_accounts.append(a);
    return a;
  }

  // A filled swap order of the account `ms_ago` before the clock's now.
  std::string add_order(const AccountRecord& a, double pnl, int64_t ms_ago = 1000) {
    fake::ExchangeOrder o;
    o.instId = "BTC-USDT-SWAP";
    o.ordType = "market";
    o.side = "sell";
    o.state = "filled";
    o.pnl = pnl;
    // Times are relative to the manual clock, so ms_ago decides which periods an order falls in.
    o.cTime = unix_ms(clock.now()) - ms_ago;
    // Returns the order id the fake assigned.
    return exchange.add_history_order(a.apikey, o);
  }

  std::vector<std::string> history_targets() const {
    std::vector<std::string> out;
    for (const auto& r : exchange.requests_to(kOrdersHistoryArchivePath)) out.push_back(r.target);
    return out;
  }

  fake::FakeExchange exchange;

 private:
  std::string saved_url_;
};

TEST_F(ProfitStatsTest, PagesThroughTheHistoryAndSumsToThreePlaces) {
  auto a = add_account("alpha");
  exchange.set_history_page_size(100);
  std::vector<std::string> ids;
  // 137 orders with a page size of 100 give pages of 100 and 37 orders and then an empty page; the
  // sum is 136 × 0.25 + 1.0625 = 35.0625.
  for (int i = 0; i < 137; ++i) ids.push_back(add_order(*a, i == 50 ? 1.0625 : 0.25));
  // Ids grow with each order and pages come newest first: page 1 ends with
  // the 100th newest order, page 2 with the oldest.
  const std::string page1_last = ids[37];
  const std::string page2_last = ids[0];

  EXPECT_TRUE(sync_account_profit(1, 1));
  EXPECT_EQ(figure(*a, 1), "35.063");  // 136 * 0.25 + 1.0625 rounded half away
  // The range begins at local midnight of the clock's day.
  const std::string range = "&begin=" + std::to_string(unix_ms(cst(2024, 3, 1))) + "&end=1709258400123";
  const std::string path = "/api/v5/trade/orders-history-archive?ordType=&state=&after=";
  // The first request has an empty after; each later one carries the last ordId of the previous
  // page, and the empty third page ends the paging.
  EXPECT_EQ(history_targets(),
            (std::vector<std::string>{path + "&before=" + range + "&instType=SWAP",
                                      path + page1_last + "&before=" + range + "&instType=SWAP",
                                      path + page2_last + "&before=" + range + "&instType=SWAP"}));
  // A successful refresh logs nothing.
  EXPECT_TRUE(log->entries(0).empty());
}

TEST_F(ProfitStatsTest, EmptyPeriodAndCancellingSums) {
  auto a = add_account("alpha");
  {
    std::lock_guard lock(a->mu);
    a->pnl_today = "5";
    a->pnl_yesterday = "5";
  }
  // Nothing today: the figure becomes empty and the label "0.00".
  add_order(*a, 2.5, /*ms_ago=*/11 * 3600 * 1000);
  add_order(*a, -2.5, /*ms_ago=*/11 * 3600 * 1000);
  // A period with no orders replaces the stale "5" with an empty figure.
  EXPECT_TRUE(sync_account_profit(1, 1));
  EXPECT_EQ(figure(*a, 1), "");
  // Since yesterday the two orders cancel: "0", not empty and not "-0".
  EXPECT_TRUE(sync_account_profit(1, 2));
  EXPECT_EQ(figure(*a, 2), "0");
  // An empty figure is labelled "0.00"; the 7-day figure was never refreshed, so it is empty too.
  const ProfitLabels labels = profit_label_texts();
  EXPECT_EQ(labels.today, "0.00");
  EXPECT_EQ(labels.yesterday, "0");
  EXPECT_EQ(labels.seven_days, "0.00");
}

// Rounds to three places, half away from zero, and trims trailing zeros: 123456.789 + 0.0005 =
// 123456.7895 gives 123456.790, shown as 123456.79. A pnl that cannot be parsed, or a result that
// rounds to -0.000, yields "0"; an empty pnl leaves the sum as it is.
TEST(ProfitStatsSums, AddsAndRoundsHalfAwayWithoutMinusZero) {
  struct Case {
    const char* sum;
    const char* pnl;
    const char* expected;
  } cases[] = {
      {"", "1.2345", "1.235"},   {"", "-1.2345", "-1.235"}, {"0.1", "0.2", "0.3"},
      {"1.5", "-1.5", "0"},      {"", "-0.0004", "0"},      {"", "abc", "0"},
      {"2", "", "2"},            {"-3.25", "1", "-2.25"},   {"123456.789", "0.0005", "123456.79"},
  };
  for (const auto& c : cases) EXPECT_EQ(add_profit_text(c.sum, c.pnl), c.expected) << c.sum << " + " << c.pnl;
}

TEST_F(ProfitStatsTest, FailedRefreshKeepsThePreviousFigureAndLogsTheAccount) {
  auto a = add_account("alpha");
  add_order(*a, 3);
  {
    std::lock_guard lock(a->mu);
    a->pnl_today = "12.5";
  }
  // Three kinds of failure in turn: an exchange error code, HTTP 500 and an answer that cannot be
  // parsed. Each fails the refresh without touching the figure.
  exchange.fail_requests(std::string(kOrdersHistoryArchivePath), "50011", "Too Many Requests");
  EXPECT_FALSE(sync_account_profit(1, 1));
  exchange.set_fault(std::string(kOrdersHistoryArchivePath), fake::Fault::http_500, 1);
  EXPECT_FALSE(sync_account_profit(1, 1));
  exchange.set_fault(std::string(kOrdersHistoryArchivePath), fake::Fault::garbage, 1);
  EXPECT_FALSE(sync_account_profit(1, 1));
  EXPECT_EQ(figure(*a, 1), "12.5");
  const auto entries = log->entries(0);
  ASSERT_EQ(entries.size(), 3u);
  for (const auto& e : entries) {
    // Each failure names the account, the figure and page 1.
    EXPECT_NE(e.find("[alpha]==>今日盈亏未更新，保留上次数值：第1页"), std::string::npos) << e;
  }
  EXPECT_NE(entries[2].find("50011 Too Many Requests"), std::string::npos) << entries[2];

  // Once the faults are used up the refresh succeeds and replaces 12.5 with this order's 3.
  EXPECT_TRUE(sync_account_profit(1, 1));
  EXPECT_EQ(figure(*a, 1), "3");
}

// Pages handed out by a script; the last one repeats when the script ends.
struct ScriptedHistory {
  std::deque<std::string> pages;
  std::vector<std::string> afters;
  // Records each after cursor and returns the front page, popping it only while more remain, so
  // calls past the script repeat the last page.
  std::string operator()(const std::string& after) {
    afters.push_back(after);
    std::string page = pages.front();
    if (pages.size() > 1) pages.pop_front();
    return page;
  }
};

// Builds a success answer (code "0") whose data array holds one ordId/pnl item per pair.
std::string page_of(std::initializer_list<std::pair<const char*, const char*>> orders) {
  std::string data;
  for (const auto& [id, pnl] : orders) {
    if (!data.empty()) data += ",";
    data += std::string("{\"ordId\":\"") + id + "\",\"pnl\":\"" + pnl + "\"}";
  }
  return "{\"code\":\"0\",\"msg\":\"\",\"data\":[" + data + "]}";
}

TEST_F(ProfitStatsTest, ABadPageAnywhereFailsTheWholeSum) {
  const std::string first = page_of({{"9", "1"}, {"8", "2"}});
  const std::string empty = "{\"code\":\"0\",\"msg\":\"\",\"data\":[]}";
  struct Case {
    const char* name;
    std::string second;
  } cases[] = {
      {"no answer", ""},
      {"not JSON", "<html>busy</html>"},
      {"rate limit", "{\"code\":\"50011\",\"msg\":\"Too Many Requests\",\"data\":[]}"},
      {"no data", "{\"code\":\"0\",\"msg\":\"\"}"},
      {"item without ordId", "{\"code\":\"0\",\"data\":[{\"pnl\":\"1\"}]}"},
  };
  // Each bad answer on page 2 fails the whole sum and reports 2 pages with an error naming page 2;
  // the same answer as the first page fails too.
  for (const auto& c : cases) {
    ScriptedHistory script{{first, c.second, empty}, {}};
    const ProfitSum on_page_2 = sum_order_history(std::ref(script));
    EXPECT_FALSE(on_page_2.ok) << c.name;
    EXPECT_EQ(on_page_2.pages, 2) << c.name;
    EXPECT_NE(on_page_2.error.find("第2页"), std::string::npos) << c.name << ": " << on_page_2.error;

    ScriptedHistory at_once{{c.second, empty}, {}};
    EXPECT_FALSE(sum_order_history(std::ref(at_once)).ok) << c.name;
  }
  // A good run sums 1 + 2 + 0.5 = 3.5, and each request after the first passes the last ordId of
  // the page before: "", "8", "7".
  ScriptedHistory good{{first, page_of({{"7", "0.5"}}), empty}, {}};
  const ProfitSum sum = sum_order_history(std::ref(good));
  EXPECT_TRUE(sum.ok);
  EXPECT_EQ(sum.sum, "3.5");
  EXPECT_EQ(good.afters, (std::vector<std::string>{"", "8", "7"}));
}

TEST_F(ProfitStatsTest, PagingIsBounded) {
  // The same page forever: stops at its second showing.
  ScriptedHistory same{{page_of({{"9", "1"}})}, {}};
  ProfitSum sum = sum_order_history(std::ref(same));
  EXPECT_FALSE(sum.ok);
  EXPECT_EQ(sum.pages, 2);
  // The error names the ordId that came back again.
  EXPECT_NE(sum.error.find("ordId 9"), std::string::npos) << sum.error;

  // A new page forever: stops at the page limit.
  int next = 1000000;
  // Each call returns a new, smaller id, so no page repeats and only the page limit stops the
  // paging.
  sum = sum_order_history([&](const std::string&) {
    --next;
    return page_of({{std::to_string(next).c_str(), "1"}});
  });
  EXPECT_FALSE(sum.ok);
  EXPECT_EQ(sum.pages, kMaxProfitPages);
  // One wait before each further page: 1 above, 999 here.
  EXPECT_EQ(sleeper.calls(), kMaxProfitPages);
}

// Period 1 begins at today's local midnight, 2 at the midnight one day earlier, and 7 at the
// midnight seven days earlier, even across month ends, leap days and year ends. Just after
// midnight still counts as the new day.
TEST_F(ProfitStatsTest, PeriodsBeginAtLocalMidnight) {
  struct Case {
    DateTime now;
    int period;
    DateTime begin;
  } cases[] = {
      {cst(2024, 3, 15, 13, 5), 1, cst(2024, 3, 15)},
      {cst(2024, 3, 15, 0, 0, 0, 1), 1, cst(2024, 3, 15)},
      {cst(2024, 3, 15, 23, 59, 59), 7, cst(2024, 3, 8)},
      // Month end, leap day, year end.
      {cst(2023, 3, 1, 9), 2, cst(2023, 2, 28)},
      {cst(2023, 3, 1, 9), 7, cst(2023, 2, 22)},
      {cst(2024, 3, 1, 9), 2, cst(2024, 2, 29)},
      {cst(2024, 3, 6, 9), 7, cst(2024, 2, 28)},
      {cst(2025, 1, 1, 0, 30), 2, cst(2024, 12, 31)},
      {cst(2025, 1, 3, 8), 7, cst(2024, 12, 27)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(profit_period_begin_ms(c.now, c.period), unix_ms(c.begin))
        << format_datetime(c.now, "yyyy-MM-dd", " HH:mm") << " period " << c.period;
  }
  // A period other than 1, 2 or 7 has no beginning.
  EXPECT_EQ(profit_period_begin_ms(cst(2024, 3, 1), 3), std::nullopt);
}

TEST_F(ProfitStatsTest, OneRefreshPerFigureAtATime) {
  auto a = add_account("alpha");
  add_order(*a, 4);
  // The silence fault holds only one request, the first one of the background refresh.
  exchange.set_fault(std::string(kOrdersHistoryArchivePath), fake::Fault::silence, 1);
  start_profit_sync(1);
  ASSERT_TRUE(exchange.wait_for_requests(1));
  // The same figure again: nothing is asked; another figure goes ahead.
  EXPECT_FALSE(sync_account_profit(1, 1));
  EXPECT_EQ(exchange.request_count(), 1u);
  EXPECT_TRUE(sync_account_profit(1, 7));
  EXPECT_EQ(figure(*a, 7), "4");
  exchange.release_silent_connections();
  ASSERT_TRUE(wait_profit_syncs_idle(std::chrono::seconds(10)));
  // Once the held refresh ends, today's figure can be refreshed again.
  EXPECT_TRUE(sync_account_profit(1, 1));
  EXPECT_EQ(figure(*a, 1), "4");
}

// Waits that pass at once, except that a period's 10 s also let the refresh
// threads finish, as 10 real seconds would against a quick exchange.
class SettlingSleeper : public Sleeper {
 public:
  explicit SettlingSleeper(ManualClock& clock) : inner(&clock) {}
  bool sleep_for(std::chrono::milliseconds d) override {
    // Period waits are at least kProfitPeriodWait; the refresh threads are let finish before the
    // wait is passed on.
    if (d >= kProfitPeriodWait) {
      EXPECT_TRUE(wait_profit_refreshes_idle(std::chrono::seconds(10)));
    }
    return inner.sleep_for(d);
  }
  InstantSleeper inner;
};

TEST_F(ProfitStatsTest, DisplayRefreshesEveryAccountThenShowsTheFirst) {
  SettlingSleeper settling(clock);
  ScopedSleeperOverride settle(settling);
  auto a = add_account("alpha");
  auto b = add_account("beta");
  add_order(*a, 1.5);
  add_order(*a, 2, /*ms_ago=*/24 * 3600 * 1000);
  add_order(*b, 7);
  std::mutex mu;
  std::condition_variable shown_cv;
  std::optional<std::pair<ProfitLabels, std::string>> shown;
  profit_display_thread_entry([&](const ProfitLabels& labels, const std::string& time) {
    std::lock_guard lock(mu);
    shown.emplace(labels, time);
    shown_cv.notify_all();
  });
  std::unique_lock lock(mu);
  ASSERT_TRUE(shown_cv.wait_for(lock, std::chrono::seconds(10), [&] { return shown.has_value(); }));
  // The labels show the first account: today has only the 1.5, while yesterday and the last seven
  // days also count the order a day old: 1.5 + 2 = 3.5.
  EXPECT_EQ(shown->first.today, "1.5");
  EXPECT_EQ(shown->first.yesterday, "3.5");
  EXPECT_EQ(shown->first.seven_days, "3.5");
  // Three periods of two accounts 300 ms apart, 10 s after each period, and
  // 100 ms before each refresh's second (empty) page.
  EXPECT_EQ(settling.inner.total(), std::chrono::milliseconds(6 * 300 + 3 * 10000 + 6 * 100));
  EXPECT_EQ(shown->second, update_time_text(clock.now()));
  EXPECT_EQ(update_time_text(cst(2024, 3, 1, 0, 0, 31)), "更新时间:03月01日00时00分31秒");
  EXPECT_EQ(figure(*b, 7), "7");
  lock.unlock();
  ASSERT_TRUE(wait_profit_syncs_idle(std::chrono::seconds(10)));
  // Six refreshes of one page and the empty page each.
  EXPECT_EQ(exchange.requests_to(kOrdersHistoryArchivePath).size(), 12u);
}

}  // namespace
}  // namespace korvex
