#include "app/pending_store.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <set>
#include <thread>

#include "app_test_util.h"
#include "scratch_database_test.h"
#include "support/trading_state.h"
#include "trading/order_follow_up.h"
#include "trading/pending_orders.h"
#include "trading/pending_store_writer.h"
#include "trading/pending_watcher.h"
#include "trading/run_log.h"
#include "watched_vfs.h"

namespace korvex {
namespace {

size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// Follow-ups as the watcher makes them, answered from a table by order id.
class FollowUpRecorder {
 public:
  explicit FollowUpRecorder(std::map<std::string, FollowUpResult> answers) : answers_(std::move(answers)) {}
  PendingFollowUp follow_up() {
    return [this](const PendingOrder& o) {
      std::lock_guard lock(mu_);
      seen_.push_back(o);
      cv_.notify_all();
      auto it = answers_.find(o.ordId);
      return it != answers_.end() ? it->second : FollowUpResult::kNotFilled;
    };
  }
  // The first follow-up of every id in `ids`; fails the test when one never comes.
  std::map<std::string, PendingOrder> wait_for(const std::set<std::string>& ids) {
    std::unique_lock lock(mu_);
    std::map<std::string, PendingOrder> first;
    const bool all = cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      first.clear();
      for (const PendingOrder& o : seen_)
        if (ids.count(o.ordId) != 0) first.emplace(o.ordId, o);
      return first.size() == ids.size();
    });
    EXPECT_TRUE(all) << "an entry was never followed up";
    return first;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, FollowUpResult> answers_;
  std::vector<PendingOrder> seen_;
};

class PendingStoreTest : public test::ScratchDatabaseTest {
 protected:
  void SetUp() override {
    test::reset_trading_state();
    ASSERT_NO_FATAL_FAILURE(ScratchDatabaseTest::SetUp());
    run(R"(INSERT INTO "user" ("name", "apikey") VALUES ('first', 'k1'), ('second', 'k2'), ('third', 'k3'))");
    run(R"(INSERT INTO "transaction" ("jiaoyi", "password", "notes", "index") VALUES ('BTC-USDT-SWAP', 'a', '{}', '1'),
           ('BTC-USDT-SWAP', 'b', '{}', '1'))");
  }
  void TearDown() override {
    stop_pending_order_watcher();
    flush_pending_order_store();
    set_pending_order_store(nullptr);
    store_.reset();
    test::reset_trading_state();
  }

  // A new program start: nothing in memory, the store over the same file,
  // the records loaded and the table's store installed.
  void start_program() {
    stop_pending_order_watcher();
    set_pending_order_store(nullptr);
    test::reset_trading_state();
    set_log_sink(log_);
    store_.reset();
    store_ = std::make_shared<Store>(boxes_, secrets_);
    ASSERT_TRUE(store_->open_database(path_, std::chrono::milliseconds(0)));
    store_->load_tasks();
    store_->load_accounts();
    ASSERT_GE(g_accounts.size(), 2u);
    install_pending_order_store(store_);
  }

  void run(const std::string& sql) { ASSERT_TRUE(raw_.exec_script(sql)) << raw_.error_message(); }

  std::vector<std::string> stored_orders() {
    std::vector<std::string> ids;
    SqliteStatement st = raw_.prepare(R"(SELECT "ordId" FROM "pending_order" ORDER BY "id")");
    while (st.step() == SqliteStatement::Step::Row) ids.push_back(st.text("ordId"));
    return ids;
  }

  // The columns of a table as SQLite describes them.
  static std::vector<std::string> columns(SqliteDb& db, const std::string& table) {
    std::vector<std::string> out;
    SqliteStatement st = db.prepare("PRAGMA table_info(\"" + table + "\")");
    while (st.step() == SqliteStatement::Step::Row)
      out.push_back(st.text("name") + " " + st.text("type") + " " + st.text("dflt_value") + " " + st.text("pk"));
    return out;
  }

  PendingOrder order(const std::string& id, size_t account, size_t task) {
    PendingOrder o;
    o.ordId = id;
    o.instId = "BTC-USDT-SWAP";
    o.account_index = static_cast<int32_t>(account);
    o.account = g_accounts.at(account);
    o.task = g_tasks.at(task);
    return o;
  }

  test::SilentBoxes boxes_;
  std::shared_ptr<Store> store_;
};

TEST_F(PendingStoreTest, EntriesLeftAtCloseAreFollowedUpAfterARestart) {
  start_program();
  PendingOrder client = order("Kx2-open", 2, 2);
  client.mode = "1";
  client.by_client_id = true;
  g_pending_orders.append(order("111", 1, 1));
  g_pending_orders.append(client);
  g_pending_orders.append(order("done", 1, 2));
  g_pending_orders.append(order("orphan", 3, 1));
  const std::vector<PendingOrder> queued = g_pending_orders.snapshot();
  g_receiving = 1;
  finish_pending_orders(std::chrono::seconds(5),
                        FollowUpRecorder({{"done", FollowUpResult::kHandled}}).follow_up());
  EXPECT_EQ(stored_orders(), (std::vector<std::string>{"111", "Kx2-open", "orphan"}));
  for (const PendingOrder& o : g_pending_orders.snapshot()) EXPECT_NE(o.stored_id, 0) << o.ordId;
  const std::string log = log_->all_text(0);
  EXPECT_NE(log.find("订单：111\r\n程序关闭时订单仍未跟进完成，请到OKX核对"), std::string::npos) << log;
  EXPECT_NE(log.find("客户订单号：Kx2-open\r\n程序关闭时订单仍未跟进完成，请到OKX核对"), std::string::npos) << log;

  // Accounts now sit at other positions (the entries find them by id), and
  // the third is gone: its entry cannot be followed up and stays stored.
  run(R"(DELETE FROM "user" WHERE "name" = 'third')");
  run(R"(INSERT INTO "user" ("id", "name", "apikey") VALUES (0, 'zero', 'k0'))");
  start_program();
  ASSERT_EQ(g_pending_orders.size(), 0u);
  g_receiving = 1;
  FollowUpRecorder recorder({{"111", FollowUpResult::kHandled}});
  start_pending_order_watcher(recorder.follow_up());
  const auto seen = recorder.wait_for({"111", "Kx2-open"});
  stop_pending_order_watcher();

  struct Expect {
    const char* id;
    const char* account;
    const char* task_id;
    const char* mode;
    bool by_client_id;
    int64_t queued_ms;
  };
  for (const Expect& e : {Expect{"111", "first", "1", "", false, queued[0].queued_ms},
                          Expect{"Kx2-open", "second", "2", "1", true, queued[1].queued_ms}}) {
    SCOPED_TRACE(e.id);
    ASSERT_EQ(seen.count(e.id), 1u);
    const PendingOrder& o = seen.at(e.id);
    ASSERT_TRUE(o.account);
    EXPECT_EQ(o.account->name, e.account);
    EXPECT_EQ(o.account_index, static_cast<int32_t>(g_accounts.index_of(o.account.get())));
    EXPECT_NE(o.account->id, std::to_string(o.account_index));
    ASSERT_TRUE(o.task);
    EXPECT_EQ(o.task->id, e.task_id);
    EXPECT_EQ(o.mode, e.mode);
    EXPECT_EQ(o.by_client_id, e.by_client_id);
    EXPECT_EQ(o.queued_ms, e.queued_ms);
    EXPECT_NE(o.stored_id, 0);
  }
  ASSERT_TRUE(flush_pending_order_store());
  EXPECT_EQ(stored_orders(), (std::vector<std::string>{"Kx2-open", "orphan"}));
  const std::string restarted = log_->all_text(0);
  EXPECT_NE(restarted.find("订单：111\r\n继续跟进上次未完成的订单"), std::string::npos) << restarted;
  EXPECT_NE(restarted.find("账号ID：3\r\n币种：BTC-USDT-SWAP\r\n订单：orphan\r\n上次未跟进完成的订单找不到所属账号，请到OKX核对"),
            std::string::npos)
      << restarted;

  // Loaded again on the next start of receiving only when not in memory.
  start_pending_order_watcher(recorder.follow_up());
  stop_pending_order_watcher();
  ASSERT_TRUE(flush_pending_order_store());
  EXPECT_EQ(g_pending_orders.size(), 1u);
}

TEST_F(PendingStoreTest, AnOlderDatabaseGetsTheTableAsTheSchemaHasIt) {
  const std::vector<std::string> shipped = columns(raw_, "pending_order");
  ASSERT_FALSE(shipped.empty());
  run(R"(DROP TABLE "pending_order")");
  start_program();
  EXPECT_EQ(columns(raw_, "pending_order"), shipped);
  g_pending_orders.append(order("1", 1, 1));
  ASSERT_TRUE(flush_pending_order_store());
  EXPECT_EQ(stored_orders(), (std::vector<std::string>{"1"}));
}

TEST_F(PendingStoreTest, ALockedDatabaseLosesNoEntryAndAFailedRemovalIsRetried) {
  start_program();
  g_pending_orders.append(order("kept", 1, 1));
  ASSERT_TRUE(flush_pending_order_store());
  ASSERT_EQ(stored_orders(), (std::vector<std::string>{"kept"}));

  // Another program holds the database: nothing can be written, and the
  // run log says so once.
  run("BEGIN EXCLUSIVE");
  g_pending_orders.append(order("unstored", 2, 1));
  ASSERT_TRUE(flush_pending_order_store());
  const auto entries = g_pending_orders.snapshot();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].stored_id, 0);
  const auto held_lines = [&] { return count_of(log_->all_text(0), std::string(kRowsWaitForDatabase)); };
  EXPECT_EQ(held_lines(), 1u) << log_->all_text(0);

  // "kept" is found filled while the lock lasts: its row cannot go yet.
  g_receiving = 1;
  FollowUpRecorder recorder({{"kept", FollowUpResult::kHandled}, {"unstored", FollowUpResult::kHandled}});
  start_pending_order_watcher(recorder.follow_up());
  recorder.wait_for({"kept", "unstored"});
  stop_pending_order_watcher();
  EXPECT_EQ(g_pending_orders.size(), 0u);
  ASSERT_TRUE(flush_pending_order_store());
  EXPECT_EQ(held_lines(), 1u) << log_->all_text(0);
  run("COMMIT");
  // The writer tries the failed removal again by itself once the database
  // is free (a read here waits for the writer rather than read nothing).
  raw_.set_busy_timeout(std::chrono::seconds(5));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!stored_orders().empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(stored_orders().empty());
  ASSERT_TRUE(flush_pending_order_store());
  EXPECT_EQ(count_of(log_->all_text(0), std::string(kRowsWrittenAgain)), 1u) << log_->all_text(0);

  g_pending_orders.append(order("next", 1, 1));
  ASSERT_TRUE(flush_pending_order_store());
  EXPECT_EQ(stored_orders(), (std::vector<std::string>{"next"}));
}

// A long run's writes never run a checkpoint, with its disk syncs, on their
// own thread, where a placement waiting for its row would wait for it too:
// the WAL is copied into pexor.DB (and the file synced) beside them.
TEST_F(PendingStoreTest, NoWriteRunsACheckpointOneRunsBesideThem) {
  test::WatchedVfs vfs;  // the store's connections are opened through it
  // ... and are closed before it goes, however the test ends.
  const std::shared_ptr<void> close_first(nullptr, [this](void*) {
    set_pending_order_store(nullptr);
    store_.reset();
  });
  start_program();
  vfs.forget();
  // One commit per entry, of two pages or more: the WAL passes its
  // threshold well before the last.
  for (int i = 0; i < 1000; ++i) {
    g_pending_orders.append(order("o" + std::to_string(i), 1, 1));
    ASSERT_TRUE(flush_pending_order_store());
  }
  // Once the writes pause, a checkpoint copies the WAL whole and syncs the file.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (vfs.syncing().empty() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  const auto syncing = vfs.syncing();
  ASSERT_FALSE(syncing.empty()) << "no checkpoint ran";
  ASSERT_FALSE(vfs.writing().empty());
  for (const std::thread::id& id : syncing) EXPECT_EQ(vfs.writing().count(id), 0u) << "a write ran a checkpoint";
}

}  // namespace
}  // namespace korvex
