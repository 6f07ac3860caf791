#include "app/store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include "app/store_statements.h"
#include "trading/run_log.h"
#include "util/number_text.h"
#include "util/text_codec.h"

namespace korvex {

using namespace store_detail;
using Step = SqliteStatement::Step;

std::string float_text(float value) { return float_to_text(value); }

std::string follow_text(std::string_view documentary, std::string_view password) {
  if (documentary.empty()) return std::string(kFollowUnset);
  std::string text(documentary);
  text += kFollowSeparator;
  text += password;
  return text;
}

FollowChoice follow_choice_of(std::string_view item_title) {
  if (item_title == kFollowNothing) return {};
  if (item_title == kFollowAllSignals) return {std::string(kFollowAllSignals), std::string()};
  return {text_left_of(item_title, kFollowSeparator), text_right_of(item_title, kFollowSeparator)};
}

int account_name_loaded(const AccountArray& accounts, std::string_view name) {
  for (const auto& account : accounts.snapshot()) {
    std::lock_guard lock(account->mu);
    if (account->name == name) return 1;
  }
  return 0;
}

int account_name_loaded(std::string_view name) { return account_name_loaded(g_accounts, name); }

int task_is_loaded(const TaskArray& tasks, std::string_view jiaoyi, std::string_view password) {
  for (const auto& task : tasks.snapshot()) {
    std::lock_guard lock(task->mu);
    if (task->jiaoyi == jiaoyi && task->password == password) return 1;
  }
  return 0;
}

int task_is_loaded(std::string_view jiaoyi, std::string_view password) {
  return task_is_loaded(g_tasks, jiaoyi, password);
}

size_t find_follower(const AccountArray& accounts, std::string_view password,
                     std::string_view jiaoyi) {
  const auto all = accounts.snapshot();
  for (size_t i = 0; i < all.size(); ++i) {
    std::lock_guard lock(all[i]->mu);
    if (all[i]->password == password && all[i]->documentary == jiaoyi) return i + 1;
  }
  return 0;
}

size_t find_follower(std::string_view password, std::string_view jiaoyi) {
  return find_follower(g_accounts, password, jiaoyi);
}

std::filesystem::path default_database_path() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::filesystem::path folder = ec ? std::filesystem::current_path(ec) : exe.parent_path();
  return folder / "pexor.DB";
}

Store::Store(MessageBoxes& boxes, SecretBox& secrets) : boxes_(boxes), secrets_(secrets) {}

void Store::show_boxes(const std::vector<PendingBox>& boxes) {
  for (const auto& box : boxes) boxes_.show(box.text, box.title, box.icon);
}

std::string database_write_problem(int sqlite_code, const std::string& message) {
  switch (sqlite_code & 0xFF) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      return "pexor.DB被其他程序锁定（" + message + "），请关闭正在使用它的程序";
    case SQLITE_READONLY:
      return "pexor.DB是只读文件，无法写入（" + message + "）";
    case SQLITE_CANTOPEN:
      return "pexor.DB所在的文件夹不可写，无法写入（" + message + "）";
    case SQLITE_FULL:
      return "磁盘已满，无法写入pexor.DB（" + message + "）";
    default:
      return "无法写入pexor.DB（" + message + "）";
  }
}

std::vector<std::string> missing_schema(SqliteDb& db) {
  static const std::pair<const char*, std::vector<const char*>> kTables[] = {
      {"user", {"id", "name", "apikey", "PASSPHRASE", "Skey", "ddapi", "documentary", "password"}},
      {"transaction", {"id", "jiaoyi", "password", "notes", "index", "profit", "signal", "commission"}},
  };
  std::vector<std::string> missing;
  for (const auto& [table, columns] : kTables) {
    SqliteStatement info = db.prepare(std::string("PRAGMA table_info(\"") + table + "\")");
    std::vector<std::string> have;
    for (Step step = info.step(); step == Step::Row; step = info.step()) have.push_back(info.text("name"));
    if (have.empty()) {
      missing.push_back(std::string("缺少表") + table);
      continue;
    }
    for (const char* column : columns) {
      if (std::find(have.begin(), have.end(), column) == have.end())
        missing.push_back(std::string("表") + table + "缺少列" + column);
    }
  }
  return missing;
}

Store::OpenCheck Store::open_and_check() {
  OpenCheck check;
  reopen_ = false;
  end_checkpoints();
  if (!db_.open(path_, SqliteDb::OpenMode::ExistingReadWrite)) {
    check.problem = "无法打开" + path_.string() + "（" + db_.error_message() + "）";
    return check;
  }
  db_.set_busy_timeout(busy_timeout_);
  // SQLite opens lazily: a file that is not a database, or one that another
  // program holds locked, shows only on the first read.
  no_tables_ = false;
  {
    SqliteStatement probe = db_.prepare("SELECT count(*) AS n FROM sqlite_master");
    const Step probed = probe.step();
    if (probed == Step::Row) no_tables_ = probe.integer("n") == 0;
    if (probed != Step::Row) {
      const int code = probe.error_code() & 0xFF;
      if (code == SQLITE_BUSY || code == SQLITE_LOCKED) {
        check.problem = database_write_problem(code, probe.error_message());
        reopen_ = true;
      } else {
        check.problem = "无法读取" + path_.string() + "（" + probe.error_message() + "）";
      }
      probe = SqliteStatement();
      db_.close();
      return check;
    }
  }
  check.opened = true;
  std::vector<std::string> problems = missing_schema(db_);
  // A write that touches the file and its journal, then undone: a read-only
  // file, a folder where the journal cannot be made, a lock held by another
  // program or a full disk all show here rather than at the first trade.
  int64_t version = 0;
  {
    SqliteStatement v = db_.prepare("PRAGMA user_version");
    if (v.step() == Step::Row) version = v.integer("user_version");
  }
  if (!db_.exec_script("BEGIN IMMEDIATE") || !db_.exec_script("PRAGMA user_version = " + std::to_string(version))) {
    int code = db_.error_code() & 0xFF;
    const std::string message = db_.error_message();
    // Without write permission SQLite opens the file read-only; which of
    // file and folder refuses, the system says.
    if (code == SQLITE_READONLY && ::access(path_.c_str(), W_OK) == 0 &&
        ::access(path_.parent_path().c_str(), W_OK) != 0)
      code = SQLITE_CANTOPEN;
    problems.push_back(database_write_problem(code, message));
    if (code == SQLITE_BUSY || code == SQLITE_LOCKED) reopen_ = true;
  }
  db_.exec_script("ROLLBACK");
  // A commit then needs no disk sync to survive a crash of the program, and
  // runs no checkpoint. A file with a problem is left in the journal mode it
  // has.
  if (problems.empty() && !no_tables_) {
    SqliteStatement wal = db_.prepare("PRAGMA journal_mode = WAL");
    if (wal.step() == Step::Row && wal.text("journal_mode") == "wal") {
      db_.exec_script("PRAGMA synchronous = NORMAL");
      checkpointer_ = std::make_unique<WalCheckpointer>(path_);
      db_.set_wal_hook([this](int pages) { checkpointer_->wal_grew(pages); });
    }
  }
  for (const auto& p : problems) check.problem += (check.problem.empty() ? "" : "；") + p;
  return check;
}

void Store::reopen_if_needed() {
  if (!reopen_ || path_.empty()) return;
  if (db_.is_open()) {
    // Open but locked at the check: whether it can be written now shows at
    // the next write.
    reopen_ = false;
    return;
  }
  const OpenCheck check = open_and_check();
  if (check.opened) append_log(0, "\r\npexor.DB已重新打开" + (check.problem.empty() ? "" : "：" + check.problem));
}

bool Store::open_database(const std::filesystem::path& path, std::chrono::milliseconds busy_timeout) {
  OpenCheck check;
  {
    std::lock_guard lock(db_mu_);
    path_ = path;
    busy_timeout_ = busy_timeout;
    check = open_and_check();
  }
  if (!check.problem.empty()) {
    append_log(0, "\r\n数据库检查：" + check.problem);
    boxes_.show(std::string(kDatabaseErrorText) + "\n" + check.problem, kDatabaseErrorTitle, MessageBoxes::Icon::Error);
  }
  return check.opened;
}

void Store::end_checkpoints() {
  db_.set_wal_hook(nullptr);
  checkpointer_.reset();
}

void Store::close_database() {
  std::lock_guard lock(db_mu_);
  reopen_ = false;
  // Its connection goes first: the file leaves WAL mode only once it is the
  // only one.
  end_checkpoints();
  if (db_.is_open()) {
    // Back to a rollback journal for the programs that open the file after
    // this one. Another connection still open keeps it in WAL (SQLite
    // refuses the change); the exit does not wait for it.
    db_.set_busy_timeout(std::chrono::milliseconds(0));
    db_.exec_script("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode = DELETE;");
  }
  db_.close();
}

bool Store::database_open() const {
  std::lock_guard lock(db_mu_);
  return db_.is_open();
}

}  // namespace korvex
