// The statements and helpers that the store's rooms (store.cpp,
// store_accounts.cpp, store_tasks.cpp, store_pending.cpp) share; not for
// anyone else.
#pragma once

#include <string>
#include <string_view>

#include "app/sqlite_db.h"
#include "util/number_text.h"

namespace korvex::store_detail {

// The columns that hold secrets at rest; each is its own associated data.
inline constexpr std::string_view kSecretColumns[] = {"PASSPHRASE", "Skey", "ddapi"};

// Writes the totals of the task row `id` (a single save and the writer's
// batches): profit as its text, commission as the number that text denotes
// (as the task list shows them). On failure `error` gets SQLite's message.
// The caller holds the database lock.
inline bool update_task_totals(SqliteDb& db, const std::string& id, float profit, float commission,
                               const std::string& signal, std::string& error) {
  SqliteStatement update =
      db.prepare_cached(R"(UPDATE "transaction" SET "profit" = ?, "signal" = ?, "commission" = ? WHERE "id" = ?)");
  update.bind(1, float_to_text(profit)).bind(2, signal).bind(3, text_to_double(float_to_text(commission))).bind(4, id);
  if (update.run()) return true;
  error = update.error_message();
  return false;
}

// Writes an account's follow columns (the follow choice and the release of
// a follower). On failure `error` gets SQLite's message. The caller holds the
// database lock.
inline bool set_follow(SqliteDb& db, const std::string& id, std::string_view documentary, std::string_view password,
                       std::string& error) {
  SqliteStatement update = db.prepare(R"(UPDATE "user" SET "documentary" = ?, "password" = ? WHERE "id" = ?)");
  update.bind(1, documentary).bind(2, password).bind(3, id);
  if (update.run()) return true;
  error = update.error_message();
  return false;
}

// Runs `sql`, a statement of one row by "id" (its only parameter); on
// failure `error` gets SQLite's message. The caller holds the database lock.
template <class Id>
bool run_by_id(SqliteDb& db, std::string_view sql, const Id& id, std::string& error) {
  SqliteStatement st = db.prepare_cached(sql);
  st.bind(1, id);
  if (st.run()) return true;
  error = st.error_message();
  return false;
}

}  // namespace korvex::store_detail
