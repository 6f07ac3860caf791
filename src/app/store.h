// The store of accounts and tasks in pexor.DB: opening the database, loading
// its rows into g_accounts / g_tasks, the follow drop-down's items, the follow
// choice, the deletions, the task totals, the inserts of a new account and a
// new task, and the pending orders (store_pending.cpp) with the protection
// standing on each position (store_standing.cpp). Every statement of the
// program is here.
//
// Windows call these functions and own the list views: a loader returns the
// list rows it added (row r of a list shows record r + 1, so the window
// appends them in order), a deletion returns whether row index - 1 must go.
// Message boxes are shown through `MessageBoxes` after every lock of the
// store is released, so a window may run a modal box from inside the call.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/secret_box.h"
#include "app/sqlite_db.h"
#include "app/wal_checkpointer.h"
#include "trading/pending_store_writer.h"
#include "trading/records.h"

namespace korvex {

inline constexpr std::string_view kDefaultBoxTitle = "信息：";
inline constexpr std::string_view kDatabaseErrorText = "连接SQLite数据库错误！请检查。";
inline constexpr std::string_view kDatabaseErrorTitle = "系统提示";
inline constexpr std::string_view kDeleteFailedText = "删除失败，请刷新数据";

// Follow texts: the drop-down's fixed items (with kFollowAllSignals), what a
// released follower holds, what an account that follows nothing shows, and
// the separator of a task item (instrument + "秘钥" + key).
inline constexpr std::string_view kFollowNothing = "点我不跟单";
inline constexpr std::string_view kFollowReleased = "请选择跟单币种";
inline constexpr std::string_view kFollowUnset = "请选择交易对";
inline constexpr std::string_view kFollowSeparator = "秘钥";

inline constexpr std::chrono::milliseconds kDefaultBusyTimeout{2000};

// Why pexor.DB cannot be written, from SQLite's result code (primary) and
// message: read-only file, read-only folder, locked, full disk, or the message.
std::string database_write_problem(int sqlite_code, const std::string& message);
// The tables and columns the program reads and writes; the names of those
// that `db` lacks ("缺少表user", "表transaction缺少列signal").
std::vector<std::string> missing_schema(SqliteDb& db);

// Message boxes of the window runtime. Callable from any thread; the window's
// implementation shows the box on its own thread.
class MessageBoxes {
 public:
  enum class Icon { None, Error };
  virtual ~MessageBoxes() = default;
  virtual void show(std::string_view text, std::string_view title, Icon icon) = 0;
};

// Cells of one account-list row: 0 name, 1 apikey, 2 PASSPHRASE, 3 Skey,
// 4 ddapi, 5 follow text, 6 id. The secrets live only in the records: cells
// 2 to 4 stay empty.
using AccountListRow = std::array<std::string, 7>;
// Cells of one task-list row: 0 jiaoyi, 1 profit, 2 commission, 3 signal,
// 4 id, 5 password.
using TaskListRow = std::array<std::string, 6>;
// Cells 1 to 3 of a task-list row.
struct TaskTotalsCells {
  std::string profit;
  std::string commission;
  std::string signal;
  bool operator==(const TaskTotalsCells&) const = default;
};

struct AccountLoad {
  bool queried = false;                // the account query could be made
  std::vector<AccountListRow> added;   // rows to append, in order
};

struct TaskLoad {
  bool queried = false;
  std::vector<TaskListRow> added;         // rows to append, in order
  std::vector<TaskTotalsCells> totals;    // cells 1 to 3 of every row after the append
};

struct FollowChoice {
  std::string documentary;
  std::string password;
};

struct NewAccount {
  std::string name;
  std::string apikey;
  std::string passphrase;
  std::string skey;
  std::string ddapi;
};

struct InsertResult {
  bool ok = false;
  std::string error_message;  // the database's message (or why the secrets could not be protected)
};

// A row of "transaction" for a new task.
struct NewTaskRow {
  std::string jiaoyi;
  std::string password;
  std::string notes;
  std::string index;  // "1" strategy, "2" indicator
};

// The stored alert text and hook-up kind of the task row with this id.
struct TaskAlertCode {
  bool found = false;
  std::string notes;
  std::string index;
};

// The "pending_order" table as resources/schema.sql has it; made on every
// start so that an older pexor.DB gets it too, and the columns an older
// table lacks are added (kPendingOrderAddedColumns, in this order).
inline constexpr std::string_view kPendingOrderTableSql =
    R"(CREATE TABLE IF NOT EXISTS "pending_order" (
  "id"              INTEGER PRIMARY KEY AUTOINCREMENT,
  "ordId"           TEXT DEFAULT '',
  "instId"          TEXT DEFAULT '',
  "account_id"      TEXT DEFAULT '',
  "task_id"         TEXT DEFAULT '',
  "mode"            TEXT DEFAULT '',
  "by_client_id"    INTEGER DEFAULT 0,
  "queued_ms"       INTEGER DEFAULT 0,
  "credited"        INTEGER DEFAULT 0,
  "has_settings"    INTEGER DEFAULT 0,
  "jiaoyi"          TEXT DEFAULT '',
  "tdMode"          TEXT DEFAULT '',
  "ordType"         TEXT DEFAULT '',
  "takeprofit"      INTEGER DEFAULT 0,
  "TakeProfitRatio" REAL DEFAULT 0,
  "Stoplossratio"   REAL DEFAULT 0,
  "callbackSpread"  REAL DEFAULT 0,
  "callbackRatio"   REAL DEFAULT 0
);)";
// The columns added after the table's first form: name and declaration.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 10> kPendingOrderAddedColumns{{
    {"credited", "INTEGER DEFAULT 0"},
    {"has_settings", "INTEGER DEFAULT 0"},
    {"jiaoyi", "TEXT DEFAULT ''"},
    {"tdMode", "TEXT DEFAULT ''"},
    {"ordType", "TEXT DEFAULT ''"},
    {"takeprofit", "INTEGER DEFAULT 0"},
    {"TakeProfitRatio", "REAL DEFAULT 0"},
    {"Stoplossratio", "REAL DEFAULT 0"},
    {"callbackSpread", "REAL DEFAULT 0"},
    {"callbackRatio", "REAL DEFAULT 0"},
}};

// The "standing_protection" table as resources/schema.sql has it; made with
// the pending-order table, so that an older pexor.DB gets it too.
inline constexpr std::string_view kStandingProtectionTableSql =
    R"(CREATE TABLE IF NOT EXISTS "standing_protection" (
  "account_id"      TEXT NOT NULL,
  "instId"          TEXT NOT NULL,
  "placed_ms"       INTEGER DEFAULT -1,
  "has_settings"    INTEGER DEFAULT 0,
  "jiaoyi"          TEXT DEFAULT '',
  "tdMode"          TEXT DEFAULT '',
  "ordType"         TEXT DEFAULT '',
  "takeprofit"      INTEGER DEFAULT 0,
  "TakeProfitRatio" REAL DEFAULT 0,
  "Stoplossratio"   REAL DEFAULT 0,
  "callbackSpread"  REAL DEFAULT 0,
  "callbackRatio"   REAL DEFAULT 0,
  "fill_side"       TEXT DEFAULT '',
  "fill_price"      TEXT DEFAULT '',
  "bare_told"       INTEGER DEFAULT 0,
  PRIMARY KEY ("account_id", "instId")
);)";

// 32-bit float as text with 6 significant digits ("%.6g", locale-free).
std::string float_text(float value);

// The follow cell of an account: documentary + "秘钥" + password, or
// "请选择交易对" when documentary is empty.
std::string follow_text(std::string_view documentary, std::string_view password);

// The documentary / password that a drop-down item stands for.
FollowChoice follow_choice_of(std::string_view item_title);

// 1 when an account of that name is loaded, else 0.
int account_name_loaded(const AccountArray& accounts, std::string_view name);
int account_name_loaded(std::string_view name);
// 1 when a task with both values is loaded, else 0.
int task_is_loaded(const TaskArray& tasks, std::string_view jiaoyi, std::string_view password);
int task_is_loaded(std::string_view jiaoyi, std::string_view password);
// 1-based index of the first account whose password and documentary equal
// the given values; 0 when none.
size_t find_follower(const AccountArray& accounts, std::string_view password, std::string_view jiaoyi);
size_t find_follower(std::string_view password, std::string_view jiaoyi);

// pexor.DB in the folder of the running executable.
std::filesystem::path default_database_path();

class Store {
 public:
  // Works on g_accounts and g_tasks (the run log names accounts by their
  // index there).
  Store(MessageBoxes& boxes, SecretBox& secrets);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the existing file (never creates it) and checks that it can be
  // read and written and has every table and column the program uses. A
  // problem shows "连接SQLite数据库错误！请检查。" once, with the reason on the
  // next line (read-only file or folder, locked, a missing table or column,
  // SQLite's message), and the run log names it too. A file that cannot be
  // opened or read leaves the store closed: every later statement fails; one
  // that another program held locked is opened again by the next action.
  // A usable file with a problem stays open (what can be read is read).
  bool open_database(const std::filesystem::path& path,
                     std::chrono::milliseconds busy_timeout = kDefaultBusyTimeout);
  // While open the file runs in SQLite's WAL journal with synchronous=NORMAL:
  // a commit survives a crash of the program without a disk sync (a power
  // cut may lose the last commits). No commit runs a checkpoint: they run on
  // a connection of their own (app/wal_checkpointer.h). Closing makes it an
  // ordinary rollback-journal file again, as every program that reads it
  // expects.
  void close_database();
  bool database_open() const;

  // Loads the rows of "user" whose name is not loaded yet and rebuilds the
  // follow drop-down's items. Secrets are unprotected on the way; one that
  // cannot be decrypted is loaded empty and a run-log line names the account.
  AccountLoad load_accounts();
  // Loads the rows of "transaction" whose (jiaoyi, password) is not loaded
  // yet; returns the totals of every task as they are in memory.
  TaskLoad load_tasks();

  // The follow drop-down's items in order: one per task row, then (only when
  // there is a task row) "点我不跟单" and "点我接收所有信号".
  std::vector<std::string> follow_items() const;
  // Empties the drop-down before a reload.
  void clear_follow_items();

  // Applies the drop-down item `item_title` to account `account_index`
  // (1-based): the record takes the choice at once and the "user" row gets it
  // in one statement; a failed update is not reported.
  FollowChoice apply_follow_choice(size_t account_index, std::string_view item_title);

  // Deletes the account / task at a 1-based index from the database and the
  // array. True when the record was removed (the window then deletes list row
  // index - 1). A record without id shows "删除失败，请刷新数据"; a failed
  // delete changes nothing. Deleting a task releases every account that
  // follows it (documentary "请选择跟单币种", password empty).
  bool delete_account(size_t account_index);
  bool delete_task(size_t task_index);

  // Writes a task's profit, signal and commission back to its row; failures
  // are not reported (the row keeps its old totals).
  void save_task_totals(size_t task_index);
  // The same for a record (any thread): its row is found by the record's id.
  void save_task_totals(const TaskRecord& task);
  void save_all_task_totals();

  // Inserts a "user" row with the three secrets protected. Never stores a
  // secret in the clear: when the key is unavailable nothing is stored.
  InsertResult insert_account(const NewAccount& account);
  // True when a "user" row has exactly this name, loaded or not; false also
  // when the table cannot be read (the insert then reports the database's
  // own message).
  bool account_name_stored(std::string_view name);

  // Inserts a "transaction" row; the result carries SQLite's message.
  InsertResult insert_task(const NewTaskRow& row);
  // The alert text and hook-up kind stored for the task row with this id.
  TaskAlertCode task_alert_code(std::string_view id);

  // The orders awaiting their fill (store_pending.cpp). The table is made
  // before the first statement that needs it; a failure gives SQLite's reason
  // in `error`.
  bool create_pending_order_table(std::string& error);
  std::optional<std::vector<StoredPendingOrder>> load_pending_orders(std::string& error);
  // The writer's burst: every step in one transaction (BEGIN IMMEDIATE ..
  // COMMIT), all or nothing; the rows added get their ids in the steps.
  bool write_pending_steps(std::vector<StoreStep>& steps, std::string& error, const std::function<void()>& held);
  // The protection standing on each position (store_standing.cpp).
  std::optional<std::vector<StoredStanding>> load_standing_protection(std::string& error);

  // Runs `f` with the connection while no other statement of the store runs
  // (inserts and lookups of other windows). `f` must not call the store.
  template <class F>
  decltype(auto) with_database(F&& f) {
    const auto lock = lock_connection();
    return f(db_);
  }

 private:
  struct OpenCheck {
    bool opened = false;
    std::string problem;  // empty: usable
  };
  // Under db_mu_.
  OpenCheck open_and_check();
  // Under db_mu_: no checkpoint runs from now on.
  void end_checkpoints();
  void reopen_if_needed();
  // Holds the connection for one action, opened again first when another
  // program had it locked at the last try.
  std::unique_lock<std::mutex> lock_connection() {
    std::unique_lock lock(db_mu_);
    reopen_if_needed();
    return lock;
  }
  // Makes the pending-order table (and the standing protection's) once;
  // under db_mu_.
  bool pending_order_table_ready(std::string& error);
  // One standing record written inside the writer's transaction; under db_mu_.
  bool write_standing(const StoredStanding& standing, std::string& error);

  struct PendingBox {
    std::string text;
    std::string title;
    MessageBoxes::Icon icon;
  };
  void show_boxes(const std::vector<PendingBox>& boxes);

  MessageBoxes& boxes_;
  SecretBox& secrets_;
  AccountArray& accounts_ = g_accounts;
  TaskArray& tasks_ = g_tasks;

  // Held by one account load (or account deletion) at a time, so the
  // duplicate test and the append are one step.
  std::mutex accounts_mu_;
  std::mutex tasks_mu_;
  // The one connection: held from a statement's preparation to its end.
  mutable std::mutex db_mu_;
  SqliteDb db_;
  std::unique_ptr<WalCheckpointer> checkpointer_;  // while db_ is open in WAL mode; under db_mu_
  std::filesystem::path path_;
  std::chrono::milliseconds busy_timeout_{kDefaultBusyTimeout};
  // Locked by another program at the last try: the next action tries again.
  bool reopen_ = false;
  bool pending_table_made_ = false;
  // The file held no table at the check (a 0-byte file reads so): it is not
  // this program's database, and nothing is created in it.
  bool no_tables_ = false;

  mutable std::mutex items_mu_;
  std::vector<std::string> follow_items_;
};

}  // namespace korvex
