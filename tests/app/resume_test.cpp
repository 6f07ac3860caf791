// The orders a run leaves in pexor.DB and the next start of receiving that
// follows them up, and a fill whose position cannot be read: nothing strips a
// position of its protection, and every fill is counted once. Each test runs
// the program's own pieces: the store over a real pexor.DB, the receiving
// unit's start, the watcher's real follow-up, the fake exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app/pending_store.h"
#include "app/receiving.h"
#include "app/secret_box.h"
#include "app/sqlite_db.h"
#include "app/store.h"
#include "app_test_util.h"
#include "support/fake_exchange.h"
#include "support/fake_robot.h"
#include "support/loopback_socket.h"
#include "support/trading_state.h"
#include "trading/dingtalk.h"
#include "trading/instrument_ticks.h"
#include "trading/order_follow_up.h"
#include "trading/pending_orders.h"
#include "trading/pending_store_writer.h"
#include "trading/pending_watcher.h"
#include "trading/resume_report.h"
#include "trading/run_log.h"
#include "trading/settings.h"
#include "trading/trade_account.h"
#include "trading/trading_core.h"
#include "util/clock.h"

namespace korvex::resume_test {
namespace {

using namespace std::chrono_literals;

constexpr char kInstrument[] = "BTC-USDT-SWAP";
constexpr char kKey[] = "tv-key";
constexpr char kApiKey[] = "alice-key";

// A "long" of 0.02 BTC (2 contracts) with an oco protection; a limit order at
// 29000 rests (the mark is 30000).
std::string long_alert(bool limit, const std::string& take_profit = "1.02", const std::string& stop_loss = "1.01") {
  return std::string(R"({"robot_id":")") + kKey + R"(","ticker":")" + kInstrument +
         R"(","trade_qty":"0.02","trade_usdt":"","order_action":"long","order_price":")" +
         (limit ? "29000" : "30000") + R"(","exchange":"0","takeprofit":"1","TakeProfitRatio":")" + take_profit +
         R"(","Stoplossratio":")" + stop_loss +
         R"(","callbackSpread":"0","callbackRatio":"0","BillingRules":"1","ordType":")" +
         (limit ? "limit" : "market") + R"(","tdMode":"cross","Protect":"0"})";
}

template <class F>
bool soon(F done, std::chrono::milliseconds bound = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// The same while the watcher's clock moves on `step` at every look.
template <class F>
bool soon_ticking(ManualClock& clock, F done, std::chrono::milliseconds bound = 10s,
                  std::chrono::milliseconds step = 5ms) {
  return soon(
      [&] {
        clock.advance(step);
        return done();
      },
      bound);
}

class ResumeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_okx_ = g_okx_base_url;
    saved_robot_ = g_dingtalk_base_url;
    g_okx_base_url = exchange_.base_url();
    g_dingtalk_base_url = robot_.base_url();
    exchange_.add_account(kApiKey, "alice-secret", "alice-pass");
    robot_.add_token("alice-token");
    ASSERT_TRUE(test::make_database(db_path()));
    sql(std::string(R"(INSERT INTO "transaction" ("jiaoyi", "password", "notes", "index") VALUES (')") + kInstrument +
        "', '" + kKey + "', '{}', '1')");
    sql(std::string(R"(INSERT INTO "user" ("name", "apikey", "PASSPHRASE", "Skey", "ddapi", "documentary", "password")
           VALUES ('alice', 'alice-key', 'alice-pass', 'alice-secret', 'alice-token', ')") +
        kInstrument + "', '" + kKey + "')");
  }

  void TearDown() override {
    receiving_.reset();
    store_.reset();
    test::reset_trading_state();
    g_okx_base_url = saved_okx_;
    g_dingtalk_base_url = saved_robot_;
  }

  // A start of the program: nothing in memory, the records loaded from
  // pexor.DB, the receiving unit made over it (as the window makes it).
  void start_program() {
    receiving_.reset();
    store_.reset();
    test::reset_trading_state();
    set_log_sink(log_);
    store_ = std::make_shared<Store>(boxes_, secrets_);
    ASSERT_TRUE(store_->open_database(db_path()));
    store_->load_tasks();
    store_->load_accounts();
    ASSERT_EQ(g_accounts.size(), 1u);
    auto alice = g_accounts.at(1);
    std::vector<std::string> keywords{"量化"};
    alice->robot_handle = register_dingtalk_robot("alice-token", keywords);
    WebhookListenerSettings settings;
    settings.address = "127.0.0.1";
    receiving_ = std::make_unique<Receiving>(store_, settings);
  }
  // 开始接收.
  void receive() { ASSERT_TRUE(receiving_->start(0, false)); }

  // The first run places a limit order that rests, and dies with its row
  // stored (the receiving unit goes without its close).
  std::string run_leaving_a_resting_order() {
    start_program();
    receive();
    EXPECT_EQ(test::post_alert(receiving_->port(), long_alert(true)).rfind("HTTP/1.1 200 OK", 0), 0u);
    EXPECT_TRUE(soon([&] { return placed_and_stored(1); })) << log_->all_text(0);
    const auto orders = exchange_.orders(kApiKey);
    EXPECT_EQ(orders.size(), 1u);
    receiving_.reset();
    return orders.empty() ? std::string() : orders[0].ordId;
  }

  // Receiving on a new start, and one long alert's resting order at the
  // exchange with its row stored (callers wrap it in ASSERT_NO_FATAL_FAILURE).
  void start_with_one_order_stored() {
    start_program();
    receive();
    ASSERT_EQ(test::post_alert(receiving_->port(), long_alert(true)).rfind("HTTP/1.1 200 OK", 0), 0u);
    ASSERT_TRUE(soon([&] { return placed_and_stored(1); })) << log_text();
  }

  // `n` orders at the exchange and `n` rows, the newest with the newest
  // order's id (the row is stored before the order leaves, the id added once
  // its answer came).
  bool placed_and_stored(size_t n) {
    const auto placed = exchange_.orders(kApiKey);
    return stored_rows() == static_cast<int>(n) && placed.size() == n && stored_order_id() == placed.back().ordId;
  }

  int stored_rows() {
    SqliteDb db;
    if (!db.open(db_path())) return -1;
    db.set_busy_timeout(5s);
    SqliteStatement s = db.prepare(R"(SELECT COUNT(*) AS v FROM "pending_order")");
    return s.step() == SqliteStatement::Step::Row ? static_cast<int>(s.integer("v")) : -1;
  }

  std::string stored_order_id() {
    SqliteDb db;
    if (!db.open(db_path())) return "<no database>";
    db.set_busy_timeout(5s);
    SqliteStatement s =
        db.prepare(R"(SELECT "ordId" AS v FROM "pending_order" WHERE "by_client_id" = 0 ORDER BY "id" DESC)");
    return s.step() == SqliteStatement::Step::Row ? s.text("v") : "<none>";
  }

  std::string commission() {
    SqliteDb db;
    if (!db.open(db_path())) return "<no database>";
    db.set_busy_timeout(5s);
    SqliteStatement s = db.prepare(R"(SELECT "commission" AS v FROM "transaction")");
    return s.step() == SqliteStatement::Step::Row ? s.text("v") : "<none>";
  }

  void sql(const std::string& statement) {
    SqliteDb db;
    ASSERT_TRUE(db.open(db_path()));
    db.set_busy_timeout(5s);
    ASSERT_TRUE(db.exec_script(statement)) << db.error_message();
  }

  size_t notices_with(const std::string& part) const {
    size_t n = 0;
    for (const auto& m : robot_.accepted()) n += m.content.find(part) != std::string::npos;
    return n;
  }

  bool protected_once() const {
    const auto live = exchange_.live_algo_orders(kApiKey);
    return live.size() == 1 && live[0].ordType == "oco" && live[0].sz == "2";
  }

  // The watcher's clock moves only when the test says; the threads that
  // read it (the receiving unit's) end before it does. The exchange takes
  // the stopped clock's timestamps.
  struct ManualTime {
    explicit ManualTime(ResumeTest& t)
        : stop_first(nullptr, [&t](void*) {
            t.receiving_.reset();
            test::reset_trading_state();
          }) {
      t.exchange_.set_check_timestamp_window(false);
    }
    ManualClock clock{std::chrono::system_clock::now()};
    ScopedClockOverride clock_override{clock};
    const std::shared_ptr<void> stop_first;
  };

  // Another program's write transaction on pexor.DB, open until `holder`
  // commits (callers wrap it in ASSERT_NO_FATAL_FAILURE).
  void hold_database(SqliteDb& holder) {
    ASSERT_TRUE(holder.open(db_path()));
    holder.set_busy_timeout(10s);  // a write of the program may be under way
    ASSERT_TRUE(holder.exec_script("BEGIN IMMEDIATE")) << holder.error_message();
  }

  // The holder commits: every row then goes, and no entry was loaded back
  // as one an earlier run left.
  void release_and_expect_every_row_gone(SqliteDb& holder) {
    ASSERT_TRUE(holder.exec_script("COMMIT")) << holder.error_message();
    ASSERT_TRUE(soon([&] { return stored_rows() == 0 && flush_pending_order_store(); }, 20s)) << log_text();
    EXPECT_EQ(g_pending_orders.size(), 0u);
    EXPECT_EQ(log_text().find("继续跟进上次未完成的订单"), std::string::npos) << log_text();
  }

  std::filesystem::path db_path() const { return dir_.path() / "pexor.DB"; }
  std::string log_text() const { return log_->all_text(0); }

  test::TempDir dir_;
  fake::FakeExchange exchange_;
  fake::FakeRobot robot_;
  test::SilentBoxes boxes_;
  SecretBox secrets_{dir_.path() / "secret.key"};
  std::shared_ptr<Store> store_;
  std::unique_ptr<Receiving> receiving_;
  std::shared_ptr<MemoryLogSink> log_ = std::make_shared<MemoryLogSink>();

 private:
  std::string saved_okx_;
  std::string saved_robot_;
};

// After a restart the exchange's order look-up lags: for 10 s every look-up
// of the resumed order answers "does not exist". Its grace runs from this
// start, so nothing is dropped, and the position is protected once.
TEST_F(ResumeTest, OrderLookUpAnsweringDoesNotExistFor10sAfterARestartDropsNothing) {
  const std::string ord_id = run_leaving_a_resting_order();
  // Queued an hour before the restart: only this start's grace can keep it.
  sql(R"(UPDATE "pending_order" SET "queued_ms" = "queued_ms" - 3600000)");
  ASSERT_TRUE(exchange_.fill_order(ord_id));
  ManualTime manual(*this);
  exchange_.fail_requests("GET /api/v5/trade/order", "51603", "Order does not exist", -1);

  start_program();
  // Before 开始接收 the trader is told what waits.
  EXPECT_NE(log_text().find("上次运行留下1" + std::string(kEntriesWaitText)), std::string::npos) << log_text();
  const auto started = manual.clock.now();
  receive();
  ASSERT_TRUE(soon_ticking(
      manual.clock, [&] { return manual.clock.now() - started >= 10s; }, 60s));
  EXPECT_GE(exchange_.requests_to("/api/v5/trade/order").size(), 4u);
  EXPECT_EQ(g_pending_orders.size(), 1u) << log_text();
  exchange_.clear_errors();
  ASSERT_TRUE(soon_ticking(manual.clock, [&] { return protected_once() && stored_rows() == 0; })) << log_text();
  EXPECT_EQ(log_text().find("查无此订单"), std::string::npos) << log_text();
  ASSERT_TRUE(flush_pending_order_store());
  EXPECT_EQ(commission(), "0.29");
}

// A close while the protective order's POST gets no answer: the row stays
// (its outcome is unknown), and the next start, the exchange healthy again,
// finds no protective order live and places one, once.
TEST_F(ResumeTest, CloseWithTheProtectiveOrdersPostSilentThenAStartProtectsOnce) {
  ASSERT_NO_FATAL_FAILURE(start_with_one_order_stored());
  exchange_.set_fault("POST /api/v5/trade/order-algo", fake::Fault::silence, -1);
  ASSERT_TRUE(exchange_.fill_order(exchange_.orders(kApiKey).at(0).ordId));
  ASSERT_TRUE(soon([&] { return !exchange_.requests_to("/api/v5/trade/order-algo").empty(); }, 20s)) << log_text();
  CloseBounds bounds;
  bounds.pending = 1s;
  receiving_->close(false, {}, bounds);
  EXPECT_EQ(stored_rows(), 1) << log_text();
  EXPECT_TRUE(exchange_.live_algo_orders(kApiKey).empty());
  exchange_.clear_faults();
  exchange_.release_silent_connections();

  start_program();
  receive();
  ASSERT_TRUE(soon([&] { return protected_once() && stored_rows() == 0; }, 20s)) << log_text();
  ASSERT_TRUE(flush_pending_order_store());
  EXPECT_EQ(commission(), "0.29");
  wait_trade_notices_idle();
  EXPECT_EQ(notices_with("成交方向：buy"), 1u);
}

// A new alert right after a restart, while the older order resumed for the
// same account and coin is still being followed up: the older order's
// follow-up, coming last, leaves the new alert's protection (its ratios)
// standing, sized to the whole position.
TEST_F(ResumeTest, ANewAlertRightAfterARestartKeepsItsRatios) {
  const std::string ord_id = run_leaving_a_resting_order();
  ASSERT_TRUE(exchange_.fill_order(ord_id));
  exchange_.clear_requests();
  // The watcher's clock moves only when the test says: the resumed order,
  // not found on its first look-up, is looked up again only then.
  ManualTime manual(*this);
  exchange_.fail_requests("GET /api/v5/trade/order", "51603", "Order does not exist", 1);

  start_program();
  // The trigger prices below are on the coin's step: known before the
  // follow-ups, as once the start's look-up has answered.
  ask_instrument_ticks_now({kInstrument});
  receive();
  ASSERT_TRUE(soon([&] { return exchange_.requests_to("/api/v5/trade/order").size() == 1; })) << log_text();
  ASSERT_EQ(test::post_alert(receiving_->port(), long_alert(false, "1.1", "1.05")).rfind("HTTP/1.1 200 OK", 0), 0u);
  const auto new_protection = [&] {
    const auto live = exchange_.live_algo_orders(kApiKey);
    return live.size() == 1 && live[0].sz == "4" && live[0].tpTriggerPx == "33000";
  };
  ASSERT_TRUE(soon([&] { return new_protection() && g_pending_orders.size() == 1; })) << log_text();
  ASSERT_EQ(g_pending_orders.at(1)->ordId, ord_id) << "the resumed order was followed up before the new alert's";
  ASSERT_TRUE(soon_ticking(manual.clock, [&] { return g_pending_orders.size() == 0 && stored_rows() == 0; }))
      << log_text();
  const auto live = exchange_.live_algo_orders(kApiKey);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].sz, "4");
  EXPECT_EQ(live[0].tpTriggerPx, "33000");
  EXPECT_EQ(live[0].slTriggerPx, "28571.4");
  ASSERT_TRUE(flush_pending_order_store());
  EXPECT_EQ(commission(), "0.59");
}

// Two orders of one account and coin, the newer with other ratios: the older
// rests, the newer fills and its protection stands when the program dies. The
// older fills while it is down; after the restart its follow-up leaves the
// newer alert's take-profit and stop-loss standing, sized to the position.
TEST_F(ResumeTest, TheNewerOrdersProtectionStandsAcrossARestart) {
  ASSERT_NO_FATAL_FAILURE(start_with_one_order_stored());
  const std::string older = exchange_.orders(kApiKey).at(0).ordId;
  ASSERT_EQ(test::post_alert(receiving_->port(), long_alert(false, "1.1", "1.05")).rfind("HTTP/1.1 200 OK", 0), 0u);
  // The newer order's row written and gone again: what its follow-up left
  // standing was written before (or with) its removal.
  ASSERT_TRUE(soon([&] {
    const auto live = exchange_.live_algo_orders(kApiKey);
    return live.size() == 1 && live[0].tpTriggerPx == "33000" && g_pending_orders.size() == 1 &&
           flush_pending_order_store(100ms) && stored_rows() == 1;
  }, 20s)) << log_text();
  receiving_.reset();
  ASSERT_TRUE(exchange_.fill_order(older));

  start_program();
  // The coin's price step known before the resumed order is followed up, as
  // it is once the start's look-up has answered.
  ask_instrument_ticks_now({kInstrument});
  receive();
  ASSERT_TRUE(soon([&] { return stored_rows() == 0 && g_pending_orders.size() == 0; }, 20s)) << log_text();
  const auto live = exchange_.live_algo_orders(kApiKey);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].sz, "4");
  EXPECT_EQ(live[0].tpTriggerPx, "33000");
  EXPECT_EQ(live[0].slTriggerPx, "28571.4");
}

// The log after a restart. Two orders stored: one fills while the program is
// down, the other is canceled. The filled one's protective order fails at
// first, and the position is named bare: placed on a later pass, it is named
// again with the order now in place; refused for good, the resume's closing
// line names the position.
struct ProtectiveFailure {
  const char* name;
  bool for_good;
};

class ResumeWord : public ResumeTest, public ::testing::WithParamInterface<ProtectiveFailure> {};

TEST_P(ResumeWord, TheResumeEndsWithOneLineAndABarePositionProtectedLaterIsNamedAgain) {
  const bool for_good = GetParam().for_good;
  ASSERT_NO_FATAL_FAILURE(start_with_one_order_stored());
  ASSERT_EQ(test::post_alert(receiving_->port(), long_alert(true)).rfind("HTTP/1.1 200 OK", 0), 0u);
  ASSERT_TRUE(soon([&] { return placed_and_stored(2); })) << log_text();
  const auto placed = exchange_.orders(kApiKey);
  receiving_.reset();
  ASSERT_TRUE(exchange_.fill_order(placed.at(0).ordId));
  ASSERT_TRUE(exchange_.cancel_order(placed.at(1).ordId));
  if (for_good) {
    exchange_.fail_requests("POST /api/v5/trade/order-algo", "51000", "Parameter sz error", -1);
  } else {
    exchange_.set_fault("POST /api/v5/trade/order-algo", fake::Fault::http_500, kProtectionAttempts);
  }

  start_program();
  receive();
  ASSERT_TRUE(soon([&] { return log_text().find(kResumeDoneText) != std::string::npos; }, 20s)) << log_text();
  const std::string closing =
      "]==>\r\n" + std::string(kResumeDoneText) + "共2笔，成交1笔，计入任务累计1笔，未成交1笔\r\n已挂止盈止损的持仓：" +
      (for_good ? "0个\r\n持仓没有止盈止损保护，请立即处理：alice BTC-USDT-SWAP" : "1个") + "\r\n\r\n";
  EXPECT_NE(log_text().find(closing), std::string::npos) << log_text();
  const std::string again =
      "币种：BTC-USDT-SWAP\r\n持仓：2\r\n" + std::string(kBareNowProtected) + "\r\n委托类型：oco\r\n委托数量：2";
  EXPECT_EQ(log_text().find(again) != std::string::npos, !for_good) << log_text();
  // Every notice of the follow-up was queued before the closing line.
  wait_trade_notices_idle();
  EXPECT_EQ(notices_with("止盈止损下单失败："), 1u);
  EXPECT_EQ(notices_with(again), for_good ? 0u : 1u);
  EXPECT_EQ(exchange_.live_algo_orders(kApiKey).size(), for_good ? 0u : 1u);
  EXPECT_EQ(log_text().find(kResumeDoneText), log_text().rfind(kResumeDoneText)) << "one closing line";
}

INSTANTIATE_TEST_SUITE_P(Table, ResumeWord,
                         ::testing::Values(ProtectiveFailure{"PlacedLater", false},
                                           ProtectiveFailure{"RefusedForGood", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// An order the exchange refuses never executed: its row goes with it. Kept,
// the next start would look it up for 60 s and then tell the trader to check
// at OKX an order that never existed. The start's closing line counts only
// the order that was out.
TEST_F(ResumeTest, ARefusedOrderLeavesNothingForTheNextStartToLookUp) {
  ASSERT_NO_FATAL_FAILURE(start_with_one_order_stored());
  const std::string resting = exchange_.orders(kApiKey).at(0).ordId;
  exchange_.fail_requests("POST /api/v5/trade/order", "51008", "Insufficient margin", 1);
  ASSERT_EQ(test::post_alert(receiving_->port(), long_alert(false)).rfind("HTTP/1.1 200 OK", 0), 0u);
  ASSERT_TRUE(soon([&] { return log_text().find("Insufficient margin") != std::string::npos; })) << log_text();
  ASSERT_TRUE(flush_pending_order_store());
  receiving_.reset();
  ASSERT_TRUE(exchange_.fill_order(resting));
  ManualTime manual(*this);

  start_program();
  receive();
  ASSERT_TRUE(soon_ticking(
      manual.clock, [&] { return log_text().find(kResumeDoneText) != std::string::npos; }, 20s, 100ms))
      << log_text();
  EXPECT_NE(log_text().find(std::string(kResumeDoneText) + "共1笔，成交1笔"), std::string::npos) << log_text();
  EXPECT_EQ(log_text().find("请到OKX核对"), std::string::npos) << log_text();
  wait_trade_notices_idle();
  EXPECT_EQ(notices_with("请到OKX核对"), 0u);
}

// A second 开始接收 after an order of this run was followed up and removed,
// its row's removal waiting for a pexor.DB that another program holds: the
// reload reads that row still there, and leaves it (it is this run's), so
// the fill is noticed and counted once.
TEST_F(ResumeTest, AReloadLeavesTheRowOfAnOrderThisRunFollowedUp) {
  ASSERT_NO_FATAL_FAILURE(start_with_one_order_stored());
  SqliteDb holder;
  ASSERT_NO_FATAL_FAILURE(hold_database(holder));
  ASSERT_TRUE(exchange_.fill_order(exchange_.orders(kApiKey).at(0).ordId));
  ASSERT_TRUE(soon([&] { return g_pending_orders.size() == 0 && protected_once(); }, 20s)) << log_text();
  receiving_->stop(false);
  receive();
  // The reload has run (the writes that wait are kept apart meanwhile).
  ASSERT_TRUE(soon([&] { return flush_pending_order_store(); }, 20s));
  EXPECT_EQ(stored_rows(), 1) << "the removal went before the reload";
  ASSERT_NO_FATAL_FAILURE(release_and_expect_every_row_gone(holder));
  EXPECT_EQ(commission(), "0.29") << log_text();
  wait_trade_notices_idle();
  EXPECT_EQ(notices_with("成交方向：buy"), 1u);
}

// A second 开始接收 while another program holds pexor.DB: its reload queues
// behind a row's write that waits, the orders fill, their credits queue
// around the reload and their entries are followed up and removed before
// the database frees. No entry comes back, and every fill counts once.
TEST_F(ResumeTest, ASecondStartOfReceivingLoadsNoEntryBackAndCountsEveryFillOnce) {
  ASSERT_NO_FATAL_FAILURE(start_with_one_order_stored());
  SqliteDb holder;
  ASSERT_NO_FATAL_FAILURE(hold_database(holder));
  ASSERT_EQ(test::post_alert(receiving_->port(), long_alert(true)).rfind("HTTP/1.1 200 OK", 0), 0u);
  ASSERT_TRUE(soon([&] { return g_pending_orders.size() == 2; })) << log_text();
  receiving_->stop(false);
  receive();
  for (const auto& order : exchange_.orders(kApiKey)) ASSERT_TRUE(exchange_.fill_order(order.ordId));
  ASSERT_TRUE(soon([&] { return g_pending_orders.size() == 0; }, 20s)) << log_text();
  ASSERT_NO_FATAL_FAILURE(release_and_expect_every_row_gone(holder));
  EXPECT_EQ(commission(), "0.58") << log_text();
  const auto live = exchange_.live_algo_orders(kApiKey);
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].sz, "4");
}

// The task a row names trades another coin now (changed while the program
// was down): its order's fill is named, not credited to it nor to any other
// task, and the position is still protected with the order's own settings.
TEST_F(ResumeTest, AFillOfATaskThatNowTradesAnotherCoinIsNamedNotCredited) {
  const std::string ord_id = run_leaving_a_resting_order();
  sql(R"(UPDATE "transaction" SET "jiaoyi" = 'ETH-USDT-SWAP')");
  ASSERT_TRUE(exchange_.fill_order(ord_id));

  start_program();
  receive();
  ASSERT_TRUE(soon([&] { return protected_once() && stored_rows() == 0; })) << log_text();
  EXPECT_NE(log_text().find("订单：" + ord_id + "\r\n手续费：0.29\r\n本次利润：0\r\n"
                            "下单的任务已删除或已改做其他币种：该成交未计入任何任务"),
            std::string::npos)
      << log_text();
  ASSERT_TRUE(flush_pending_order_store());
  EXPECT_EQ(std::atof(commission().c_str()), 0.0) << commission();
}

// The task of a resting order is deleted while the program is down: at the
// next start no task trades its coin, so nothing asked the coin's price step
// ahead. The resumed order's fill is protected on that step all the same,
// asked once on the protective order's way.
TEST_F(ResumeTest, AResumedOrderOnACoinWithoutATaskIsProtectedOnTheCoinsPriceStep) {
  const std::string ord_id = run_leaving_a_resting_order();
  sql(R"(DELETE FROM "transaction")");
  ASSERT_TRUE(exchange_.fill_order(ord_id));
  exchange_.clear_requests();

  start_program();
  receive();
  ASSERT_TRUE(soon([&] { return protected_once() && stored_rows() == 0; })) << log_text();
  const auto live = exchange_.live_algo_orders(kApiKey);
  ASSERT_EQ(live.size(), 1u);
  // From the fill at 29000 with the order's 1.02 and 1.01, on BTC's step of 0.1.
  EXPECT_EQ(live[0].tpTriggerPx, "29580");
  EXPECT_EQ(live[0].slTriggerPx, "28712.9");  // 28712.871...
  EXPECT_EQ(exchange_.requests_to("/api/v5/public/instruments").size(), 1u);
  EXPECT_EQ(log_text().find("价格步长查询失败"), std::string::npos) << log_text();
}

// A row stored before the orders carried their protection (an older
// pexor.DB): the fill is counted, the protective orders in place stay, and
// the trader reads what the position has.
class WithoutSettings : public ResumeTest, public ::testing::WithParamInterface<bool> {};

TEST_P(WithoutSettings, ExistingProtectionIsLeftAndTheTraderIsTold) {
  const bool protected_before = GetParam();
  const std::string ord_id = run_leaving_a_resting_order();
  // The table as the previous version made it, with the row it wrote, and
  // no record of the protection standing.
  sql(R"(DROP TABLE "standing_protection";
         CREATE TABLE "old" AS SELECT "id", "ordId", "instId", "account_id", "task_id", "mode", "by_client_id",
           "queued_ms" FROM "pending_order";
         DROP TABLE "pending_order";
         CREATE TABLE "pending_order" ("id" INTEGER PRIMARY KEY AUTOINCREMENT, "ordId" TEXT DEFAULT '',
           "instId" TEXT DEFAULT '', "account_id" TEXT DEFAULT '', "task_id" TEXT DEFAULT '',
           "mode" TEXT DEFAULT '', "by_client_id" INTEGER DEFAULT 0, "queued_ms" INTEGER DEFAULT 0);
         INSERT INTO "pending_order" SELECT * FROM "old";
         DROP TABLE "old";)");
  ASSERT_TRUE(exchange_.fill_order(ord_id));
  if (protected_before) {
    fake::ExchangeAlgoOrder oco;
    oco.instId = kInstrument;
    oco.ordType = "oco";
    oco.side = "sell";
    oco.sz = "2";
    exchange_.add_algo_order(kApiKey, oco);
  }

  start_program();
  receive();
  const std::string told = protected_before ? "止盈止损委托保持不变" : "持仓没有止盈止损保护，请立即处理";
  ASSERT_TRUE(soon([&] { return stored_rows() == 0 && log_text().find(told) != std::string::npos; }))
      << log_text();
  EXPECT_NE(log_text().find("币种：BTC-USDT-SWAP\r\n持仓：2\r\n"), std::string::npos) << log_text();
  EXPECT_TRUE(exchange_.requests_to("/api/v5/trade/cancel-algos").empty());
  EXPECT_TRUE(exchange_.requests_to("/api/v5/trade/order-algo").empty());
  EXPECT_EQ(exchange_.live_algo_orders(kApiKey).size(), protected_before ? 1u : 0u);
  // The run-log line comes just before its notice is queued: wait for the
  // notice itself, then for anything else still queued.
  ASSERT_TRUE(soon([&] { return notices_with(told) >= 1; }));
  wait_trade_notices_idle();
  EXPECT_EQ(notices_with("账号备注：alice\r\n币种：BTC-USDT-SWAP\r\n持仓：2\r\n"), 1u);
  EXPECT_EQ(notices_with(told), 1u);
  ASSERT_TRUE(flush_pending_order_store());
  EXPECT_EQ(commission(), "0.29");
}

INSTANTIATE_TEST_SUITE_P(ProtectedOrBare, WithoutSettings, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Protected" : "Bare"; });

// The position cannot be read after a new fill: the fill counts once, and
// the entry is followed up again until the position is known; one that is
// never known is given up after its bound with a line and a notice.
struct PositionFailures {
  const char* name;
  int times;  // -1: always
};

class PositionReadFails : public ResumeTest, public ::testing::WithParamInterface<PositionFailures> {};

TEST_P(PositionReadFails, ProtectedOnceReadableNamedWhenNever) {
  const PositionFailures failures = GetParam();
  ManualTime manual(*this);
  start_program();
  receive();
  exchange_.set_fault("/api/v5/account/positions", fake::Fault::http_500, failures.times);
  ASSERT_EQ(test::post_alert(receiving_->port(), long_alert(false)).rfind("HTTP/1.1 200 OK", 0), 0u);

  if (failures.times > 0) {
    ASSERT_TRUE(soon_ticking(manual.clock, [&] { return protected_once() && g_pending_orders.size() == 0; }))
        << log_text();
    EXPECT_GE(exchange_.requests_to("/api/v5/account/positions").size(), static_cast<size_t>(failures.times + 1));
  } else {
    ASSERT_TRUE(soon_ticking(manual.clock, [&] {
      return exchange_.requests_to("/api/v5/account/positions").size() >= 3;
    })) << log_text();
    EXPECT_EQ(g_pending_orders.size(), 1u);
    EXPECT_EQ(log_text().find("持仓没有止盈止损保护"), std::string::npos) << "given up before its bound";
    manual.clock.advance(kPositionUnknownBound + 1s);
    ASSERT_TRUE(soon([&] { return log_text().find("持仓没有止盈止损保护，请立即处理") != std::string::npos; }))
        << log_text();
    EXPECT_NE(log_text().find("币种：BTC-USDT-SWAP\r\n持仓：未知\r\n持仓查询一直失败"), std::string::npos) << log_text();
    EXPECT_EQ(log_text().find("止盈止损委托保持不变"), std::string::npos) << log_text();
    EXPECT_TRUE(exchange_.live_algo_orders(kApiKey).empty());
    ASSERT_TRUE(soon([&] { return notices_with("持仓没有止盈止损保护，请立即处理") >= 1; }));
    wait_trade_notices_idle();
    EXPECT_EQ(notices_with("持仓没有止盈止损保护，请立即处理"), 1u);
    ASSERT_TRUE(soon([&] { return stored_rows() == 0; }));
  }
  // Counted once however often the entry was followed up; one fill notice.
  ASSERT_TRUE(flush_pending_order_store());
  EXPECT_EQ(commission(), "0.3");
  wait_trade_notices_idle();
  EXPECT_EQ(notices_with("成交方向：buy"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Table, PositionReadFails,
                         ::testing::Values(PositionFailures{"Once", 1}, PositionFailures{"FiveTimes", 5},
                                           PositionFailures{"Always", -1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace korvex::resume_test
