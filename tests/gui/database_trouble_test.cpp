// A burst of alerts while pexor.DB cannot take writes (a full disk, another
// program holding it) or its writer is held up, through the program's start
// sequence: every order goes, every fill is protected, the run log names the
// spell once when it begins and once when everything kept is written, and an
// order leaves before its row is committed only while the database cannot
// take writes. Runs that are killed are children of the test, as in
// restart_test.cpp.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/time.h>
#include <unistd.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/gui/main_window.h"
#include "app/gui/startup.h"
#include "app/sqlite_db.h"
#include "app/watched_vfs.h"
#include "gui_fixture.h"
#include "support/loopback_socket.h"
#include "trading/pending_orders.h"
#include "trading/pending_store_writer.h"
#include "trading/trade_gate.h"

namespace korvex::database_trouble_test {
namespace {

using namespace std::chrono_literals;

// A task's coin and whether its alert's order rests as a limit order (the
// mark is 30000).
struct Coin {
  std::string inst;
  std::string key;
  bool limit = false;
};

std::vector<Coin> coins(int n, const std::string& prefix = "C", bool all_limit = false) {
  std::vector<Coin> out;
  for (int i = 0; i < n; ++i)
    out.push_back(
        {prefix + std::to_string(i) + "-USDT-SWAP", prefix + "k" + std::to_string(i), all_limit || i % 2 == 1});
  return out;
}

// A long of 2 contracts with an oco protection.
std::string alert_of(const Coin& c) {
  return std::string(R"({"robot_id":")") + c.key + R"(","ticker":")" + c.inst +
         R"(","trade_qty":"0.02","trade_usdt":"","order_action":"long","order_price":")" +
         (c.limit ? "29000" : "30000") +
         R"(","exchange":"0","takeprofit":"1","TakeProfitRatio":"1.02","Stoplossratio":"1.01","callbackSpread":"0",)"
         R"("callbackRatio":"0","BillingRules":"1","ordType":")" +
         (c.limit ? "limit" : "market") + R"(","tdMode":"cross","Protect":"0","time":"2026-03-02T08:00:00Z"})";
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The child's kill, `ms` from now, whatever its threads do then.
void kill_in(int ms) {
  if (ms <= 0) ::kill(::getpid(), SIGKILL);
  std::signal(SIGALRM, [](int) { ::kill(::getpid(), SIGKILL); });
  itimerval when{};
  when.it_value.tv_sec = ms / 1000;
  when.it_value.tv_usec = (ms % 1000) * 1000;
  ::setitimer(ITIMER_REAL, &when, nullptr);
}

// What the run logs, in every form a trader may meet of the three failures
// named per order or per task before.
constexpr const char* kPerItemLines[] = {"未跟进订单保存失败", "未跟进订单记录删除失败", "任务累计数据保存失败",
                                         "订单记录未能及时写入"};

class DatabaseTrouble : public test::GuiTest {
 protected:
  void SetUp() override {
    if (!in_child() && with_small_disk_) {
      // The test's folder is a disk of its own, small enough to fill.
      if (::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=16m,mode=0700") != 0)
        GTEST_SKIP() << "a tmpfs cannot be mounted here (needs CAP_SYS_ADMIN): " << std::strerror(errno);
      mounted_ = true;
    }
    GuiTest::SetUp();
  }
  void TearDown() override {
    GuiTest::TearDown();
    if (mounted_) ::umount2(dir.path().c_str(), MNT_DETACH);
  }

  void prepare(const std::vector<Coin>& list, int accounts) {
    for (const Coin& c : list) {
      list_.push_back(c);
      exchange.add_instrument(c.inst, /*ctVal=*/0.01, /*lotSz=*/1, /*mark=*/30000);
      if (!in_child()) add_task(c.inst, c.key);
    }
    for (int a = static_cast<int>(keys_.size()) + 1; a <= accounts; ++a) {
      const std::string name = "acct" + std::to_string(a);
      keys_.push_back(name + "-key");
      exchange.add_account(name + "-key", name + "-secret", name + "-pass");
      if (!in_child()) add_user(name, std::string(kFollowAllSignals));
    }
  }

  static bool in_child() { return std::getenv("KORVEX_TEST_PARENT_FOLDER") != nullptr; }
  static std::filesystem::path parent_folder() { return std::getenv("KORVEX_TEST_PARENT_FOLDER"); }

  // A run of the program's start sequence in a child that ends killed:
  // `steps` runs on its window thread once the window shows. True in the
  // child that makes the run named `run` (the test ends there).
  bool killed_run(const std::function<void(MainWindow&)>& steps, const std::string& run = "killed") {
    // Every run's statement is passed through in a child (gtest runs the one
    // whose turn it is): only the one that ran ends the test there.
    const bool child = in_child();
    const char* running = std::getenv("KORVEX_TEST_RUN");
    const bool mine = child && running != nullptr && running == run;
    std::optional<test::ScopedEnv> folder, okx, name;
    if (!child) {
      folder.emplace("KORVEX_TEST_PARENT_FOLDER", dir.path().string());
      okx.emplace("KORVEX_TEST_PARENT_OKX", exchange.base_url());
      name.emplace("KORVEX_TEST_RUN", run);
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
          options.database_folder = parent_folder();
          options.key_folder = parent_folder() / "config" / "korvex";
          ::setenv("XDG_CONFIG_HOME", (parent_folder() / "config").c_str(), 1);
          ::setenv("KORVEX_OKX_BASE_URL", std::getenv("KORVEX_TEST_PARENT_OKX"), 1);
          QTimer::singleShot(0, [&] {
            for (QWidget* w : QApplication::topLevelWidgets())
              if (auto* main = qobject_cast<MainWindow*>(w)) steps(*main);
          });
          // A kill that never comes ends the child otherwise, failing the test.
          QTimer::singleShot(60000, [] { std::_Exit(4); });
          program_init(*qApp, options, &ui);
          std::_Exit(3);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    return mine;
  }

  MainWindow& receive() {
    MainWindow& w = open_window();
    w.start_receiving_signals();
    return w;
  }

  void post_all(MainWindow& w, const std::vector<Coin>& list) {
    for (const Coin& c : list)
      ASSERT_EQ(test::post_alert(w.listening_port(), alert_of(c)).rfind("HTTP/1.1 200 OK", 0), 0u) << c.inst;
  }

  std::string log_of(MainWindow& w) const { return w.small_log().toPlainText().toStdString(); }

  size_t orders_at_exchange() const {
    size_t n = 0;
    for (const std::string& key : keys_) n += exchange.orders(key).size();
    return n;
  }

  // Empty when every position has exactly one live oco of its size; else
  // what is wrong.
  std::string protection_problems() const {
    std::ostringstream out;
    for (const std::string& key : keys_) {
      std::map<std::string, std::vector<fake::ExchangeAlgoOrder>> algos;
      for (const auto& a : exchange.live_algo_orders(key)) algos[a.instId].push_back(a);
      for (const Coin& c : list_) {
        const double pos = exchange.position(key, c.inst);
        const auto& live = algos[c.inst];
        if (pos == 0) {
          if (!live.empty()) out << key << " " << c.inst << ": protective orders without a position\n";
        } else if (live.size() != 1 || live[0].ordType != "oco" || std::stod(live[0].sz) != std::fabs(pos)) {
          out << key << " " << c.inst << ": " << live.size() << " protective orders for " << pos << "\n";
        }
      }
    }
    return out.str();
  }

  double fees_of(const std::string& inst) const {
    double fees = 0;
    for (const std::string& key : keys_)
      for (const auto& o : exchange.orders(key))
        if (o.instId == inst && o.state == "filled") fees += std::fabs(o.fee);
    return fees;
  }
  double stored_commission(const std::string& inst) {
    return std::atof(query(R"(SELECT "commission" AS v FROM "transaction" WHERE "jiaoyi" = ')" + inst + "'").c_str());
  }
  // Empty when each coin's stored totals equal its fills.
  std::string totals_problems() {
    std::ostringstream out;
    for (const Coin& c : list_)
      if (std::fabs(stored_commission(c.inst) - fees_of(c.inst)) > 1e-3)
        out << c.inst << ": commission " << stored_commission(c.inst) << " for fills of " << fees_of(c.inst) << "\n";
    return out.str();
  }

  // The order ids of the rows in pexor.DB (client order ids for those placed
  // without an answer yet).
  std::set<std::string> stored_orders() {
    std::set<std::string> ids;
    SqliteDb db;
    if (!db.open(database_path())) return ids;
    db.set_busy_timeout(10s);
    SqliteStatement rows = db.prepare(R"(SELECT "ordId" FROM "pending_order")");
    while (rows.step() == SqliteStatement::Step::Row) ids.insert(rows.text("ordId"));
    return ids;
  }
  std::set<std::string> resting_orders() const {
    std::set<std::string> ids;
    for (const std::string& key : keys_)
      for (const auto& o : exchange.orders(key))
        if (o.state == "live") ids.insert(o.ordId);
    return ids;
  }

  // Entries in memory and rows in pexor.DB whose order the exchange has. An
  // entry whose order never left (the kill came between its row's commit
  // and its request) is looked up until its bound, harmlessly.
  size_t left_with_orders() {
    const auto at_exchange = [&](const std::string& id, bool by_client_id) {
      return (by_client_id ? exchange.order_by_client_id(id) : exchange.order(id)).has_value();
    };
    size_t n = 0;
    for (const PendingOrder& o : g_pending_orders.snapshot()) n += at_exchange(o.ordId, o.by_client_id);
    SqliteDb db;
    if (!db.open(database_path())) return n + 1;
    db.set_busy_timeout(10s);
    SqliteStatement rows = db.prepare(R"(SELECT "ordId", "by_client_id" FROM "pending_order")");
    while (rows.step() == SqliteStatement::Step::Row)
      n += at_exchange(rows.text("ordId"), rows.integer("by_client_id") != 0);
    return n;
  }

  // Writes a file into the test's disk until it is full; removing it gives
  // the space back.
  void fill_disk(const std::filesystem::path& folder) {
    std::ofstream filler(folder / "filler", std::ios::binary);
    const std::string block(64 * 1024, 'x');
    while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
    }
    filler.close();
    // What a partial block left, byte by byte.
    std::ofstream rest(folder / "filler", std::ios::binary | std::ios::app);
    while (rest.put('x') && rest.flush()) {
    }
  }
  void give_space_back(const std::filesystem::path& folder) { std::filesystem::remove(folder / "filler"); }

  bool with_small_disk_ = false;
  std::vector<Coin> list_;
  std::vector<std::string> keys_;

 private:
  bool mounted_ = false;
};

class FullDisk : public DatabaseTrouble {
 protected:
  FullDisk() { with_small_disk_ = true; }
};

// The program's folder fills in the middle of a burst of 20 alerts (2
// accounts): every order goes and every fill is protected; the run log names
// the full disk once, not an order or a task; once the space is back the rows
// and totals are written and that is said once; the close ends in its bound.
TEST_F(FullDisk, TradingGoesOnAndWhatWaitsIsWrittenOnceThereIsSpace) {
  prepare(coins(20), 2);
  exchange.set_answer_delay(20ms, 50ms);
  MainWindow& w = receive();
  const std::vector<Coin> before(list_.begin(), list_.begin() + 10), after(list_.begin() + 10, list_.end());
  post_all(w, before);
  ASSERT_SOON(orders_at_exchange() == 20 && protection_problems().empty() && flush_pending_order_store(0ms));
  fill_disk(dir.path());
  post_all(w, after);

  ASSERT_SOON(orders_at_exchange() == 40 && protection_problems().empty()) << protection_problems() << log_of(w);
  ASSERT_SOON(count_of(log_of(w), std::string(kWritesFailing)) > 0) << log_of(w);
  {
    const std::string log = log_of(w);
    EXPECT_EQ(count_of(log, std::string(kWritesFailing)), 1u) << log;
    EXPECT_EQ(count_of(log, "原因：磁盘已满"), 1u) << log;
    for (const char* line : kPerItemLines) EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
  }

  give_space_back(dir.path());
  ASSERT_SOON(count_of(log_of(w), std::string(kRowsWrittenAgain)) > 0) << log_of(w);
  ASSERT_SOON(totals_problems().empty() && stored_orders() == resting_orders()) << totals_problems() << log_of(w);
  const std::string log = log_of(w);
  EXPECT_EQ(count_of(log, std::string(kRowsWrittenAgain) + std::string(kTotalsWrittenAgain)), 1u) << log;
  EXPECT_EQ(count_of(log, std::string(kWritesFailing)), 1u) << log;

  ui.set_confirm_answer(true);
  const auto closing = std::chrono::steady_clock::now();
  EXPECT_TRUE(w.close());
  EXPECT_LT(std::chrono::steady_clock::now() - closing, 15s) << "the close outlasted its bound";
}

// The same burst killed before the space is back, then a start with space:
// every position stays protected, the fills of the orders pexor.DB holds are
// counted once (those of the resting orders that filled while the program
// was down among them), and none is counted twice.
TEST_F(FullDisk, AKillBeforeTheSpaceIsBackThenAStartWithSpace) {
  prepare(coins(20), 2);
  exchange.set_answer_delay(20ms, 50ms);
  const std::vector<Coin> before(list_.begin(), list_.begin() + 10), after(list_.begin() + 10, list_.end());
  const size_t resting_before = 10;  // the limit orders of the first half, 5 coins x 2 accounts
  if (killed_run([&](MainWindow& w) {
        w.start_receiving_signals();
        post_all(w, before);
        // The first half is followed up and written before the disk fills:
        // only its resting orders are left, with their rows.
        if (!QTest::qWaitFor(
                [&] {
                  return wait_trade_jobs_idle_for(0ms) && g_pending_orders.size() == resting_before &&
                         flush_pending_order_store(0ms);
                },
                20000))
          std::_Exit(5);
        fill_disk(parent_folder());
        post_all(w, after);
        // Every market fill of the second half protected: only resting
        // orders are left to follow up.
        if (!QTest::qWaitFor(
                [&] { return wait_trade_jobs_idle_for(0ms) && g_pending_orders.size() == 2 * resting_before; }, 20000))
          std::_Exit(6);
        kill_in(0);
      }))
    return;

  ASSERT_EQ(orders_at_exchange(), 40u);
  EXPECT_EQ(protection_problems(), "") << "the killed run left a fill unprotected";
  // While the program is down the first half's resting orders fill: their
  // rows are in pexor.DB.
  std::set<std::string> known;  // the coins traded before the disk filled
  for (const Coin& c : before) known.insert(c.inst);
  for (const std::string& key : keys_)
    for (const auto& o : exchange.orders(key))
      if (o.state == "live" && known.count(o.instId) != 0) {
        ASSERT_TRUE(exchange.fill_order(o.ordId));
      }
  give_space_back(dir.path());

  MainWindow& w = receive();
  // Followed up, protected and their rows gone; the second half's resting
  // orders, which have none, still rest.
  ASSERT_SOON(stored_orders().empty() && protection_problems().empty()) << protection_problems() << log_of(w);
  ASSERT_TRUE(flush_pending_order_store(20s));
  for (const Coin& c : list_) {
    SCOPED_TRACE(c.inst);
    if (known.count(c.inst) != 0) {
      EXPECT_NEAR(stored_commission(c.inst), fees_of(c.inst), 1e-3);
    }
    EXPECT_LE(stored_commission(c.inst), fees_of(c.inst) + 1e-3) << "a fill counted twice";
  }
}

// pexor.DB held by another program for 8 s from before a burst of 20 alerts:
// the orders do not wait for it, and the run log says so once and once more
// when the rows and totals are written, nothing for an order or a task.
TEST_F(DatabaseTrouble, AHeldDatabaseHoldsUpNoOrderAndIsNamedTwice) {
  prepare(coins(20), 2);
  exchange.set_answer_delay(20ms, 50ms);
  MainWindow& w = receive();
  SqliteDb other;
  ASSERT_TRUE(other.open(database_path()));
  other.set_busy_timeout(10s);
  ASSERT_TRUE(other.prepare("BEGIN EXCLUSIVE").run());
  bool held = true;
  QTimer release;  // goes with the test, however it ends
  release.setSingleShot(true);
  QObject::connect(&release, &QTimer::timeout, [&] {
    held = !other.prepare("COMMIT").run();
    other.close();
  });
  release.start(8000);
  post_all(w, list_);
  ASSERT_SOON(orders_at_exchange() == 40 && protection_problems().empty()) << protection_problems() << log_of(w);
  EXPECT_TRUE(held) << "the orders waited for the other program";

  ASSERT_SOON(!held && count_of(log_of(w), std::string(kRowsWrittenAgain)) > 0) << log_of(w);
  ASSERT_SOON(totals_problems().empty() && stored_orders() == resting_orders()) << totals_problems() << log_of(w);
  const std::string log = log_of(w);
  EXPECT_EQ(count_of(log, std::string(kRowsWaitForDatabase)), 1u) << log;
  EXPECT_EQ(count_of(log, std::string(kRowsWrittenAgain) + std::string(kTotalsWrittenAgain)), 1u) << log;
  EXPECT_EQ(count_of(log, std::string(kWritesFailing)), 0u) << log;
  for (const char* line : kPerItemLines) EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
}

// A new alert while the writer is held up by a disk that stalls, right after
// a restart that resumes 40 filled orders: the alert's rows are committed
// before its orders leave, so a kill at any moment of the next second leaves
// nothing the next start cannot find: every position ends protected once and
// the totals equal the fills.
TEST_F(DatabaseTrouble, ANewAlertWhileTheWriterIsHeldUpLeavesNoOrderWithoutItsRow) {
  prepare(coins(20, "R", /*all_limit=*/true), 2);
  const Coin fresh{"NEW-USDT-SWAP", "new-key", false};
  prepare({fresh}, 2);
  // The kill's moment, drawn from the test's folder, which the killed run
  // knows too.
  const std::string folder = in_child() ? parent_folder().string() : dir.path().string();
  const int kill_after = static_cast<int>(std::hash<std::string>{}(folder) % 1000);
  SCOPED_TRACE("killed " + std::to_string(kill_after) + " ms after the alert");
  // The first run leaves 40 resting orders in pexor.DB, which fill while the
  // program is down.
  if (killed_run(
          [&](MainWindow& w) {
            w.start_receiving_signals();
            post_all(w, std::vector<Coin>(list_.begin(), list_.end() - 1));
            const auto stored = [] {
              const auto entries = g_pending_orders.snapshot();
              for (const PendingOrder& o : entries)
                if (o.by_client_id || o.stored_id == 0) return false;
              return entries.size() == 40;
            };
            if (!QTest::qWaitFor([&] { return stored() && flush_pending_order_store(0ms); }, 20000)) std::_Exit(5);
            kill_in(0);
          },
          "first"))
    return;
  if (!in_child()) {
    ASSERT_EQ(resting_orders().size(), 40u);
    ASSERT_EQ(stored_orders(), resting_orders());
    for (const std::string& id : resting_orders()) ASSERT_TRUE(exchange.fill_order(id));
  }

  std::optional<test::WatchedVfs> slow;
  if (in_child()) slow.emplace();
  if (killed_run(
          [&](MainWindow& w) {
            // The resume's first write stalls well past the kill.
            slow->arm(1500ms);
            w.start_receiving_signals();
            if (!slow->wait_stalling(20s)) std::_Exit(5);
            test::post_alert(w.listening_port(), alert_of(fresh));
            kill_in(kill_after);
          },
          "second"))
    return;

  MainWindow& w = receive();
  ASSERT_SOON(left_with_orders() == 0 && protection_problems().empty() && totals_problems().empty())
      << protection_problems() << totals_problems() << log_of(w);
}

}  // namespace
}  // namespace korvex::database_trouble_test
