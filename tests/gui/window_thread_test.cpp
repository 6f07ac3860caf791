#include "app/gui/window_thread.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QPointer>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace korvex {
namespace {

using std::chrono::milliseconds;

// Posts from another thread run on the window thread while their context
// lives, and are dropped once it has gone, even when they were queued before.
TEST(PostToWindow, RunsOnTheWindowThreadWhileTheContextLivesAndIsDroppedAfter) {
  auto kept = std::make_unique<QObject>();
  auto gone = std::make_unique<QObject>();
  const QPointer<QObject> kept_guard = kept.get();
  const QPointer<QObject> gone_guard = gone.get();
  const std::thread::id window_thread = std::this_thread::get_id();
  std::atomic<int> ran_kept{0}, ran_gone{0}, on_other_thread{0};
  std::thread poster([&] {
    post_to_window(kept_guard, [&] {
      ++ran_kept;
      if (std::this_thread::get_id() != window_thread) ++on_other_thread;
    });
    post_to_window(gone_guard, [&] { ++ran_gone; });
  });
  poster.join();
  gone.reset();  // before the event loop gets to the queued calls
  EXPECT_TRUE(wait_on_window_thread([&] { return ran_kept.load() == 1; }, milliseconds(5000)));
  // The dropped call would have run in the same turn as the kept one.
  wait_on_window_thread([] { return false; }, milliseconds(20));
  EXPECT_EQ(ran_gone.load(), 0);
  EXPECT_EQ(on_other_thread.load(), 0);
}

TEST(WaitOnWindowThread, EndsWhenDoneOrAtItsBoundAndKeepsEventsRunning) {
  QObject context;
  bool posted_ran = false;
  post_to_window(&context, [&] { posted_ran = true; });
  // Done by a posted call: the wait runs the events it waits for.
  EXPECT_TRUE(wait_on_window_thread([&] { return posted_ran; }, milliseconds(5000)));
  // Never done: the bound ends it, and it says so.
  EXPECT_FALSE(wait_on_window_thread([] { return false; }, milliseconds(30)));
}

}  // namespace
}  // namespace korvex
