// The statements and helpers that the store's rooms (store.cpp,
// store_accounts.cpp, store_tasks.cpp, store_pending.cpp) share; not for
// anyone else.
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

// Runs `sql`, a statement of one row by "id" (its only parameter); on
// failure `error` gets SQLite's message. The caller holds the database lock.
template <class Id>
bool run_by_id(SqliteDb& db, std::string_view sql, const Id& id, std::string& error) {
  SqliteStatement st = db.prepare(sql);
  st.bind(1, id);
  if (st.run()) return true;
  error = st.error_message();
  return false;
}

}  // namespace korvex::store_detail
