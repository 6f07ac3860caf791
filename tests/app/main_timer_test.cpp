/*
 * Tests on_main_timer, the periodic tick, against a fake window host. Each tick sets the manual
 * clock, calls on_main_timer, then runs the tasks the timer posted to the window until none
 * remain, waiting each round for the profit-sync workers to go idle. Every host call and small-box
 * log entry is recorded as a string in one event list, which the tests compare. The first tick in
 * hour 0 of a day saves the log box to that day's file, clears it and broadcasts the profit
 * summary before the usual end of a tick.
 */
#include "app/main_timer.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/program.h"
#include "app_test_util.h"
#include "stats_test_util.h"
#include "support/fake_robot.h"
#include "trading/dingtalk.h"

namespace korvex {
namespace {

using test::cst;

// The window side of the timer, recording what the timer does in one list
// (the refresh starts come from worker threads, the rest from the test
// thread, which plays the window thread by running the posted tasks).
class FakeHost : public MainTimerHost {
 public:
  explicit FakeHost(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Tasks are only queued here; they run when tick_at takes them, so the test thread stands in for
  // the window thread.
  void post_to_window(std::function<void()> task) override {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
  }
  std::string log_text() override {
    record("save");
    return log_box;
  }
  void clear_log_boxes() override {
    record("clear");
    log_box.clear();
  }
  ProfitLabels shown_profit_labels() override { return labels; }
  void show_profit_labels(const ProfitLabels& l, const std::string& time) override {
    labels = l;
    record("labels " + l.today + " " + l.yesterday + " " + l.seven_days + " " + time);
  }
  void refill_account_choice(const std::vector<AccountChoiceItem>& items) override {
    std::string all;
    for (const auto& item : items) all += (all.empty() ? "" : ",") + item.name + "#" + item.id;
    record("choice " + all);
  }
  std::filesystem::path program_folder() override { return folder_; }
  void run_profit_sync_starts(int period) override { record("sync " + std::to_string(period)); }
  void broadcast_notice(const std::string& text) override { record("notice " + text); }

  // The lock is needed because refresh starts are recorded from worker threads while the test
  // thread records everything else.
  void record(std::string event) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // std::exchange returns the list and leaves it empty, so each tick_at returns only its own
  // tick's events.
  std::vector<std::string> take_events() {
    std::lock_guard lock(mu_);
    return std::exchange(events_, {});
  }
  std::deque<std::function<void()>> take_tasks() {
    std::lock_guard lock(mu_);
    return std::exchange(tasks_, {});
  }

  std::string log_box;
  ProfitLabels labels;

 private:
  std::filesystem::path folder_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::deque<std::function<void()>> tasks_;
};

// Run-log entries land in the host's list too.
class RecordingSink : public LogSink {
 public:
  explicit RecordingSink(FakeHost& host) : host_(host) {}
  void insert_entry(int box, const std::string& entry) override {
    // Only box 0 is recorded, with everything up to and including the first CRLF dropped, so
    // events read from "[初始信息]==>" on.
    if (box == 0) host_.record("log " + entry.substr(entry.find("\r\n") + 2));
  }

 private:
  FakeHost& host_;
};

class MainTimerTest : public test::StatsClockTest {
 protected:
  void SetUp() override {
    StatsClockTest::SetUp();
    // These globals outlive a test. A rollover date left behind by one test would make a later
    // tick on the same date skip its rollover, so they are zeroed on both sides.
    g_rollover_done = 0;
    g_account_choice_count = 0;
    g_account_choice_rebuild = 0;
    set_log_sink(std::make_shared<RecordingSink>(*host));
  }
  void TearDown() override {
    StatsClockTest::TearDown();
    g_rollover_done = 0;
    g_account_choice_count = 0;
    g_account_choice_rebuild = 0;
  }

  // One tick at `t`, then the posted tasks until nothing more runs; the
  // events of the tick.
  std::vector<std::string> tick_at(DateTime t) {
    clock.set(t);
    on_main_timer(host);
    // Posted tasks may post more, so rounds repeat until the queue is empty. Waiting for the syncs
    // first lets worker-started refreshes finish posting before the queue is checked.
    for (;;) {
      EXPECT_TRUE(wait_profit_syncs_idle(std::chrono::seconds(10)));
      auto tasks = host->take_tasks();
      if (tasks.empty()) break;
      for (auto& task : tasks) task();
    }
    return host->take_events();
  }

  // The two steps that end every tick, whose order does not matter: today's
  // refresh (a worker) and the labels.
  static std::set<std::string> tick_end(DateTime shown_at, const ProfitLabels& l = {"0.00", "0.00", "0.00"}) {
    // "sync 1" is today's refresh; the labels event carries the three figures and the shown time
    // text.
    return {"sync 1", "labels " + l.today + " " + l.yesterday + " " + l.seven_days + " " + update_time_text(shown_at)};
  }
  static std::set<std::string> last_two(const std::vector<std::string>& events) {
    // With fewer than two events the empty set never equals tick_end, so the comparison fails
    // instead of reading before begin().
    if (events.size() < 2) return {};
    return {events.end() - 2, events.end()};
  }

  void add_account(const std::string& name) {
    auto a = std::make_shared<AccountRecord>();
    a->name = name;
    // Pre-incrementing from 10 gives the first added account id "11" and the second "12", as the
    // choice strings below expect.
    a->id = std::to_string(++last_id_);
    g_accounts.append(a);
  }

  int last_id_ = 10;
  test::TempDir dir;
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>(dir.path());
};

TEST_F(MainTimerTest, RollsOverOncePerNightInThePartsOrder) {
  host->log_box = "entry A\r\n\r\n";
  host->labels = {"1.5", "0.00", "-2"};

  auto events = tick_at(cst(2024, 3, 5, 0, 30));
  // A rollover tick gives eight events: the sync 2 and sync 7 refreshes, the box's save and clear,
  // the cleared-log entry, the summary notice built from the shown labels, then the two tick-end
  // events.
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 6),
            (std::vector<std::string>{"sync 2", "sync 7", "save", "clear", "log [初始信息]==>日志已清除\r\n\r\n",
                                      "notice 今日盈亏:1.5\r\n昨日盈亏:0.00\r\n七日盈亏:-2"}));
  // The two minutes passed on a worker before the window's steps.
  EXPECT_EQ(sleeper.total(), std::chrono::minutes(2));
  // The labels carry 0:32, two minutes after the 0:30 tick.
  EXPECT_EQ(last_two(events), tick_end(cst(2024, 3, 5, 0, 32)));
  // "entry A\r\n\r\n" plus the CRLF each save appends ends in three CRLFs.
  EXPECT_EQ(test::read_file(dir.path() / "日志" / "2024_3_5.txt"), "entry A\r\n\r\n\r\n");
  // The rollover marker holds the rolled-over date as the number yyyymmdd.
  EXPECT_EQ(g_rollover_done, 20240305);

  // A second tick in hour 0 and a tick late in the day: no rollover.
  EXPECT_EQ(tick_at(cst(2024, 3, 5, 0, 45)).size(), 2u);
  // Two events means only the tick end: the marker already equals today at 0:45, and 23:59:59 is
  // outside hour 0.
  EXPECT_EQ(tick_at(cst(2024, 3, 5, 23, 59, 59)).size(), 2u);
  // No tick in hour 1 at all (a suspended machine): the next night still
  // rolls over, into the new day's file.
  host->log_box = "entry B";
  // Five seconds into the 6th the marker still says the 5th, so the rollover runs without any tick
  // in hour 1.
  events = tick_at(cst(2024, 3, 6, 0, 0, 5));
  ASSERT_EQ(events.size(), 8u);
  EXPECT_EQ(events[0], "sync 2");
  EXPECT_EQ(test::read_file(dir.path() / "日志" / "2024_3_6.txt"), "entry B\r\n");
  EXPECT_EQ(tick_at(cst(2024, 3, 6, 0, 59, 59)).size(), 2u);
}

TEST_F(MainTimerTest, ARolloverWhoseSaveFailsSaysWhyAndKeepsTheBoxes) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& folder)> spoil;
    bool needs_permissions;  // root writes anyway
  };
  const Case cases[] = {
      {"日志 is a file", [](const std::filesystem::path& f) { std::ofstream(f / "日志") << "x"; }, false},
      {"the day's file is a folder",
       [](const std::filesystem::path& f) { std::filesystem::create_directories(f / "日志" / "2024_3_5.txt"); }, false},
      {"read-only 日志 folder",
       [](const std::filesystem::path& f) {
         std::filesystem::create_directories(f / "日志");
         std::filesystem::permissions(f / "日志", std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_permissions && ::geteuid() == 0) continue;
    // Each case gets its own numbered subfolder and a fresh host and sink, so one spoiled folder
    // does not affect the next case.
    const auto folder = dir.path() / std::to_string(++n);
    std::filesystem::create_directories(folder);
    c.spoil(folder);
    host = std::make_shared<FakeHost>(folder);
    set_log_sink(std::make_shared<RecordingSink>(*host));
    g_rollover_done = 0;
    host->log_box = "entry A\r\n\r\n";
    const auto events = tick_at(cst(2024, 3, 5, 0, 30));
    ASSERT_GE(events.size(), 5u);
    EXPECT_EQ(events[2], "save");
    // rfind at position 0 checks a prefix: the failure entry names the day's file and then a
    // reason.
    EXPECT_EQ(events[3].rfind("log [初始信息]==>\r\n日志文件保存失败：" + (folder / "日志" / "2024_3_5.txt").string() + "：", 0), 0u)
        << events[3];
    EXPECT_NE(events[3].find("（日志框中的记录已保留）"), std::string::npos);
    EXPECT_EQ(events[4].rfind("notice ", 0), 0u);
    // No "clear" and an unchanged box mean the unsaved entries stay on screen.
    EXPECT_EQ(std::count(events.begin(), events.end(), "clear"), 0);
    EXPECT_EQ(host->log_box, "entry A\r\n\r\n");
    // Write permission is given back so the temporary directory can be removed afterwards.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
    if (std::filesystem::is_directory(folder / "日志"))
      std::filesystem::permissions(folder / "日志", std::filesystem::perms::owner_all);
  }
}

TEST_F(MainTimerTest, TicksShowTheFirstAccountsFigures) {
  auto events = tick_at(cst(2024, 3, 5, 10, 0, 7));
  // With no accounts, all three labels show "0.00".
  EXPECT_EQ(std::set<std::string>(events.begin(), events.end()), tick_end(cst(2024, 3, 5, 10, 0, 7)));

  add_account("alpha");
  {
    auto a = g_accounts.at(1);
    std::lock_guard lock(a->mu);
    a->pnl_today = "-3.5";
    a->pnl_7days = "12";
  }
  events = tick_at(cst(2024, 3, 5, 10, 1, 47));
  // Only today's and the seven-day figures were set; the labels show them with yesterday as
  // "0.00".
  EXPECT_EQ(std::set<std::string>(events.begin(), events.end()),
            tick_end(cst(2024, 3, 5, 10, 1, 47), {"-3.5", "0.00", "12"}));
}

TEST_F(MainTimerTest, AccountChoiceFollowsTheHighestCount) {
  // Keeps only a tick's account-choice refills.
  auto choices = [&](DateTime t) {
    std::vector<std::string> out;
    for (auto& e : tick_at(t))
      if (e.rfind("choice", 0) == 0) out.push_back(e);
    return out;
  };
  add_account("alpha");
  EXPECT_TRUE(choices(cst(2024, 3, 5, 10)).empty());  // one account: stays hidden
  add_account("beta");
  // A second account makes the choice box worth filling; later ticks with the same count refill
  // nothing.
  EXPECT_EQ(choices(cst(2024, 3, 5, 10, 2)), std::vector<std::string>{"choice alpha#11,beta#12"});
  EXPECT_TRUE(choices(cst(2024, 3, 5, 10, 4)).empty());
  // A deletion leaves the box as it is, and so does getting back to two.
  g_accounts.remove(1);
  // Removing alpha leaves one account. When gamma brings the count back to two, that is not above
  // the two already shown, so nothing is refilled.
  EXPECT_TRUE(choices(cst(2024, 3, 5, 10, 6)).empty());
  add_account("gamma");
  EXPECT_TRUE(choices(cst(2024, 3, 5, 10, 8)).empty());
  add_account("delta");
  // delta makes three, above the highest count so far, and the box is refilled with beta, gamma
  // and delta.
  EXPECT_EQ(choices(cst(2024, 3, 5, 10, 10)), std::vector<std::string>{"choice beta#12,gamma#13,delta#14"});
  EXPECT_EQ(g_account_choice_count, 3);
}

TEST_F(MainTimerTest, BroadcastGoesToEveryRegisteredRobot) {
  fake::FakeRobot robot;
  const std::string saved = g_dingtalk_base_url;
  // Messages go to the fake robot; the saved base URL is put back at the end.
  g_dingtalk_base_url = robot.base_url();
  std::vector<std::string> keywords{"量化"};
  auto a = std::make_shared<AccountRecord>();
  a->name = "alpha";
  a->robot_handle = register_dingtalk_robot("robot-token", keywords);
  auto b = std::make_shared<AccountRecord>();
  b->name = "no robot";
  // The account with no robot handle is appended first, yet only alpha's robot gets a message.
  g_accounts.append(b);
  g_accounts.append(a);
  clock.set(cst(2024, 3, 5, 0, 32));

  // A notifier of the test's own: the program's stops for good at exit,
  // which other tests of this binary go through.
  DingTalkNotifier notifier;
  broadcast_notice(profit_summary_text({"1", "0.00", "7.25"}), notifier);
  ASSERT_TRUE(robot.wait_for_messages(1));
  EXPECT_TRUE(notifier.wait_idle(std::chrono::seconds(5)));
  const auto messages = robot.messages();
  ASSERT_EQ(messages.size(), 1u);
  // The message joins the keyword prefix, the clock time, the account's name and the three
  // figures, each line ending in CRLF.
  EXPECT_EQ(messages[0].content,
            "量化运行提醒：\r\n2024年3月5日0时32分\r\n账号备注:alpha\r\n今日盈亏:1\r\n昨日盈亏:0.00\r\n七日盈亏:7.25");
  EXPECT_FALSE(messages[0].is_at_all);
  g_dingtalk_base_url = saved;
}

}  // namespace
}  // namespace korvex
