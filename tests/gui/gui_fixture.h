// The fixture of the window tests: a private folder with pexor.DB made from
// the shipped schema, the key folder inside it (XDG_CONFIG_HOME), the fake
// exchange and robot behind the base-URL settings, the webhook on a free
// port, and a RecordingUiSeam that answers every box.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QtTest/QTest>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_test_util.h"
#include "app/gui/main_window.h"
#include "app/gui/startup.h"
#include "app/gui/ui_seam.h"
#include "app/program.h"
#include "app/sqlite_db.h"
#include "support/fake_exchange.h"
#include "support/fake_robot.h"
#include "trading/alert_handling.h"
#include "trading/dingtalk.h"
#include "trading/pending_orders.h"
#include "trading/pending_store_writer.h"
#include "trading/records.h"
#include "trading/trading_core.h"
#include "util/thread_helpers.h"

// Waits for a condition while the event loop runs, as a gtest assertion:
// QtTest's own QTRY_* macros record a time-out only with QtTest and return
// from the test silently, so gtest would call such a test passed.
#define KORVEX_SOON_MS(cond, ms) QTest::qWaitFor([&] { return static_cast<bool>(cond); }, ms)
#define ASSERT_SOON_MS(cond, ms) ASSERT_TRUE(KORVEX_SOON_MS(cond, ms)) << "never held: " #cond
#define ASSERT_SOON(cond) ASSERT_SOON_MS(cond, 20000)

namespace korvex::test {

// A "long" alert of 0.02 BTC for the task whose key is "tv-key", at market,
// unprotected.
inline constexpr const char* kLongAlert =
      R"({"robot_id":"tv-key","ticker":"BTC-USDT-SWAP","trade_qty":"0.02","trade_usdt":"","order_action":"long",)"
      R"("order_price":"30000","exchange":"0","takeprofit":"0","TakeProfitRatio":"0","Stoplossratio":"0",)"
      R"("callbackSpread":"0","callbackRatio":"0","BillingRules":"1","ordType":"market","tdMode":"cross",)"
      R"("Protect":"0","time":"2026-03-02T08:00:00Z"})";

// Sets an environment variable for the fixture's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class GuiTest : public ::testing::Test {
 protected:
  GuiTest()
      : config_env_("XDG_CONFIG_HOME", (dir.path() / "config").string()),
        okx_env_("KORVEX_OKX_BASE_URL", exchange.base_url()),
        robot_env_("KORVEX_DINGTALK_BASE_URL", robot.base_url()) {}

  void SetUp() override {
    ASSERT_TRUE(make_database(database_path()));
    options.listen_port = 0;
    options.database_folder = dir.path();
    options.key_folder = dir.path() / "config" / "korvex";
    create_globals(false);
  }
  // The exit routine without its notifier stop: the program's notifier stays
  // final once stopped, and later tests of this process still send notices.
  void TearDown() override {
    window.reset();
    g_receiving = 0;
    join_all_threads(kExitJoinBound);
    trading_core().reset(/*drain_notices=*/true);
    g_accounts.clear();
    g_tasks.clear();
    g_dingtalk_push = 0;
    allow_thread_starts();
  }

  std::filesystem::path database_path() const { return dir.path() / "pexor.DB"; }

  MainWindow& open_window() {
    window = std::make_unique<MainWindow>(options, ui);
    window->show();
    return *window;
  }

  // Rows written as the other windows write them (secrets in the clear are
  // read as they are).
  void add_user(const std::string& name, const std::string& documentary = "", const std::string& password = "",
                const std::string& ddapi = "") {
    sql(R"(INSERT INTO "user" ("name", "apikey", "PASSPHRASE", "Skey", "ddapi", "documentary", "password")
           VALUES (?, ?, ?, ?, ?, ?, ?))",
        {name, name + "-key", name + "-pass", name + "-secret", ddapi, documentary, password});
  }
  void add_task(const std::string& jiaoyi, const std::string& password, const std::string& notes = "{}") {
    sql(R"(INSERT INTO "transaction" ("jiaoyi", "password", "notes", "index") VALUES (?, ?, ?, '1'))",
        {jiaoyi, password, notes});
  }
  void sql(const std::string& statement, const std::vector<std::string>& values = {}) {
    SqliteDb db;
    ASSERT_TRUE(db.open(database_path(), SqliteDb::OpenMode::ExistingReadWrite));
    db.set_busy_timeout(std::chrono::seconds(5));
    SqliteStatement s = db.prepare(statement);
    for (size_t i = 0; i < values.size(); ++i) s.bind(static_cast<int>(i) + 1, values[i]);
    ASSERT_TRUE(s.run()) << s.error_message();
  }
  // Column `v` of the first row, as text ("<none>" without a row).
  std::string query(const std::string& statement) {
    SqliteDb db;
    if (!db.open(database_path())) return "<no database>";
    // The program's writers may hold the database for a moment: wait as a
    // reader would, rather than read a busy database as an empty one.
    db.set_busy_timeout(std::chrono::seconds(5));
    SqliteStatement s = db.prepare(statement);
    if (s.step() != SqliteStatement::Step::Row) return "<none>";
    return s.text("v");
  }

  // Keeps the window responsive until `done` holds (at most `ms`).
  static bool wait_for(const std::function<bool()>& done, int ms = 5000) { return QTest::qWaitFor(done, ms); }
  // Before a check that nothing was sent: every registered thread (set-ups,
  // refreshes, the rollover) has ended, the window running meanwhile, and
  // the notices they queued have gone out.
  static void wait_senders_done() {
    ASSERT_TRUE(wait_for([] { return running_thread_count() == 0; }, 20000))
        << running_thread_count() << " threads still running";
    ASSERT_TRUE(dingtalk_notifier().wait_idle(std::chrono::seconds(5)));
  }

  TempDir dir;
  fake::FakeExchange exchange;
  fake::FakeRobot robot;

 private:
  ScopedEnv config_env_;
  ScopedEnv okx_env_;
  ScopedEnv robot_env_;

 protected:
  ProgramOptions options;
  RecordingUiSeam ui;
  std::unique_ptr<MainWindow> window;
};

}  // namespace korvex::test
