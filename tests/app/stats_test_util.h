// Helpers of the statistics and main-timer tests: the trader's time zone
// (UTC+8), a fixed clock whose waits pass at once, and local date-times.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "trading/records.h"
#include "trading/run_log.h"
#include "util/clock.h"
#include "util/thread_helpers.h"
#include "util/time_helpers.h"

namespace korvex::test {

// A date-time of the UTC+8 wall clock.
inline DateTime cst(int y, int mo, int d, int h = 0, int mi = 0, int s = 0, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return DateTime(std::chrono::seconds(timegm(&tm) - 8 * 3600)) + std::chrono::milliseconds(ms);
}

inline int64_t unix_ms(DateTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// Runs with TZ = UTC+8, a manual clock and an instant sleeper that moves it,
// and the run log in memory; leaves no account and no thread behind.
class StatsClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) old_tz_ = tz;
    setenv("TZ", "CST-8", 1);
    tzset();
    reset_sleep_interrupt();
    allow_thread_starts();
    set_log_sink(log);
    g_accounts.clear();
  }
  void TearDown() override {
    join_all_threads(std::chrono::seconds(10));
    allow_thread_starts();
    g_accounts.clear();
    set_log_sink(nullptr);
    if (old_tz_) {
      setenv("TZ", old_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

  ManualClock clock{cst(2024, 3, 1, 10, 0, 0, 123)};
  InstantSleeper sleeper{&clock};
  ScopedClockOverride clock_override{clock};
  ScopedSleeperOverride sleeper_override{sleeper};
  std::shared_ptr<MemoryLogSink> log = std::make_shared<MemoryLogSink>();

 private:
  std::optional<std::string> old_tz_;
};

}  // namespace korvex::test
