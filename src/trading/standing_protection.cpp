/*
 * Keeps one StandingProtection per account record address, index and instrument in g_standing
 * under g_standing_mu. standing_protection, restore_standing_protection and position_cover all get
 * their record through slot_for. g_standing_mu is released before a caller takes the record's own
 * lock, so the two locks are never held together here. stored_standing copies a record into the
 * form the writer keeps.
 */
#include "trading/standing_protection.h"

#include <map>
#include <tuple>

namespace korvex {

namespace {

using Key = std::tuple<const AccountRecord*, size_t, std::string>;

std::mutex g_standing_mu;
std::map<Key, std::shared_ptr<StandingProtection>> g_standing;

std::shared_ptr<StandingProtection> slot_for(const std::shared_ptr<AccountRecord>& account, size_t index,
                                             std::string_view instrument) {
  std::lock_guard lock(g_standing_mu);
  // operator[] inserts an empty slot for a new key; the key holds a raw address, which is why an
  // expired owner is checked next.
  auto& slot = g_standing[{account.get(), index, std::string(instrument)}];
  // A record gone (its address may serve a new one) leaves nothing standing.
  if (!slot || slot->account.expired()) {
    slot = std::make_shared<StandingProtection>();
    slot->account = account;
  }
  return slot;
}

}  // namespace

std::shared_ptr<StandingProtection> standing_protection(const TradeAccount& account, std::string_view instrument) {
  return slot_for(account.record, account.index, instrument);
}

StoredStanding stored_standing(const TradeAccount& account, std::string_view instrument,
                               const StandingProtection& standing) {
  // Without a record the account id stays empty.
  StoredStanding kept;
  if (account.record) {
    std::lock_guard lock(account.record->mu);
    kept.account_id = account.record->id;
  }
  kept.instId = instrument;
  kept.placed_ms = standing.placed_ms;
  kept.settings = standing.settings;
  kept.fill_side = standing.fill_side;
  kept.fill_price = standing.fill_price;
  kept.bare_told = standing.bare_told;
  return kept;
}

void restore_standing_protection(const std::shared_ptr<AccountRecord>& account, size_t index,
                                 const StoredStanding& kept) {
  const std::shared_ptr<StandingProtection> standing = slot_for(account, index, kept.instId);
  std::lock_guard lock(standing->mu);
  // Only a stored order with settings that was placed strictly later replaces the one standing:
  // for example, kept 1000 over standing -1 is taken, while kept 900 under standing 1000 is
  // ignored.
  if (kept.settings && kept.placed_ms > standing->placed_ms) {
    standing->placed_ms = kept.placed_ms;
    standing->settings = kept.settings;
    standing->fill_side = kept.fill_side;
    standing->fill_price = kept.fill_price;
  }
  // The bare mark is restored on its own, whatever placed_ms decided, unless this run already
  // changed the record.
  if (!standing->changed_this_run) standing->bare_told = kept.bare_told;
}

PositionCover position_cover(const std::shared_ptr<AccountRecord>& account, size_t index, std::string_view instrument) {
  const std::shared_ptr<StandingProtection> standing = slot_for(account, index, instrument);
  std::lock_guard lock(standing->mu);
  // `cover` is never restored from storage, so after a start it reads kNotSeen until a follow-up
  // sets it.
  return standing->cover;
}

}  // namespace korvex
