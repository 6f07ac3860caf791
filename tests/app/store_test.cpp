/*
 * Tests the Store, which loads account and task rows from the SQLite file into the shared arrays
 * g_accounts and g_tasks, and writes follow choices, totals, deletions and new accounts back. It
 * reports problems through a MessageBoxes and the run log. Most tests use StoreTest, whose restart
 * clears the arrays and builds a new Store over the same scratch file and key, so a round trip
 * shows only what the file itself carries. Other tests build a Store by hand over a missing,
 * damaged, locked, empty or fault-injected file. A separate raw connection writes rows and reads
 * them back without going through the Store, and boxes are recorded rather than shown, so each
 * test can count and compare them.
 */
#include "app/store.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <thread>
#include <tuple>

#include "app/pending_store.h"
#include "app_test_util.h"
#include "scratch_database_test.h"
#include "faulty_vfs.h"
#include "trading/run_log.h"

namespace korvex {
namespace {

// Records each box's text, title and icon instead of showing it, under a mutex, because
// ConcurrentLoadsAddEachRowOnce loads from several threads at once.
class RecordingBoxes : public MessageBoxes {
 public:
  struct Box {
    std::string text, title;
    Icon icon;
  };
  void show(std::string_view text, std::string_view title, Icon icon) override {
    std::lock_guard lock(mu);
    shown.push_back({std::string(text), std::string(title), icon});
  }
  std::mutex mu;
  // Kept in call order, so tests can index it to see which message came first; it is read without
  // the lock only after the showing threads have finished.
  std::vector<Box> shown;
};

// Fixture over a scratch database from ScratchDatabaseTest, which supplies path_, raw_, secrets_,
// dir_ and log_ as used below; each test starts with empty arrays and an open Store.
class StoreTest : public test::ScratchDatabaseTest {
 protected:
  void SetUp() override {
    // The arrays are global and outlive a test, so rows left by an earlier test would count as
    // already loaded and be skipped.
    g_accounts.clear();
    g_tasks.clear();
    // Wrapped so that a fatal failure in the base set-up ends this SetUp before restart tries to
    // open the file.
    ASSERT_NO_FATAL_FAILURE(ScratchDatabaseTest::SetUp());
    restart();
  }
  void TearDown() override {
    // The Store is destroyed before the log sink is detached and the arrays are cleared.
    store_.reset();
    set_log_sink(nullptr);
    g_accounts.clear();
    g_tasks.clear();
  }

  // A new program start: empty arrays, a store over the same file and key.
  void restart() {
    // The old Store goes first, so none of its loads survive into the new one.
    store_.reset();
    g_accounts.clear();
    g_tasks.clear();
    // Boxes from before the restart are dropped, so each phase of a test counts only its own
    // messages.
    boxes_.shown.clear();
    store_ = std::make_unique<Store>(boxes_, secrets_);
    ASSERT_TRUE(store_->open_database(path_, std::chrono::milliseconds(0)));
  }

  // Inserts a transaction row through the raw connection with fixed notes '{}' and index '1'; ids
  // follow insertion order, so the first call gives id 1, the key later used with g_tasks.at.
  void add_task(const std::string& jiaoyi, const std::string& password) {
    SqliteStatement st = raw_.prepare(
        R"(INSERT INTO "transaction" ("jiaoyi", "password", "notes", "index") VALUES (?, ?, '{}', '1'))");
    st.bind(1, jiaoyi).bind(2, password);
    ASSERT_TRUE(st.run());
  }
  // Inserts a user row with apikey 'key-' plus the name and plain PASSPHRASE 'pp' and Skey 'sk';
  // the empty documentary and password default loads as no follow choice.
  void add_user(const std::string& name, const std::string& documentary = "",
                const std::string& password = "") {
    SqliteStatement st = raw_.prepare(
        R"(INSERT INTO "user" ("name", "apikey", "PASSPHRASE", "Skey", "documentary", "password") VALUES (?, 'key-' || ?, 'pp', 'sk', ?, ?))");
    st.bind(1, name).bind(2, name).bind(3, documentary).bind(4, password);
    ASSERT_TRUE(st.run());
  }
  // Reads one user column as text by row id through the raw connection; '<no row>' makes a missing
  // row fail the comparison visibly.
  std::string user_column(int64_t id, const char* column) {
    SqliteStatement st = raw_.prepare(R"(SELECT * FROM "user" WHERE "id" = ?)");
    st.bind(1, id);
    return st.step() == SqliteStatement::Step::Row ? st.text(column) : "<no row>";
  }
  // Counts a table's rows by name, or gives -1 when the query returns no row.
  int64_t count(const char* table) {
    SqliteStatement st = raw_.prepare(std::string("SELECT count(*) AS n FROM \"") + table + "\"");
    return st.step() == SqliteStatement::Step::Row ? st.integer("n") : -1;
  }

  RecordingBoxes boxes_;
  std::unique_ptr<Store> store_;
};

TEST(StoreHelpers, FollowTextsAndChoices) {
  // An empty documentary gives the placeholder cell whatever the password; a non-empty one is
  // followed by 秘钥 and the password, even when the password is empty.
  EXPECT_EQ(follow_text("", ""), "请选择交易对");
  EXPECT_EQ(follow_text("", "k"), "请选择交易对");
  EXPECT_EQ(follow_text("点我接收所有信号", ""), "点我接收所有信号秘钥");
  EXPECT_EQ(follow_text("BTC-USDT-SWAP", "k1"), "BTC-USDT-SWAP秘钥k1");

  struct {
    const char* title;
    const char* documentary;
    const char* password;
  } cases[] = {
      {"点我不跟单", "", ""},
      {"点我接收所有信号", "点我接收所有信号", ""},
      {"BTC-USDT-SWAP秘钥k1", "BTC-USDT-SWAP", "k1"},
      {"ETH-USDT-SWAP秘钥a秘钥b", "ETH-USDT-SWAP", "b"},  // before the first, after the last
  };
  // A title splits at 秘钥: the documentary is the text before the first separator and the password
  // the text after the last, so 'a秘钥b' yields b; 点我不跟单 gives two empty fields.
  for (const auto& c : cases) {
    FollowChoice choice = follow_choice_of(c.title);
    EXPECT_EQ(choice.documentary, c.documentary) << c.title;
    EXPECT_EQ(choice.password, c.password) << c.title;
  }
  EXPECT_EQ(float_text(12.3456789f), "12.3457");
  EXPECT_EQ(float_text(0.0f), "0");
  EXPECT_EQ(float_text(-1e-7f), "-1e-07");
}

// Three files that cannot be opened: a missing path, 4096 'x' bytes, and a file held under an
// exclusive lock; each gives exactly one error box naming its own reason.
TEST(StoreOpen, UnusableDatabaseShowsItsMessageOnce) {
  test::TempDir dir;
  const auto missing = dir.path() / "pexor.DB";
  const auto garbage = dir.path() / "garbage.DB";
  {
    std::ofstream out(garbage, std::ios::binary);
    out << std::string(4096, 'x');
  }
  const auto locked = dir.path() / "locked.DB";
  ASSERT_TRUE(test::make_database(locked));
  SqliteDb holder;
  ASSERT_TRUE(holder.open(locked));
  // The BEGIN EXCLUSIVE is never committed, so holder keeps its lock for the whole loop and the
  // Store's open of locked runs into it.
  ASSERT_TRUE(holder.exec_script("BEGIN EXCLUSIVE; INSERT INTO \"user\" (\"name\") VALUES ('x');"));

  for (const auto& [path, reason] : {std::pair{missing, "\n无法打开" + missing.string() + "（unable to open database file）"},
                                      std::pair{garbage, "\n无法读取" + garbage.string() + "（file is not a database）"},
                                      std::pair{locked, std::string("\npexor.DB被其他程序锁定（database is locked）")}}) {
    g_accounts.clear();
    g_tasks.clear();
    RecordingBoxes boxes;
    SecretBox secrets(dir.path() / "secret.key");
    Store store(boxes, secrets);
    // A failed open leaves the Store without a connection for the loads that follow.
    EXPECT_FALSE(store.open_database(path, std::chrono::milliseconds(0))) << path;
    ASSERT_EQ(boxes.shown.size(), 1u) << path;
    // The box's first line is the runtime's; the reason follows.
    EXPECT_EQ(boxes.shown[0].text.rfind("连接SQLite数据库错误！请检查。" + reason, 0), 0u) << boxes.shown[0].text;
    EXPECT_EQ(boxes.shown[0].title, "系统提示");
    EXPECT_EQ(boxes.shown[0].icon, MessageBoxes::Icon::Error);

    // Later account loads fail silently; task loads show SQLite's message.
    EXPECT_FALSE(store.load_accounts().queried);
    // Still one box: the account load failed without showing anything.
    EXPECT_EQ(boxes.shown.size(), 1u);
    EXPECT_FALSE(store.load_tasks().queried);
    // The task load adds a second box titled 信息：; its text comes from SQLite and is only checked
    // to be non-empty.
    ASSERT_EQ(boxes.shown.size(), 2u);
    EXPECT_FALSE(boxes.shown[1].text.empty());
    EXPECT_EQ(boxes.shown[1].title, "信息：");
    EXPECT_EQ(g_accounts.size(), 0u);
  }
  // Checked after all three opens and their loads, so none of them created the missing file.
  EXPECT_FALSE(std::filesystem::exists(missing)) << "the program never creates the file";
}

// What the trader sees of a database that cannot be written, and of every
// write that then fails: the start names the reason, each failed write names
// its row and SQLite's message in the run log.
TEST(StoreOpen, WriteProblemsAreNamedAtStartAndAtEveryFailedWrite) {
  using Fault = test::FaultyVfs::Fault;
  // One write problem: either a FaultyVfs fault or a schema change made before the start, together
  // with the expected start message and the SQLite message of the failed follow-choice write.
  struct Case {
    const char* what;
    std::optional<Fault> fault;
    const char* schema_change;  // run on the new file before the start
    const char* at_start;       // in the box and the run log
    const char* write_error;    // SQLite's message of the failed follow choice ("": it is stored)
  };
  const Case cases[] = {
      {"read-only file", Fault::ReadOnlyFile, nullptr, "pexor.DB是只读文件，无法写入（attempt to write a readonly database）",
       "attempt to write a readonly database"},
      {"read-only folder", Fault::ReadOnlyFolder, nullptr, "pexor.DB所在的文件夹不可写，无法写入（unable to open database file）",
       "unable to open database file"},
      {"full disk", Fault::FullDisk, nullptr, "磁盘已满，无法写入pexor.DB（database or disk is full）",
       "database or disk is full"},
      {"a missing column", std::nullopt, R"(ALTER TABLE "transaction" DROP COLUMN "signal")", "表transaction缺少列signal", ""},
      {"a missing table", std::nullopt, R"(DROP TABLE "transaction")", "缺少表transaction", ""},
  };
  // Each case gets its own directory and file, so a fault or a dropped table never carries into
  // the next case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const auto path = dir.path() / "pexor.DB";
    {
      SqliteDb raw;
      // raw goes out of scope at the end of this block, before the Store opens the file.
      ASSERT_TRUE(test::make_scratch_database(path, raw));
      ASSERT_TRUE(raw.exec_script(R"(INSERT INTO "user" ("name", "apikey") VALUES ('alice', 'k'))"));
      if (c.schema_change) {
        ASSERT_TRUE(raw.exec_script(c.schema_change)) << raw.error_message();
      }
    }
    g_accounts.clear();
    g_tasks.clear();
    auto log = std::make_shared<MemoryLogSink>();
    set_log_sink(log);
    std::optional<test::FaultyVfs> vfs;
    // vfs is emplaced only for fault cases, after the file was prepared normally above, and it
    // lives until the end of the iteration.
    if (c.fault) vfs.emplace(*c.fault);
    RecordingBoxes boxes;
    SecretBox secrets(dir.path() / "secret.key");
    Store store(boxes, secrets);
    // A usable file with a problem stays open: what can be read is read.
    EXPECT_TRUE(store.open_database(path, std::chrono::milliseconds(0)));
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].text, std::string("连接SQLite数据库错误！请检查。\n") + c.at_start);
    // The start writes one run-log entry, prefixed 数据库检查：, that repeats the box's reason.
    ASSERT_EQ(log->entries(0).size(), 1u);
    EXPECT_NE(log->entries(0)[0].find(std::string("数据库检查：") + c.at_start), std::string::npos);
    // The user row still loads, and alice becomes account 1.
    ASSERT_EQ(store.load_accounts().added.size(), 1u);
    // The in-memory record takes the choice in every case; only the cases with a write_error log a
    // second entry.
    store.apply_follow_choice(1, "点我接收所有信号");
    EXPECT_EQ(g_accounts.at(1)->documentary, "点我接收所有信号");
    const auto entries = log->entries(0);
    // An empty write_error means the choice was stored: the schema cases damage only the
    // transaction table, and the follow choice is written to user.
    if (*c.write_error == '\0') {
      EXPECT_EQ(entries.size(), 1u);
    } else {
      ASSERT_EQ(entries.size(), 2u);
      // After the failed write, the failure text is at index 0 while the start message was at
      // index 0 before, so the newest entry comes first.
      EXPECT_NE(entries[0].find(std::string("跟单选择未能写入pexor.DB（账号alice，user表id=1，选择点我接收所有信号秘钥）：") + c.write_error),
                std::string::npos)
          << entries[0];
    }
    set_log_sink(nullptr);
  }
  g_accounts.clear();
}

// A 0-byte pexor.DB (a copy that failed, a disk that filled): reported as
// broken, and left exactly as it is for the trader to replace.
TEST(StoreOpen, AZeroBytePexorDbIsReportedAndNeverWritten) {
  test::TempDir dir;
  const auto path = dir.path() / "pexor.DB";
  // Opening the stream and closing it at once leaves a file of 0 bytes.
  std::ofstream(path, std::ios::binary).close();
  g_accounts.clear();
  g_tasks.clear();
  auto log = std::make_shared<MemoryLogSink>();
  set_log_sink(log);
  RecordingBoxes boxes;
  SecretBox secrets(dir.path() / "secret.key");
  auto store = std::make_shared<Store>(boxes, secrets);
  // The result goes unchecked; what matters is the single box that names both tables as missing,
  // joined by ；.
  store->open_database(path, std::chrono::milliseconds(0));
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_EQ(boxes.shown[0].text, "连接SQLite数据库错误！请检查。\n缺少表user；缺少表transaction");

  // Everything the start does with the store, and an order to follow up.
  store->load_accounts();
  store->load_tasks();
  // A pending-order store over the same Store; each of its calls is expected to fail with an error
  // text instead of creating its table in the empty file.
  SqlitePendingOrderStore pending(store);
  std::string error;
  EXPECT_FALSE(pending.create_table(error));
  EXPECT_FALSE(error.empty());
  error.clear();
  // One step carrying the order id, the instrument and the account id of a pending order.
  std::vector<StoreStep> steps(1);
  steps[0].row.ordId = "ord-1";
  steps[0].row.instId = "BTC-USDT-SWAP";
  steps[0].row.account_id = "1";
  EXPECT_FALSE(pending.write(steps, error, {}));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(pending.load(error).has_value());
  store->close_database();
  set_log_sink(nullptr);
  // The whole sequence, close included, leaves the file at 0 bytes, so nothing wrote a header or a
  // table.
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
}

// While the program has it open, pexor.DB runs in WAL (a commit needs no
// disk sync); closed, it is an ordinary rollback-journal file again, with
// everything committed in it, for any program that opens it next.
TEST(StoreOpen, WalWhileOpenAnOrdinaryFileAfterTheClose) {
  test::TempDir dir;
  const auto path = dir.path() / "pexor.DB";
  ASSERT_TRUE(test::make_database(path));
  g_accounts.clear();
  g_tasks.clear();
  RecordingBoxes boxes;
  SecretBox secrets(dir.path() / "secret.key");
  auto store = std::make_shared<Store>(boxes, secrets);
  ASSERT_TRUE(store->open_database(path, std::chrono::milliseconds(0)));
  auto pragma = [&](const char* name) {
    SqliteDb db;
    if (!db.open(path)) return std::string("<no database>");
    SqliteStatement st = db.prepare(std::string("PRAGMA ") + name);
    return st.step() == SqliteStatement::Step::Row ? st.text(name) : std::string("<none>");
  };
  EXPECT_EQ(pragma("journal_mode"), "wal");
  SqlitePendingOrderStore pending(store);
  std::string error;
  ASSERT_TRUE(pending.create_table(error)) << error;
  std::vector<StoreStep> steps(1);
  steps[0].row.ordId = "ord-1";
  steps[0].row.instId = "BTC-USDT-SWAP";
  steps[0].row.account_id = "1";
  // A write committed while the file is in WAL, which must be found in the file after the close.
  ASSERT_TRUE(pending.write(steps, error, {})) << error;

  store->close_database();
  // close_database leaves no -wal file beside the database, and a fresh connection below sees
  // journal_mode delete again.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "pexor.DB-wal"));
  EXPECT_EQ(pragma("journal_mode"), "delete");
  SqliteDb db;
  ASSERT_TRUE(db.open(path));
  SqliteStatement row = db.prepare(R"(SELECT "ordId" FROM "pending_order")");
  ASSERT_EQ(row.step(), SqliteStatement::Step::Row);
  EXPECT_EQ(row.text("ordId"), "ord-1");
}

TEST(StoreOpen, ADatabaseLockedAtStartIsOpenedByTheNextAction) {
  test::TempDir dir;
  const auto path = dir.path() / "pexor.DB";
  SqliteDb holder;
  ASSERT_TRUE(test::make_scratch_database(path, holder));
  ASSERT_TRUE(holder.exec_script(R"(INSERT INTO "user" ("name", "apikey") VALUES ('alice', 'k'))"));
  // holder has alice's row committed and keeps an uncommitted update open under an exclusive lock.
  ASSERT_TRUE(holder.exec_script(R"(BEGIN EXCLUSIVE; UPDATE "user" SET "apikey" = 'k2')"));
  g_accounts.clear();
  auto log = std::make_shared<MemoryLogSink>();
  set_log_sink(log);
  RecordingBoxes boxes;
  SecretBox secrets(dir.path() / "secret.key");
  Store store(boxes, secrets);
  // The open fails at once while holder's lock is in place and shows one box.
  EXPECT_FALSE(store.open_database(path, std::chrono::milliseconds(0)));
  ASSERT_EQ(boxes.shown.size(), 1u);
  EXPECT_NE(boxes.shown[0].text.find("pexor.DB被其他程序锁定"), std::string::npos);
  // Still locked: the action fails as before, quietly.
  EXPECT_FALSE(store.load_accounts().queried);
  // The other program lets go: the next action opens it and loads.
  ASSERT_TRUE(holder.exec_script("COMMIT"));
  // After the COMMIT, this load reopens the file: it reports queried and adds alice, and the
  // reopen goes to the run log, not to a box.
  const AccountLoad load = store.load_accounts();
  EXPECT_TRUE(load.queried);
  EXPECT_EQ(load.added.size(), 1u);
  EXPECT_EQ(boxes.shown.size(), 1u);
  EXPECT_NE(log->all_text(0).find("pexor.DB已重新打开"), std::string::npos);
  // The reopened connection writes as well: holder reads the new documentary back.
  store.apply_follow_choice(1, "点我接收所有信号");
  SqliteStatement read = holder.prepare(R"(SELECT "documentary" FROM "user")");
  ASSERT_EQ(read.step(), SqliteStatement::Step::Row);
  EXPECT_EQ(read.text("documentary"), "点我接收所有信号");
  set_log_sink(nullptr);
  g_accounts.clear();
}

// Loads add only rows whose key is not yet in the arrays: accounts by name, tasks by their
// instrument and password pair.
TEST_F(StoreTest, LoadsAddOnlyWhatIsNotLoaded) {
  add_user("alice", "BTC-USDT-SWAP", "k1");
  add_user("bob");
  add_user("alice");  // a second row of a loaded name
  add_task("BTC-USDT-SWAP", "k1");
  add_task("ETH-USDT-SWAP", "k2");
  add_task("BTC-USDT-SWAP", "k1");  // duplicate pair
  add_task("BTC-USDT-SWAP", "k3");

  AccountLoad accounts = store_->load_accounts();
  ASSERT_TRUE(accounts.queried);
  ASSERT_EQ(accounts.added.size(), 2u);
  // An AccountListRow holds the name, the apikey, three empty cells, the follow cell built from
  // documentary and password, and the row id as text.
  EXPECT_EQ(accounts.added[0], (AccountListRow{"alice", "key-alice", "", "", "", "BTC-USDT-SWAP秘钥k1", "1"}));
  EXPECT_EQ(accounts.added[1], (AccountListRow{"bob", "key-bob", "", "", "", "请选择交易对", "2"}));
  ASSERT_EQ(g_accounts.size(), 2u);
  auto alice = g_accounts.at(1);
  EXPECT_EQ(alice->PASSPHRASE, "pp");  // plain legacy values load as they are
  EXPECT_EQ(alice->Skey, "sk");
  // A freshly loaded account has no robot handle: 0.
  EXPECT_EQ(alice->robot_handle, 0);
  EXPECT_EQ(account_name_loaded(g_accounts, "alice"), 1);
  EXPECT_EQ(account_name_loaded("alice "), 0);

  TaskLoad tasks = store_->load_tasks();
  ASSERT_TRUE(tasks.queried);
  ASSERT_EQ(tasks.added.size(), 3u);
  // A TaskListRow holds the instrument, profit, commission, signal, row id and password; a new row
  // shows 0, 0 and an empty signal.
  EXPECT_EQ(tasks.added[0], (TaskListRow{"BTC-USDT-SWAP", "0", "0", "", "1", "k1"}));
  // Row 3 repeated the pair of row 1 and was skipped, so the third added task carries id 4.
  EXPECT_EQ(tasks.added[2], (TaskListRow{"BTC-USDT-SWAP", "0", "0", "", "4", "k3"}));
  EXPECT_EQ(task_is_loaded("BTC-USDT-SWAP", "k3"), 1);
  EXPECT_EQ(task_is_loaded("BTC-USDT-SWAP", "k2"), 0);

  // A second load adds nothing but gives the totals in memory now.
  add_user("carol");
  // Changes a total only in memory, to show that the second load reports totals from the records,
  // not from the file.
  g_tasks.at(2)->profit = 1.5f;
  // Only carol is new.
  EXPECT_EQ(store_->load_accounts().added.size(), 1u);
  TaskLoad again = store_->load_tasks();
  EXPECT_TRUE(again.added.empty());
  ASSERT_EQ(again.totals.size(), 3u);
  // totals[1] is the ETH task: profit 1.5 written by float_text, commission 0 and an empty signal.
  EXPECT_EQ(again.totals[1], (TaskTotalsCells{"1.5", "0", ""}));
  EXPECT_EQ(g_accounts.size(), 3u);
  EXPECT_EQ(g_tasks.size(), 3u);
  EXPECT_TRUE(boxes_.shown.empty());
}

// follow_items has one item per task row, duplicates included, followed by the two fixed items;
// with no task rows it has nothing at all.
TEST_F(StoreTest, FollowItems) {
  add_user("alice");
  store_->load_accounts();
  EXPECT_TRUE(store_->follow_items().empty()) << "no task: not even the fixed items";

  add_task("BTC-USDT-SWAP", "k1");
  add_task("ETH-USDT-SWAP", "k2");
  add_task("BTC-USDT-SWAP", "k1");  // every row gives an item
  // The items are gathered by load_accounts; after clear_follow_items the next load fills them
  // again from the task rows.
  store_->clear_follow_items();
  EXPECT_TRUE(store_->follow_items().empty());
  store_->load_accounts();
  EXPECT_EQ(store_->follow_items(),
            (std::vector<std::string>{"BTC-USDT-SWAP秘钥k1", "ETH-USDT-SWAP秘钥k2", "BTC-USDT-SWAP秘钥k1",
                                      "点我不跟单", "点我接收所有信号"}));

  // A failing task query: SQLite's message, an empty drop-down, new accounts kept.
  ASSERT_TRUE(raw_.exec_script(R"(DROP TABLE "transaction")"));
  // With the transaction table gone, the account load still adds bob, but the items stay empty and
  // one 信息： box carries SQLite's message naming the table.
  add_user("bob");
  AccountLoad load = store_->load_accounts();
  EXPECT_EQ(load.added.size(), 1u);
  EXPECT_TRUE(store_->follow_items().empty());
  ASSERT_EQ(boxes_.shown.size(), 1u);
  EXPECT_NE(boxes_.shown[0].text.find("transaction"), std::string::npos);
  EXPECT_EQ(boxes_.shown[0].title, "信息：");
}

// Each choice is written both to the record and to the user row, and after a restart the follow
// cell rebuilt from the row shows it.
TEST_F(StoreTest, FollowChoiceIsStoredAndReadBack) {
  add_user("alice", "OLD-USDT-SWAP", "old");
  add_task("BTC-USDT-SWAP", "k1");
  struct {
    const char* item;
    const char* documentary;
    const char* password;
    const char* cell_after_restart;
  } cases[] = {
      {"点我不跟单", "", "", "请选择交易对"},
      {"点我接收所有信号", "点我接收所有信号", "", "点我接收所有信号秘钥"},
      {"BTC-USDT-SWAP秘钥k1", "BTC-USDT-SWAP", "k1", "BTC-USDT-SWAP秘钥k1"},
  };
  for (const auto& c : cases) {
    // Restarting before each case means the choice is applied to an account loaded fresh from the
    // file.
    restart();
    store_->load_accounts();
    store_->apply_follow_choice(1, c.item);
    auto account = g_accounts.at(1);
    EXPECT_EQ(account->documentary, c.documentary) << c.item;
    EXPECT_EQ(account->password, c.password) << c.item;
    EXPECT_EQ(user_column(1, "documentary"), c.documentary) << c.item;
    EXPECT_EQ(user_column(1, "password"), c.password) << c.item;

    restart();
    AccountLoad load = store_->load_accounts();
    ASSERT_EQ(load.added.size(), 1u);
    // Cell 5 is the follow cell.
    EXPECT_EQ(load.added[0][5], c.cell_after_restart) << c.item;
  }

  // Without a database the record still takes the choice.
  store_->close_database();
  // With the connection closed, the record takes 点我不跟单 while the row keeps the last stored choice,
  // and no box is shown.
  store_->apply_follow_choice(1, "点我不跟单");
  EXPECT_EQ(g_accounts.at(1)->documentary, "");
  EXPECT_EQ(user_column(1, "documentary"), "BTC-USDT-SWAP");
  EXPECT_TRUE(boxes_.shown.empty());
}

// Deleting a task removes its record and its row, and resets every account following that exact
// instrument and password to 请选择跟单币种 with an empty password, in memory and in the file.
TEST_F(StoreTest, DeletingATaskReleasesEveryFollower) {
  add_user("alice", "BTC-USDT-SWAP", "k1");
  add_user("bob", "BTC-USDT-SWAP", "k1");
  add_user("carol", "点我接收所有信号", "");
  add_task("ETH-USDT-SWAP", "k2");
  add_task("BTC-USDT-SWAP", "k1");
  store_->load_accounts();
  store_->load_tasks();
  // Gives 1 for a pair that accounts follow and 0 for a pair that no account follows.
  EXPECT_EQ(find_follower("k1", "BTC-USDT-SWAP"), 1u);
  EXPECT_EQ(find_follower("k9", "BTC-USDT-SWAP"), 0u);

  // Held across the delete to show that the record stays intact for whoever still holds it.
  auto deleted_task = g_tasks.at(2);
  ASSERT_TRUE(store_->delete_task(2));
  ASSERT_EQ(g_tasks.size(), 1u);
  EXPECT_EQ(g_tasks.at(1)->jiaoyi, "ETH-USDT-SWAP");
  EXPECT_EQ(deleted_task->jiaoyi, "BTC-USDT-SWAP") << "a trade holding the record keeps it";
  EXPECT_EQ(count("transaction"), 1);

  EXPECT_EQ(g_accounts.at(1)->documentary, "请选择跟单币种");
  EXPECT_EQ(g_accounts.at(1)->password, "");
  EXPECT_EQ(g_accounts.at(2)->documentary, "请选择跟单币种");
  EXPECT_EQ(g_accounts.at(2)->password, "");
  EXPECT_EQ(g_accounts.at(3)->documentary, "点我接收所有信号") << "an account following all tasks stays";
  for (int id : {1, 2}) {
    EXPECT_EQ(user_column(id, "documentary"), "请选择跟单币种");
    EXPECT_EQ(user_column(id, "password"), "");
  }
  EXPECT_EQ(user_column(3, "documentary"), "点我接收所有信号");
  EXPECT_TRUE(boxes_.shown.empty());

  restart();
  // After a restart, the placeholder loads as a documentary with an empty password, so the cell is
  // the placeholder followed by 秘钥.
  EXPECT_EQ(store_->load_accounts().added[0][5], "请选择跟单币种秘钥");
}

// A record with an empty id is refused with 删除失败，请刷新数据; an unknown key just returns false; a
// failing statement shows no box but logs the row and SQLite's reason, and both record and row
// stay.
TEST_F(StoreTest, DeletionFailures) {
  add_user("alice");
  add_user("bob");
  add_task("BTC-USDT-SWAP", "k1");
  store_->load_accounts();
  store_->load_tasks();

  // A record without id: the message, nothing removed.
  g_accounts.at(1)->id.clear();
  g_tasks.at(1)->id.clear();
  EXPECT_FALSE(store_->delete_account(1));
  EXPECT_FALSE(store_->delete_task(1));
  ASSERT_EQ(boxes_.shown.size(), 2u);
  EXPECT_EQ(boxes_.shown[0].text, "删除失败，请刷新数据");
  EXPECT_EQ(boxes_.shown[1].text, "删除失败，请刷新数据");
  EXPECT_EQ(g_accounts.size(), 2u);
  // There is no account at key 9: the call returns false and adds no third box.
  EXPECT_FALSE(store_->delete_account(9));

  ASSERT_TRUE(store_->delete_account(2));
  EXPECT_EQ(g_accounts.size(), 1u);
  EXPECT_EQ(count("user"), 1);

  // A failed delete statement: no message, record and row stay.
  g_tasks.at(1)->id = "1";
  // Closing the connection makes the delete statement fail.
  store_->close_database();
  EXPECT_FALSE(store_->delete_task(1));
  EXPECT_EQ(g_tasks.size(), 1u);
  EXPECT_EQ(boxes_.shown.size(), 2u);
  // The run log names the row and SQLite's reason.
  EXPECT_NE(log_->all_text(0).find("删除任务未能写入pexor.DB（BTC-USDT-SWAP，transaction表id=1），任务仍保留："), std::string::npos);
  g_accounts.at(1)->id = "1";
  EXPECT_FALSE(store_->delete_account(1));
  EXPECT_NE(log_->all_text(0).find("删除账号未能写入pexor.DB（账号alice，user表id=1），账号仍保留："), std::string::npos);
}

// save_all_task_totals writes each record's profit, commission and signal to its row in float_text
// form, leaves the other columns alone, and a restart loads them back.
TEST_F(StoreTest, TotalsRoundTrip) {
  add_task("BTC-USDT-SWAP", "k1");
  add_task("ETH-USDT-SWAP", "k2");
  store_->load_tasks();
  {
    auto t = g_tasks.at(1);
    // The fields are written while holding the record's own mutex.
    std::lock_guard lock(t->mu);
    t->profit = 12.3456789f;
    t->commission = 0.1f;
    t->signal = "long";
  }
  g_tasks.at(2)->profit = -3.25f;
  store_->save_all_task_totals();

  SqliteStatement raw = raw_.prepare(R"(SELECT * FROM "transaction" WHERE "id" = 1)");
  ASSERT_EQ(raw.step(), SqliteStatement::Step::Row);
  EXPECT_EQ(raw.text("profit"), "12.3457");
  EXPECT_EQ(raw.text("signal"), "long");
  EXPECT_EQ(raw.text("notes"), "{}") << "other columns untouched";
  // Releases the statement before restart works on the file again.
  raw = SqliteStatement();

  restart();
  TaskLoad load = store_->load_tasks();
  ASSERT_EQ(load.added.size(), 2u);
  EXPECT_EQ(load.added[0], (TaskListRow{"BTC-USDT-SWAP", "12.3457", "0.1", "long", "1", "k1"}));
  EXPECT_EQ(load.added[1][1], "-3.25");
  // A commission of 0.1 comes back as the same float after passing through the text 0.1.
  EXPECT_FLOAT_EQ(g_tasks.at(1)->commission, 0.1f);
}

// Names are bound as values, so a name containing SQL is stored literally and the user table
// survives; PASSPHRASE, Skey and ddapi are protected before they are stored, while apikey is
// stored as typed.
TEST_F(StoreTest, InsertedSecretsAreProtectedAndNamesLiteral) {
  const std::string hostile = "x'); DROP TABLE \"user\"; --";
  NewAccount account{hostile, "api-key-1", "my-passphrase-1", "my-secret-key-1", ""};
  ASSERT_TRUE(store_->insert_account(account).ok);
  ASSERT_TRUE(store_->insert_account({"plain", "api-2", "pp-2", "sk-2", "robot-token-2"}).ok);

  EXPECT_EQ(user_column(1, "name"), hostile);
  EXPECT_EQ(user_column(1, "ddapi"), "") << "an empty token stays empty";
  // The stored Skey begins with the kvx1: prefix instead of the plain secret.
  EXPECT_EQ(user_column(2, "Skey").rfind("kvx1:", 0), 0u);

  // Both connections are closed, so the bytes read below hold every committed write.
  raw_.close();
  store_->close_database();
  const std::string file = test::read_file(path_);
  for (const char* secret : {"my-passphrase-1", "my-secret-key-1", "pp-2", "sk-2", "robot-token-2"})
    EXPECT_EQ(file.find(secret), std::string::npos) << secret;
  // The apikey does appear, which shows the read reached the rows.
  EXPECT_NE(file.find("api-key-1"), std::string::npos) << "the file was read";
  ASSERT_TRUE(raw_.open(path_));

  restart();
  store_->load_accounts();
  ASSERT_EQ(g_accounts.size(), 2u);
  EXPECT_EQ(g_accounts.at(1)->name, hostile);
  EXPECT_EQ(g_accounts.at(1)->PASSPHRASE, "my-passphrase-1");
  EXPECT_EQ(g_accounts.at(1)->Skey, "my-secret-key-1");
  EXPECT_EQ(g_accounts.at(2)->ddapi, "robot-token-2");
  // With the matching key, loading the protected values logs nothing.
  EXPECT_TRUE(log_->entries(0).empty());
}

// A Store given another key file: values that do not decrypt load as empty, and the log names the
// account and each column without the secret or its protected text.
TEST_F(StoreTest, SecretThatDoesNotDecryptLoadsEmptyAndIsLogged) {
  ASSERT_TRUE(store_->insert_account({"alice", "api", "passphrase-A", "secret-A", "token-A"}).ok);
  test::TempDir other;
  SecretBox other_key(other.path() / "secret.key");
  ASSERT_TRUE(other_key.protect("x", "Skey").has_value());
  RecordingBoxes boxes;
  g_accounts.clear();
  Store store(boxes, other_key);
  ASSERT_TRUE(store.open_database(path_, std::chrono::milliseconds(0)));
  store.load_accounts();
  ASSERT_EQ(g_accounts.size(), 1u);
  EXPECT_EQ(g_accounts.at(1)->PASSPHRASE, "");
  EXPECT_EQ(g_accounts.at(1)->Skey, "");
  EXPECT_EQ(g_accounts.at(1)->ddapi, "");
  const std::string log = log_->all_text(0);
  EXPECT_NE(log.find("[alice]"), std::string::npos) << log;
  for (const char* column : {"PASSPHRASE", "Skey", "ddapi"}) EXPECT_NE(log.find(column), std::string::npos);
  EXPECT_EQ(log.find("passphrase-A"), std::string::npos);
  EXPECT_EQ(log.find("kvx1:"), std::string::npos);
}

TEST_F(StoreTest, InsertWithoutUsableKeyStoresNothing) {
  // Writes text that is no key into cfg/secret.key in the scratch directory; the insert then fails
  // with a message and stores no row.
  std::filesystem::create_directories(dir_.path() / "cfg");
  { std::ofstream(dir_.path() / "cfg" / "secret.key") << "not a key"; }
  InsertResult result = store_->insert_account({"alice", "api", "pp", "sk", ""});
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.error_message.empty());
  EXPECT_EQ(count("user"), 0);

  store_->close_database();
  // With no connection the insert fails too, even with no secrets to protect.
  result = store_->insert_account({"alice", "api", "", "", ""});
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.error_message.empty());
}

// Four account loads and four task loads race over 20 users and 20 tasks; summed over all threads,
// each row is added exactly once.
TEST_F(StoreTest, ConcurrentLoadsAddEachRowOnce) {
  // One transaction holds all 40 inserts and is committed before any thread starts.
  ASSERT_TRUE(raw_.exec_script("BEGIN"));
  for (int i = 0; i < 20; ++i) {
    add_user("user" + std::to_string(i));
    add_task("T" + std::to_string(i) + "-USDT-SWAP", "k");
  }
  ASSERT_TRUE(raw_.exec_script("COMMIT"));
  std::vector<AccountLoad> account_loads(4);
  std::vector<TaskLoad> task_loads(4);
  {
    // The jthreads join when this block ends, so every result is in place for the sums below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] { account_loads[t] = store_->load_accounts(); });
      threads.emplace_back([&, t] { task_loads[t] = store_->load_tasks(); });
    }
  }
  size_t accounts_added = 0, tasks_added = 0;
  for (const auto& l : account_loads) accounts_added += l.added.size();
  for (const auto& l : task_loads) tasks_added += l.added.size();
  EXPECT_EQ(accounts_added, 20u);
  EXPECT_EQ(tasks_added, 20u);
  EXPECT_EQ(g_accounts.size(), 20u);
  EXPECT_EQ(g_tasks.size(), 20u);
  // The 20 task items plus the two fixed ones.
  EXPECT_EQ(store_->follow_items().size(), 22u);
}

}  // namespace
}  // namespace korvex
