// The statements and helpers that the store's rooms (store.cpp,
// store_accounts.cpp, store_tasks.cpp) share; not for anyone else.
#pragma once

#include <string>
#include <string_view>

#include "app/sqlite_db.h"

namespace korvex::store_detail {

// The columns that hold secrets at rest; each is its own associated data.
inline constexpr std::string_view kSecretColumns[] = {"PASSPHRASE", "Skey", "ddapi"};

// The totals of one task row (a single save and the writer's batches).
inline constexpr std::string_view kUpdateTotalsSql =
    R"(UPDATE "transaction" SET "profit" = ?, "signal" = ?, "commission" = ? WHERE "id" = ?)";

// Both the follow choice and the release of a follower write these columns.
inline constexpr std::string_view kSetFollowSql =
    R"(UPDATE "user" SET "documentary" = ?, "password" = ? WHERE "id" = ?)";

// Runs `sql`, a DELETE of one row by "id"; on failure `error` gets SQLite's
// message. The caller holds the database lock.
inline bool delete_row(SqliteDb& db, std::string_view sql, const std::string& id, std::string& error) {
  SqliteStatement del = db.prepare(sql);
  del.bind(1, id);
  if (del.run()) return true;
  error = del.error_message();
  return false;
}

}  // namespace korvex::store_detail
