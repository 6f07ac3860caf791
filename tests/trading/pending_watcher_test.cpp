#include "trading/pending_watcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "trading/run_log.h"
#include "util/clock.h"

using namespace korvex;
using namespace std::chrono_literals;

namespace {

// Records every wait; never blocks.
class RecordingSleeper : public Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds d) override {
    std::lock_guard lock(mu_);
    waits_.push_back(static_cast<int>(d.count()));
    if (on_wait_) on_wait_(waits_.size());
    return true;
  }
  std::vector<int> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }
  std::function<void(size_t)> on_wait_;

 private:
  mutable std::mutex mu_;
  std::vector<int> waits_;
};

PendingOrder entry(const std::string& id) { return PendingOrder{id, "BTC-USDT-SWAP", 1, "", nullptr}; }

std::vector<std::string> ids_in_list() {
  std::vector<std::string> ids;
  for (const auto& o : g_pending_orders.snapshot()) ids.push_back(o.ordId);
  return ids;
}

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
  std::shared_ptr<MemoryLogSink> log_ = std::make_shared<MemoryLogSink>();
  RecordingSleeper sleeper_;
  ScopedSleeperOverride sleep_override_{sleeper_};
};

}  // namespace

TEST_F(PendingWatcherTest, WalksLastFirstRemovesFilledEntriesAndPacesItsWaits) {
  for (auto id : {"1", "2", "3"}) g_pending_orders.append(entry(id));
  std::vector<std::string> visited;
  pending_order_watcher(
      [&](const PendingOrder& o) {
        visited.push_back(o.ordId);
        if (o.ordId == "1") g_receiving = 0;  // the pass still walks to its end
        return o.ordId == "2" ? FollowUpResult::kNotFilled : FollowUpResult::kHandled;
      },
      [] { return true; });
  EXPECT_EQ(visited, (std::vector<std::string>{"3", "2", "1"}));
  EXPECT_EQ(ids_in_list(), (std::vector<std::string>{"2"}));
  EXPECT_EQ(sleeper_.waits(), (std::vector<int>{2000, 1000, 1000, 2000, 1000, 200}));
}

TEST_F(PendingWatcherTest, AnEntryAppendedDuringAPassIsVisitedOnTheNextPass) {
  g_pending_orders.append(entry("1"));
  g_pending_orders.append(entry("2"));
  std::vector<std::string> visited;
  pending_order_watcher(
      [&](const PendingOrder& o) {
        visited.push_back(o.ordId);
        if (visited.size() == 1) g_pending_orders.append(entry("3"));
        if (visited.size() == 5) g_receiving = 0;
        return FollowUpResult::kNotFilled;
      },
      [] { return true; });
  EXPECT_EQ(visited, (std::vector<std::string>{"2", "1", "3", "2", "1"}));
}

TEST_F(PendingWatcherTest, CanceledAndUnknownOrdersAreDroppedWithALogLine) {
  for (auto id : {"live", "gone", "cancelled"}) g_pending_orders.append(entry(id));
  pending_order_watcher(
      [&](const PendingOrder& o) {
        if (o.ordId == "live") {
          g_receiving = 0;
          return FollowUpResult::kNotFilled;
        }
        return o.ordId == "gone" ? FollowUpResult::kUnknownOrder : FollowUpResult::kCanceled;
      },
      [] { return true; });
  EXPECT_EQ(ids_in_list(), (std::vector<std::string>{"live"}));
  const std::string log = log_->all_text(0);
  EXPECT_NE(log.find("订单：cancelled\r\n订单已撤销，不再跟踪"), std::string::npos) << log;
  EXPECT_NE(log.find("订单：gone\r\n交易所查无此订单，不再跟踪"), std::string::npos) << log;
}

TEST_F(PendingWatcherTest, AnEmptyListIsCheckedEvery200msUntilReceivingStops) {
  sleeper_.on_wait_ = [](size_t n) {
    if (n == 3) g_receiving = 0;
  };
  int calls = 0;
  pending_order_watcher([&](const PendingOrder&) { return ++calls, FollowUpResult::kNotFilled; },
                        [] { return true; });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(sleeper_.waits(), (std::vector<int>{200, 200, 200}));
}

TEST_F(PendingWatcherTest, RestartingLeavesOneWatcherAndStopJoinsIt) {
  g_pending_orders.append(entry("1"));
  std::atomic<int> active{0}, most{0}, calls{0};
  auto follow_up = [&](const PendingOrder&) {
    const int now = ++active;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::yield();
    --active;
    ++calls;
    return FollowUpResult::kNotFilled;
  };
  for (int i = 0; i < 5; ++i) {
    start_pending_order_watcher(follow_up);
    const int before = calls.load();
    for (int spin = 0; calls.load() < before + 3 && spin < 1000000; ++spin) std::this_thread::yield();
  }
  stop_pending_order_watcher();
  const int after_stop = calls.load();
  EXPECT_GT(after_stop, 0);
  EXPECT_EQ(most.load(), 1);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(calls.load(), after_stop);  // nothing runs any more
  EXPECT_EQ(ids_in_list(), (std::vector<std::string>{"1"}));
}
