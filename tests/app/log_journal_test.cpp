#include "app/log_journal.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/main_timer.h"
#include "app_test_util.h"
#include "stats_test_util.h"
#include "trading/run_log.h"
#include "util/clock.h"

namespace korvex {
namespace {

using test::cst;

TEST(LogJournalFormat, RecordsReadBackAsWritten) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"plain entries", {"2024年3月5日10时\r\n[初始信息]==>a\r\n\r\n", "b\r\n\r\n"}},
      {"an entry holding the separator and digits", {"x\x1e" "12\nnot a record", "\x1e"}},
      {"an empty entry", {"", "after"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes;
    for (const auto& e : c.entries) bytes += journal_record(e);
    EXPECT_EQ(parse_log_journal(bytes), c.entries);
  }
  // What a crash leaves: a record cut short at the end is not filed, nor are
  // bytes that are no record.
  EXPECT_EQ(parse_log_journal(journal_record("whole") + journal_record("cut short").substr(0, 6)),
            (std::vector<std::string>{"whole"}));
  EXPECT_EQ(parse_log_journal("stray" + journal_record("a") + "\x1e" "9"), (std::vector<std::string>{"a"}));
}

// A torn record in the middle, followed by the records written after it (the
// torn one written again whole among them): its length runs across the next
// record, which is where the reader goes on.
TEST(LogJournalFormat, ATornRecordInTheMiddleIsSkippedAndTheNextOneRead) {
  const std::string torn = journal_record("\r\n下单成功：第二笔订单");
  for (const size_t cut : {size_t{1}, size_t{2}, size_t{3}, size_t{4}, size_t{5}, torn.size() / 2, torn.size() - 1}) {
    SCOPED_TRACE(cut);
    const std::string bytes = journal_record("\r\n第一条") + torn.substr(0, cut) + torn + journal_record("\r\n第三条");
    EXPECT_EQ(parse_log_journal(bytes),
              (std::vector<std::string>{"\r\n第一条", "\r\n下单成功：第二笔订单", "\r\n第三条"}));
  }
}

class LogJournalTest : public ::testing::Test {
 protected:
  std::filesystem::path journal() const { return log_journal_path(dir.path()); }
  void write_journal(const std::vector<std::string>& entries) {
    std::filesystem::create_directories(journal().parent_path());
    std::ofstream out(journal(), std::ios::binary);
    for (const auto& e : entries) out << journal_record(e);
  }
  test::TempDir dir;
};

TEST_F(LogJournalTest, EntriesReachTheFileAndFileIntoTheirDayAsASaveWouldWriteThem) {
  ManualClock clock(cst(2024, 3, 5, 23, 50));
  ScopedClockOverride use(clock);
  auto journal_sink = std::make_shared<LogJournal>(dir.path());
  auto boxes = std::make_shared<MemoryLogSink>();
  set_log_sink(boxes);
  set_log_journal(journal_sink);
  append_log(0, "\r\n第一条");
  append_log(0, "\r\n第二条");
  set_log_journal(nullptr);
  set_log_sink(nullptr);
  // The writer thread gets there by itself, without a flush.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (parse_log_journal(test::read_file(journal())).size() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(parse_log_journal(test::read_file(journal())).size(), 2u) << "the writer never wrote both entries";
  EXPECT_EQ(parse_log_journal(test::read_file(journal())), (std::vector<std::string>{boxes->entries(0)[1], boxes->entries(0)[0]}));
  // Killed here: the journal stays. The next start files it into the day it
  // was written, whatever the day of the start.
  journal_sink.reset();
  const auto written = std::chrono::system_clock::to_time_t(cst(2024, 3, 5, 23, 50));
  const utimbuf times{written, written};
  ASSERT_EQ(::utime(journal().c_str(), &times), 0);
  clock.set(cst(2024, 3, 6, 8, 0));
  const JournalFiling filed = file_log_journal(dir.path());
  EXPECT_TRUE(filed.found);
  EXPECT_TRUE(filed.ok) << filed.reason;
  EXPECT_EQ(filed.file, dir.path() / "日志" / "2024_3_5.txt");
  EXPECT_EQ(test::read_file(filed.file), boxes->all_text(0) + "\r\n");
  EXPECT_FALSE(std::filesystem::exists(journal()));
  // Filed once only.
  EXPECT_FALSE(file_log_journal(dir.path()).found);
}

TEST_F(LogJournalTest, DiscardEmptiesItAndAnEmptyJournalLeavesNoTrace) {
  LogJournal j(dir.path());
  j.insert_entry(0, "saved already");
  j.insert_entry(1, "the large box is not journaled");
  ASSERT_TRUE(j.flush());
  EXPECT_EQ(parse_log_journal(test::read_file(journal())), std::vector<std::string>{"saved already"});
  j.discard();
  EXPECT_FALSE(std::filesystem::exists(journal()));
  j.insert_entry(0, "after the save");
  ASSERT_TRUE(j.flush());
  EXPECT_EQ(parse_log_journal(test::read_file(journal())), std::vector<std::string>{"after the save"});
  j.stop();
  write_journal({});
  const JournalFiling filed = file_log_journal(dir.path());
  EXPECT_FALSE(filed.found);
  EXPECT_FALSE(std::filesystem::exists(journal()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "日志" / "2024_3_5.txt"));
}

TEST_F(LogJournalTest, AJournalThatCannotBeFiledStaysForTheNextStart) {
  write_journal({"kept"});
  // The day's file cannot be made: a folder stands in its place.
  struct stat st {};
  ASSERT_EQ(::stat(journal().c_str(), &st), 0);
  const auto day = daily_log_path(dir.path(), std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
  std::filesystem::create_directories(day);
  const JournalFiling filed = file_log_journal(dir.path());
  EXPECT_TRUE(filed.found);
  EXPECT_FALSE(filed.ok);
  EXPECT_FALSE(filed.reason.empty());
  EXPECT_EQ(parse_log_journal(test::read_file(journal())), std::vector<std::string>{"kept"});
}

TEST_F(LogJournalTest, AnUnwritableJournalIsLoggedOnceAndKeepsItsEntries) {
  std::ofstream(dir.path() / "日志") << "a file where the folder should be";
  auto boxes = std::make_shared<MemoryLogSink>();
  set_log_sink(boxes);
  {
    LogJournal j(dir.path());
    j.insert_entry(0, "one");
    std::string reason;
    EXPECT_FALSE(j.flush(&reason));
    EXPECT_FALSE(reason.empty());
    j.insert_entry(0, "two");
    EXPECT_FALSE(j.flush());
    // The folder comes back: everything queued is written, in order.
    std::filesystem::remove(dir.path() / "日志");
    ASSERT_TRUE(j.flush());
    const auto entries = parse_log_journal(test::read_file(journal()));
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[0], "one");
    EXPECT_EQ(entries[1], "two");
  }
  set_log_sink(nullptr);
  const auto lines = boxes->entries(0);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("运行日志无法即时写入磁盘：" + journal().string()), std::string::npos);
}

// The disk fills in the middle of a batch (the file-size limit stands in for
// it): the torn record is cut off, the batch is written again once there is
// room, and a kill after that files every entry once, without a marker.
TEST_F(LogJournalTest, ATornWriteIsCutOffAndEveryEntryFiledOnce) {
  const std::vector<std::string> entries = {"\r\n开始接收", "\r\n下单成功：BTC-USDT-SWAP 2张",
                                            "\r\n下单成功：ETH-USDT-SWAP 5张", "\r\n止盈止损已设置"};
  const size_t second = journal_record(entries[1]).size();
  // Cut points into the second record (its marker, its length, its entry)
  // and into the third.
  for (const size_t cut : {size_t{1}, size_t{3}, size_t{4}, second / 2, second - 1, second + 2}) {
    SCOPED_TRACE(cut);
    std::filesystem::remove_all(dir.path() / "日志");
    {
      LogJournal j(dir.path());
      j.insert_entry(0, entries[0]);
      ASSERT_TRUE(j.flush());
      const auto before = std::filesystem::file_size(journal());
      {
        // SIGXFSZ would end the process; the write's error is what counts.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        rlimit saved{};
        ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
        rlimit full = saved;
        full.rlim_cur = static_cast<rlim_t>(before + cut);
        ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
        // The writer thread or the flush meets the full disk.
        j.insert_entry(0, entries[1]);
        j.insert_entry(0, entries[2]);
        const bool written = j.flush();
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        EXPECT_FALSE(written);
      }
      // Only whole records are on the disk meanwhile.
      const std::string meanwhile = test::read_file(journal());
      const auto read = parse_log_journal(meanwhile);
      size_t whole = 0;
      for (const auto& e : read) whole += journal_record(e).size();
      EXPECT_EQ(whole, meanwhile.size());
      // Room again; one more entry, then the kill.
      ASSERT_TRUE(j.flush());
      j.insert_entry(0, entries[3]);
      ASSERT_TRUE(j.flush());
    }
    const JournalFiling filed = file_log_journal(dir.path());
    ASSERT_TRUE(filed.ok) << filed.reason;
    const std::string day = test::read_file(filed.file);
    EXPECT_EQ(day, entries[3] + entries[2] + entries[1] + entries[0] + "\r\n");
    EXPECT_EQ(day.find('\x1e'), std::string::npos);
  }
}

}  // namespace
}  // namespace korvex
