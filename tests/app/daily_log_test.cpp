/*
 * Checks the daily log save. Each save appends its text and one CRLF to a file named
 * year_month_day in the folder's 日志 subfolder, dated by the clock at the moment of the save.
 * daily_log_text turns every LF into CRLF, and program_folder falls back to the executable's
 * folder.
 */
#include "app/daily_log.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app_test_util.h"
#include "stats_test_util.h"

namespace korvex {
namespace {

using test::cst;

class DailyLogTest : public test::StatsClockTest {
 protected:
  test::TempDir dir;
};

TEST_F(DailyLogTest, DailyFileAppendsEachSaveWithCrLf) {
  clock.set(cst(2024, 3, 5, 0, 32));
  const auto folder = dir.path() / "程序";
  EXPECT_TRUE(save_daily_log(folder, "first\r\n\r\n"));
  EXPECT_TRUE(save_daily_log(folder, "second"));
  EXPECT_EQ(daily_log_path(folder, clock.now()), folder / "日志" / "2024_3_5.txt");
  // The file holds "first\r\n\r\n" plus its CRLF, then "second" plus its CRLF, so a second save
  // appends to the file rather than replacing it.
  EXPECT_EQ(test::read_file(folder / "日志" / "2024_3_5.txt"), "first\r\n\r\n\r\nsecond\r\n");
  // The file takes the date of the save.
  clock.set(cst(2024, 12, 25, 23, 59, 59));
  EXPECT_TRUE(save_daily_log(folder, ""));
  // An empty save still writes its CRLF, into the 25th's file.
  EXPECT_EQ(test::read_file(folder / "日志" / "2024_12_25.txt"), "\r\n");
  // A folder that cannot be made: nothing written, nothing thrown.
  std::ofstream(dir.path() / "plain-file") << "x";
  // A plain file where the folder must go makes the save return false without throwing.
  EXPECT_FALSE(save_daily_log(dir.path() / "plain-file", "lost"));
  EXPECT_TRUE(ensure_directory((dir.path() / "a" / "b" / "c").string()));
  // The missing chain a/b/c is made whole, but a folder below a plain file cannot be.
  EXPECT_FALSE(ensure_directory((dir.path() / "plain-file" / "d").string()));
}

TEST(DailyLogText, EveryLineEndOfTheBoxBecomesCrLf) {
  EXPECT_EQ(daily_log_text("a\nb\n\nc"), "a\r\nb\r\n\r\nc");
  EXPECT_EQ(daily_log_text(""), "");
  EXPECT_EQ(daily_log_text("没有换行"), "没有换行");
}

TEST(DailyLogFolder, TheChosenDatabaseFolderElseTheExecutables) {
  EXPECT_EQ(program_folder("/srv/korvex"), std::filesystem::path("/srv/korvex"));
  EXPECT_EQ(program_folder({}), executable_folder());
}

}  // namespace
}  // namespace korvex
