#include "util/queue_thread.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace korvex {
namespace {

using namespace std::chrono_literals;

// Runs are recorded; the first one is held on a gate until the test opens
// it, so the test knows what is queued behind it.
class QueueThreadTest : public ::testing::Test {
 protected:
  void handle(std::vector<int>& jobs) {
    std::unique_lock lock(mu);
    runs.push_back(jobs);
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
    if (fail_next) {
      fail_next = false;
      return;  // left in the vector: not done
    }
    jobs.clear();
  }
  QueueThread<int>::Handler handler() {
    return [this](std::vector<int>& jobs) { handle(jobs); };
  }
  void wait_runs(size_t n) {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return runs.size() >= n; })) << "never ran " << n << " times";
  }
  void open_gate() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  std::vector<std::vector<int>> recorded() {
    std::lock_guard lock(mu);
    return runs;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  bool fail_next = false;
  std::vector<std::vector<int>> runs;
};

TEST_F(QueueThreadTest, ABurstTakesEverythingQueuedAndUndoneJobsGoFirstNextTime) {
  QueueThread<int> queue(handler(), {.take = QueueThread<int>::Take::kAll});
  fail_next = true;
  ASSERT_TRUE(queue.post(1));
  wait_runs(1);
  for (int job : {2, 3, 4}) ASSERT_TRUE(queue.post(job));
  open_gate();
  // The first run left its job undone: it goes again ahead of the burst.
  ASSERT_TRUE(queue.wait_idle(20s));
  EXPECT_EQ(recorded(), (std::vector<std::vector<int>>{{1}, {1, 2, 3, 4}}));
}

TEST_F(QueueThreadTest, OneAtATimeInOrderAndTheDrainIsBounded) {
  QueueThread<int> queue(handler());
  for (int job : {1, 2, 3}) ASSERT_TRUE(queue.post(job));
  wait_runs(1);
  // Held on its first job: the wait gives up and says so.
  EXPECT_FALSE(queue.wait_idle(50ms));
  open_gate();
  ASSERT_TRUE(queue.wait_idle(20s));
  EXPECT_EQ(recorded(), (std::vector<std::vector<int>>{{1}, {2}, {3}}));
}

TEST_F(QueueThreadTest, CloseReturnsWhatNeverRanRefusesNewJobsAndReopens) {
  QueueThread<int> queue(handler(), {.capacity = 3});
  for (int job : {1, 2, 3}) ASSERT_TRUE(queue.post(job));
  EXPECT_FALSE(queue.post(4)) << "past the capacity";
  wait_runs(1);
  const auto unrun = queue.close(50ms);
  ASSERT_TRUE(unrun.has_value());
  EXPECT_EQ(*unrun, (std::vector<int>{2, 3}));
  EXPECT_FALSE(queue.post(5));
  EXPECT_TRUE(queue.closing());
  EXPECT_FALSE(queue.close(0ms).has_value()) << "closed already";
  // The job under way finishes; nothing queued runs after the close.
  EXPECT_FALSE(queue.wait_not_busy(0ms));
  open_gate();
  ASSERT_TRUE(queue.wait_not_busy(20s));
  queue.join();
  EXPECT_EQ(recorded(), (std::vector<std::vector<int>>{{1}}));

  ASSERT_TRUE(queue.reopen());
  ASSERT_TRUE(queue.post(6));
  ASSERT_TRUE(queue.wait_idle(20s));
  EXPECT_EQ(recorded(), (std::vector<std::vector<int>>{{1}, {6}}));
}

TEST_F(QueueThreadTest, ARunHereWaitsForTheRunUnderWayAndTakesTheRest) {
  QueueThread<int> queue(handler(), {.take = QueueThread<int>::Take::kAll, .gather = 10ms});
  ASSERT_TRUE(queue.post(1));
  wait_runs(1);
  ASSERT_TRUE(queue.post(2));
  ASSERT_TRUE(queue.post(3));
  std::vector<int> here;
  std::thread caller([&] {
    queue.run_here([&](std::vector<int>& jobs) {
      here = jobs;
      jobs.clear();
    });
  });
  open_gate();
  caller.join();
  ASSERT_TRUE(queue.wait_idle(20s));
  // Either the thread or the caller ran 2 and 3, once, together.
  auto runs_seen = recorded();
  if (here.empty()) {
    EXPECT_EQ(runs_seen, (std::vector<std::vector<int>>{{1}, {2, 3}}));
  } else {
    EXPECT_EQ(here, (std::vector<int>{2, 3}));
    EXPECT_EQ(runs_seen, (std::vector<std::vector<int>>{{1}}));
  }
}

TEST_F(QueueThreadTest, NoRunStartsWhileTheOwnerHoldsThem) {
  open_gate();
  QueueThread<int> queue(handler());
  queue.hold_runs([&] {
    ASSERT_TRUE(queue.post(1));
    EXPECT_FALSE(queue.wait_idle(50ms));
    EXPECT_TRUE(recorded().empty());
  });
  ASSERT_TRUE(queue.wait_idle(20s));
  EXPECT_EQ(recorded(), (std::vector<std::vector<int>>{{1}}));
}

// A run that fails keeps its jobs apart: the queue counts as idle, they go
// first with the next job, and by themselves once the pause passed without
// one. A reload runs alone; those kept apart wait for the run after it.
TEST_F(QueueThreadTest, FailedJobsWaitApartAndAReloadRunsAlone) {
  QueueThread<int> queue(handler(), {.take = QueueThread<int>::Take::kAll,
                                     .retry_pause = 1h,
                                     .alone = [](const int& job) { return job == 0; }});
  fail_next = true;
  open_gate();
  ASSERT_TRUE(queue.post(1));
  ASSERT_TRUE(queue.wait_idle(20s));
  EXPECT_EQ(queue.kept_apart(), 1u);
  ASSERT_TRUE(queue.post(0));
  ASSERT_TRUE(queue.post(2));
  wait_runs(3);
  ASSERT_TRUE(queue.wait_idle(20s));
  EXPECT_EQ(recorded(), (std::vector<std::vector<int>>{{1}, {0}, {1, 2}}));
  EXPECT_EQ(queue.kept_apart(), 0u);
}

TEST_F(QueueThreadTest, FailedJobsAloneRunAgainAfterThePause) {
  QueueThread<int> queue(handler(), {.take = QueueThread<int>::Take::kAll, .retry_pause = 20ms});
  fail_next = true;
  open_gate();
  ASSERT_TRUE(queue.post(7));
  wait_runs(2);
  ASSERT_TRUE(queue.wait_idle(20s));
  EXPECT_EQ(recorded(), (std::vector<std::vector<int>>{{7}, {7}}));
  EXPECT_EQ(queue.close(0ms)->size(), 0u);
}

// What is posted while a run is under way is the handler's to take, past a
// job that runs alone: that one runs next, by itself.
TEST_F(QueueThreadTest, TheHandlerTakesWhatCameDuringItsRun) {
  std::vector<std::vector<int>> seen;
  QueueThread<int>* self = nullptr;
  QueueThread<int> queue(
      [&](std::vector<int>& jobs) {
        handle(jobs);  // the first run waits for the gate
        jobs = {};
        self->take_more(jobs);
        seen.push_back(jobs);
        jobs.clear();
      },
      {.take = QueueThread<int>::Take::kAll, .alone = [](const int& job) { return job == 0; }});
  self = &queue;
  ASSERT_TRUE(queue.post(1));
  wait_runs(1);
  for (int job : {2, 3, 0, 4}) ASSERT_TRUE(queue.post(job));
  open_gate();
  ASSERT_TRUE(queue.wait_idle(20s));
  EXPECT_EQ(recorded(), (std::vector<std::vector<int>>{{1}, {0}}));
  EXPECT_EQ(seen, (std::vector<std::vector<int>>{{2, 3, 4}, {}}));
}

}  // namespace
}  // namespace korvex
