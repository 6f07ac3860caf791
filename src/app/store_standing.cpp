// The store's statements of the protection standing on each account's
// position in each coin ("standing_protection"), written in the pending
// writer's bursts.
#include <memory>

#include "app/store.h"
#include "app/store_statements.h"
#include "trading/order_protection.h"

namespace korvex {

// Inserts one standing-protection row, and a row that clashes with an existing one on the table's
// unique key replaces it. Unlike load_standing_protection, it takes no connection lock itself, and
// on failure `error` gets SQLite's message.
bool Store::write_standing(const StoredStanding& standing, std::string& error) {
  SqliteStatement st = db_.prepare(
      R"(INSERT OR REPLACE INTO "standing_protection" ("account_id", "instId", "placed_ms", "has_settings", "jiaoyi",
           "tdMode", "ordType", "takeprofit", "TakeProfitRatio", "Stoplossratio", "callbackSpread", "callbackRatio",
           "fill_side", "fill_price", "bare_told")
         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))");
  st.bind(1, standing.account_id).bind(2, standing.instId).bind(3, standing.placed_ms);
  // Fills parameters 4 through 12. Null settings store has_settings 0 with default values, so
  // read_protection gives back null for that row.
  store_detail::bind_protection(st, 4, standing.settings.get());
  // Parameter 13 follows straight after bind_protection's last one (4 + 8 = 12).
  st.bind(13, standing.fill_side)
      .bind(14, standing.fill_price)
      .bind(15, static_cast<int64_t>(standing.bare_told ? 1 : 0));
  if (st.run()) return true;
  error = st.error_message();
  return false;
}

std::optional<std::vector<StoredStanding>> Store::load_standing_protection(std::string& error) {
  const auto db_lock = lock_connection();
  // If the table is not ready, the load stops here with nullopt and the error that check gave.
  if (!pending_order_table_ready(error)) return std::nullopt;
  SqliteStatement st = db_.prepare(
      R"(SELECT "account_id", "instId", "placed_ms", "has_settings", "jiaoyi", "tdMode", "ordType", "takeprofit",
                "TakeProfitRatio", "Stoplossratio", "callbackSpread", "callbackRatio", "fill_side", "fill_price",
                "bare_told"
         FROM "standing_protection")");
  std::vector<StoredStanding> kept;
  for (;;) {
    const SqliteStatement::Step step = st.step();
    // A table with no rows gives an empty vector, which a caller can tell apart from the nullopt
    // of a failure.
    if (step == SqliteStatement::Step::Done) return kept;
    // An error partway through drops every row already read, not just the failing one.
    if (step == SqliteStatement::Step::Error) {
      error = st.error_message();
      return std::nullopt;
    }
    StoredStanding standing;
    standing.account_id = st.text("account_id");
    standing.instId = st.text("instId");
    standing.placed_ms = st.integer("placed_ms");
    standing.settings = store_detail::read_protection(st);
    standing.fill_side = st.text("fill_side");
    standing.fill_price = st.text("fill_price");
    standing.bare_told = st.integer("bare_told") != 0;
    kept.push_back(std::move(standing));
  }
}

}  // namespace korvex
