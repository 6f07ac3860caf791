// A run killed in the middle of trading, and the next start: every position
// ends with exactly one protective order of its own alert's kind and size,
// and the totals in pexor.DB equal the fills. The killed run is a child of
// this test (the program's own start sequence, window and all, on this
// test's folder and exchange); the next start is the window in this process.
#include <gtest/gtest.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/gui/main_window.h"
#include "app/gui/startup.h"
#include "app/pending_store.h"
#include "gui_fixture.h"
#include "support/loopback_socket.h"
#include "trading/alert_handling.h"
#include "trading/pending_orders.h"
#include "trading/pending_store_writer.h"
#include "trading/records.h"
#include "trading/trade_gate.h"
#include "util/crash_point.h"

namespace korvex {
namespace {

constexpr double kMark = 30000;
constexpr double kLimitPrice = 29000;  // a long limit order below the mark rests

// One task: its instrument, the protection its alert asks for and whether its
// orders rest as limit orders.
struct Coin {
  std::string inst;
  std::string key;
  int kind = 1;  // takeprofit 1..5
  bool limit = false;
};

std::vector<Coin> coins(int n) {
  std::vector<Coin> out;
  for (int i = 0; i < n; ++i)
    out.push_back({"C" + std::to_string(i) + "-USDT-SWAP", "k" + std::to_string(i), i % 5 + 1, i % 2 == 1});
  return out;
}

std::string alert_of(const Coin& c) {
  return std::string(R"({"robot_id":")") + c.key + R"(","ticker":")" + c.inst +
         R"(","trade_qty":"0.02","trade_usdt":"","order_action":"long","order_price":")" +
         (c.limit ? "29000" : "30000") + R"(","exchange":"0","takeprofit":")" + std::to_string(c.kind) +
         R"(","TakeProfitRatio":"1.02","Stoplossratio":"1.01","callbackSpread":"50","callbackRatio":"0.01",)"
         R"("BillingRules":"1","ordType":")" + (c.limit ? "limit" : "market") +
         R"(","tdMode":"cross","Protect":"0","time":"2026-03-02T08:00:00Z"})";
}

std::string algo_kind(int kind) {
  if (kind == 1) return "oco";
  if (kind <= 3) return "conditional";
  return "move_order_stop";
}

// What the child does, in the program's start sequence: receiving starts, the
// alerts come in one burst, and then the process dies: `kill_after` after
// the burst's orders are placed, or at the crash point its environment names
// (nullopt).
void run_until_killed(RecordingUiSeam& ui, ProgramOptions options, const std::vector<Coin>& list,
                      std::optional<int> kill_after) {
  const std::filesystem::path folder = std::getenv("KORVEX_TEST_PARENT_FOLDER");
  options.database_folder = folder;
  options.key_folder = folder / "config" / "korvex";
  ::setenv("XDG_CONFIG_HOME", (folder / "config").c_str(), 1);
  ::setenv("KORVEX_OKX_BASE_URL", std::getenv("KORVEX_TEST_PARENT_OKX"), 1);
  QTimer::singleShot(0, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      auto* main = qobject_cast<MainWindow*>(w);
      if (!main) continue;
      main->start_receiving_signals();
      for (const Coin& c : list) test::post_alert(main->listening_port(), alert_of(c));
      wait_trade_jobs_idle_for(std::chrono::seconds(20));
      // The rows of the orders placed are written (an order placed in the
      // last milliseconds before a kill is not in pexor.DB yet).
      flush_pending_order_store(std::chrono::seconds(20));
      if (kill_after) QTimer::singleShot(*kill_after, [] { std::raise(SIGKILL); });
    }
  });
  // A crash point never reached ends the child otherwise, failing the test.
  QTimer::singleShot(60000, [] { std::_Exit(4); });
  program_init(*qApp, options, &ui);
  std::_Exit(3);
}

class Restart : public test::GuiTest {
 protected:
  void prepare(const std::vector<Coin>& list, int accounts) {
    list_ = list;
    for (const Coin& c : list_) exchange.add_instrument(c.inst, /*ctVal=*/0.01, /*lotSz=*/1, kMark);
    for (int a = 1; a <= accounts; ++a) {
      const std::string name = "acct" + std::to_string(a);
      keys_.push_back(name + "-key");
      exchange.add_account(name + "-key", name + "-secret", name + "-pass");
      if (!in_child()) add_user(name, std::string(kFollowAllSignals));
    }
    if (!in_child())
      for (const Coin& c : list_) add_task(c.inst, c.key);
  }

  static bool in_child() { return std::getenv("KORVEX_TEST_PARENT_FOLDER") != nullptr; }

  // The killed run: true in the child (the test ends there).
  bool first_run(std::optional<int> kill_after) {
    const bool child = in_child();
    std::optional<test::ScopedEnv> folder, okx;
    if (!child) {
      folder.emplace("KORVEX_TEST_PARENT_FOLDER", dir.path().string());
      okx.emplace("KORVEX_TEST_PARENT_OKX", exchange.base_url());
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(run_until_killed(ui, options, list_, kill_after), ::testing::KilledBySignal(SIGKILL), "");
    return child;
  }

  size_t filled_orders() const {
    size_t n = 0;
    for (const std::string& key : keys_)
      for (const auto& o : exchange.orders(key)) n += o.state == "filled";
    return n;
  }

  // Orders still resting fill while the program is down.
  int fill_resting_orders() {
    int filled = 0;
    for (const std::string& key : keys_)
      for (const auto& o : exchange.orders(key))
        if (o.state == "live" && exchange.fill_order(o.ordId)) ++filled;
    return filled;
  }

  // Empty when every position has exactly one live protective order of its
  // alert's kind and size; else what is wrong.
  std::string protection_problems() const {
    std::ostringstream out;
    for (const std::string& key : keys_) {
      std::map<std::string, std::vector<fake::ExchangeAlgoOrder>> algos;
      for (const auto& a : exchange.live_algo_orders(key)) algos[a.instId].push_back(a);
      for (const Coin& c : list_) {
        const double pos = exchange.position(key, c.inst);
        const auto& live = algos[c.inst];
        // An alert the kill kept from trading leaves no position.
        if (pos == 0) {
          if (!live.empty()) out << key << " " << c.inst << ": protective orders without a position\n";
        } else if (live.size() != 1) {
          out << key << " " << c.inst << ": " << live.size() << " protective orders\n";
        } else if (live[0].ordType != algo_kind(c.kind) || std::stod(live[0].sz) != std::fabs(pos)) {
          out << key << " " << c.inst << ": " << live[0].ordType << " of " << live[0].sz << " for " << pos << "\n";
        }
      }
    }
    return out.str();
  }

  // Empty when every task's totals in pexor.DB equal its fills.
  std::string totals_problems() {
    std::ostringstream out;
    for (const Coin& c : list_) {
      double fees = 0;
      for (const std::string& key : keys_)
        for (const auto& o : exchange.orders(key))
          if (o.instId == c.inst && o.state == "filled") fees += std::fabs(o.fee);
      const std::string stored =
          query(R"(SELECT "commission" AS v FROM "transaction" WHERE "jiaoyi" = ')" + c.inst + "'");
      if (std::fabs(std::atof(stored.c_str()) - fees) > 1e-3)
        out << c.inst << ": commission " << stored << " for fills of " << fees << "\n";
    }
    return out.str();
  }

  // The next start, as the trader makes it: the window, then 开始接收.
  MainWindow& restart() {
    MainWindow& w = open_window();
    w.start_receiving_signals();
    return w;
  }

  // Rows left in pexor.DB's pending list.
  int stored_rows() { return std::atoi(query(R"(SELECT COUNT(*) AS v FROM "pending_order")").c_str()); }

  // Waits (bounded) until every position is protected and the totals hold,
  // judged only once no row is left: every row the killed run left has been
  // loaded, followed up and its removal committed, so a fill counted again
  // on its load is in the totals by then.
  void expect_protected_and_counted_once(MainWindow& w, int bound_ms) {
    const bool held = wait_for(
        [&] {
          return g_pending_orders.size() == 0 && stored_rows() == 0 && protection_problems().empty() &&
                 totals_problems().empty();
        },
        bound_ms);
    EXPECT_TRUE(held) << protection_problems() << totals_problems() << "pending: " << g_pending_orders.size()
                      << ", stored: " << stored_rows() << "\n"
                      << w.small_log().toPlainText().toStdString();
  }

  std::vector<Coin> list_;
  std::vector<std::string> keys_;
};

class KillAfterABurst : public Restart, public ::testing::WithParamInterface<bool> {};

TEST_P(KillAfterABurst, EveryPositionEndsProtectedOnceAndEveryFillCountedOnce) {
  const bool exchange_down = GetParam();
  prepare(coins(10), 2);
  std::mt19937 random(std::random_device{}());
  const int kill_after = std::uniform_int_distribution<int>(0, 999)(random);
  SCOPED_TRACE("killed " + std::to_string(kill_after) + " ms after the burst");
  if (first_run(kill_after)) return;

  // Some orders fill while the program is down: then every alert has filled
  // for both accounts.
  EXPECT_GT(fill_resting_orders(), 0);
  ASSERT_EQ(filled_orders(), 20u);
  if (exchange_down) exchange.refuse_connections(true);
  MainWindow& w = restart();
  const std::string log = w.small_log().toPlainText().toStdString();
  EXPECT_NE(log.find(std::string(kEntriesWaitText)), std::string::npos) << log;
  // The exchange comes back 20 s after the start (the wait below runs the
  // window's loop, and so this timer).
  if (exchange_down) QTimer::singleShot(20000, [this] { exchange.refuse_connections(false); });
  expect_protected_and_counted_once(w, exchange_down ? 40000 : 20000);
}

INSTANTIATE_TEST_SUITE_P(ExchangeUpOrDown, KillAfterABurst, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Refusing20s" : "Reachable"; });

// The process dies at each step of a fill's credit, from the credit in
// memory to its row's removal committed: the next start counts the fill
// exactly once and protects the position once. Its entry is in the pending
// list (the first look-up after the placement does not find the order), so
// its credit is the one the mark in its row guards: without that mark a kill
// between the totals' commit and the row's removal counts the fill again.
class KillAtACrashPoint : public Restart, public ::testing::WithParamInterface<const char*> {};

TEST_P(KillAtACrashPoint, TheNextStartCountsTheFillOnce) {
  prepare(coins(1), 1);
  std::optional<test::ScopedEnv> crash;
  if (!in_child()) {
    crash.emplace(kCrashPointVariable, GetParam());
    exchange.fail_requests("GET /api/v5/trade/order", "51603", "Order does not exist", 1);
  }
  if (first_run(std::nullopt)) return;
  crash.reset();
  MainWindow& w = restart();
  expect_protected_and_counted_once(w, 20000);
}

INSTANTIATE_TEST_SUITE_P(CrashPoints, KillAtACrashPoint,
                         ::testing::Values("fill-credited", "write-totals-updated", "write-before-commit",
                                           "write-committed", "entry-removed", "removal-committed"),
                         [](const auto& info) {
                           std::string name;
                           for (const char* p = info.param; *p; ++p)
                             if (*p != '-') name += *p;
                           return name;
                         });

}  // namespace
}  // namespace korvex
