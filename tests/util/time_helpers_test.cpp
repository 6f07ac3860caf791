/*
 * Exercises the time helpers with the local zone fixed at UTC+8: Unix timestamp text in
 * milliseconds or seconds, conversion from seconds, formatting by date and time pictures, and
 * breaking local calendar fields down and building them back up with carry. Delays go through a
 * replaceable sleeper, a hook for the GUI thread and a global interrupt. The fixture sets TZ and
 * restores its earlier value, or its absence, afterwards.
 */
#include "util/time_helpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <future>
#include <thread>

#include "util/clock.h"

namespace korvex {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Builds a DateTime from milliseconds since the Unix epoch.
DateTime unix_ms(int64_t ms) { return DateTime(milliseconds(ms)); }

// Local time for these tests is UTC+8, the zone the program's users live in.
class TimeHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) old_tz_ = tz;
    // In POSIX TZ notation the offset's sign is inverted, so CST-8 is eight hours east of UTC.
    // tzset makes the C library read it again.
    setenv("TZ", "CST-8", 1);
    tzset();
  }
  void TearDown() override {
    // Restores the exact earlier state, unsetting TZ if it was not there before.
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  bool had_tz_ = false;
  std::string old_tz_;
};

// 2023-06-19 21:05:09 at UTC+8.
constexpr int64_t kEvening = 1687179909;

TEST_F(TimeHelpersTest, TimestampsAreUnixTime) {
  EXPECT_EQ(datetime_to_ms_timestamp(unix_ms(86400 * 1000 + 7)), "86400007");
  // The third argument pads on the left: 86400007 ms becomes 13 digits, and with seconds chosen,
  // 86400 becomes 10 digits.
  EXPECT_EQ(datetime_to_ms_timestamp(unix_ms(86400 * 1000 + 7), false, true), "0000086400007");
  EXPECT_EQ(datetime_to_ms_timestamp(unix_ms(86400 * 1000 + 7), true, true), "0000086400");
  EXPECT_EQ(datetime_to_ms_timestamp(unix_ms(kEvening * 1000 + 45)), "1687179909045");
  EXPECT_EQ(datetime_to_ms_timestamp(unix_ms(kEvening * 1000 + 45), true), "1687179909");

  // The manual clock, installed by the override, is what the current-time calls read.
  ManualClock clock(unix_ms(kEvening * 1000 + 123));
  ScopedClockOverride use(clock);
  EXPECT_EQ(datetime_to_ms_timestamp(), "1687179909123");
  EXPECT_EQ(get_current_timestamp_ms(), "1687179909123");
  EXPECT_EQ(get_current_timestamp_ms(true), "1687179909");
  clock.set(unix_ms(5007));
  // The millisecond text 5007 is filled with zeros on the right up to 13 digits. The seconds form
  // is the first 10 of those digits.
  EXPECT_EQ(get_current_timestamp_ms(), "5007000000000");  // digits filled up behind
  EXPECT_EQ(get_current_timestamp_ms(true), "5007000000");
}

TEST_F(TimeHelpersTest, PaddingAndSecondsToDateTime) {
  // pad_with_zeros pads on the left up to the width and never cuts a longer text.
  EXPECT_EQ(pad_with_zeros("7", 3), "007");
  EXPECT_EQ(pad_with_zeros("1234", 3), "1234");
  EXPECT_EQ(pad_with_zeros("", 2), "00");
  EXPECT_EQ(unix_seconds_to_datetime(kEvening), unix_ms(kEvening * 1000));
  // A 13-digit value is read as milliseconds and cut to whole seconds, so the 999 ms are dropped.
  EXPECT_EQ(unix_seconds_to_datetime(kEvening * 1000 + 999), unix_ms(kEvening * 1000));
  EXPECT_EQ(unix_seconds_to_datetime(0), DateTime{});
  EXPECT_EQ(unix_seconds_to_datetime(4102444800), unix_ms(4102444800LL * 1000));  // past 2038
  // 9999999999 is read as seconds and clamped to 9000000000.
  EXPECT_EQ(unix_seconds_to_datetime(9999999999), unix_ms(9000000000LL * 1000));  // beyond a time point: clamped
}

TEST_F(TimeHelpersTest, FormatPictures) {
  const DateTime t = unix_seconds_to_datetime(kEvening);
  struct Row {
    std::optional<std::string_view> date, time;
    bool force_24;
    const char* out;
  } rows[] = {
      {"yyyy_M_d", std::nullopt, false, "2023_6_19"},
      {"MM月dd日", "hh时mm分ss秒", true, "06月19日21时05分09秒"},
      {"MM月dd日", "hh时mm分ss秒", false, "06月19日09时05分09秒"},
      {"yyyy-MM-ddT", "HH:mm:ss", false, "2023-06-19T21:05:09"},
      {"yy/d/M ddd MMM", "h:m:s tt", false, "23/19/6 Mon Jun9:5:9 PM"},
      {"'day' d 'o''clock'", std::nullopt, false, "day 19 o'clock"},
      {std::nullopt, std::nullopt, false, ""},
  };
  // Picture codes: yyyy and yy for the year, M and MM for the month, d and dd for the day, ddd for
  // the weekday, MMM for the month name. H is 24-hour and h is 12-hour unless force_24 is set, and
  // tt gives AM or PM. Quoted text is literal, with '' for a quote. The date and time parts are
  // joined with nothing between them, as in Jun9:5:9, and with neither picture the result is
  // empty.
  for (const auto& r : rows) EXPECT_EQ(format_datetime(t, r.date, r.time, r.force_24), r.out);
}

TEST_F(TimeHelpersTest, LocalCalendarAcrossMidnightMonthAndYearEnds) {
  // 1704038399000 ms is the last second of 2023 at UTC+8, and the added 250 ms show as the
  // millisecond field.
  const LocalDateTime eve = to_local_datetime(unix_ms(1704038399000 + 250));  // 2023-12-31 23:59:59 local
  EXPECT_EQ(eve.year, 2023);
  EXPECT_EQ(eve.month, 12);
  EXPECT_EQ(eve.day, 31);
  EXPECT_EQ(eve.hour, 23);
  EXPECT_EQ(eve.second, 59);
  EXPECT_EQ(eve.millisecond, 250);

  // Fields are year, month, day, hour, minute, second and millisecond, and out-of-range values
  // carry. Hour 24 rolls into the next day. Day -4 of March 2024 counts back from day 0, which is
  // Feb 29, to Feb 25. Feb 29 of 2023 becomes Mar 1.
  EXPECT_EQ(from_local_datetime({2024, 1, 1, 0, 0, 0, 0}), unix_ms(1704038400000));
  EXPECT_EQ(from_local_datetime({2023, 12, 31, 24, 0, 0, 0}), unix_ms(1704038400000));  // hour 24 carries
  EXPECT_EQ(format_datetime(from_local_datetime({2024, 3, 3 - 7, 0, 0, 0, 0}), "yyyy-MM-dd"), "2024-02-25");
  EXPECT_EQ(format_datetime(from_local_datetime({2023, 2, 29, 0, 0, 0, 0}), "yyyy-MM-dd"), "2023-03-01");
  // Midnight timestamps of the statistics' range limits.
  EXPECT_EQ(datetime_to_ms_timestamp(from_local_datetime({2023, 6, 19, 0, 0, 0, 0})), "1687104000000");
}

TEST_F(TimeHelpersTest, DelayWaitsThroughTheSleeper) {
  InstantSleeper sleeper;
  ScopedSleeperOverride use(sleeper);
  struct Row {
    int64_t amount;
    int unit;
    int64_t ms;
  } rows[] = {{100, 0, 100}, {2, 1, 2000}, {1, 2, 60000}, {1, 3, 3600000}, {5, 9, 5}};
  int64_t total = 0;
  for (const auto& r : rows) {
    EXPECT_TRUE(delay_with_message_pump(r.amount, r.unit));
    total += r.ms;
    EXPECT_EQ(sleeper.total().count(), total);
  }
  EXPECT_TRUE(delay_with_message_pump(0));
  EXPECT_TRUE(delay_with_message_pump(-5, 1));
  // Zero and negative amounts return true without calling the sleeper, so the calls stay at the
  // five rows.
  EXPECT_EQ(sleeper.calls(), 5);
  // pause_ms goes through the same sleeper.
  EXPECT_TRUE(pause_ms(7));
  EXPECT_EQ(sleeper.total().count(), total + 7);
}

std::atomic<int64_t> g_hook_ms{0};
void record_hook(milliseconds d) { g_hook_ms += d.count(); }

TEST_F(TimeHelpersTest, GuiThreadUsesItsHookUnlessATestSleeperIsInstalled) {
  g_hook_ms = 0;
  set_gui_delay_hook(&record_hook);
  // The test thread acts as the GUI thread here, so its delay goes to the hook.
  delay_with_message_pump(30);
  EXPECT_EQ(g_hook_ms.load(), 30);
  {
    InstantSleeper sleeper;
    ScopedSleeperOverride use(sleeper);
    delay_with_message_pump(40);
    // An installed test sleeper takes precedence over the hook.
    EXPECT_EQ(g_hook_ms.load(), 30);
    EXPECT_EQ(sleeper.total().count(), 40);
    // Another thread never runs the GUI's hook.
    std::thread([] { delay_with_message_pump(50); }).join();
    EXPECT_EQ(sleeper.total().count(), 90);
  }
  set_gui_delay_hook(nullptr);
  // After the hook is cleared, nothing more was added to it.
  EXPECT_EQ(g_hook_ms.load(), 30);
}

// Both a wait that is already running and one begun after the interrupt end at
// once; an hour is far beyond the bound, so only a missed interrupt fails it.
TEST_F(TimeHelpersTest, DelayReturnsAtOnceAfterTheExitInterrupt) {
  // The real sleeper is needed, since its interrupt is what is being tested.
  ASSERT_FALSE(sleeper_overridden());
  const auto start = std::chrono::steady_clock::now();
  auto running = std::async(std::launch::async, [] { return delay_with_message_pump(1, 3); });
  interrupt_all_sleeps();
  // An hour-long delay begun after the interrupt still returns true, at once.
  EXPECT_TRUE(delay_with_message_pump(1, 3));
  EXPECT_FALSE(pause_ms(3600000));  // tells the waiting loop to end
  const auto status = running.wait_for(std::chrono::minutes(1));
  // The flag is reset before the asserts, so an early return cannot leave later tests interrupted.
  reset_sleep_interrupt();
  ASSERT_EQ(status, std::future_status::ready);
  // The delay that was already waiting also reports true once interrupted.
  EXPECT_TRUE(running.get());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
  EXPECT_FALSE(sleeps_interrupted());
}

}  // namespace
}  // namespace korvex
