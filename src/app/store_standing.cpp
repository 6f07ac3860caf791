// The store's statements of the protection standing on each account's
// position in each coin ("standing_protection"), written in the pending
// writer's bursts.
#include <memory>

#include "app/store.h"
#include "trading/order_protection.h"

namespace korvex {

bool Store::write_standing(const StoredStanding& standing, std::string& error) {
  SqliteStatement st = db_.prepare(
      R"(INSERT OR REPLACE INTO "standing_protection" ("account_id", "instId", "placed_ms", "has_settings", "jiaoyi",
           "tdMode", "ordType", "takeprofit", "TakeProfitRatio", "Stoplossratio", "callbackSpread", "callbackRatio",
           "fill_side", "fill_price", "bare_told")
         VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))");
  const ProtectionSettings none;
  const ProtectionSettings& p = standing.settings ? *standing.settings : none;
  st.bind(1, standing.account_id)
      .bind(2, standing.instId)
      .bind(3, standing.placed_ms)
      .bind(4, static_cast<int64_t>(standing.settings ? 1 : 0))
      .bind(5, p.jiaoyi)
      .bind(6, p.tdMode)
      .bind(7, p.ordType)
      .bind(8, static_cast<int64_t>(p.takeprofit))
      .bind(9, static_cast<double>(p.TakeProfitRatio))
      .bind(10, static_cast<double>(p.Stoplossratio))
      .bind(11, static_cast<double>(p.callbackSpread))
      .bind(12, static_cast<double>(p.callbackRatio))
      .bind(13, standing.fill_side)
      .bind(14, standing.fill_price)
      .bind(15, static_cast<int64_t>(standing.bare_told ? 1 : 0));
  if (st.run()) return true;
  error = st.error_message();
  return false;
}

std::optional<std::vector<StoredStanding>> Store::load_standing_protection(std::string& error) {
  const auto db_lock = lock_connection();
  if (!pending_order_table_ready(error)) return std::nullopt;
  SqliteStatement st = db_.prepare(
      R"(SELECT "account_id", "instId", "placed_ms", "has_settings", "jiaoyi", "tdMode", "ordType", "takeprofit",
                "TakeProfitRatio", "Stoplossratio", "callbackSpread", "callbackRatio", "fill_side", "fill_price",
                "bare_told"
         FROM "standing_protection")");
  std::vector<StoredStanding> kept;
  for (;;) {
    const SqliteStatement::Step step = st.step();
    if (step == SqliteStatement::Step::Done) return kept;
    if (step == SqliteStatement::Step::Error) {
      error = st.error_message();
      return std::nullopt;
    }
    StoredStanding standing;
    standing.account_id = st.text("account_id");
    standing.instId = st.text("instId");
    standing.placed_ms = st.integer("placed_ms");
    if (st.integer("has_settings") != 0) {
      auto p = std::make_shared<ProtectionSettings>();
      p->jiaoyi = st.text("jiaoyi");
      p->tdMode = st.text("tdMode");
      p->ordType = st.text("ordType");
      p->takeprofit = static_cast<int32_t>(st.integer("takeprofit"));
      p->TakeProfitRatio = static_cast<float>(st.real("TakeProfitRatio"));
      p->Stoplossratio = static_cast<float>(st.real("Stoplossratio"));
      p->callbackSpread = static_cast<float>(st.real("callbackSpread"));
      p->callbackRatio = static_cast<float>(st.real("callbackRatio"));
      standing.settings = std::move(p);
    }
    standing.fill_side = st.text("fill_side");
    standing.fill_price = st.text("fill_price");
    standing.bare_told = st.integer("bare_told") != 0;
    kept.push_back(std::move(standing));
  }
}

}  // namespace korvex
