#include "trading/run_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "trading/records.h"
#include "util/clock.h"

namespace korvex {
namespace {

using std::chrono::system_clock;

// Seconds of a UTC date-time (the tests run with TZ=UTC).
system_clock::time_point utc(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(ms);
}

class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    had_tz_ = tz != nullptr;
    if (tz) old_tz_ = tz;
    setenv("TZ", "UTC", 1);
    tzset();
    sink_ = std::make_shared<MemoryLogSink>();
    set_log_sink(sink_);
    g_accounts.clear();
  }
  void TearDown() override {
    set_log_sink(nullptr);
    g_accounts.clear();
    if (had_tz_)
      setenv("TZ", old_tz_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::shared_ptr<MemoryLogSink> sink_;
  bool had_tz_ = false;
  std::string old_tz_;
};

TEST_F(RunLogTest, DateTimeTextLeavesOutTrailingZeroParts) {
  struct Row {
    system_clock::time_point t;
    const char* text;
  } rows[] = {
      {utc(2023, 6, 19, 0, 0, 0), "2023年6月19日"},
      {utc(2023, 6, 19, 10, 0, 0), "2023年6月19日10时"},
      {utc(2023, 6, 19, 10, 5, 0), "2023年6月19日10时5分"},
      {utc(2023, 6, 19, 10, 0, 7), "2023年6月19日10时0分7秒"},
      {utc(2023, 6, 19, 0, 0, 7, 999), "2023年6月19日0时0分7秒"},
      {utc(2023, 12, 31, 23, 59, 59), "2023年12月31日23时59分59秒"},
      {utc(2024, 1, 1, 0, 0, 0), "2024年1月1日"},
      {utc(2024, 2, 29, 0, 1, 0), "2024年2月29日0时1分"},
  };
  for (const auto& r : rows) EXPECT_EQ(datetime_text(r.t), r.text);
}

TEST_F(RunLogTest, DateTimeTextFollowsTheLocalZone) {
  setenv("TZ", "CST-8", 1);
  tzset();
  EXPECT_EQ(datetime_text(utc(2023, 12, 31, 16, 0, 0)), "2024年1月1日");
}

TEST_F(RunLogTest, EntriesGoNewestFirstIntoBothBoxes) {
  ManualClock clock(utc(2023, 6, 19, 10, 5, 0));
  ScopedClockOverride use_clock(clock);
  auto account = std::make_shared<AccountRecord>();
  account->name = "张三";
  ASSERT_EQ(g_accounts.append(account), 1u);

  append_log(0, "\r\n开始接收");
  clock.advance(std::chrono::seconds(1));
  append_log(1, "");
  append_log(7, "x");  // no such account

  for (int box = 0; box < 2; ++box) {
    const auto entries = sink_->entries(box);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[2], "2023年6月19日10时5分\r\n[初始信息]==>\r\n开始接收\r\n\r\n");
    EXPECT_EQ(entries[1], "2023年6月19日10时5分1秒\r\n[张三]==>\r\n\r\n");
    EXPECT_EQ(entries[0], "2023年6月19日10时5分1秒\r\n[7]==>x\r\n\r\n");
  }
  EXPECT_EQ(sink_->all_text(0), sink_->entries(0)[0] + sink_->entries(0)[1] + sink_->entries(0)[2]);
}

TEST_F(RunLogTest, ConcurrentWritersAndANullSink) {
  ManualClock clock(utc(2023, 6, 19, 10, 5, 0));
  ScopedClockOverride use_clock(clock);
  constexpr int kThreads = 4, kEach = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([] {
        for (int i = 0; i < kEach; ++i) append_log(0, "n");
      });
  }
  EXPECT_EQ(sink_->entries(0).size(), size_t{kThreads * kEach});
  EXPECT_EQ(sink_->entries(1), sink_->entries(0));
  set_log_sink(nullptr);
  append_log(0, "dropped");  // must not crash
  EXPECT_EQ(sink_->entries(0).size(), size_t{kThreads * kEach});
}

}  // namespace
}  // namespace korvex
