// The receiving unit the window and the bench start, and its close: after the
// close nothing reaches the exchange, every alert answered 200 is traded or
// named in the run log, the close ends within its bound whatever the exchange
// does, and the totals reach pexor.DB through the writer without ever holding
// up a trade.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/main_timer.h"
#include "app/receiving.h"
#include "app/secret_box.h"
#include "app/sqlite_db.h"
#include "app/store.h"
#include "app/totals_writer.h"
#include "app_test_util.h"
#include "support/fake_exchange.h"
#include "support/fake_robot.h"
#include "support/loopback_socket.h"
#include "support/trading_state.h"
#include "trading/alert_handling.h"
#include "trading/dingtalk.h"
#include "trading/instrument_ticks.h"
#include "trading/pending_store_writer.h"
#include "trading/records.h"
#include "trading/run_log.h"
#include "trading/settings.h"
#include "trading/task_events.h"
#include "trading/trade_gate.h"
#include "util/clock.h"

namespace korvex::receiving_test {
namespace {

using namespace std::chrono_literals;

constexpr char kInstrument[] = "BTC-USDT-SWAP";
constexpr char kKey[] = "tv-key";
// The whole close, as the window promises it; a test fails when it is passed.
constexpr auto kCloseBound = 15s;

std::string alert_body(const std::string& action) {
  return std::string(R"({"robot_id":")") + kKey + R"(","ticker":")" + kInstrument +
         R"(","trade_qty":"0.02","trade_usdt":"","order_action":")" + action +
         R"(","order_price":"30000","exchange":"0","takeprofit":"1","TakeProfitRatio":"1.02",)"
         R"("Stoplossratio":"1.01","callbackSpread":"0","callbackRatio":"0","BillingRules":"1",)"
         R"("ordType":"market","tdMode":"cross","Protect":"0"})";
}

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Polls `done` while the threads under test run; fails loudly after `bound`.
template <class F>
bool soon(F done, std::chrono::milliseconds bound = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::yield();
  }
  return true;
}

// Every pause of the trading core returns at once (and false once the exit
// has interrupted the sleeps), without spinning a core.
class BriefSleeper : public Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds) override {
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return !sleeps_interrupted();
  }
};

// Keeps the store's connection busy, as a write under way does, from its
// making until release() or its end (so a failed assertion lets it go too).
class StoreHold {
 public:
  explicit StoreHold(Store& store)
      : holder_([this, &store] {
          store.with_database([this](SqliteDb&) {
            holding_.set_value();
            released_.wait();
            return 0;
          });
        }) {
    holding_.get_future().wait();
  }
  ~StoreHold() { release(); }
  void release() {
    if (!holder_.joinable()) return;
    release_.set_value();
    holder_.join();
  }

 private:
  std::promise<void> holding_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::thread holder_;  // last: started once the rest is made
};

class ReceivingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_okx_ = g_okx_base_url;
    g_okx_base_url = exchange_.base_url();
    set_log_sink(log_);
    ASSERT_TRUE(test::make_database(db_path()));
    {
      SqliteDb db;
      ASSERT_TRUE(db.open(db_path()));
      SqliteStatement insert = db.prepare(
          R"(INSERT INTO "transaction" ("jiaoyi", "password", "notes", "index", "signal") VALUES (?, ?, '{}', '1', 'flat'))");
      insert.bind(1, std::string(kInstrument)).bind(2, std::string(kKey));
      ASSERT_TRUE(insert.run());
    }
    store_ = std::make_shared<Store>(boxes_, secrets_);
    ASSERT_TRUE(store_->open_database(db_path(), 0ms));
    store_->load_tasks();
    ASSERT_EQ(g_tasks.size(), 1u);
    task_ = g_tasks.at(1);
    for (const char* name : {"alice", "bob"}) {
      auto account = std::make_shared<AccountRecord>();
      account->name = name;
      account->apikey = std::string(name) + "-key";
      account->PASSPHRASE = std::string(name) + "-pass";
      account->Skey = std::string(name) + "-secret";
      account->documentary = kInstrument;
      account->password = kKey;
      exchange_.add_account(account->apikey, account->Skey, account->PASSPHRASE);
      g_accounts.append(account);
    }
    WebhookListenerSettings settings;
    settings.address = "127.0.0.1";
    receiving_ = std::make_unique<Receiving>(store_, settings);
    ASSERT_TRUE(receiving_->start(0, false));
  }

  void TearDown() override {
    receiving_.reset();
    test::reset_trading_state();
    g_okx_base_url = saved_okx_;
  }

  std::filesystem::path db_path() const { return dir_.path() / "pexor.DB"; }

  void post(const std::string& action) {
    ASSERT_EQ(test::post_alert(receiving_->port(), alert_body(action)).rfind("HTTP/1.1 200 OK", 0), 0u);
  }

  // The close on a thread of its own, so a close that hangs fails the test
  // instead of hanging it.
  std::future<void> close_async() {
    return std::async(std::launch::async, [this] { receiving_->close(false); });
  }

  size_t orders_placed() const {
    size_t n = 0;
    for (const auto& request : exchange_.requests_to("/api/v5/trade/order")) n += request.method == "POST";
    return n;
  }

  std::string column(const std::string& name) {
    SqliteDb db;
    if (!db.open(db_path())) return "<no database>";
    db.set_busy_timeout(10s);
    SqliteStatement s = db.prepare("SELECT \"" + name + "\" AS v FROM \"transaction\"");
    if (s.step() != SqliteStatement::Step::Row) return "<none>";
    return s.text("v");
  }

  std::string log_text() const { return log_->all_text(0); }

  BriefSleeper sleeper_;
  ScopedSleeperOverride sleeper_override_{sleeper_};
  test::TempDir dir_;
  fake::FakeExchange exchange_;
  test::SilentBoxes boxes_;
  SecretBox secrets_{dir_.path() / "secret.key"};
  std::shared_ptr<Store> store_;
  std::shared_ptr<TaskRecord> task_;
  std::unique_ptr<Receiving> receiving_;
  std::shared_ptr<MemoryLogSink> log_ = std::make_shared<MemoryLogSink>();

 private:
  std::string saved_okx_;
};

// The conversion of the alert never answers, or answers one byte at a time
// for ever: the close still ends at once, nothing is ordered, and the alert
// is named for every account that would have traded it.
class HangingConversion : public ReceivingTest, public ::testing::WithParamInterface<fake::Fault> {};

TEST_P(HangingConversion, ACloseDuringItEndsAndNamesTheAlert) {
  {
    exchange_.set_fault("/api/v5/public/convert-contract-coin", GetParam());
    post("long");
    ASSERT_TRUE(soon([&] { return !exchange_.requests_to("/api/v5/public/convert-contract-coin").empty(); }))
        << "the conversion was never asked for";

    std::future<void> closed = close_async();
    ASSERT_EQ(closed.wait_for(kCloseBound), std::future_status::ready) << "the close did not end";
    EXPECT_EQ(receiving_->port(), 0);
    EXPECT_EQ(g_receiving.load(), 0);
    EXPECT_FALSE(store_->database_open());
    const std::string log = log_text();
    for (const char* name : {"alice", "bob"})
      EXPECT_EQ(count_of(log, std::string("[") + name + "]==>\r\n程序关闭，交易信号未执行：long\r\n交易币种：BTC-USDT-SWAP"), 1u)
          << log;
    EXPECT_EQ(log.find("交易信号：long\r\n交易币种"), std::string::npos) << "logged as dispatched";

    // Nothing is left that could still trade: a later alert of the same body
    // goes nowhere either.
    handle_webhook_signal(alert_body("short"));
    wait_trade_jobs_idle();
    EXPECT_EQ(orders_placed(), 0u);
    EXPECT_EQ(exchange_.orders("alice-key").size() + exchange_.orders("bob-key").size(), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(SilentOrTrickling, HangingConversion,
                         ::testing::Values(fake::Fault::silence, fake::Fault::trickle));

// Over a link with a 50 ms round trip, the start asks each task's coin for
// its price step once; an alert for ten accounts then protects every one of
// them on that step without a look-up of its own on the way.
TEST_F(ReceivingTest, TheTickOfEachCoinIsAskedOnceAtTheStartNotOnAProtectiveOrdersPath) {
  // The first start's look-up ends first: its request, late on a busy
  // machine, would otherwise be counted as the next start's.
  ASSERT_TRUE(soon([] { return !instrument_tick(kInstrument).empty(); })) << "the first start's price step never came";
  // The next start of the program, with a second coin and ten accounts.
  receiving_.reset();
  trading_core().reset();
  reset_sleep_interrupt();
  clear_instrument_ticks();
  {
    SqliteDb db;
    ASSERT_TRUE(db.open(db_path()));
    db.set_busy_timeout(10s);
    SqliteStatement insert = db.prepare(
        R"(INSERT INTO "transaction" ("jiaoyi", "password", "notes", "index", "signal") VALUES (?, ?, '{}', '1', 'flat'))");
    insert.bind(1, std::string("ETH-USDT-SWAP")).bind(2, std::string(kKey));
    ASSERT_TRUE(insert.run());
  }
  store_->load_tasks();
  ASSERT_EQ(g_tasks.size(), 2u);
  for (int i = 3; i <= 10; ++i) {
    auto account = std::make_shared<AccountRecord>();
    account->name = "trader" + std::to_string(i);
    account->apikey = account->name + "-key";
    account->PASSPHRASE = account->name + "-pass";
    account->Skey = account->name + "-secret";
    account->documentary = kInstrument;
    account->password = kKey;
    exchange_.add_account(account->apikey, account->Skey, account->PASSPHRASE);
    g_accounts.append(account);
  }
  ASSERT_EQ(g_accounts.size(), 10u);
  exchange_.set_answer_delay(50ms);
  exchange_.clear_requests();
  WebhookListenerSettings settings;
  settings.address = "127.0.0.1";
  receiving_ = std::make_unique<Receiving>(store_, settings);
  ASSERT_TRUE(receiving_->start(0, false));
  const std::string instruments = "/api/v5/public/instruments";
  ASSERT_TRUE(soon([&] { return exchange_.requests_to(instruments).size() >= 2; }))
      << "the start asked no price step of a task's coin";
  // Asked is not yet known: the answers are 50 ms late, and a protective
  // order reads only a step that is known. The alert comes once both are.
  ASSERT_TRUE(soon([] { return !instrument_tick(kInstrument).empty() && !instrument_tick("ETH-USDT-SWAP").empty(); }))
      << "the start's price steps never came";

  post("long");
  auto protected_accounts = [&] {
    size_t n = 0;
    for (const auto& account : g_accounts.snapshot()) n += exchange_.live_algo_orders(account->apikey).size() == 1;
    return n;
  };
  ASSERT_TRUE(soon([&] { return protected_accounts() == 10; }, 20s)) << protected_accounts() << " of 10 protected";

  const auto requests = exchange_.requests();
  std::multiset<std::string> asked;
  size_t first_order = requests.size();
  for (size_t i = 0; i < requests.size(); ++i) {
    if (requests[i].path == "/api/v5/trade/order" && first_order == requests.size()) first_order = i;
    if (requests[i].path != instruments) continue;
    asked.insert(requests[i].query_param("instId"));
    EXPECT_LT(i, first_order) << "a price step was asked after the alert's first order";
  }
  EXPECT_EQ(asked, (std::multiset<std::string>{"BTC-USDT-SWAP", "ETH-USDT-SWAP"}));
  // 30000 / 1.01 on BTC's step of 0.1, as every account's order has it.
  for (const auto& account : g_accounts.snapshot()) {
    const auto live = exchange_.live_algo_orders(account->apikey);
    ASSERT_EQ(live.size(), 1u) << account->name;
    EXPECT_EQ(live[0].slTriggerPx, "29703") << account->name;
    EXPECT_EQ(live[0].tpTriggerPx, "30600") << account->name;
  }
}

// Orders answered late: the close waits for the jobs at the exchange (their
// orders followed up and protected), drops the queued ones by name, and the
// saved last action is that of the last alert whose jobs ran.
TEST_F(ReceivingTest, ASlowExchangeAtCloseLeavesTradedOrNamedAndTheLastTradedAction) {
  exchange_.set_fault("POST /api/v5/trade/order", fake::Fault::silence, 2, /*after_processing=*/true);
  post("long");
  ASSERT_TRUE(soon([&] { return exchange_.orders("alice-key").size() + exchange_.orders("bob-key").size() == 2; }))
      << "both long orders reach the exchange, their answers held";
  post("short");
  post("flat");
  ASSERT_TRUE(soon([&] {
    const std::string log = log_text();
    return log.find("交易信号：short") != std::string::npos && log.find("交易信号：flat") != std::string::npos;
  })) << log_text();

  std::future<void> closed = close_async();
  ASSERT_TRUE(soon([] { return !trading_open(); }));
  // The held answers come now (as a dropped connection): the jobs look their
  // orders up, follow them up and protect the fills before they end.
  exchange_.release_silent_connections();
  ASSERT_EQ(closed.wait_for(kCloseBound), std::future_status::ready) << "the close did not end";

  for (const char* name : {"alice", "bob"}) {
    SCOPED_TRACE(name);
    const std::string key = std::string(name) + "-key";
    const auto orders = exchange_.orders(key);
    ASSERT_EQ(orders.size(), 1u) << "only the long was ordered";
    EXPECT_EQ(orders[0].side, "buy");
    EXPECT_EQ(orders[0].state, "filled");
    EXPECT_EQ(exchange_.live_algo_orders(key).size(), 1u) << "the fill was protected before the close ended";
    const std::string log = log_text();
    for (const char* action : {"short", "flat"})
      EXPECT_EQ(count_of(log, std::string("[") + name + "]==>\r\n程序关闭，交易信号未执行：" + action +
                                  "\r\n交易币种：BTC-USDT-SWAP"),
                1u)
          << log;
  }
  {
    std::lock_guard lock(task_->mu);
    EXPECT_EQ(saved_signal(*task_), "long");
  }
  EXPECT_EQ(column("signal"), "long");
  EXPECT_EQ(column("commission"), "0.6");  // 0.3 per follower
  EXPECT_EQ(orders_placed(), 2u);
}

// The placements' answers never come, past the close's bound for the jobs:
// the jobs end only when the close interrupts their requests, and only then
// hand their orders (taken by the exchange, their outcome unknown) to the
// watcher. The watcher's last pass has run by then, so the close runs it once
// more: each order is named to its trader and kept in pexor.DB for the next
// start to follow up.
TEST_F(ReceivingTest, OrdersLeftByJobsThatOverranTheirBoundGetTheLastPass) {
  exchange_.set_fault("POST /api/v5/trade/order", fake::Fault::silence, 2, /*after_processing=*/true);
  post("long");
  ASSERT_TRUE(soon([&] { return exchange_.orders("alice-key").size() + exchange_.orders("bob-key").size() == 2; }))
      << "both long orders reach the exchange, their answers held";

  CloseBounds bounds;
  bounds.jobs = 100ms;
  std::future<void> closed = std::async(std::launch::async, [&] { receiving_->close(false, {}, bounds); });
  ASSERT_EQ(closed.wait_for(kCloseBound), std::future_status::ready) << "the close did not end";

  const std::string log = log_text();
  EXPECT_EQ(count_of(log, "程序关闭时订单仍未跟进完成，请到OKX核对"), 2u) << log;
  SqliteDb db;
  ASSERT_TRUE(db.open(db_path()));
  db.set_busy_timeout(10s);
  SqliteStatement kept = db.prepare(R"(SELECT COUNT(*) AS v FROM "pending_order")");
  ASSERT_EQ(kept.step(), SqliteStatement::Step::Row);
  EXPECT_EQ(kept.integer("v"), 2) << "an order left to follow up was lost at the close";
}

// The program's own connection busy past a placement's bound, as a write
// that does not end: each order goes once its wait has run out, and the run
// log names it (coin and client order id); the fill is protected meanwhile,
// and the rows and totals follow once the connection is free.
TEST_F(ReceivingTest, ARowWaitThatRunsOutIsNamedForEachOrder) {
  StoreHold hold(*store_);
  post("long");
  ASSERT_TRUE(soon(
      [&] {
        return exchange_.live_algo_orders("alice-key").size() == 1 && exchange_.live_algo_orders("bob-key").size() == 1;
      },
      20s))
      << "a protective order waited for the database\n"
      << log_text();
  const std::string log = log_text();
  EXPECT_EQ(count_of(log, "订单记录未能及时写入pexor.DB，订单照常发出，记录稍后写入"), 2u) << log;
  for (const char* key : {"alice-key", "bob-key"}) {
    ASSERT_EQ(exchange_.orders(key).size(), 1u);
    EXPECT_NE(log.find("客户订单号：" + exchange_.orders(key)[0].clOrdId + "\r\n订单记录未能及时写入"),
              std::string::npos)
        << log;
  }

  hold.release();
  ASSERT_TRUE(receiving_->totals_writer().wait_idle(10s));
  EXPECT_EQ(column("commission"), "0.6");
  EXPECT_EQ(column("signal"), "long");
  // A slow writer is no database that cannot take writes.
  EXPECT_EQ(log_text().find(kRowsWaitForDatabase), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find(kWritesFailing), std::string::npos) << log_text();
}

// pexor.DB held by another program: the orders go at once, without waiting
// for their rows, and the run log says so once, not for each order or task;
// the rows follow, with the exchange's order ids, and the totals once the
// other program lets go, said once.
TEST_F(ReceivingTest, AHeldDatabaseNeverHoldsUpTheOrderAndItsRowFollows) {
  exchange_.set_market_orders_fill(false);  // the orders stay to be followed up
  SqliteDb other;
  ASSERT_TRUE(other.open(db_path()));
  other.set_busy_timeout(10s);
  ASSERT_TRUE(other.prepare("BEGIN EXCLUSIVE").run());

  post("long");
  ASSERT_TRUE(soon([&] { return orders_placed() == 2; })) << log_text();
  EXPECT_EQ(count_of(log_text(), std::string(kRowsWaitForDatabase)), 1u) << log_text();
  EXPECT_EQ(log_text().find("订单记录未能及时写入"), std::string::npos) << "an order waited out its row's bound";
  // More changes while it is held add nothing to the log.
  notify_task_changed(*task_);
  ASSERT_TRUE(receiving_->totals_writer().wait_idle(10s));

  ASSERT_TRUE(other.prepare("COMMIT").run());
  other.close();
  std::set<std::string> placed;
  for (const char* key : {"alice-key", "bob-key"})
    for (const auto& o : exchange_.orders(key)) placed.insert(o.ordId);
  auto stored = [&] {
    SqliteDb db;
    std::set<std::string> ids;
    if (!db.open(db_path())) return ids;
    db.set_busy_timeout(10s);
    SqliteStatement rows = db.prepare(R"(SELECT "ordId" FROM "pending_order" WHERE "by_client_id" = 0)");
    while (rows.step() == SqliteStatement::Step::Row) ids.insert(rows.text("ordId"));
    return ids;
  };
  ASSERT_TRUE(soon([&] { return stored() == placed; })) << log_text();
  EXPECT_EQ(column("signal"), "long");
  // The line follows the write that committed the rows and totals.
  ASSERT_TRUE(soon([&] { return count_of(log_text(), std::string(kRowsWrittenAgain)) > 0; })) << log_text();
  const std::string log = log_text();
  EXPECT_EQ(count_of(log, std::string(kRowsWrittenAgain) + std::string(kTotalsWrittenAgain) +
                              "；其间2笔订单在其记录写入前发出"),
            1u)
      << log;
  EXPECT_EQ(count_of(log, std::string(kRowsWaitForDatabase)), 1u) << log;
  for (const char* per_item : {"未跟进订单保存失败", "任务累计数据保存失败", "pexor.DB无法写入"})
    EXPECT_EQ(log.find(per_item), std::string::npos) << per_item << "\n" << log;
}

// pexor.DB still held by another program at the close: the close's last
// write fails too, and says that the totals were not saved.
TEST_F(ReceivingTest, TheClosesFailedLastWriteIsNamed) {
  post("long");
  // Both followers' fills credited (a fill is credited before it is
  // protected) before the database is taken: a credit landing after it would
  // fail a write of its own before the close's.
  ASSERT_TRUE(soon([&] {
    return exchange_.live_algo_orders("alice-key").size() == 1 && exchange_.live_algo_orders("bob-key").size() == 1;
  })) << log_text();
  ASSERT_TRUE(receiving_->totals_writer().wait_idle(10s));
  SqliteDb other;
  ASSERT_TRUE(other.open(db_path()));
  other.set_busy_timeout(10s);  // the program's writer may still be removing the order's row
  ASSERT_TRUE(other.prepare("BEGIN EXCLUSIVE").run());
  const size_t before = count_of(log_text(), std::string(kTotalsSaveFailed));
  auto closing = close_async();
  ASSERT_EQ(closing.wait_for(kCloseBound), std::future_status::ready);
  EXPECT_EQ(count_of(log_text(), std::string(kTotalsSaveFailed)), before + 1) << log_text();
  EXPECT_NE(log_text().find(std::string(kTotalsSaveFailed) + "BTC-USDT-SWAP（数据库id 1）\r\n原因：database is locked\r\n" +
                            std::string(kTotalsNotSavedAtClose)),
            std::string::npos)
      << log_text();
  ASSERT_TRUE(other.prepare("ROLLBACK").run());
}

// A burst of changes while a write is held up costs one write per task, and
// the row gets the last values.
TEST_F(ReceivingTest, TheWriterCoalescesABurstIntoOneWritePerTask) {
  {
    SqliteDb db;
    ASSERT_TRUE(db.open(db_path()));
    db.set_busy_timeout(10s);  // the program's own connection may be writing
    ASSERT_TRUE(db.exec_script(R"(CREATE TABLE "writes" ("n" INTEGER);
        CREATE TRIGGER "count_writes" AFTER UPDATE ON "transaction" BEGIN INSERT INTO "writes" VALUES (1); END;)"));
  }
  TotalsWriter& writer = receiving_->totals_writer();
  StoreHold hold(*store_);
  for (int i = 1; i <= 100; ++i) {
    {
      std::lock_guard lock(task_->mu);
      task_->commission = static_cast<float>(i);
    }
    writer.task_changed(task_);
  }
  hold.release();
  ASSERT_TRUE(writer.wait_idle(10s));
  EXPECT_EQ(column("commission"), "100.0");
  SqliteDb db;
  ASSERT_TRUE(db.open(db_path()));
  db.set_busy_timeout(10s);
  SqliteStatement count = db.prepare(R"(SELECT COUNT(*) AS v FROM "writes")");
  ASSERT_EQ(count.step(), SqliteStatement::Step::Row);
  // The first change may have been taken before the hold: at most two writes.
  EXPECT_LE(count.integer("v"), 2);
}

// The close with a slow robot, at every point of its notices: each of the
// run's notices (the start and the stop notice of each account) either
// reached the robot with its answer or is named in the run log, never both.
TEST_F(ReceivingTest, AtCloseEveryNoticeIsDeliveredOrNamedNeverBoth) {
  ManualClock clock(std::chrono::system_clock::from_time_t(1772438400));
  ScopedClockOverride clock_override(clock);
  fake::FakeRobot robot;
  const std::string saved_robot_url = g_dingtalk_base_url;
  g_dingtalk_base_url = robot.base_url();
  robot.set_delay(60ms);
  for (const auto& account : g_accounts.snapshot()) account->ddapi = "robot-token";
  std::multiset<std::string> expected{startup_notice_text(clock.now()), startup_notice_text(clock.now())};
  for (const char* name : {"alice", "bob"})
    expected.insert(broadcast_notice_text(clock.now(), name, kStopNoticeText));

  bool named_ever = false;
  bool delivered_ever = false;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // A new run on the same database, as the next start of the program.
    receiving_.reset();
    trading_core().reset();
    reset_sleep_interrupt();
    auto log = std::make_shared<MemoryLogSink>();
    set_log_sink(log);
    robot.clear();
    if (!store_->database_open()) {
      ASSERT_TRUE(store_->open_database(db_path(), 0ms));
    }
    WebhookListenerSettings settings;
    settings.address = "127.0.0.1";
    receiving_ = std::make_unique<Receiving>(store_, settings);
    ASSERT_TRUE(receiving_->start(0, true));
    // The drain ends before, while or after the notices go out.
    CloseBounds bounds;
    bounds.jobs = 0ms;
    bounds.pending = 0ms;
    bounds.notices = std::chrono::milliseconds(round * 15);
    std::future<void> closed = std::async(std::launch::async, [&] { receiving_->close(true, {}, bounds); });
    ASSERT_EQ(closed.wait_for(kCloseBound), std::future_status::ready) << "the close did not end";

    std::multiset<std::string> seen;
    for (const auto& message : robot.accepted()) seen.insert(message.content);
    const std::string text = log->all_text(0);
    size_t named = 0;
    for (const std::string& notice : std::set<std::string>(expected.begin(), expected.end())) {
      const size_t times = count_of(text, "程序退出，钉钉通知未发送：" + log_value(notice));
      named += times;
      for (size_t i = 0; i < times; ++i) seen.insert(notice);
    }
    EXPECT_EQ(seen, expected) << text;
    named_ever = named_ever || named > 0;
    delivered_ever = delivered_ever || robot.accepted().size() > 1;
  }
  // The rounds saw both ends: notices named, and more than the one under way delivered.
  EXPECT_TRUE(named_ever);
  EXPECT_TRUE(delivered_ever);
  receiving_.reset();
  g_dingtalk_base_url = saved_robot_url;
}

// The close while the robot holds its answer to the last notice past the
// bound: that notice is cut and named unsent; the ones answered before it are
// delivered and not named.
TEST_F(ReceivingTest, AtCloseANoticeWhoseAnswerOutlastsTheBoundIsNamedTheOthersDelivered) {
  ManualClock clock(std::chrono::system_clock::from_time_t(1772438400));
  ScopedClockOverride clock_override(clock);
  fake::FakeRobot robot;
  struct RobotUrl {
    std::string saved = g_dingtalk_base_url;
    ~RobotUrl() { g_dingtalk_base_url = saved; }
  } restore_robot_url;
  g_dingtalk_base_url = robot.base_url();
  for (const auto& account : g_accounts.snapshot()) account->ddapi = "robot-token";
  const std::string held = broadcast_notice_text(clock.now(), "bob", kStopNoticeText);
  robot.set_delay_for(held, 60s);
  std::multiset<std::string> answered{startup_notice_text(clock.now()), startup_notice_text(clock.now()),
                                      broadcast_notice_text(clock.now(), "alice", kStopNoticeText)};

  // A run with its notices: the start's, then the stop button's, bob's last.
  receiving_.reset();
  trading_core().reset();
  reset_sleep_interrupt();
  WebhookListenerSettings settings;
  settings.address = "127.0.0.1";
  receiving_ = std::make_unique<Receiving>(store_, settings);
  ASSERT_TRUE(receiving_->start(0, true));
  receiving_->stop(true);
  // One send at a time: the held notice reaches the robot once every other
  // one has its answer.
  ASSERT_TRUE(robot.wait_for_messages(4, 10s)) << robot.messages().size() << " notices reached the robot";
  ASSERT_EQ(robot.messages().back().content, held);

  CloseBounds bounds;
  bounds.jobs = 0ms;
  bounds.pending = 0ms;
  bounds.notices = 0ms;
  bounds.notice_answer = 100ms;
  std::future<void> closed = std::async(std::launch::async, [&] { receiving_->close(true, {}, bounds); });
  ASSERT_EQ(closed.wait_for(kCloseBound), std::future_status::ready) << "the close did not end";

  std::multiset<std::string> delivered;
  for (const auto& message : robot.accepted())
    if (message.content != held) delivered.insert(message.content);
  EXPECT_EQ(delivered, answered);
  const std::string text = log_text();
  EXPECT_EQ(count_of(text, "程序退出，钉钉通知未发送：" + log_value(held)), 1u) << text;
  for (const std::string& notice : answered)
    EXPECT_EQ(count_of(text, "程序退出，钉钉通知未发送：" + log_value(notice)), 0u) << text;
}

}  // namespace
}  // namespace korvex::receiving_test
