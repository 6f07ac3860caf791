// How the program ends as a desktop ends it: the session's signals, a lost
// display, a second copy on the same pexor.DB. The real demo program runs in
// the test's folder (its pexor.DB and 日志 beside it) against the fakes.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>

#include "app/gui/main_window.h"
#include "app/gui/startup.h"
#include "app/log_journal.h"
#include "app/main_timer.h"
#include "gui_fixture.h"
#include "support/loopback_socket.h"
#include "trading/dingtalk.h"
#include "trading/records.h"
#include "util/clock.h"

namespace korvex {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every row of every table of the database, read on a connection of its own:
// the same whatever journal mode a running copy keeps the file in.
std::string database_content(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    return "<no database>";
  }
  sqlite3_busy_timeout(db, 10000);
  std::string out;
  const auto append_row = [](void* text, int n, char** values, char** names) {
    auto& o = *static_cast<std::string*>(text);
    for (int i = 0; i < n; ++i) o += std::string(names[i]) + "=" + (values[i] ? values[i] : "NULL") + ";";
    o += "\n";
    return 0;
  };
  std::string tables;
  sqlite3_exec(db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name", append_row, &tables, nullptr);
  std::istringstream names(tables);
  for (std::string line; std::getline(names, line);) {
    const std::string table = line.substr(5, line.size() - 6);  // "name=<table>;"
    out += "[" + table + "]\n";
    sqlite3_exec(db, ("SELECT * FROM \"" + table + "\"").c_str(), append_row, &out, nullptr);
  }
  sqlite3_close(db);
  return out;
}

// The demo program copied into the test's folder, so that its folder (where
// it keeps pexor.DB and 日志) is the test's.
// Starts receiving on the program's window and posts one "long" alert for
// the task "tv-key" as TradingView does; true when the listener answered 200.
bool receive_long_alert(MainWindow& main) {
  g_dingtalk_push = 1;
  main.start_receiving_signals();
  return test::post_alert(main.listening_port(), test::kLongAlert).rfind("HTTP/1.1 200 OK", 0) == 0;
}

// Waits until an order has reached the exchange: from then on the alert's
// job is at the exchange, so a close trades it instead of naming the alert.
// False when none came within 20 s.
bool order_reached(const fake::FakeExchange& exchange) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (std::size_t seen = 0; std::chrono::steady_clock::now() < until;) {
    const auto requests = exchange.requests();
    for (; seen < requests.size(); ++seen)
      if (requests[seen].path == "/api/v5/trade/order") return true;
    exchange.wait_for_requests(seen + 1, std::chrono::milliseconds(500));
  }
  return false;
}

class ProgramEnd : public test::GuiTest {
 protected:
  void SetUp() override {
    test::GuiTest::SetUp();
    program_ = dir.path() / "korvex-demo";
    std::filesystem::copy_file(KORVEX_DEMO_PROGRAM, program_);
  }
  void TearDown() override {
    for (auto& p : processes_) {
      if (p->state() != QProcess::NotRunning) {
        p->kill();
        p->waitForFinished(10000);
      }
    }
    processes_.clear();
    test::GuiTest::TearDown();
  }

  QProcess& start_program(const QProcessEnvironment& extra = {}) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    for (const QString& key : extra.keys()) env.insert(key, extra.value(key));
    process->setProcessEnvironment(env);
    process->setProgram(QString::fromStdString(program_.string()));
    process->start();
    EXPECT_TRUE(process->waitForStarted(10000));
    processes_.push_back(std::move(process));
    return *processes_.back();
  }
  // The program has taken its lock and written its process number into it:
  // its signal handlers are in place, and a second copy can name it. (The
  // lock file exists a moment before the number is in it.)
  bool wait_running(const QProcess& p) {
    const std::string pid = std::to_string(p.processId());
    const bool running = wait_for([&] {
      const std::string lock = read_file(database_lock_path(database_path()));
      return lock.substr(0, lock.find('\n')) == pid;
    }, 30000);
    EXPECT_TRUE(running) << "process " << pid << " never wrote its number into the lock file";
    return running;
  }
  std::filesystem::path today_file() const { return daily_log_path(dir.path(), current_clock().now()); }

  std::filesystem::path program_;
  std::vector<std::unique_ptr<QProcess>> processes_;
};

TEST_F(ProgramEnd, SessionSignalsCloseAsOkAndExitZero) {
  for (int signo : {SIGTERM, SIGINT, SIGHUP}) {
    const std::string name = signo == SIGTERM ? "SIGTERM" : signo == SIGINT ? "SIGINT" : "SIGHUP";
    SCOPED_TRACE(name);
    std::filesystem::remove_all(dir.path() / "日志");
    QProcess& p = start_program();
    ASSERT_TRUE(wait_running(p));
    ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), signo), 0);
    ASSERT_TRUE(p.waitForFinished(30000));
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    // The close's daily file names the signal; the lock is gone with the copy.
    EXPECT_NE(read_file(today_file()).find("收到" + name), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(database_lock_path(database_path())));
  }
}

TEST_F(ProgramEnd, ASecondCopyNamesTheRunningOneAndLeavesItsDatabaseAlone) {
  add_user("alice");
  add_task("BTC-USDT-SWAP", "k1");
  sql(R"(UPDATE "transaction" SET "profit" = '0.05', "signal" = 'long', "commission" = 7.93)");
  const std::string before = database_content(database_path());
  QProcess& first = start_program();
  ASSERT_TRUE(wait_running(first));
  // The second copy runs here, on the same folder.
  EXPECT_EQ(program_init(*qApp, options, &ui), 1);
  EXPECT_EQ(ui.texts(), std::vector<std::string>{running_copy_message(first.processId())});
  EXPECT_EQ(ui.texts()[0].find("进程号" + std::to_string(first.processId())) != std::string::npos, true);
  EXPECT_EQ(database_content(database_path()), before);
  EXPECT_EQ(g_accounts.size(), 0u);
  // The first copy is unharmed and still closes as it should.
  ASSERT_EQ(::kill(static_cast<pid_t>(first.processId()), SIGTERM), 0);
  ASSERT_TRUE(first.waitForFinished(30000));
  EXPECT_EQ(first.exitCode(), 0);
  EXPECT_EQ(database_content(database_path()), before);
}

TEST_F(ProgramEnd, ALostDisplayEndsWithoutACrashAndSavesTheDay) {
  const QString xvfb = QStandardPaths::findExecutable("Xvfb");
  if (xvfb.isEmpty()) GTEST_SKIP() << "Xvfb is not installed (tools/deps.sh test installs it)";
  QProcess server;
  // -displayfd: the server picks a free display and writes its number.
  server.start(xvfb, {"-displayfd", "1", "-nolisten", "tcp"});
  ASSERT_TRUE(server.waitForStarted(10000));
  ASSERT_TRUE(wait_for([&] { return server.canReadLine(); }, 30000));
  const QString display = ":" + QString::fromLatin1(server.readLine()).trimmed();

  QProcessEnvironment env;
  env.insert("QT_QPA_PLATFORM", "xcb");
  env.insert("DISPLAY", display);
  // A journal to file: the start's own line about it shows that the window
  // runs (its journal is written) before the display goes.
  std::filesystem::create_directories(dir.path() / "日志");
  std::ofstream(log_journal_path(dir.path()), std::ios::binary) << journal_record("较早的一条\r\n\r\n");
  QProcess& p = start_program(env);
  ASSERT_TRUE(wait_running(p));
  ASSERT_TRUE(wait_for([&] { return read_file(log_journal_path(dir.path())).find("已补存到") != std::string::npos; }, 30000));
  server.kill();
  server.waitForFinished(10000);
  ASSERT_TRUE(p.waitForFinished(30000));
  const std::string err = p.readAllStandardError().toStdString();
  // Qt ends the process with 1 when its display goes; no signal, no core.
  EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << err;
  EXPECT_EQ(p.exitCode(), 1) << err;
  EXPECT_NE(read_file(today_file()).find("显示器连接断开"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(log_journal_path(dir.path())));
  EXPECT_FALSE(std::filesystem::exists(database_lock_path(database_path())));
}

TEST_F(ProgramEnd, AKilledRunsEntriesReachTheDaysFileAtTheNextStart) {
  // A journal as a crash leaves it: the first start files it and says so.
  std::filesystem::create_directories(dir.path() / "日志");
  std::ofstream(log_journal_path(dir.path()), std::ios::binary)
      << journal_record("2024年3月5日10时\r\n[初始信息]==>\r\n较早的一条\r\n\r\n")
      << journal_record("2024年3月5日10时1分\r\n[初始信息]==>\r\n被杀前的一条\r\n\r\n");
  QProcess& first = start_program();
  ASSERT_TRUE(wait_running(first));
  // The first start's own entry reaches its journal by itself.
  ASSERT_TRUE(wait_for([&] { return read_file(log_journal_path(dir.path())).find("已补存到") != std::string::npos; }, 30000));
  const std::string filed = read_file(today_file());
  EXPECT_NE(filed.find("被杀前的一条\r\n\r\n2024年3月5日10时\r\n[初始信息]==>\r\n较早的一条"), std::string::npos);
  ASSERT_EQ(::kill(static_cast<pid_t>(first.processId()), SIGKILL), 0);
  ASSERT_TRUE(first.waitForFinished(30000));

  // Its lock is stale now; the next start takes it and files the killed run's entries.
  QProcess& second = start_program();
  ASSERT_TRUE(wait_for([&] { return read_file(today_file()).find("上次运行未正常关闭，其运行日志已补存到") != std::string::npos; }, 30000));
  ASSERT_EQ(::kill(static_cast<pid_t>(second.processId()), SIGTERM), 0);
  ASSERT_TRUE(second.waitForFinished(30000));
  EXPECT_EQ(second.exitCode(), 0);
  EXPECT_FALSE(std::filesystem::exists(log_journal_path(dir.path())));
}

// Sees every entry of the small box as it is logged, passing it on to the
// window's sink. The first "下单成功" sets a kill 20 ms later; just before
// it, the entries logged up to that line are written to `seen_file`, as
// journal records, for the next start to look for.
class KillAfterOrderLine : public LogSink {
 public:
  KillAfterOrderLine(std::shared_ptr<LogSink> boxes, std::filesystem::path seen_file)
      : boxes_(std::move(boxes)), seen_file_(std::move(seen_file)) {}

  void insert_entry(int box, const std::string& entry) override {
    if (boxes_) boxes_->insert_entry(box, entry);
    if (box != 0) return;
    std::lock_guard lock(mu_);
    seen_ += journal_record(entry);
    if (armed_ || entry.find("下单成功") == std::string::npos) return;
    armed_ = true;
    QMetaObject::invokeMethod(
        qApp,
        [seen = seen_, file = seen_file_] {
          QTimer::singleShot(20, Qt::PreciseTimer, [seen, file] {
            std::ofstream(file, std::ios::binary) << seen;
            std::raise(SIGKILL);
          });
        },
        Qt::QueuedConnection);
  }

 private:
  const std::shared_ptr<LogSink> boxes_;
  const std::filesystem::path seen_file_;
  std::mutex mu_;
  std::string seen_;
  bool armed_ = false;
};

// A trade's lines, then a kill 20 ms after its "下单成功": the next start
// files every line logged before it into the day's file, in order. The
// killed run is the program's start sequence in a child of this test, on
// this test's folder; the next start is the window in this process.
TEST_F(ProgramEnd, LinesLogged20msBeforeAKillReachTheDaysFileAtTheNextStart) {
  exchange.add_instrument("BTC-USDT-SWAP", /*ctVal=*/0.01, /*lotSz=*/1, /*mark=*/30000);
  exchange.add_account("alice-key", "alice-secret", "alice-pass");
  const char* child_folder = std::getenv("KORVEX_TEST_KILLED_FOLDER");
  std::optional<test::ScopedEnv> folder;
  if (!child_folder) {
    add_user("alice", "BTC-USDT-SWAP", "tv-key");
    add_task("BTC-USDT-SWAP", "tv-key");
    folder.emplace("KORVEX_TEST_KILLED_FOLDER", dir.path().string());
  }
  const std::filesystem::path seen_file = "logged-before-the-kill";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        const std::filesystem::path parent = std::getenv("KORVEX_TEST_KILLED_FOLDER");
        options.database_folder = parent;
        options.key_folder = parent / "config" / "korvex";
        ::setenv("XDG_CONFIG_HOME", (parent / "config").c_str(), 1);
        QTimer::singleShot(0, [&] {
          for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* main = qobject_cast<MainWindow*>(w);
            if (!main) continue;
            set_log_sink(std::make_shared<KillAfterOrderLine>(log_sink(), parent / seen_file));
            if (!receive_long_alert(*main)) std::_Exit(4);
          }
        });
        // An order never placed ends the child otherwise, failing the test.
        QTimer::singleShot(60000, [] { std::_Exit(5); });
        program_init(*qApp, options, &ui);
        std::_Exit(3);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  if (child_folder) return;

  const std::vector<std::string> seen = parse_log_journal(read_file(dir.path() / seen_file));
  ASSERT_FALSE(seen.empty()) << "the killed run never logged its order";
  // The alert's own line came before the order's.
  bool signal_line = false;
  for (const std::string& entry : seen) signal_line = signal_line || entry.find("交易信号") != std::string::npos;
  EXPECT_TRUE(signal_line);
  // The day's file the next start writes: that of the journal's last write.
  struct stat st {};
  ASSERT_EQ(::stat(log_journal_path(dir.path()).c_str(), &st), 0) << "the killed run left no journal";
  const std::filesystem::path day = daily_log_path(dir.path(), std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec));
  MainWindow& w = open_window();
  ASSERT_SOON(w.small_log().toPlainText().toStdString().find("上次运行未正常关闭，其运行日志已补存到") !=
              std::string::npos);
  // Newest first, as the day's file holds its entries; nothing in between.
  std::string newest_first;
  for (auto it = seen.rbegin(); it != seen.rend(); ++it) newest_first += *it;
  EXPECT_NE(read_file(day).find(newest_first), std::string::npos) << read_file(day);
}

// Passes the entries on to the window's boxes and keeps the small box's, to
// be read once the window has gone.
class SeenEntries : public LogSink {
 public:
  explicit SeenEntries(std::shared_ptr<LogSink> boxes) : boxes_(std::move(boxes)) {}

  void insert_entry(int box, const std::string& entry) override {
    if (boxes_) boxes_->insert_entry(box, entry);
    if (box != 0) return;
    std::lock_guard lock(mu_);
    seen_.push_back(entry);
    cv_.notify_all();
  }
  size_t count(std::string_view text) {
    std::lock_guard lock(mu_);
    return count_locked(text);
  }
  bool wait_for(std::string_view text) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return count_locked(text) > 0; });
  }

 private:
  size_t count_locked(std::string_view text) const {
    size_t n = 0;
    for (const std::string& e : seen_) n += e.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  const std::shared_ptr<LogSink> boxes_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

// The child of the test below: the program's start sequence on `folder`,
// 开始接收, two alerts, then the window's close. Ends with status 0 when
// both alerts' orders reached the exchange, the journal's refusal was named
// once and the close ended within its bound, naming the day's file it could
// not write.
[[noreturn]] void trade_and_close(RecordingUiSeam& ui, ProgramOptions options, const fake::FakeExchange& exchange,
                                  const std::filesystem::path& folder) {
  options.database_folder = folder;
  std::shared_ptr<SeenEntries> seen;
  bool traded = false;
  std::optional<std::chrono::steady_clock::time_point> closed_at;
  QTimer::singleShot(0, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* main = qobject_cast<MainWindow*>(w);
      if (!main) continue;
      seen = std::make_shared<SeenEntries>(log_sink());
      set_log_sink(seen);
      traded = receive_long_alert(*main) &&
               test::post_alert(main->listening_port(), test::kLongAlert).rfind("HTTP/1.1 200 OK", 0) == 0;
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (exchange.requests_to("/api/v5/trade/order").size() < 2 && std::chrono::steady_clock::now() < until)
        exchange.wait_for_requests(exchange.request_count() + 1, std::chrono::milliseconds(500));
      traded = traded && exchange.requests_to("/api/v5/trade/order").size() >= 2;
      seen->wait_for("运行日志无法即时写入磁盘：");
      closed_at = std::chrono::steady_clock::now();
      main->close();
    }
  });
  // A frozen program ends the child (SIGALRM), failing the test: its event
  // loop may be stuck too.
  ::alarm(60);
  const int rc = program_init(*qApp, options, &ui);
  if (!closed_at) std::_Exit(4);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - *closed_at).count();
  const size_t named = seen->count("运行日志无法即时写入磁盘：" + log_journal_path(folder).string());
  const size_t day_named = seen->count("日志文件保存失败：" + daily_log_path(folder, current_clock().now()).string());
  std::fprintf(stderr, "rc=%d traded=%d journal named %zu time(s), day's file %zu, close %.1fs\n", rc, traded, named,
               day_named, seconds);
  std::_Exit(rc == 0 && traded && named == 1 && day_named >= 1 && seconds < 20 ? 0 : 1);
}

// The program's folder refuses the log: 日志 is a file, or the folder is
// read-only (for root too: its child gives up root, which ignores the
// folder's mode). 开始接收 works, the alerts trade, the journal's refusal is
// named once, and the close ends within its bound, naming the day's file it
// could not write. The program's start sequence runs in a child of this
// test, on a folder of this test's.
TEST_F(ProgramEnd, AFolderThatRefusesTheLogTradesNamesItOnceAndCloses) {
  exchange.add_instrument("BTC-USDT-SWAP", /*ctVal=*/0.01, /*lotSz=*/1, /*mark=*/30000);
  exchange.add_account("alice-key", "alice-secret", "alice-pass");
  const char* parent_folder = std::getenv("KORVEX_TEST_REFUSING_FOLDER");
  std::optional<test::ScopedEnv> folder_env;
  if (!parent_folder) {
    add_user("alice", "BTC-USDT-SWAP", "tv-key");
    add_task("BTC-USDT-SWAP", "tv-key");
    folder_env.emplace("KORVEX_TEST_REFUSING_FOLDER", dir.path().string());
  }
  const std::filesystem::path parent = parent_folder ? parent_folder : dir.path();
  const bool root = ::geteuid() == 0;
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path&)> refuse;
  };
  const Case cases[] = {
      {"日志 a file", [](const std::filesystem::path& folder) { std::ofstream(folder / "日志") << "a file"; }},
      {"the folder read-only",
       [&](const std::filesystem::path& folder) {
         if (root) {
           for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path()))
             ASSERT_EQ(::chown(entry.path().c_str(), kNobody, kNobody), 0);
           ASSERT_EQ(::chown(dir.path().c_str(), kNobody, kNobody), 0);
         }
         std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
       }},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A folder of its own: pexor.DB as the test made it, 日志 beside it.
    const std::filesystem::path folder = parent / ("case" + std::to_string(++n));
    if (!parent_folder) {
      std::filesystem::create_directories(folder);
      std::filesystem::copy_file(database_path(), folder / "pexor.DB");
      c.refuse(folder);
    }
    EXPECT_EXIT(
        {
          // The folder's mode binds root only once it is root no longer.
          if (root && c.what == cases[1].what &&
              (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0))
            std::_Exit(6);
          trade_and_close(ui, options, exchange, folder);
        },
        ::testing::ExitedWithCode(0), "");
    if (!parent_folder) std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
  }
}

// The display goes while a trade and the profit refresh are on their way:
// the threads are stopped before the exit handlers free what they use, and
// the trade's totals are saved. The program runs in a child of this test on a
// real X server; the child's folder is this test's.
TEST_F(ProgramEnd, ALostDisplayWhileTradingEndsWithoutACrash) {
  exchange.add_instrument("BTC-USDT-SWAP", /*ctVal=*/0.01, /*lotSz=*/1, /*mark=*/30000);
  exchange.add_account("alice-key", "alice-secret", "alice-pass");
  const char* in_child = std::getenv("KORVEX_TEST_XVFB_PID");
  QProcess server;
  std::optional<test::ScopedEnv> platform, display, xvfb_pid, folder;
  if (!in_child) {
    const QString xvfb = QStandardPaths::findExecutable("Xvfb");
    if (xvfb.isEmpty()) GTEST_SKIP() << "Xvfb is not installed (tools/deps.sh test installs it)";
    server.start(xvfb, {"-displayfd", "1", "-nolisten", "tcp"});
    ASSERT_TRUE(server.waitForStarted(10000));
    ASSERT_TRUE(wait_for([&] { return server.canReadLine(); }, 30000));
    const std::string number = QString::fromLatin1(server.readLine()).trimmed().toStdString();
    add_user("alice", "BTC-USDT-SWAP", "tv-key", "robot-token");
    add_task("BTC-USDT-SWAP", "tv-key");
    platform.emplace("QT_QPA_PLATFORM", "xcb");
    display.emplace("DISPLAY", ":" + number);
    xvfb_pid.emplace("KORVEX_TEST_XVFB_PID", std::to_string(server.processId()));
    folder.emplace("KORVEX_TEST_FOLDER", dir.path().string());
  }
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        options.database_folder = std::getenv("KORVEX_TEST_FOLDER");
        QTimer::singleShot(0, [&] {
          for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* main = qobject_cast<MainWindow*>(w);
            if (!main) continue;
            // The display goes once the alert's job is at the exchange.
            if (!receive_long_alert(*main) || !order_reached(exchange)) {
              std::fprintf(stderr, "the alert's order never reached the exchange\n");
              std::_Exit(4);
            }
            ::kill(static_cast<pid_t>(std::atol(std::getenv("KORVEX_TEST_XVFB_PID"))), SIGKILL);
          }
        });
        program_init(*qApp, options, &ui);
        std::_Exit(3);  // the loop must not end by itself
      },
      ::testing::ExitedWithCode(1), "");
  if (in_child) return;
  server.waitForFinished(10000);
  EXPECT_NE(read_file(today_file()).find("显示器连接断开"), std::string::npos);
  EXPECT_NE(read_file(today_file()).find("已开始接收信号"), std::string::npos);
  EXPECT_EQ(query(R"(SELECT "signal" AS v FROM "transaction")"), "long");
  EXPECT_EQ(query(R"(SELECT "commission" AS v FROM "transaction")"), "0.3");
  EXPECT_FALSE(std::filesystem::exists(log_journal_path(dir.path())));
  EXPECT_FALSE(std::filesystem::exists(database_lock_path(database_path())));
}

TEST_F(ProgramEnd, AFailedSaveAtCloseIsLoggedAndTheNextStartFilesTheDay) {
  // The day's file cannot be written: a folder stands in its place.
  std::filesystem::create_directories(today_file());
  MainWindow& w = open_window();
  append_log(0, "\r\n关闭前的一条");
  ASSERT_TRUE(w.close());
  const std::string failure = "日志文件保存失败：" + today_file().string() + "：";
  EXPECT_TRUE(wait_for([&] { return w.small_log().toPlainText().toStdString().find(failure) != std::string::npos; }))
      << w.small_log().toPlainText().toStdString();
  window.reset();
  // The journal kept the day; once the file can be written the next start
  // files it.
  std::filesystem::remove(today_file());
  MainWindow& again = open_window();
  const std::string day = read_file(today_file());
  EXPECT_NE(day.find("关闭前的一条"), std::string::npos);
  EXPECT_NE(day.find("日志文件保存失败"), std::string::npos);
  EXPECT_TRUE(wait_for([&] {
    return again.small_log().toPlainText().toStdString().find("上次运行未正常关闭，其运行日志已补存到") != std::string::npos;
  }));
}

// The same close while trading, in one process: the alert's trade ends and
// its totals equal the fill, the stop notice reaches the robot before the exit,
// and the day's file holds the stop.
TEST_F(ProgramEnd, ASignalWhileTradingFinishesTheTradeAndNotifiesFirst) {
  exchange.add_instrument("BTC-USDT-SWAP", /*ctVal=*/0.01, /*lotSz=*/1, /*mark=*/30000);
  add_user("alice", "BTC-USDT-SWAP", "tv-key", "robot-token");
  exchange.add_account("alice-key", "alice-secret", "alice-pass");
  add_task("BTC-USDT-SWAP", "tv-key");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bool answered = false;
        QTimer::singleShot(0, [&] {
          for (QWidget* w : QApplication::topLevelWidgets()) {
            auto* main = qobject_cast<MainWindow*>(w);
            if (!main) continue;
            // The signal comes once the order is on its way to the exchange.
            answered = receive_long_alert(*main) && order_reached(exchange);
            ::raise(SIGTERM);
          }
        });
        const int rc = program_init(*qApp, options, &ui);
        const std::string day = read_file(today_file());
        bool stop_notice = false;
        for (const auto& m : robot.accepted())
          stop_notice = stop_notice || m.content.find("已经停止接受信号") != std::string::npos;
        const std::string signal = query(R"(SELECT "signal" AS v FROM "transaction")");
        const std::string commission = query(R"(SELECT "commission" AS v FROM "transaction")");
        const bool ok = rc == 0 && answered && stop_notice && day.find("已停止接收信号") != std::string::npos &&
                        day.find("收到SIGTERM") != std::string::npos && ui.confirmations().empty() &&
                        signal == "long" && commission == "0.3";
        std::fprintf(stderr, "rc=%d answered=%d notice=%d signal=%s commission=%s\n", rc, answered, stop_notice,
                     signal.c_str(), commission.c_str());
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// The close ends within its bound whatever the exchange does. A burst of 20
// alerts is in flight when SIGTERM comes: the exchange answers nothing on
// `silent_paths` (the requests stay open) and a request to `awaited_path` has
// gone out. The program (in a child of this test) must end within the bound
// and name in the day's file, each at least `times` times, what it left
// undone.
class SilentExchangeClose : public ProgramEnd {
 protected:
  void SetUp() override {
    ProgramEnd::SetUp();
    exchange.add_instrument("BTC-USDT-SWAP", /*ctVal=*/0.01, /*lotSz=*/1, /*mark=*/30000);
    add_user("alice", "BTC-USDT-SWAP", "tv-key", "robot-token");
    exchange.add_account("alice-key", "alice-secret", "alice-pass");
    add_task("BTC-USDT-SWAP", "tv-key");
  }

  [[noreturn]] void close_and_exit(const std::vector<std::string>& silent_paths, const std::string& awaited_path,
                                   const std::vector<std::pair<std::string, size_t>>& named) {
    for (const std::string& path : silent_paths) exchange.set_fault(path, fake::Fault::silence);
    std::optional<std::chrono::steady_clock::time_point> raised;
    QTimer::singleShot(0, [&] {
      for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* main = qobject_cast<MainWindow*>(w);
        if (!main) continue;
        g_dingtalk_push = 1;
        main->start_receiving_signals();
        for (int i = 0; i < 20; ++i) test::post_alert(main->listening_port(), test::kLongAlert);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (exchange.requests_to(awaited_path).empty() && std::chrono::steady_clock::now() < until)
          exchange.wait_for_requests(exchange.request_count() + 1, std::chrono::milliseconds(200));
        if (!exchange.requests_to(awaited_path).empty()) raised = std::chrono::steady_clock::now();
        ::raise(SIGTERM);
      }
    });
    const int rc = program_init(*qApp, options, &ui);
    const double seconds =
        raised ? std::chrono::duration<double>(std::chrono::steady_clock::now() - *raised).count() : -1;
    const std::string day = read_file(today_file());
    bool all_named = true;
    for (const auto& [text, times] : named) {
      size_t found = 0;
      for (size_t at = day.find(text); at != std::string::npos; at = day.find(text, at + 1)) ++found;
      std::fprintf(stderr, "%s: %zu time(s)\n", text.c_str(), found);
      all_named = all_named && found >= times;
    }
    std::fprintf(stderr, "rc=%d close=%.1fs\n", rc, seconds);
    // The bound is about 15 s; a request left hanging used to hold the close
    // for 30 s and more.
    std::_Exit(rc == 0 && seconds >= 0 && seconds < 20 && all_named ? 0 : 1);
  }
};

TEST_F(SilentExchangeClose, EveryPathSilentTheBurstIsNamedAndTheCloseEndsWithinItsBound) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The conversions hang on the alert threads; the other alerts wait behind
  // them. Each is named as not traded.
  EXPECT_EXIT(close_and_exit({"/api/v5/public/convert-contract-coin", "/api/v5/trade/order",
                              "/api/v5/account/positions", "/api/v5/trade/close-position",
                              "/api/v5/trade/orders-pending", "/api/v5/trade/orders-algo-pending",
                              "/api/v5/trade/order-algo", "/api/v5/trade/cancel-algos"},
                             "/api/v5/public/convert-contract-coin", {{"程序关闭，交易信号未执行", 20}}),
              ::testing::ExitedWithCode(0), "");
}

TEST_F(SilentExchangeClose, OnlyThePositionReadSilentTheFollowUpsAreCutAndNamed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The orders fill; the watcher's follow-up hangs in the position read
  // before the protective order, the other orders wait behind it.
  EXPECT_EXIT(close_and_exit({"/api/v5/account/positions"}, "/api/v5/account/positions",
                             {{"持仓查询失败：持仓未知", 1}, {"程序关闭时订单仍未跟进完成", 1}}),
              ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvex
