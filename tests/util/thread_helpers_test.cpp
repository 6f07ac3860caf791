/*
 * Exercises the thread-start helpers: arguments arrive as the thread's own copies, integer entries
 * take their values, a null target starts nothing and a throwing target ends without harm.
 * join_all_threads interrupts registered threads that are sleeping, joins them and then refuses
 * new starts until allow_thread_starts is called. The fixture opens starts before each test and,
 * after it, expects every thread joined within ten seconds before opening starts again.
 */
#include "util/thread_helpers.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "util/clock.h"
#include "util/time_helpers.h"

namespace korvex {
namespace {

using namespace std::string_literals;

class ThreadHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override { allow_thread_starts(); }
  void TearDown() override {
    EXPECT_EQ(join_all_threads(std::chrono::seconds(10)), 0u);
    // Joining closes starts, so they are opened again for the next test.
    allow_thread_starts();
  }
};

TEST_F(ThreadHelpersTest, ArgumentsAreCopiesOwnedByTheThread) {
  std::promise<std::vector<std::string>> got;
  {
    std::vector<std::string> args = {"body", "a\0b"s, ""};
    for (int i = 0; i < 9; ++i) args.push_back(std::to_string(i));  // 12 in all
    EXPECT_NE(start_thread_with_args([&](std::vector<std::string> a) { got.set_value(std::move(a)); }, args), 0u);
    // The caller's vector is overwritten after the start. Matching values on the thread side show
    // it received copies, embedded zero bytes included.
    args.assign(args.size(), "changed");
  }
  const auto received = got.get_future().get();
  ASSERT_EQ(received.size(), kMaxThreadArgs);
  EXPECT_EQ(received[0], "body");
  EXPECT_EQ(received[1], "a\0b"s);
  EXPECT_EQ(received[2], "");
  EXPECT_EQ(received[9], "6");
}

TEST_F(ThreadHelpersTest, IntegerEntries) {
  std::promise<int> one;
  EXPECT_NE(start_thread([&](int32_t v) { one.set_value(v); }, -7), 0u);
  EXPECT_EQ(one.get_future().get(), -7);

  std::promise<std::vector<int32_t>> five;
  // Arguments that are left out arrive as zero.
  EXPECT_NE(start_thread_with_5_args(
                [&](int32_t a, int32_t b, int32_t c, int32_t d, int32_t e) { five.set_value({a, b, c, d, e}); }, 1, 2),
            0u);
  EXPECT_EQ(five.get_future().get(), (std::vector<int32_t>{1, 2, 0, 0, 0}));
}

TEST_F(ThreadHelpersTest, NoTargetStartsNothingAndAThrowingTargetEndsQuietly) {
  EXPECT_EQ(start_thread(nullptr, 1), 0u);
  EXPECT_EQ(start_thread_with_args(nullptr, {"x"}), 0u);
  EXPECT_EQ(start_thread_with_5_args(nullptr), 0u);
  // A target that throws still starts, and the join in TearDown must still succeed.
  EXPECT_NE(start_registered_thread([] { throw std::runtime_error("boom"); }), 0u);
}

TEST_F(ThreadHelpersTest, ExitInterruptsWaitingThreadsAndJoinsThem) {
  std::promise<void> waiting[3];
  std::atomic<int> woke{0};
  for (auto& w : waiting) {
    start_registered_thread([&woke, &w] {
      w.set_value();
      // Unit 3 is hours, so only the interrupt from join_all_threads can end this wait within the
      // test's bound.
      delay_with_message_pump(1, 3);  // an hour through the real sleeper
      if (sleeps_interrupted()) ++woke;
    });
  }
  for (auto& w : waiting) w.get_future().get();
  // All three threads are registered and are waiting at this point.
  EXPECT_EQ(running_thread_count(), 3u);
  EXPECT_EQ(join_all_threads(std::chrono::seconds(10)), 0u);
  EXPECT_EQ(woke.load(), 3);
  EXPECT_EQ(running_thread_count(), 0u);
  // Closed until the program state is made again.
  EXPECT_EQ(start_thread([](int32_t) {}, 0), 0u);
  allow_thread_starts();
  EXPECT_FALSE(sleeps_interrupted());
  EXPECT_NE(start_thread([](int32_t) {}, 0), 0u);
}

}  // namespace
}  // namespace korvex
