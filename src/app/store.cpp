#include "app/store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <utility>

#include "trading/run_log.h"
#include "util/number_text.h"
#include "util/text_codec.h"

namespace korvex {

namespace {

using Step = SqliteStatement::Step;

// The columns that hold secrets at rest; each is its own associated data.
constexpr std::string_view kSecretColumns[] = {"PASSPHRASE", "Skey", "ddapi"};

// The totals of one task row (a single save and the writer's batches).
constexpr std::string_view kUpdateTotalsSql =
    R"(UPDATE "transaction" SET "profit" = ?, "signal" = ?, "commission" = ? WHERE "id" = ?)";

// Both the follow choice and the release of a follower write these columns.
constexpr std::string_view kSetFollowSql =
    R"(UPDATE "user" SET "documentary" = ?, "password" = ? WHERE "id" = ?)";

// Runs `sql`, a DELETE of one row by "id"; on failure `error` gets SQLite's
// message. The caller holds the database lock.
bool delete_row(SqliteDb& db, std::string_view sql, const std::string& id, std::string& error) {
  SqliteStatement del = db.prepare(sql);
  del.bind(1, id);
  if (del.run()) return true;
  error = del.error_message();
  return false;
}

}  // namespace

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

void Store::close_database() {
  std::lock_guard lock(db_mu_);
  reopen_ = false;
  db_.close();
}

bool Store::database_open() const {
  std::lock_guard lock(db_mu_);
  return db_.is_open();
}

AccountLoad Store::load_accounts() {
  AccountLoad result;
  std::vector<PendingBox> boxes;
  {
    std::lock_guard load_lock(accounts_mu_);
    // (index of the new account, column) of every secret that did not decrypt
    std::vector<std::pair<size_t, std::string_view>> undecryptable;
    {
      const auto db_lock = lock_connection();
      SqliteStatement users = db_.prepare(R"(SELECT * FROM "user" ORDER BY "id")");
      Step step = users.step();
      if (step == Step::Error) return result;  // nothing shown, nothing changes
      result.queried = true;
      {
        // The old drop-down goes; the new one fills below.
        std::lock_guard items_lock(items_mu_);
        follow_items_.clear();
      }
      for (; step == Step::Row; step = users.step()) {
        auto account = std::make_shared<AccountRecord>();
        account->id = users.text("id");
        account->name = users.text("name");
        if (account_name_loaded(accounts_, account->name) == 1) continue;
        account->apikey = users.text("apikey");
        std::string* secrets[] = {&account->PASSPHRASE, &account->Skey, &account->ddapi};
        std::vector<std::string_view> failed;
        for (size_t k = 0; k < 3; ++k) {
          SecretBox::Opened opened = secrets_.unprotect(users.text(kSecretColumns[k]), kSecretColumns[k]);
          *secrets[k] = std::move(opened.value);
          if (!opened.ok) failed.push_back(kSecretColumns[k]);
        }
        account->documentary = users.text("documentary");
        account->password = users.text("password");

        AccountListRow row;
        row[0] = account->name;
        row[1] = account->apikey;
        row[5] = follow_text(account->documentary, account->password);
        row[6] = account->id;
        const size_t index = accounts_.append(std::move(account));
        result.added.push_back(std::move(row));
        for (auto column : failed) undecryptable.emplace_back(index, column);
      }

      std::vector<std::string> items;
      SqliteStatement tasks = db_.prepare(R"(SELECT * FROM "transaction" ORDER BY "id")");
      for (step = tasks.step(); step == Step::Row; step = tasks.step())
        items.push_back(tasks.text("jiaoyi") + std::string(kFollowSeparator) + tasks.text("password"));
      if (step == Step::Error) {
        boxes.push_back({tasks.error_message(), std::string(kDefaultBoxTitle), MessageBoxes::Icon::None});
      } else {
        if (!items.empty()) {
          items.emplace_back(kFollowNothing);
          items.emplace_back(kFollowAllSignals);
        }
        std::lock_guard items_lock(items_mu_);
        follow_items_ = std::move(items);
      }
    }
    // The entry carries the account's name; the value never appears.
    for (const auto& [index, column] : undecryptable)
      append_log(index, "\r\n" + std::string(column) + "无法解密（密钥文件不符或数据被改动），已按空值载入");
  }
  show_boxes(boxes);
  return result;
}

TaskLoad Store::load_tasks() {
  TaskLoad result;
  std::vector<PendingBox> boxes;
  {
    std::lock_guard load_lock(tasks_mu_);
    const auto db_lock = lock_connection();
    SqliteStatement rows = db_.prepare(R"(SELECT * FROM "transaction" ORDER BY "id")");
    Step step = rows.step();
    if (step == Step::Error) {
      boxes.push_back({rows.error_message(), std::string(kDefaultBoxTitle), MessageBoxes::Icon::None});
    } else {
      result.queried = true;
      for (; step == Step::Row; step = rows.step()) {
        auto task = std::make_shared<TaskRecord>();
        task->jiaoyi = rows.text("jiaoyi");
        task->password = rows.text("password");
        if (task_is_loaded(tasks_, task->jiaoyi, task->password) == 1) continue;
        task->id = rows.text("id");
        task->profit = static_cast<float>(rows.real("profit"));
        task->commission = static_cast<float>(rows.real("commission"));
        task->signal = rows.text("signal");
        result.added.push_back({task->jiaoyi, float_text(task->profit), float_text(task->commission),
                                task->signal, task->id, task->password});
        tasks_.append(std::move(task));
      }
      // A failing step in the middle ends the walk like the end of the set:
      // what was loaded stays loaded.
      for (const auto& task : tasks_.snapshot()) {
        std::lock_guard lock(task->mu);
        result.totals.push_back({float_text(task->profit), float_text(task->commission), saved_signal(*task)});
      }
    }
  }
  show_boxes(boxes);
  return result;
}

std::vector<std::string> Store::follow_items() const {
  std::lock_guard lock(items_mu_);
  return follow_items_;
}

void Store::clear_follow_items() {
  std::lock_guard lock(items_mu_);
  follow_items_.clear();
}

FollowChoice Store::apply_follow_choice(size_t account_index, std::string_view item_title) {
  FollowChoice choice = follow_choice_of(item_title);
  auto account = accounts_.at(account_index);
  if (!account) return choice;
  std::string id, name;
  {
    std::lock_guard lock(account->mu);
    account->documentary = choice.documentary;
    account->password = choice.password;
    id = account->id;
    name = account->name;
  }
  std::string failure;
  {
    const auto db_lock = lock_connection();
    SqliteStatement update = db_.prepare(kSetFollowSql);
    update.bind(1, choice.documentary).bind(2, choice.password).bind(3, id);
    // The record keeps the choice; the log says that pexor.DB does not.
    if (!update.run()) failure = update.error_message();
  }
  if (!failure.empty())
    append_log(0, "\r\n跟单选择未能写入pexor.DB（账号" + name + "，user表id=" + id + "，选择" + follow_text(choice.documentary, choice.password) +
                      "）：" + failure);
  return choice;
}

bool Store::delete_account(size_t account_index) {
  std::vector<PendingBox> boxes;
  bool removed = false;
  {
    std::lock_guard load_lock(accounts_mu_);
    auto account = accounts_.at(account_index);
    if (!account) return false;
    std::string id, name;
    {
      std::lock_guard lock(account->mu);
      id = account->id;
      name = account->name;
    }
    if (id.empty()) {
      boxes.push_back({std::string(kDeleteFailedText), std::string(kDefaultBoxTitle), MessageBoxes::Icon::None});
    } else {
      std::string error;
      bool deleted;
      {
        const auto db_lock = lock_connection();
        deleted = delete_row(db_, R"(DELETE FROM "user" WHERE "id" = ?)", id, error);
      }
      // Trading threads hold their own reference to the record.
      if (deleted) {
        removed = accounts_.remove(account_index);
      } else {
        append_log(0, "\r\n删除账号未能写入pexor.DB（账号" + name + "，user表id=" + id + "），账号仍保留：" + error);
      }
    }
  }
  show_boxes(boxes);
  return removed;
}

bool Store::delete_task(size_t task_index) {
  std::vector<PendingBox> boxes;
  bool removed = false;
  {
    std::lock_guard load_lock(tasks_mu_);
    auto task = tasks_.at(task_index);
    if (!task) return false;
    std::string id, jiaoyi, password;
    {
      std::lock_guard lock(task->mu);
      id = task->id;
      jiaoyi = task->jiaoyi;
      password = task->password;
    }
    if (id.empty()) {
      boxes.push_back({std::string(kDeleteFailedText), std::string(kDefaultBoxTitle), MessageBoxes::Icon::None});
    } else {
      std::string error;
      bool deleted;
      {
        const auto db_lock = lock_connection();
        deleted = delete_row(db_, R"(DELETE FROM "transaction" WHERE "id" = ?)", id, error);
      }
      if (!deleted)
        append_log(0, "\r\n删除任务未能写入pexor.DB（" + jiaoyi + "，transaction表id=" + id + "），任务仍保留：" + error);
      if (deleted) {
        // Every follower is released: one left holding the deleted task's
        // instrument and key would trade any later task saved with that pair.
        for (const auto& follower : accounts_.snapshot()) {
          std::string follower_id, follower_name;
          {
            std::lock_guard lock(follower->mu);
            if (follower->password != password || follower->documentary != jiaoyi) continue;
            follower->documentary = std::string(kFollowReleased);
            follower->password.clear();
            follower_id = follower->id;
            follower_name = follower->name;
          }
          std::string error;
          {
            std::lock_guard db_lock(db_mu_);
            SqliteStatement update = db_.prepare(kSetFollowSql);
            update.bind(1, kFollowReleased).bind(2, std::string_view()).bind(3, follower_id);
            if (!update.run()) error = update.error_message();
          }
          if (!error.empty()) {
            append_log(0, "\r\n跟单释放未能写入pexor.DB（账号" + follower_name + "，user表id=" + follower_id + "）：" + error);
            if (boxes.empty())
              boxes.push_back({error, std::string(kDefaultBoxTitle), MessageBoxes::Icon::None});
          }
        }
        removed = tasks_.remove(task_index);
      }
    }
  }
  show_boxes(boxes);
  return removed;
}

void Store::save_task_totals(size_t task_index) {
  if (auto task = tasks_.at(task_index)) save_task_totals(*task);
}

TaskTotalsRow task_totals_row(const TaskRecord& task) {
  TaskTotalsRow row;
  std::string commission;
  {
    std::lock_guard lock(task.mu);
    row.id = task.id;
    row.profit = float_text(task.profit);
    commission = float_text(task.commission);
    row.signal = saved_signal(task);
  }
  row.commission = text_to_double(commission);
  return row;
}

void Store::save_task_totals(const TaskRecord& record) {
  const TaskTotalsRow row = task_totals_row(record);
  std::lock_guard db_lock(db_mu_);
  SqliteStatement update = db_.prepare(kUpdateTotalsSql);
  update.bind(1, row.profit).bind(2, row.signal).bind(3, row.commission).bind(4, row.id);
  update.run();  // a failure leaves the row's old totals, unreported
}

std::string Store::write_task_totals(const std::vector<TaskTotalsRow>& rows) {
  const auto db_lock = lock_connection();
  SqliteStatement begin = db_.prepare("BEGIN IMMEDIATE");
  if (!begin.run()) return begin.error_message();
  // SQLite's reason of the failed statement, the transaction undone.
  const auto roll_back = [this](const SqliteStatement& failed) {
    std::string reason = failed.error_message();
    db_.prepare("ROLLBACK").run();
    return reason;
  };
  for (const TaskTotalsRow& row : rows) {
    SqliteStatement update = db_.prepare(kUpdateTotalsSql);
    update.bind(1, row.profit).bind(2, row.signal).bind(3, row.commission).bind(4, row.id);
    if (!update.run()) return roll_back(update);
  }
  SqliteStatement commit = db_.prepare("COMMIT");
  if (!commit.run()) return roll_back(commit);
  return {};
}

void Store::save_all_task_totals() {
  const size_t n = tasks_.size();
  for (size_t i = 1; i <= n; ++i) save_task_totals(i);
}

InsertResult Store::insert_account(const NewAccount& account) {
  const std::string_view plain[] = {account.passphrase, account.skey, account.ddapi};
  std::string stored[3];
  for (size_t k = 0; k < 3; ++k) {
    std::optional<std::string> value = secrets_.protect(plain[k], kSecretColumns[k]);
    if (!value)
      return {false, "无法读取或创建密钥文件：" + secrets_.key_path().string()};
    stored[k] = std::move(*value);
  }
  std::string error;
  {
    const auto db_lock = lock_connection();
    SqliteStatement insert = db_.prepare(
        R"(INSERT INTO "user" ("name", "apikey", "PASSPHRASE", "Skey", "ddapi") VALUES (?, ?, ?, ?, ?))");
    insert.bind(1, account.name).bind(2, account.apikey);
    for (int k = 0; k < 3; ++k) insert.bind(3 + k, stored[k]);
    if (insert.run()) return {true, {}};
    error = insert.error_message();
  }
  append_log(0, "\r\n新账号未能写入pexor.DB（" + account.name + "）：" + error);
  return {false, error};
}

bool Store::account_name_stored(std::string_view name) {
  const auto db_lock = lock_connection();
  SqliteStatement query = db_.prepare(R"(SELECT 1 AS "found" FROM "user" WHERE "name" = ? LIMIT 1)");
  query.bind(1, name);
  return query.step() == Step::Row;
}

InsertResult Store::insert_task(const NewTaskRow& row) {
  const auto db_lock = lock_connection();
  SqliteStatement insert =
      db_.prepare(R"(INSERT INTO "transaction" ("jiaoyi", "password", "notes", "index") VALUES (?, ?, ?, ?))");
  insert.bind(1, row.jiaoyi).bind(2, row.password).bind(3, row.notes).bind(4, row.index);
  if (!insert.run()) return {false, insert.error_message()};
  return {true, {}};
}

TaskAlertCode Store::task_alert_code(std::string_view id) {
  const auto db_lock = lock_connection();
  TaskAlertCode code;
  SqliteStatement query = db_.prepare(R"(SELECT "notes", "index" FROM "transaction" WHERE "id" = ?)");
  query.bind(1, id);
  if (query.step() == Step::Row) {
    code.found = true;
    code.notes = query.text("notes");
    code.index = query.text("index");
  }
  return code;
}

}  // namespace korvex
