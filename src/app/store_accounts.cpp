// The accounts in pexor.DB: loading, the follow choice, insertion and deletion.
#include "app/store.h"

#include <sqlite3.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "app/store_statements.h"
#include "trading/run_log.h"
#include "util/number_text.h"
#include "util/text_codec.h"

namespace korvex {

using namespace store_detail;
using Step = SqliteStatement::Step;

// Lock order is accounts_mu_, then the connection, then items_mu_. Boxes are gathered while the
// locks are held and shown only after every lock is released.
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
      // A failed first step returns before the drop-down is cleared, so the old items and the
      // loaded accounts stay as they were.
      if (step == Step::Error) return result;  // nothing shown, nothing changes
      result.queried = true;
      {
        // The old drop-down goes; the new one fills below.
        std::lock_guard items_lock(items_mu_);
        // The items are cleared here, while the connection is held. If the task query below fails,
        // the drop-down stays empty and only a box reports why.
        follow_items_.clear();
      }
      for (; step == Step::Row; step = users.step()) {
        auto account = std::make_shared<AccountRecord>();
        account->id = users.text("id");
        account->name = users.text("name");
        // Accounts are matched by name. On a reload, a row whose name is already in accounts_ is
        // skipped before its secrets are decrypted, so only new rows are appended.
        if (account_name_loaded(accounts_, account->name) == 1) continue;
        account->apikey = users.text("apikey");
        // k indexes both this array and kSecretColumns, so the two orders must agree.
        // insert_account relies on the same order when it binds parameters 3 to 5.
        std::string* secrets[] = {&account->PASSPHRASE, &account->Skey, &account->ddapi};
        std::vector<std::string_view> failed;
        for (size_t k = 0; k < 3; ++k) {
          // Whatever unprotect returns is stored, even when it fails. The column name is kept so
          // the log line can name the account without ever showing the value.
          SecretBox::Opened opened = secrets_.unprotect(users.text(kSecretColumns[k]), kSecretColumns[k]);
          *secrets[k] = std::move(opened.value);
          if (!opened.ok) failed.push_back(kSecretColumns[k]);
        }
        account->documentary = users.text("documentary");
        account->password = users.text("password");

        // Cells 2 to 4 stay empty, so no secret reaches the list view.
        AccountListRow row;
        row[0] = account->name;
        row[1] = account->apikey;
        row[5] = follow_text(account->documentary, account->password);
        row[6] = account->id;
        // The index returned by append is the one the run log uses for this account.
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
        // The two fixed items are added only when at least one task row exists.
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
  // The record is updated before the database. If the update fails, memory and pexor.DB disagree
  // until the next load.
  auto account = accounts_.at(account_index);
  if (!account) return choice;
  std::string id, name;
  {
    std::lock_guard lock(account->mu);
    account->documentary = choice.documentary;
    account->password = choice.password;
    // The id and name are copied so the statement and the log run without account->mu held.
    id = account->id;
    name = account->name;
  }
  std::string failure;
  {
    const auto db_lock = lock_connection();
    // The record keeps the choice; the log says that pexor.DB does not.
    store_detail::set_follow(db_, id, choice.documentary, choice.password, failure);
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
    // accounts_mu_ stays held from at() to remove(), so a concurrent load cannot append or shift
    // records in between.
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
        // The row is deleted first, and the record is removed only if that succeeds. A failed
        // delete keeps both.
        deleted = run_by_id(db_, R"(DELETE FROM "user" WHERE "id" = ?)", id, error);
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

InsertResult Store::insert_account(const NewAccount& account) {
  const std::string_view plain[] = {account.passphrase, account.skey, account.ddapi};
  std::string stored[3];
  // All three secrets are protected before the connection is taken. The first failure returns, so
  // no partial row is ever written.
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
  // Both Done and Error give false. An unreadable table therefore counts as "not stored".
  return query.step() == Step::Row;
}

}  // namespace korvex
