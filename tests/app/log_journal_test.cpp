#include "app/log_journal.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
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
  // A write cut short where later places were written: its missing bytes
  // are a gap of zeros up to the next record, which is read.
  const std::string cut = journal_record("被杀时写到一半\r\n\r\n");
  EXPECT_EQ(parse_log_journal(journal_record("a") + cut.substr(0, cut.size() - 5) + std::string(5, '\0') +
                              journal_record("c")),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(parse_log_journal(journal_record("a") + std::string(7, '\0') + journal_record("c")),
            (std::vector<std::string>{"a", "c"}));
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

// The boxes in memory, and a wait for a line to come into them.
class WaitingBoxes : public MemoryLogSink {
 public:
  void insert_entry(int box, const std::string& entry) override {
    MemoryLogSink::insert_entry(box, entry);
    std::lock_guard lock(mu_);
    cv_.notify_all();
  }
  size_t count(std::string_view text) const {
    size_t n = 0;
    for (const std::string& e : entries(0)) n += e.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  bool wait_for(std::string_view text, size_t times = 1) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return count(text) >= times; });
  }
  // The small box's entries in the order logged: what the journal holds.
  std::vector<std::string> logged() const {
    std::vector<std::string> out = entries(0);
    std::reverse(out.begin(), out.end());
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

constexpr std::string_view kRefused = "运行日志无法即时写入磁盘：";
constexpr std::string_view kWrittenAgain = "运行日志已恢复写入磁盘：";

// The file-size limit stands in for a disk that fills: writes past it fail
// (EFBIG) as they would with ENOSPC, partway through a record too.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(uint64_t bytes) {
    previous_ = std::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit limited = saved_;
    limited.rlim_cur = static_cast<rlim_t>(bytes);
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~FileSizeLimit() { lift(); }
  void lift() {
    if (lifted_) return;
    lifted_ = true;
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, previous_);
  }

 private:
  rlimit saved_{};
  void (*previous_)(int) = nullptr;
  bool lifted_ = false;
};

class LogJournalTest : public ::testing::Test {
 protected:
  void TearDown() override {
    set_log_journal(nullptr);
    set_log_sink(nullptr);
  }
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
  auto boxes = std::make_shared<MemoryLogSink>();
  set_log_sink(boxes);
  std::shared_ptr<LogJournal> journal_sink = install_log_journal(dir.path());
  append_log(0, "\r\n第一条");
  // In the file as the call returns, with no help from the journal's thread.
  EXPECT_EQ(parse_log_journal(test::read_file(journal())), (std::vector<std::string>{boxes->entries(0)[0]}));
  append_log(0, "\r\n第二条");
  set_log_journal(nullptr);
  set_log_sink(nullptr);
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
  j.write(j.place("saved already"));
  EXPECT_EQ(parse_log_journal(test::read_file(journal())), std::vector<std::string>{"saved already"});
  // One placed before the save and written after it belongs to the saved day.
  const uint64_t late = j.place("placed before the save");
  j.discard();
  EXPECT_FALSE(std::filesystem::exists(journal()));
  j.write(late);
  j.write(j.place("after the save"));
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
  // The next run writes after what it holds.
  auto boxes = std::make_shared<MemoryLogSink>();
  set_log_sink(boxes);
  std::shared_ptr<LogJournal> journal_sink = install_log_journal(dir.path());
  ASSERT_EQ(boxes->entries(0).size(), 1u);
  EXPECT_NE(boxes->entries(0)[0].find("上次运行未正常关闭，其运行日志未能补存到"), std::string::npos);
  EXPECT_EQ(parse_log_journal(test::read_file(journal())), (std::vector<std::string>{"kept", boxes->entries(0)[0]}));
}

// How the disk refuses the journal, and how it takes writes again.
struct Refusal {
  const char* what;
  std::function<void(const std::filesystem::path& folder)> refuse;
  std::function<void(const std::filesystem::path& folder)> lift;
};

// The child of the test below: eight threads log while the disk refuses
// the journal; it ends with status 0 when all went as it should.
[[noreturn]] void log_from_eight_threads(const std::filesystem::path& folder, const Refusal& refusal) {
  const auto fail = [&](const std::string& why) {
    std::fprintf(stderr, "%s: %s\n", refusal.what, why.c_str());
    std::_Exit(1);
  };
  auto boxes = std::make_shared<WaitingBoxes>();
  set_log_sink(boxes);
  refusal.refuse(folder);
  std::shared_ptr<LogJournal> journal = install_log_journal(folder);
  constexpr int kThreads = 8;
  constexpr int kLines = 100;
  std::mutex mu;
  std::condition_variable cv;
  int done = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        append_log(0, "\r\n线程" + std::to_string(t) + "的第" + std::to_string(i) + "条");
      std::lock_guard lock(mu);
      ++done;
      cv.notify_all();
    });
  }
  {
    std::unique_lock lock(mu);
    // Threads stuck in a call are not joined: the child ends here.
    if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return done == kThreads; }))
      fail(std::to_string(kThreads - done) + " threads still inside a log call after 20 s");
  }
  for (auto& t : threads) t.join();
  if (!boxes->wait_for(kRefused)) fail("the refusal was never named");
  refusal.lift(folder);
  if (!boxes->wait_for(kWrittenAgain)) fail("the journal was never named whole again");
  set_log_journal(nullptr);
  journal->stop();
  if (boxes->count(kRefused) != 1 || boxes->count(kWrittenAgain) != 1)
    fail("named " + std::to_string(boxes->count(kRefused)) + " and " + std::to_string(boxes->count(kWrittenAgain)) +
         " times");
  const std::vector<std::string> logged = boxes->logged();
  if (logged.size() != kThreads * kLines + 2) fail("the boxes lost entries");
  const std::vector<std::string> journaled = parse_log_journal(test::read_file(journal->path()));
  if (journaled != logged)
    fail("the journal holds " + std::to_string(journaled.size()) + " entries, not the " +
         std::to_string(logged.size()) + " logged, in their order");
  std::filesystem::remove_all(folder);
  std::_Exit(0);
}

// Eight threads log through the run log while the disk refuses the journal,
// the journal installed as the program's start installs it. No call waits
// for the refused disk or for another call; the refusal is named once, and
// once more when the journal is whole again, with every entry in it in the
// order logged. Run in a child: a call that never returns ends the child,
// not the test binary.
TEST_F(LogJournalTest, EightThreadsLogWhileTheDiskRefusesTheJournal) {
  std::optional<FileSizeLimit> limit;
  const Refusal refusals[] = {
      {"日志 a file",
       [](const std::filesystem::path& folder) { std::ofstream(folder / "日志") << "a file where the folder goes"; },
       [](const std::filesystem::path& folder) { std::filesystem::remove(folder / "日志"); }},
      // The disk fills in the middle of the burst.
      {"the disk full", [&](const std::filesystem::path&) { limit.emplace(4096); },
       [&](const std::filesystem::path&) { limit->lift(); }},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.what);
    EXPECT_EXIT(log_from_eight_threads(dir.path(), refusal), ::testing::ExitedWithCode(0), "");
  }
}

// The disk refuses a write partway through a record (its marker, its
// length, its entry). Meanwhile the file holds only whole records, as a kill
// would leave it; once the disk takes writes, every entry is in it once, in
// the order logged.
TEST_F(LogJournalTest, ARecordCutShortIsWrittenAgainWholeInItsPlace) {
  ManualClock clock(cst(2024, 3, 5, 10, 0, 7));
  ScopedClockOverride use(clock);
  const std::vector<std::string> entries = {"\r\n开始接收", "\r\n下单成功：BTC-USDT-SWAP 2张",
                                            "\r\n下单成功：ETH-USDT-SWAP 5张", "\r\n止盈止损已设置"};
  const size_t second = journal_record(format_log_entry(clock.now(), "初始信息", entries[1])).size();
  for (const size_t cut : {size_t{1}, size_t{3}, size_t{4}, second / 2, second - 1, second + 2}) {
    SCOPED_TRACE(cut);
    std::filesystem::remove_all(dir.path() / "日志");
    auto boxes = std::make_shared<WaitingBoxes>();
    set_log_sink(boxes);
    std::shared_ptr<LogJournal> journal_sink = install_log_journal(dir.path());
    append_log(0, entries[0]);
    std::string meanwhile;
    {
      FileSizeLimit limit(std::filesystem::file_size(journal()) + cut);
      append_log(0, entries[1]);
      append_log(0, entries[2]);
      meanwhile = test::read_file(journal());
    }
    const std::vector<std::string> logged = boxes->logged();
    std::vector<std::string> whole;
    for (const std::string& e : parse_log_journal(meanwhile)) {
      EXPECT_NE(std::find(logged.begin(), logged.end(), e), logged.end()) << "a torn record read as an entry";
      if (e.find("下单成功") != std::string::npos) whole.push_back(e);
    }
    EXPECT_EQ(whole.size(), cut < second ? 0u : 1u);
    append_log(0, entries[3]);
    ASSERT_TRUE(boxes->wait_for(kWrittenAgain));
    set_log_journal(nullptr);
    journal_sink->stop();
    EXPECT_EQ(parse_log_journal(test::read_file(journal())), boxes->logged());
  }
}

}  // namespace
}  // namespace korvex
