/*
 * Tests for the pending-order watcher: the loop that walks `g_pending_orders`, hands each entry to
 * a follow-up on a pool of threads, drops entries whose follow-up gives a final answer and pauses
 * between walks. The fixture swaps in a `ManualClock` and a `RecordingSleeper`, so each pause
 * moves test time at once and is recorded with its thread. Tests end the loop by clearing
 * `g_receiving` from the sleeper's `on_wait_` hook, or through the predicate passed as the
 * watcher's second argument. Each follow-up is recorded as a `Call` stamped with test time and
 * thread, which lets the tests check pauses, parallelism and per-instrument ordering.
 */
#include "trading/pending_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "trading/order_follow_up.h"
#include "trading/order_placement.h"
#include "trading/pending_orders.h"
#include "trading/run_log.h"
#include "trading/trade_account.h"
#include "trading_fixture.h"
#include "util/clock.h"

using namespace korvex;
using namespace std::chrono_literals;

namespace {

// Records every wait and moves the test's clock by it; never blocks.
class RecordingSleeper : public Sleeper {
 public:
  // Holds a reference only, so the clock must outlive the sleeper; the fixture declares `clock_`
  // before `sleeper_`, so it is built first and destroyed last.
  explicit RecordingSleeper(ManualClock& clock) : clock_(clock) {}
  // The clock moves before the wait is recorded, so a hook that reads the clock already sees the
  // paused time. The hook runs while `mu_` is held, and `std::mutex` is not recursive, so a hook
  // must not call `waits()` or `waited_on()`.
  bool sleep_for(std::chrono::milliseconds d) override {
    clock_.advance(d);
    std::lock_guard lock(mu_);
    waits_.push_back(static_cast<int>(d.count()));
    threads_.push_back(std::this_thread::get_id());
    if (on_wait_) on_wait_(waits_.size());
    return true;
  }
  // Returns a copy taken under the lock, because watcher threads may still be appending while a
  // test reads.
  std::vector<int> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  // True when any recorded wait ran on `thread`; used to show the last pass at close never paused
  // on the calling thread.
  bool waited_on(std::thread::id thread) const {
    std::lock_guard lock(mu_);
    return std::find(threads_.begin(), threads_.end(), thread) != threads_.end();
  }
  // Called with the number of waits so far, counting this one, so `n == 3` fires at the third
  // pause.
  std::function<void(size_t)> on_wait_;

 private:
  ManualClock& clock_;
  mutable std::mutex mu_;
  std::vector<int> waits_;
  std::vector<std::thread::id> threads_;
};

// Every entry gets account index 1, so two entries with the same `instId` share one account and
// one instrument: the pairing the tests expect to be followed up one after the other and held to
// one look-up limit.
PendingOrder entry(const std::string& id, const std::string& inst = "BTC-USDT-SWAP") {
  PendingOrder order;
  order.ordId = id;
  order.instId = inst;
  order.account_index = 1;
  return order;
}

// Ids in snapshot order; tests compare this whole vector, so order and duplicates both matter.
std::vector<std::string> ids_in_list() {
  std::vector<std::string> ids;
  for (const auto& o : g_pending_orders.snapshot()) ids.push_back(o.ordId);
  return ids;
}

// Milliseconds since the epoch; follow-up times are compared against this value taken at queue
// time.
int64_t ms_of(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// One follow-up as the watcher made it: the entry, the test clock's time and
// the thread it ran on.
struct Call {
  std::string id;
  // Test-clock time of the follow-up; an equal value at queue time means no pause came between
  // queueing and the follow-up.
  int64_t at_ms;
  std::thread::id thread;
};

// `SetUp` sets `g_receiving` so the watcher loop runs. `TearDown` stops any started watcher before
// clearing the list, so no watcher thread touches the list after it is emptied.
class PendingWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_pending_orders.clear();
    g_receiving = 1;
    set_log_sink(log_);
  }
  void TearDown() override {
    stop_pending_order_watcher();
    g_receiving = 0;
    g_pending_orders.clear();
    set_log_sink(nullptr);
  }

  // A follow-up that records its calls and answers with `answer`.
  PendingFollowUp recording(std::function<FollowUpResult(const PendingOrder&)> answer) {
    // Follow-ups run on pool threads, hence `calls_mu_`. The lock is released before `answer`
    // runs, so an answer may block on its own condition variable without holding up other
    // recordings.
    return [this, answer](const PendingOrder& o) {
      {
        std::lock_guard lock(calls_mu_);
        calls_.push_back({o.ordId, ms_of(clock_.now()), std::this_thread::get_id()});
      }
      return answer(o);
    };
  }
  std::vector<Call> calls() {
    std::lock_guard lock(calls_mu_);
    return calls_;
  }
  // Stops receiving at the first pause of the walk: one walk, its follow-ups
  // and the results they gave.
  void stop_at_first_pause() {
    sleeper_.on_wait_ = [](size_t) { g_receiving = 0; };
  }

  std::shared_ptr<MemoryLogSink> log_ = std::make_shared<MemoryLogSink>();
  // 24 × 20000 hours is 20000 days after the epoch, a fixed start that keeps every test's times
  // reproducible.
  ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000))};
  // Declared after `clock_` and destroyed before it, so the override is lifted before the clock it
  // points at goes away; the same holds for `sleep_override_` and `sleeper_`.
  ScopedClockOverride clock_override_{clock_};
  RecordingSleeper sleeper_{clock_};
  ScopedSleeperOverride sleep_override_{sleeper_};
  std::mutex calls_mu_;
  std::vector<Call> calls_;
};

// Entry "2" answers not filled and stays; "1" and "3" are handled and removed. Each call is
// stamped at the queue time, so the walk paused nowhere before it, and the single recorded 200 ms
// wait is the pause that ends the walk.
TEST_F(PendingWatcherTest, OneWalkFollowsEveryEntryUpAtOnceAndRemovesOnlyTheFilledOnes) {
  const int64_t queued = ms_of(clock_.now());
  for (auto id : {"1", "2", "3"}) g_pending_orders.append(entry(id));
  stop_at_first_pause();
  pending_order_watcher(recording([](const PendingOrder& o) {
                          return o.ordId == "2" ? FollowUpResult::kNotFilled : FollowUpResult::kHandled;
                        }),
                        [] { return true; });
  std::multiset<std::string> visited;
  for (const Call& c : calls()) {
    visited.insert(c.id);
    EXPECT_EQ(c.at_ms, queued) << c.id << " waited before its follow-up";
    EXPECT_NE(c.thread, std::this_thread::get_id()) << "followed up on the thread that queued it";
  }
  EXPECT_EQ(visited, (std::multiset<std::string>{"1", "2", "3"}));
  EXPECT_EQ(ids_in_list(), (std::vector<std::string>{"2"}));
  EXPECT_EQ(sleeper_.waits(), (std::vector<int>{200}));  // no pause per entry or per removal
}

// The follow-up of "1" appends "3" mid-walk; "3" is then followed up at that same test instant,
// and only one 200 ms wait is ever recorded.
TEST_F(PendingWatcherTest, AnEntryQueuedDuringAWalkIsFollowedUpBeforeAnyPause) {
  g_pending_orders.append(entry("1"));
  int64_t queued_3 = 0;
  stop_at_first_pause();
  pending_order_watcher(recording([&](const PendingOrder& o) {
                          if (o.ordId == "1") {
                            queued_3 = ms_of(clock_.now());
                            g_pending_orders.append(entry("3"));
                          }
                          return FollowUpResult::kHandled;
                        }),
                        [] { return true; });
  const auto seen = calls();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].id, "3");
  EXPECT_EQ(seen[1].at_ms, queued_3);
  EXPECT_TRUE(g_pending_orders.snapshot().empty());
  EXPECT_EQ(sleeper_.waits(), (std::vector<int>{200}));
}

// Each follow-up blocks until all `kPendingFollowUpThreads` are inside at once. A pool running
// them one by one would time out after 10 s of real time and clear `all_met`.
TEST_F(PendingWatcherTest, FollowUpsRunSideBySideOnTheWatchersPool) {
  // One entry per thread of the pool, each of its own instrument.
  for (int i = 0; i < kPendingFollowUpThreads; ++i) {
    const std::string id = "c" + std::to_string(i);
    g_pending_orders.append(entry(id, id + "-USDT-SWAP"));
  }
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  bool all_met = true;
  stop_at_first_pause();
  pending_order_watcher(
      [&](const PendingOrder&) {
        std::unique_lock lock(mu);
        ++running;
        cv.notify_all();
        // Only a pool that runs them together gets every follow-up here.
        if (!cv.wait_for(lock, 10s, [&] { return running == kPendingFollowUpThreads; })) all_met = false;
        return FollowUpResult::kHandled;
      },
      [] { return true; });
  EXPECT_TRUE(all_met) << "the follow-ups ran one after the other";
  EXPECT_TRUE(g_pending_orders.snapshot().empty());
}

// "btc-second" waits until ETH has finished, and ETH waits until "btc-second" has started, so the
// two must overlap. Meanwhile any BTC follow-up that starts while another BTC one is unfinished is
// recorded as an overlap.
TEST_F(PendingWatcherTest, FollowUpsOfOneAccountInOneInstrumentRunOneAfterTheOther) {
  g_pending_orders.append(entry("btc-first"));
  g_pending_orders.append(entry("eth", "ETH-USDT-SWAP"));
  g_pending_orders.append(entry("btc-second"));
  std::mutex mu;
  std::condition_variable cv;
  std::set<std::string> started, finished;
  bool waits_met = true;
  // Records a timeout instead of hanging, so a wrong schedule fails the test after 10 s.
  auto wait_until = [&](std::unique_lock<std::mutex>& lock, auto done) {
    if (!cv.wait_for(lock, 10s, done)) waits_met = false;
  };
  std::vector<std::string> overlaps;
  stop_at_first_pause();
  pending_order_watcher(
      [&](const PendingOrder& o) {
        std::unique_lock lock(mu);
        // An overlap needs both ids to start with "btc", be different, and have the other one not
        // yet in `finished`.
        for (const auto& other : started)
          if (other != o.ordId && other.rfind("btc", 0) == 0 && o.ordId.rfind("btc", 0) == 0 &&
              finished.count(other) == 0)
            overlaps.push_back(o.ordId + " during " + other);
        started.insert(o.ordId);
        cv.notify_all();
        // The last BTC entry (first walked) holds on until ETH's follow-up,
        // which runs beside it, has ended.
        if (o.ordId == "btc-second") wait_until(lock, [&] { return finished.count("eth") != 0; });
        if (o.ordId == "eth") wait_until(lock, [&] { return started.count("btc-second") != 0; });
        finished.insert(o.ordId);
        cv.notify_all();
        return FollowUpResult::kHandled;
      },
      [] { return true; });
  EXPECT_TRUE(waits_met) << "the two instruments were not followed up side by side";
  EXPECT_TRUE(overlaps.empty()) << overlaps.front();
  EXPECT_TRUE(g_pending_orders.snapshot().empty());
}

// Seventy BTC entries and one ETH entry all answer not filled, so they stay and are looked up
// again; the run stops at the first pause at or after 2400 ms of test time.
TEST_F(PendingWatcherTest, LookUpsOfOneAccountInOneInstrumentStayWithinTheExchangesLimit) {
  for (int i = 0; i < 70; ++i) g_pending_orders.append(entry("btc" + std::to_string(i)));
  g_pending_orders.append(entry("eth", "ETH-USDT-SWAP"));
  const int64_t start = ms_of(clock_.now());
  // Clears `g_receiving` at the first pause at or past +2400 ms, so the run covers more than one
  // 2000 ms window of BTC look-ups.
  sleeper_.on_wait_ = [&](size_t) {
    if (ms_of(clock_.now()) - start >= 2400) g_receiving = 0;
  };
  pending_order_watcher(recording([](const PendingOrder&) { return FollowUpResult::kNotFilled; }),
                        [] { return true; });
  std::map<int64_t, int> btc_at;  // look-ups of the BTC entries per instant
  std::set<std::string> seen;
  int eth_at_start = 0;
  for (const Call& c : calls()) {
    seen.insert(c.id);
    // Adds 1 only when ETH was looked up at the very start, so a delayed ETH look-up leaves this
    // at 0.
    if (c.id == "eth") eth_at_start += c.at_ms == start;
    else ++btc_at[c.at_ms - start];
  }
  // Every window of 2 s holds at most 60 look-ups of the BTC entries.
  for (auto [t, n] : btc_at) {
    // Sums the BTC look-ups in [t, t+2000) for each instant t at which any happened; with a limit
    // of 60, 60 at +0 and 10 at +2000 would pass.
    int in_window = 0;
    for (auto [u, m] : btc_at)
      if (u >= t && u < t + 2000) in_window += m;
    EXPECT_LE(in_window, kOrderLookupsPerWindow) << "from +" << t << " ms";
  }
  // The first instant uses the whole budget, so entries are not spread out more than the limit
  // needs.
  EXPECT_EQ(btc_at[0], kOrderLookupsPerWindow);
  EXPECT_EQ(eth_at_start, 1) << "another instrument waited for BTC's limit";
  EXPECT_EQ(seen.size(), 71u) << "the entries beyond the limit were never looked up";
}

// "new" always answers unknown order and "live" answers not filled. The last follow-up of "new"
// must fall between its grace bound and that bound plus one revisit and one pass pause, with at
// least `kUnknownOrderAnswers` answers, and the expected drop line must be logged.
TEST_F(PendingWatcherTest, AnOrderTheExchangeDoesNotKnowIsKeptForItsGraceThenDroppedWithALine) {
  struct Case {
    bool by_client_id;
    std::chrono::milliseconds bound;
    const char* line;
  };
  for (const Case& c : {Case{false, kUnknownOrderGrace, "订单：new\r\n交易所一直查无此订单，不再跟踪，请到OKX核对"},
                        Case{true, kUnknownOrderGrace,
                             "客户订单号：new\r\n下单结果未知，交易所一直查无此订单，不再跟踪，请到OKX核对"}}) {
    SCOPED_TRACE(c.by_client_id ? "by client id" : "by order id");
    // Each case starts from an empty list, a fresh log, no recorded calls and receiving switched
    // on, since the previous case's loop may have left any of these changed.
    g_pending_orders.clear();
    log_ = std::make_shared<MemoryLogSink>();
    set_log_sink(log_);
    {
      std::lock_guard lock(calls_mu_);
      calls_.clear();
    }
    g_receiving = 1;
    PendingOrder o = entry("new");
    o.by_client_id = c.by_client_id;
    const int64_t queued = ms_of(clock_.now());
    g_pending_orders.append(o);
    g_pending_orders.append(entry("live"));
    // Until the entry is gone, or long past its bound.
    pending_order_watcher(recording([](const PendingOrder& p) {
                            return p.ordId == "new" ? FollowUpResult::kUnknownOrder : FollowUpResult::kNotFilled;
                          }),
                          [&] {
                            // Runs while both entries remain, and stops regardless 5000 ms past
                            // the bound, so a watcher that never drops "new" still ends.
                            return g_pending_orders.size() == 2 && ms_of(clock_.now()) - queued < c.bound.count() + 5000;
                          });
    EXPECT_EQ(ids_in_list(), (std::vector<std::string>{"live"}));
    int64_t last = 0;
    int answers = 0;
    for (const Call& call : calls())
      if (call.id == "new") last = call.at_ms - queued, ++answers;
    EXPECT_GE(last, c.bound.count()) << "dropped within its grace";
    EXPECT_LT(last, c.bound.count() + kOldRevisit.count() + kPendingPassPause.count());
    EXPECT_GE(answers, kUnknownOrderAnswers);
    EXPECT_NE(log_->all_text(0).find(c.line), std::string::npos) << log_->all_text(0);
  }
}

// "late" answers unknown order once, then handled; two asks show one unknown answer does not drop
// an entry, and no line names it. "cancelled" is dropped at once with its line. The run stops at
// the third pause.
TEST_F(PendingWatcherTest, OrderDoesNotExistOnceThenFilledIsFollowedUpAndACanceledOrderIsDropped) {
  for (auto id : {"late", "cancelled"}) g_pending_orders.append(entry(id));
  std::map<std::string, int> asked;
  sleeper_.on_wait_ = [](size_t n) {
    if (n == 3) g_receiving = 0;
  };
  pending_order_watcher(recording([&](const PendingOrder& o) {
                          if (o.ordId == "cancelled") return FollowUpResult::kCanceled;
                          return asked[o.ordId]++ == 0 ? FollowUpResult::kUnknownOrder : FollowUpResult::kHandled;
                        }),
                        [] { return true; });
  EXPECT_EQ(asked["late"], 2);
  EXPECT_TRUE(g_pending_orders.snapshot().empty());
  const std::string log = log_->all_text(0);
  EXPECT_NE(log.find("订单：cancelled\r\n订单已撤销，不再跟踪"), std::string::npos) << log;
  EXPECT_EQ(log.find("订单：late"), std::string::npos) << log;
}

// With nothing queued, the follow-up never runs and each pass is one 200 ms pause.
TEST_F(PendingWatcherTest, AnEmptyListIsCheckedEvery200msUntilReceivingStops) {
  sleeper_.on_wait_ = [](size_t n) {
    if (n == 3) g_receiving = 0;
  };
  int calls = 0;
  // The comma operator increments `calls` and then returns not filled.
  pending_order_watcher([&](const PendingOrder&) { return ++calls, FollowUpResult::kNotFilled; },
                        [] { return true; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(sleeper_.waits(), (std::vector<int>{200, 200, 200}));
}

// Starts the watcher five times and waits up to 20 s of real time for three more follow-ups each
// time. With one entry, `most == 1` shows that no two watchers ever followed it up at once. After
// the stop, no follow-up is running or starts, and the entry stays queued.
TEST_F(PendingWatcherTest, RestartingLeavesOneWatcherAndStopJoinsIt) {
  g_pending_orders.append(entry("1"));
  std::atomic<int> active{0}, most{0}, calls{0}, after_stop_calls{0};
  std::atomic<bool> stopped{false};
  auto follow_up = [&](const PendingOrder&) {
    if (stopped) ++after_stop_calls;
    const int now = ++active;
    int seen = most.load();
    // Raises `most` to `now` unless another thread has already stored a larger value;
    // `compare_exchange_weak` reloads `seen` on failure.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::yield();
    --active;
    ++calls;
    return FollowUpResult::kNotFilled;
  };
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    start_pending_order_watcher(follow_up);
    const int before = calls.load();
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (calls.load() < before + 3 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    ASSERT_GE(calls.load(), before + 3) << "the restarted watcher does not follow up";
  }
  stop_pending_order_watcher();
  stopped = true;
  // The stop joined the watcher and its follow-ups: none is under way when
  // it returns.
  EXPECT_EQ(active.load(), 0);
  EXPECT_EQ(most.load(), 1);
  EXPECT_EQ(ids_in_list(), (std::vector<std::string>{"1"}));
  EXPECT_EQ(after_stop_calls.load(), 0);
}

// The watcher is started with a not-filled follow-up, then `finish_pending_orders` runs the last
// pass with the recording one. All four entries are asked; "live" and "gone" remain, and each
// remaining entry is logged with the account name and its instrument.
TEST_F(PendingWatcherTest, TheLastPassAtCloseFollowsUpWithoutPausesAndNamesWhatIsLeft) {
  auto account = std::make_shared<AccountRecord>();
  account->name = "acc-one";
  g_accounts.append(account);
  // Two entries of one account in one instrument: the second goes once the
  // first has been followed up.
  for (auto [id, inst] : {std::pair{"filled", "BTC-USDT-SWAP"}, {"live", "ETH-USDT-SWAP"}, {"gone", "SOL-USDT-SWAP"},
                          {"also-filled", "BTC-USDT-SWAP"}}) {
    PendingOrder o = entry(id, inst);
    o.account = account;
    g_pending_orders.append(o);
  }
  // Any pause seen from this watcher comes from its own threads, which is why the check below only
  // looks at the test thread.
  start_pending_order_watcher([](const PendingOrder&) { return FollowUpResult::kNotFilled; });
  finish_pending_orders(5s, recording([](const PendingOrder& o) {
                          if (o.ordId.find("filled") != std::string::npos) return FollowUpResult::kHandled;
                          return o.ordId == "gone" ? FollowUpResult::kUnknownOrder : FollowUpResult::kNotFilled;
                        }));
  EXPECT_EQ(calls().size(), 4u);
  EXPECT_EQ(ids_in_list(), (std::vector<std::string>{"live", "gone"}));  // not known is not final
  // The watcher it ended may have paused before the close came; the last
  // pass runs on this thread.
  EXPECT_FALSE(sleeper_.waited_on(std::this_thread::get_id())) << "the last pass paused";
  const std::string log = log_->all_text(0);
  for (auto [id, inst] : {std::pair{"live", "ETH-USDT-SWAP"}, {"gone", "SOL-USDT-SWAP"}}) {
    EXPECT_NE(log.find("acc-one"), std::string::npos) << log;
    EXPECT_NE(log.find(std::string("币种：") + inst + "\r\n订单：" + id + "\r\n程序关闭时订单仍未跟进完成，请到OKX核对"),
              std::string::npos)
        << log;
  }
  // Entries removed as filled must leave no line in the log.
  EXPECT_EQ(log.find("filled"), std::string::npos) << log;
  g_accounts.clear();
}

// Against the fake exchange: the order's first look-up answers "order does
// not exist", as OKX may right after a placement.
class PendingWatcherExchangeTest : public korvex::testing::TradingTest {};

// The first order look-up fails once with the exchange's "order does not exist" code. Task kind 3
// gives a stop-loss only conditional algo order. The loop runs until the pending list empties, and
// the log must not contain the expected drop text.
TEST_F(PendingWatcherExchangeTest, AFillFirstAnsweredOrderDoesNotExistIsStillProtected) {
  auto account = add_account("a1");
  auto task = add_task(korvex::testing::kInst, "key");
  task->takeprofit = 3;
  task->Stoplossratio = 1.02f;
  exchange.fail_requests("GET /api/v5/trade/order", "51603", "Order does not exist", 1);
  place_order_checked(trade_account(1), korvex::testing::kInst, "", "1", "buy", "cross", "market");
  ASSERT_EQ(g_pending_orders.size(), 1u);
  ManualClock clock(std::chrono::system_clock::now());
  ScopedClockOverride clock_override(clock);
  InstantSleeper sleeper(&clock);
  ScopedSleeperOverride sleep_override(sleeper);
  g_receiving = 1;
  // `InstantSleeper` above moves the manual clock, so the watcher's grace and revisit timing run
  // without real waits.
  pending_order_watcher(follow_up_pending, [] { return g_pending_orders.size() > 0; });
  EXPECT_EQ(g_pending_orders.size(), 0u);
  ASSERT_EQ(exchange.algo_orders(account->apikey).size(), 1u) << log_text();
  EXPECT_EQ(exchange.algo_orders(account->apikey)[0].ordType, "conditional");
  EXPECT_EQ(log_text().find("不再跟踪"), std::string::npos) << log_text();
}

}  // namespace
