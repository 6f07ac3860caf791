// The statements and helpers that the store's rooms (store.cpp,
// store_accounts.cpp, store_tasks.cpp, store_pending.cpp, store_standing.cpp)
// share; not for anyone else.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/sqlite_db.h"
#include "trading/order_protection.h"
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

// Binds the protection columns that a pending order and a standing
// protection both keep ("has_settings", "jiaoyi", "tdMode", "ordType",
// "takeprofit", "TakeProfitRatio", "Stoplossratio", "callbackSpread",
// "callbackRatio", in that order) from parameter `first` on. Without
// settings, has_settings is 0 and the rest hold a default's values.
inline void bind_protection(SqliteStatement& st, int first, const ProtectionSettings* settings) {
  const ProtectionSettings none;
  const ProtectionSettings& p = settings ? *settings : none;
  st.bind(first, static_cast<int64_t>(settings ? 1 : 0))
      .bind(first + 1, p.jiaoyi)
      .bind(first + 2, p.tdMode)
      .bind(first + 3, p.ordType)
      .bind(first + 4, static_cast<int64_t>(p.takeprofit))
      .bind(first + 5, static_cast<double>(p.TakeProfitRatio))
      .bind(first + 6, static_cast<double>(p.Stoplossratio))
      .bind(first + 7, static_cast<double>(p.callbackSpread))
      .bind(first + 8, static_cast<double>(p.callbackRatio));
}

// The settings the current row's protection columns hold (selected by
// name); null where has_settings is 0.
inline std::shared_ptr<ProtectionSettings> read_protection(const SqliteStatement& st) {
  if (st.integer("has_settings") == 0) return nullptr;
  auto p = std::make_shared<ProtectionSettings>();
  p->jiaoyi = st.text("jiaoyi");
  p->tdMode = st.text("tdMode");
  p->ordType = st.text("ordType");
  p->takeprofit = static_cast<int32_t>(st.integer("takeprofit"));
  p->TakeProfitRatio = static_cast<float>(st.real("TakeProfitRatio"));
  p->Stoplossratio = static_cast<float>(st.real("Stoplossratio"));
  p->callbackSpread = static_cast<float>(st.real("callbackSpread"));
  p->callbackRatio = static_cast<float>(st.real("callbackRatio"));
  return p;
}

}  // namespace korvex::store_detail
