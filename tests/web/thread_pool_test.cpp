#include "web/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

using namespace korvex;
using namespace std::chrono_literals;

TEST(ThreadPoolBinding, BoundedQueueRefusesOrWaitsAndStopRunsWhatIsQueued) {
  ThreadPoolBinding pool;
  EXPECT_FALSE(pool.start(1, 1, RejectedPolicy::call_fail));  // no pool yet
  ASSERT_TRUE(pool.create());
  ASSERT_TRUE(pool.start(1, 1, RejectedPolicy::call_fail));

  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit([&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    ++ran;
  }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  EXPECT_TRUE(pool.submit([&] { ++ran; }));   // fills the queue of one
  EXPECT_FALSE(pool.submit([&] { ++ran; }));  // refused at once
  EXPECT_EQ(pool.get_queue_size(), 1u);

  std::thread releaser([&] {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  });
  EXPECT_TRUE(pool.stop());  // waits for the running and the queued task
  releaser.join();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_FALSE(pool.submit([] {}));

  // Started again on the same object; a full queue under wait_for gives up
  // after the submit's maximum wait.
  ASSERT_TRUE(pool.start(1, 1, RejectedPolicy::wait_for));
  release = false;
  entered = false;
  ASSERT_TRUE(pool.submit([&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  }));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  ASSERT_TRUE(pool.submit([] {}));
  EXPECT_FALSE(pool.submit([] {}, 10));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  pool.destroy();
  EXPECT_FALSE(pool.has_started());
}

TEST(ThreadPoolBinding, StopWithATimeLimitDropsTasksNotBegun) {
  ThreadPoolBinding pool;
  ASSERT_TRUE(pool.create());
  ASSERT_TRUE(pool.start(1, 0, RejectedPolicy::wait_for));
  std::mutex mu;
  std::condition_variable cv;
  bool release = false, entered = false;
  std::atomic<int> later{0};
  pool.submit([&] {
    std::unique_lock lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
  });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return entered; }));
  }
  for (int i = 0; i < 3; ++i) pool.submit([&] { ++later; });
  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  });
  EXPECT_FALSE(pool.stop(1));  // time up: the running task is still joined
  releaser.join();
  EXPECT_EQ(later.load(), 0);
}
