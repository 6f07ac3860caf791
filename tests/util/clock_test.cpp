#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "util/clock.h"

using namespace korvex;
using namespace std::chrono_literals;

TEST(Clock, OverridesAreScopedAndManualClockMovesOnlyWhenTold) {
  ManualClock clock(std::chrono::system_clock::time_point(1000s));
  InstantSleeper sleeper(&clock);
  {
    ScopedClockOverride c(clock);
    ScopedSleeperOverride s(sleeper);
    EXPECT_EQ(current_clock().now(), std::chrono::system_clock::time_point(1000s));
    EXPECT_TRUE(current_sleeper().sleep_for(2500ms));
    EXPECT_EQ(current_clock().now(), std::chrono::system_clock::time_point(1002500ms));
    EXPECT_EQ(sleeper.calls(), 1);
  }
  EXPECT_NE(&current_clock(), static_cast<Clock*>(&clock));
}

TEST(Clock, InterruptWakesARealSleepAtOnce) {
  reset_sleep_interrupt();
  // The interrupt comes once the sleep is about to begin (or has begun):
  // either way the sleep ends at once instead of after its minute.
  std::atomic<bool> sleeping{false};
  std::thread waker([&] {
    while (!sleeping) std::this_thread::yield();
    interrupt_all_sleeps();
  });
  auto start = std::chrono::steady_clock::now();
  sleeping = true;
  EXPECT_FALSE(current_sleeper().sleep_for(60s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  waker.join();
  EXPECT_FALSE(current_sleeper().sleep_for(10ms));
  reset_sleep_interrupt();
  EXPECT_TRUE(current_sleeper().sleep_for(1ms));
}

// A raised flag ends the real sleeps of the threads that hold it, at once and
// from then on, and no other thread's.
TEST(Clock, ARaisedFlagWakesOnlyItsHolders) {
  reset_sleep_interrupt();
  InterruptFlag flag;
  std::promise<void> holding;
  std::future<bool> held = std::async(std::launch::async, [&] {
    ScopedInterruptFlag scope(flag);
    holding.set_value();
    const bool woke_by_time = current_sleeper().sleep_for(60s);
    return !woke_by_time && sleeps_interrupted() && !current_sleeper().sleep_for(60s);
  });
  holding.get_future().wait();
  flag.raise();
  ASSERT_EQ(held.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(held.get());
  EXPECT_FALSE(sleeps_interrupted());
  EXPECT_TRUE(current_sleeper().sleep_for(1ms));
}
