#include "trading/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <vector>

using namespace korvex;
using namespace std::chrono_literals;

namespace {

// A gate a job can wait on without hanging the test run forever.
class Gate {
 public:
  void open() { promise_.set_value(); }
  bool wait() { return future_.wait_for(10s) == std::future_status::ready; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> future_{promise_.get_future().share()};
};

}  // namespace

TEST(KeyedWorkerPool, ThreadCountIsClampedToTwoThroughTen) {
  KeyedWorkerPool small(0), large(50), mid(4);
  EXPECT_EQ(small.thread_count(), 2u);
  EXPECT_EQ(large.thread_count(), 10u);
  EXPECT_EQ(mid.thread_count(), 4u);
}

TEST(KeyedWorkerPool, JobsOfOneKeyRunInOrderAndNeverOverlap) {
  KeyedWorkerPool pool(10);
  std::mutex mu;
  std::vector<int> order_a, order_b;
  std::atomic<int> in_a{0}, in_b{0};
  std::atomic<bool> overlap{false};
  for (int i = 0; i < 200; ++i) {
    const bool a = i % 3 != 0;
    pool.post(a ? "acct1|BTC-USDT-SWAP" : "acct2|BTC-USDT-SWAP", [&, a, i] {
      auto& in = a ? in_a : in_b;
      if (in.fetch_add(1) != 0) overlap = true;
      std::this_thread::yield();
      {
        std::lock_guard lock(mu);
        (a ? order_a : order_b).push_back(i);
      }
      in.fetch_sub(1);
    });
  }
  pool.wait_idle();
  EXPECT_FALSE(overlap);
  ASSERT_EQ(order_a.size() + order_b.size(), 200u);
  EXPECT_TRUE(std::is_sorted(order_a.begin(), order_a.end()));
  EXPECT_TRUE(std::is_sorted(order_b.begin(), order_b.end()));
}

TEST(KeyedWorkerPool, ABlockedKeyHoldsBackOnlyItsOwnLaterJobs) {
  KeyedWorkerPool pool(2);
  Gate release_a1, b_done;
  std::atomic<bool> a2_started{false};
  std::atomic<bool> a1_waited_ok{false};
  pool.post("A", [&] { a1_waited_ok = release_a1.wait(); });
  pool.post("A", [&] { a2_started = true; });
  pool.post("B", [&] { b_done.open(); });
  // B runs on the second thread although A2 was queued before it.
  ASSERT_TRUE(b_done.wait());
  EXPECT_FALSE(a2_started);
  release_a1.open();
  pool.wait_idle();
  EXPECT_TRUE(a1_waited_ok);
  EXPECT_TRUE(a2_started);
}

TEST(KeyedWorkerPool, StopLetsRunningJobsEndDropsQueuedOnesAndRefusesNewOnes) {
  KeyedWorkerPool pool(2);
  Gate started, release;
  std::atomic<int> ran{0};
  pool.post("A", [&] {
    started.open();
    release.wait();
    ++ran;
  });
  ASSERT_TRUE(started.wait());
  for (int i = 0; i < 5; ++i) pool.post("A", [&] { ++ran; });
  EXPECT_EQ(pool.queued(), 5u);
  std::thread stopper([&] { EXPECT_EQ(pool.stop(), 5u); });
  // The running job is let go once the stop has dropped the queued ones.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (pool.queued() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_EQ(pool.queued(), 0u) << "the stop never dropped the queued jobs";
  release.open();
  stopper.join();
  EXPECT_EQ(ran, 1);
  EXPECT_FALSE(pool.post("A", [&] { ++ran; }));
  EXPECT_EQ(pool.stop(), 0u);
}

TEST(KeyedWorkerPool, AThrowingJobDoesNotStopThePool) {
  KeyedWorkerPool pool(2);
  std::atomic<int> ran{0};
  pool.post("A", [] { throw std::runtime_error("boom"); });
  pool.post("A", [&] { ++ran; });
  pool.wait_idle();
  EXPECT_EQ(ran, 1);
}

// A job dropped before it started says so through its on_drop, whether the
// close drops the queue and goes on or the pool stops; a job that ran never
// reports as dropped.
TEST(KeyedWorkerPool, DroppedJobsAndOnlyTheyReportThemselves) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop);
    KeyedWorkerPool pool(2);
    Gate started, release;
    std::mutex mu;
    std::vector<int> dropped;
    auto report = [&](int i) {
      return [&, i] {
        std::lock_guard lock(mu);
        dropped.push_back(i);
      };
    };
    std::atomic<int> ran{0};
    pool.post("A", [&] {
      started.open();
      release.wait();
      ++ran;
    }, report(0));
    ASSERT_TRUE(started.wait());
    for (int i = 1; i <= 3; ++i) pool.post("A", [&] { ++ran; }, report(i));
    if (stop) {
      std::thread stopper([&] { EXPECT_EQ(pool.stop(), 3u); });
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (pool.queued() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      EXPECT_EQ(pool.queued(), 0u) << "the stop never dropped the queued jobs";
      release.open();
      stopper.join();
    } else {
      EXPECT_EQ(pool.drop_queued(), 3u);
      EXPECT_FALSE(pool.wait_idle_for(0ms)) << "the running job is still running";
      release.open();
      EXPECT_TRUE(pool.wait_idle_for(10s));
      EXPECT_TRUE(pool.post("A", [&] { ++ran; }, report(9))) << "the pool still takes jobs";
      pool.wait_idle();
    }
    EXPECT_EQ(dropped, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(ran, stop ? 1 : 2);
  }
}

// A bounded line counts what waits in it, not the job that runs; past its
// bound (in jobs or in bytes) a job is refused, and other lines are not
// touched. The bound is the one given with each job.
TEST(KeyedWorkerPool, ABoundedLineRefusesWhatPassesItsBound) {
  using Posted = KeyedWorkerPool::Posted;
  KeyedWorkerPool pool(2);
  Gate started, release;
  std::mutex mu;
  std::vector<std::string> ran;
  auto job = [&](std::string name) {
    return [&, name] {
      std::lock_guard lock(mu);
      ran.push_back(name);
    };
  };
  const KeyedWorkerPool::LineBound bound{2, 100};
  ASSERT_EQ(pool.post(
                "A",
                [&] {
                  started.open();
                  release.wait();
                  job("A1")();
                },
                100, bound),
            Posted::kQueued);
  ASSERT_TRUE(started.wait());
  EXPECT_EQ(pool.post("A", job("A2"), 60, bound), Posted::kQueued);
  EXPECT_EQ(pool.post("A", job("A3"), 50, bound), Posted::kLineFull) << "110 bytes waiting";
  EXPECT_EQ(pool.post("A", job("A3"), 40, bound), Posted::kQueued);
  EXPECT_EQ(pool.post("A", job("A4"), 0, bound), Posted::kLineFull) << "three jobs waiting";
  EXPECT_EQ(pool.post("B", job("B1"), 101, bound), Posted::kLineFull) << "over the bound alone";
  EXPECT_EQ(pool.post("B", job("B1"), 100, bound), Posted::kQueued);
  release.open();
  pool.wait_idle();
  EXPECT_EQ(pool.post("A", job("A4"), 100, bound), Posted::kQueued) << "the emptied line takes jobs again";
  pool.wait_idle();
  std::lock_guard lock(mu);
  std::vector<std::string> a;
  std::copy_if(ran.begin(), ran.end(), std::back_inserter(a), [](const std::string& n) { return n[0] == 'A'; });
  EXPECT_EQ(a, (std::vector<std::string>{"A1", "A2", "A3", "A4"}));
  EXPECT_EQ(ran.size(), 5u);
}

// The finish runs every job queued, in its line's order, refuses new ones
// and returns once all have run.
TEST(KeyedWorkerPool, FinishRunsEveryQueuedJobAndRefusesNewOnes) {
  KeyedWorkerPool pool(2);
  Gate started, release;
  std::mutex mu;
  std::vector<int> ran;
  auto job = [&](int i) {
    return [&, i] {
      std::lock_guard lock(mu);
      ran.push_back(i);
    };
  };
  pool.post("A", [&] {
    started.open();
    release.wait();
    job(1)();
  });
  ASSERT_TRUE(started.wait());
  for (int i = 2; i <= 5; ++i) pool.post("A", job(i));
  auto finished = std::async(std::launch::async, [&] { pool.finish(); });
  EXPECT_EQ(finished.wait_for(0s), std::future_status::timeout);
  // Refused once the finish has begun: the pool's threads are leaving.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (pool.post("B", job(0)) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  release.open();
  ASSERT_EQ(finished.wait_for(20s), std::future_status::ready);
  std::lock_guard lock(mu);
  std::vector<int> a;
  std::copy_if(ran.begin(), ran.end(), std::back_inserter(a), [](int i) { return i != 0; });
  EXPECT_EQ(a, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_FALSE(pool.post("B", job(0)));
}
