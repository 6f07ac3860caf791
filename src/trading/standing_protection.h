// The protection standing on each account's position in each instrument:
// whose order's settings it carries (the newest order's protection stands:
// an order placed before it only resizes it), whether the trader was told
// the position is bare, and what the last follow-up left on the position.
// The first two are kept in pexor.DB by the pending store's writer, so a
// restart starts from them as a run does; the last lives in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "trading/order_protection.h"
#include "trading/records.h"
#include "trading/trade_account.h"

namespace korvex {

// What the last follow-up left on a position.
enum class PositionCover {
  kNotSeen,    // no follow-up has looked at it in this run
  kProtected,  // a protective order is live (or was acknowledged)
  kBare,       // no protective order: the trader was told
  kUnknown,    // the position or its protective order could not be read
  kFlat,       // no position left
  kNoneAsked,  // the order's settings ask for no protective order
};

// One account's position in one instrument as it is kept between runs.
struct StoredStanding {
  std::string account_id;  // AccountRecord::id
  std::string instId;
  int64_t placed_ms = -1;                              // when the order whose protection stands was placed; -1: none
  std::shared_ptr<const ProtectionSettings> settings;  // its settings (null with placed_ms -1)
  std::string fill_side;                               // its fill, where its trigger prices start
  std::string fill_price;
  bool bare_told = false;  // the run log named the position bare since
};

// The standing record of one account's position in one instrument; its lock
// is held while the position's protective orders are replaced, so two
// follow-ups never replace them side by side.
struct StandingProtection {
  std::mutex mu;
  std::weak_ptr<AccountRecord> account;
  int64_t placed_ms = -1;
  std::shared_ptr<const ProtectionSettings> settings;
  std::string fill_side;
  std::string fill_price;
  bool bare_told = false;
  PositionCover cover = PositionCover::kNotSeen;
  // A follow-up of this run changed it: what a later load brings only adds
  // a newer order's protection.
  bool changed_this_run = false;
};

std::shared_ptr<StandingProtection> standing_protection(const TradeAccount& account, std::string_view instrument);

// The kept form of `standing` (under its lock), for the writer.
StoredStanding stored_standing(const TradeAccount& account, std::string_view instrument,
                               const StandingProtection& standing);

// Takes what the last run kept for the account (1-based `index`): a newer
// order's protection than the one standing now replaces it, and a position
// no follow-up of this run has touched takes its bare mark too.
void restore_standing_protection(const std::shared_ptr<AccountRecord>& account, size_t index,
                                 const StoredStanding& kept);

// What the last follow-up left on the account's position in the instrument.
PositionCover position_cover(const std::shared_ptr<AccountRecord>& account, size_t index, std::string_view instrument);

}  // namespace korvex
