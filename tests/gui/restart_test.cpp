// A run killed in the middle of trading, and the next start: every position
// ends with exactly one protective order of its own alert's kind and size,
// and the totals in pexor.DB equal the fills. The killed run is a child of
// this test (the program's own start sequence, window and all, on this
// test's folder and exchange); the next start is the window in this process.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QTimer>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "app/gui/main_window.h"
#include "app/gui/startup.h"
#include "app/pending_store.h"
#include "app/sqlite_db.h"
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

// The child's kill, `ms` from now (0: at once), whatever its threads do then.
void kill_in(int ms) {
  if (ms <= 0) ::kill(::getpid(), SIGKILL);
  std::signal(SIGALRM, [](int) { ::kill(::getpid(), SIGKILL); });
  itimerval when{};
  when.it_value.tv_sec = ms / 1000;
  when.it_value.tv_usec = (ms % 1000) * 1000;
  ::setitimer(ITIMER_REAL, &when, nullptr);
}

// What the child does, in the program's start sequence: receiving starts, the
// alerts come in one burst, and the process dies: `kill_after` ms after the
// first alert was posted, whatever is under way then, or (nullopt) at the
// crash point its environment names, once the burst's orders are placed.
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
      for (size_t i = 0; i < list.size(); ++i) {
        test::post_alert(main->listening_port(), alert_of(list[i]));
        if (i == 0 && kill_after) kill_in(*kill_after);
      }
      if (kill_after) return;
      wait_trade_jobs_idle_for(std::chrono::seconds(20));
      flush_pending_order_store(std::chrono::seconds(20));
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

  bool exchange_has(const std::string& id, bool by_client_id) const {
    return (by_client_id ? exchange.order_by_client_id(id) : exchange.order(id)).has_value();
  }

  // Entries in memory and rows in pexor.DB left to follow up whose order the
  // exchange has. An entry whose order never left (the kill came between its
  // row's commit and its request) is looked up until its bound, harmlessly.
  size_t left_with_orders() {
    size_t n = 0;
    for (const PendingOrder& o : g_pending_orders.snapshot()) n += exchange_has(o.ordId, o.by_client_id);
    SqliteDb db;
    if (!db.open(database_path())) return n + 1;
    db.set_busy_timeout(std::chrono::seconds(10));
    SqliteStatement rows = db.prepare(R"(SELECT "ordId", "by_client_id" FROM "pending_order")");
    while (rows.step() == SqliteStatement::Step::Row)
      n += exchange_has(rows.text("ordId"), rows.integer("by_client_id") != 0);
    return n;
  }

  // Waits (bounded) until every position is protected and the totals hold,
  // judged only once no entry or row of an order is left: every row the
  // killed run left has been loaded, followed up and its removal committed,
  // so a fill counted again on its load is in the totals by then.
  void expect_protected_and_counted_once(MainWindow& w, int bound_ms) {
    const bool held = wait_for(
        [&] { return left_with_orders() == 0 && protection_problems().empty() && totals_problems().empty(); },
        bound_ms);
    EXPECT_TRUE(held) << protection_problems() << totals_problems() << "left: " << left_with_orders() << " of "
                      << g_pending_orders.size() << "\n"
                      << w.small_log().toPlainText().toStdString();
  }

  std::vector<Coin> list_;
  std::vector<std::string> keys_;
};

// When the child dies, in ms after the first alert was posted (nullopt: a
// moment drawn from 0-999), and whether the exchange refuses connections for
// the first 20 s of the next start.
struct KillMoment {
  std::optional<int> ms;
  bool exchange_down = false;
};

void PrintTo(const KillMoment& m, std::ostream* out) {
  *out << (m.ms ? std::to_string(*m.ms) + " ms" : "a random moment") << (m.exchange_down ? ", exchange down" : "");
}

class KillDuringABurst : public Restart, public ::testing::WithParamInterface<KillMoment> {};

// 2 accounts x 10 coins, half of them resting limit orders, every answer of
// the exchange 20-50 ms late: whatever the moment of the kill, the order that
// left is in pexor.DB, and the next start protects and counts it.
TEST_P(KillDuringABurst, EveryPositionEndsProtectedOnceAndEveryFillCountedOnce) {
  const KillMoment moment = GetParam();
  prepare(coins(10), 2);
  exchange.set_answer_delay(std::chrono::milliseconds(20), std::chrono::milliseconds(50));
  // A moment drawn from the test's own folder and the draw's number, which
  // parent and child both know: a random name, so a random moment. A drawn
  // kill that came before any order left leaves nothing to resume, so it is
  // drawn again: the next run starts on what the killed one left, as a
  // trader's next start would.
  const std::string folder = in_child() ? std::getenv("KORVEX_TEST_PARENT_FOLDER") : dir.path().string();
  constexpr int kDraws = 6;
  const int draws = moment.ms ? 1 : kDraws;
  int resting = 0;
  for (int draw = 0;; ++draw) {
    ASSERT_LT(draw, draws) << draws << " drawn moments in a row left no order to resume";
    const int kill_after =
        moment.ms.value_or(static_cast<int>(std::hash<std::string>{}(folder + "#" + std::to_string(draw)) % 1000));
    SCOPED_TRACE("killed " + std::to_string(kill_after) + " ms after the first alert");
    // The child runs only its own draw's kill; the earlier ones it passes.
    if (first_run(kill_after)) continue;
    // Orders still resting fill while the program is down: each is in pexor.DB.
    resting = fill_resting_orders();
    if (moment.ms || left_with_orders() > 0) break;
  }

  if (moment.exchange_down) exchange.refuse_connections(true);
  MainWindow& w = restart();
  if (resting > 0) {
    const std::string log = w.small_log().toPlainText().toStdString();
    EXPECT_NE(log.find(std::string(kEntriesWaitText)), std::string::npos) << log;
  }
  // The exchange comes back 20 s after the start (the wait below runs the
  // window's loop, and so this timer); the timer goes with the window.
  if (moment.exchange_down) QTimer::singleShot(20000, &w, [this] { exchange.refuse_connections(false); });
  expect_protected_and_counted_once(w, moment.exchange_down ? 40000 : 20000);
}

INSTANTIATE_TEST_SUITE_P(Moments, KillDuringABurst,
                         ::testing::Values(KillMoment{}, KillMoment{std::nullopt, true}, KillMoment{0},
                                           KillMoment{50}, KillMoment{100}, KillMoment{200}, KillMoment{400},
                                           KillMoment{700}),
                         [](const auto& info) {
                           const KillMoment& m = info.param;
                           return (m.ms ? "At" + std::to_string(*m.ms) + "ms" : std::string("AtRandom")) +
                                  (m.exchange_down ? "ExchangeDown20s" : "");
                         });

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
