#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace korvex::test {

// Waits (bounded, failing the test when it runs out) until a callback has
// recorded an item, then takes the oldest; an empty item when none came.
template <class T>
T take_first(std::mutex& mu, std::condition_variable& cv, std::vector<T>& items,
             std::chrono::milliseconds bound = std::chrono::seconds(5)) {
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, bound, [&] { return !items.empty(); }));
  if (items.empty()) return {};
  T first = std::move(items.front());
  items.erase(items.begin());
  return first;
}

}  // namespace korvex::test
