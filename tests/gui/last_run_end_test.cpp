// The start after a run that may have left orders at OKX without their rows
// in pexor.DB: one killed while another program held pexor.DB, one the whole
// system went down under (its lock left in another boot). The killed run is
// a child of this test (the program's start sequence, window and all, on
// this test's folder and exchange); the next start is the demo program
// itself in that folder, whose notices reach this test's robot.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <QApplication>
#include <QProcess>
#include <QTimer>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/daily_log.h"
#include "app/gui/main_window.h"
#include "app/gui/startup.h"
#include "app/gui/window_thread.h"
#include "app/last_run_end.h"
#include "app/sqlite_db.h"
#include "gui_fixture.h"
#include "support/loopback_socket.h"
#include "trading/pending_store_writer.h"
#include "trading/run_log.h"
#include "util/clock.h"

// A namespace of its own: the test files are built together.
namespace korvex::last_run_end_test {
namespace {

constexpr const char* kParentFolder = "KORVEX_TEST_LAST_RUN_FOLDER";
constexpr const char* kParentOkx = "KORVEX_TEST_LAST_RUN_OKX";
constexpr int kAccounts = 2;
const std::vector<std::string> kCoins{"C0-USDT-SWAP", "C1-USDT-SWAP"};

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

std::string alert_of(const std::string& coin) {
  return R"({"robot_id":"k-)" + coin + R"(","ticker":")" + coin +
         R"(","trade_qty":"0.02","trade_usdt":"","order_action":"long","order_price":"30000","exchange":"0",)"
         R"("takeprofit":"1","TakeProfitRatio":"1.02","Stoplossratio":"1.01","callbackSpread":"0",)"
         R"("callbackRatio":"0","BillingRules":"1","ordType":"market","tdMode":"cross","Protect":"0",)"
         R"("time":"2026-03-02T08:00:00Z"})";
}

// Passes every entry on to the window's boxes and counts the placed orders.
class OrderLineCounter : public LogSink {
 public:
  explicit OrderLineCounter(std::shared_ptr<LogSink> boxes) : boxes_(std::move(boxes)) {}
  void insert_entry(int box, const std::string& entry) override {
    if (boxes_) boxes_->insert_entry(box, entry);
    if (box == 0 && entry.find("下单成功") != std::string::npos) ++orders;
  }
  std::atomic<int> orders{0};

 private:
  const std::shared_ptr<LogSink> boxes_;
};

// How the last run ended, and what the next start says of it.
struct Ending {
  const char* name;
  bool held = false;        // another connection holds pexor.DB while the orders go
  bool other_boot = false;  // the lock the killed run left is rewritten as another boot's
  std::optional<LastRunEnd> said;
};

void PrintTo(const Ending& e, std::ostream* out) { *out << e.name; }

class TheNextStart : public test::GuiTest, public ::testing::WithParamInterface<Ending> {
 protected:
  void SetUp() override {
    test::GuiTest::SetUp();
    if (in_child()) return;
    for (const std::string& coin : kCoins) exchange.add_instrument(coin, /*ctVal=*/0.01, /*lotSz=*/1, /*mark=*/30000);
    for (int a = 1; a <= kAccounts; ++a) {
      const std::string name = "acct" + std::to_string(a);
      exchange.add_account(name + "-key", name + "-secret", name + "-pass");
      robot.add_token(name + "-robot");
      add_user(name, std::string(kFollowAllSignals), "", name + "-robot");
    }
    for (const std::string& coin : kCoins) add_task(coin, "k-" + coin);
  }

  static bool in_child() { return std::getenv(kParentFolder) != nullptr; }

  // The killed run, in the child: receiving starts, (pexor.DB is held,) one
  // alert per coin comes, and once every order is placed the process dies.
  [[noreturn]] void run_until_killed(bool held) {
    const std::filesystem::path folder = std::getenv(kParentFolder);
    options.database_folder = folder;
    options.key_folder = folder / "config" / "korvex";
    ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
    ::setenv("KORVEX_OKX_BASE_URL", std::getenv(kParentOkx), 1);
    SqliteDb holder;
    QTimer::singleShot(0, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* main = qobject_cast<MainWindow*>(w);
        if (!main) continue;
        auto counter = std::make_shared<OrderLineCounter>(log_sink());
        set_log_sink(counter);
        main->start_receiving_signals();
        if (held) {
          if (!holder.open(folder / "pexor.DB")) std::_Exit(6);
          holder.set_busy_timeout(std::chrono::seconds(10));
          if (!holder.exec_script("BEGIN EXCLUSIVE")) std::_Exit(6);
        }
        for (const std::string& coin : kCoins) test::post_alert(main->listening_port(), alert_of(coin));
        const int orders = kAccounts * static_cast<int>(kCoins.size());
        if (!wait_on_window_thread([&] { return counter->orders.load() == orders; }, std::chrono::seconds(20)))
          std::_Exit(5);
        // Unheld, every row is in before the kill: a plain kill.
        if (!held && !flush_pending_order_store(std::chrono::seconds(20))) std::_Exit(7);
        ::kill(::getpid(), SIGKILL);
      }
    });
    QTimer::singleShot(60000, [] { std::_Exit(4); });
    program_init(*qApp, options, &ui);
    std::_Exit(3);
  }

  // True in the child (the test ends there).
  bool killed_run(bool held) {
    const bool child = in_child();
    std::optional<test::ScopedEnv> folder, okx;
    if (!child) {
      folder.emplace(kParentFolder, dir.path().string());
      okx.emplace(kParentOkx, exchange.base_url());
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_until_killed(held), ::testing::KilledBySignal(SIGKILL), "");
    return child;
  }

  // The lock the killed run left, as a run the system went down under
  // leaves it: the boot it names is not this one.
  void move_lock_to_another_boot() {
    const std::filesystem::path lock = database_lock_path(database_path());
    std::istringstream in(read_file(lock));
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 5u) << read_file(lock);
    ASSERT_EQ(lines[4], current_boot_id());
    lines[4] = lines[4] == "00000000-0000-0000-0000-000000000000" ? "11111111-1111-1111-1111-111111111111"
                                                                  : "00000000-0000-0000-0000-000000000000";
    std::ofstream out(lock, std::ios::binary | std::ios::trunc);
    for (const std::string& line : lines) out << line << '\n';
  }

  // The demo program in this test's folder (where it keeps pexor.DB and 日志).
  QProcess& start_program() {
    const std::filesystem::path program = dir.path() / "korvex-demo";
    std::filesystem::copy_file(KORVEX_DEMO_PROGRAM, program, std::filesystem::copy_options::overwrite_existing);
    process_ = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    process_->setProcessEnvironment(env);
    process_->setProgram(QString::fromStdString(program.string()));
    process_->start();
    EXPECT_TRUE(process_->waitForStarted(10000));
    return *process_;
  }

  // The program has its lock, and with it its signal handlers.
  bool wait_running(const QProcess& p) {
    const std::string pid = std::to_string(p.processId());
    return wait_for(
        [&] {
          const std::string lock = read_file(database_lock_path(database_path()));
          return lock.substr(0, lock.find('\n')) == pid;
        },
        30000);
  }

  void TearDown() override {
    if (process_ && process_->state() != QProcess::NotRunning) {
      process_->kill();
      process_->waitForFinished(10000);
    }
    process_.reset();
    test::GuiTest::TearDown();
  }

  std::unique_ptr<QProcess> process_;
};

// A kill inside a held spell, and a start under another boot id: one run-log
// line and one notice to each account's robot name the cause and send the
// trader to OKX. A plain kill says what it said before, and nothing more.
TEST_P(TheNextStart, SaysOnceWhenOrdersMayBeAtOkxWithoutTheirRows) {
  const Ending ending = GetParam();
  if (killed_run(ending.held)) return;
  if (ending.other_boot) move_lock_to_another_boot();
  robot.clear();

  QProcess& next = start_program();
  ASSERT_TRUE(wait_running(next)) << "the next start never took its lock";
  if (ending.said) {
    ASSERT_TRUE(robot.wait_for_messages(kAccounts, std::chrono::seconds(30))) << robot.messages().size() << " notices";
  }
  // The close files the run log into the day's file.
  ASSERT_EQ(::kill(static_cast<pid_t>(next.processId()), SIGTERM), 0);
  ASSERT_TRUE(next.waitForFinished(30000));
  EXPECT_EQ(next.exitCode(), 0) << next.readAllStandardError().toStdString();
  const std::string day = read_file(daily_log_path(dir.path(), current_clock().now()));
  EXPECT_EQ(occurrences(day, "上次运行未正常关闭，其运行日志已补存到"), 1u) << day;

  if (!ending.said) {
    EXPECT_EQ(occurrences(day, std::string(kUnknownOrdersAdvice)), 0u) << day;
    EXPECT_TRUE(robot.messages().empty()) << robot.messages()[0].content;
    return;
  }
  const std::string text = last_run_end_text(*ending.said);
  EXPECT_EQ(occurrences(day, text), 1u) << day;
  EXPECT_EQ(occurrences(day, std::string(kUnknownOrdersAdvice)), 1u) << day;
  const auto notices = robot.messages();
  ASSERT_EQ(notices.size(), static_cast<size_t>(kAccounts));
  std::set<std::string> tokens;
  for (const auto& notice : notices) {
    tokens.insert(notice.token);
    EXPECT_EQ(notice.errcode, 0) << notice.content;
    const std::string name = notice.token.substr(0, notice.token.find('-'));
    EXPECT_EQ(notice.content.rfind("量化运行提醒：", 0), 0u) << notice.content;
    EXPECT_NE(notice.content.find("账号备注:" + name + "\r\n" + text), std::string::npos) << notice.content;
  }
  EXPECT_EQ(tokens, (std::set<std::string>{"acct1-robot", "acct2-robot"}));
}

INSTANTIATE_TEST_SUITE_P(Endings, TheNextStart,
                         ::testing::Values(Ending{"KillInsideAHeldSpell", true, false, LastRunEnd{false, true}},
                                           Ending{"StartUnderAnotherBootId", false, true, LastRunEnd{true, false}},
                                           Ending{"PlainKill", false, false, std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex::last_run_end_test
