// How a fill's position is protected: the settings an order is protected
// with and the task they come from, the account's position as the exchange
// reports it, and the protective algo order, computed and placed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "trading/okx_client.h"
#include "trading/records.h"
#include "trading/trade_account.h"

namespace korvex {

// What the protective algo order of a task looks like.
struct ProtectionSettings {
  std::string jiaoyi;
  std::string tdMode;
  int32_t takeprofit = 0;
  float TakeProfitRatio = 0;
  float Stoplossratio = 0;
  float callbackSpread = 0;
  float callbackRatio = 0;
  // The instrument's price step when known ("0.1"); empty: trigger prices
  // go with at most kPricePlaces decimals.
  std::string tick;
  std::string ordType;  // the alert's order type: "limit" cancels resting limit orders after a fill
};

// The task's settings as they are now (under its lock).
std::shared_ptr<const ProtectionSettings> protection_settings_of(const TaskRecord& task);

// The settings an order placed for `task` in `instrument` is protected with,
// when its placement brought none: the task's (or the instrument's first
// task's) settings now; null when there is no task.
std::shared_ptr<const ProtectionSettings> protection_settings_for(const std::shared_ptr<TaskRecord>& task,
                                                                  std::string_view instrument);

// The 1-based index of the first task whose jiaoyi equals `instrument`
// (letter case counts), 0 when none.
size_t find_task_by_ticker(std::string_view instrument);
// The same task's record, null when none.
std::shared_ptr<TaskRecord> find_task_record_by_ticker(std::string_view instrument);

// The account's position in an instrument as the exchange reports it (net
// mode: one signed position per instrument).
struct PositionState {
  std::string pos = "0";  // signed contracts: above 0 long, below 0 short
  std::string avgPx;      // average entry price; empty without a position

  // +1 long, -1 short, 0 none. Part of a contract is a position too.
  int direction() const;
  // The size without its sign.
  std::string size() const;
};

// The account's position in the instrument (pos "0" when it holds none);
// nullopt when the reply cannot be read or is an error: the position is
// unknown, not zero.
std::optional<PositionState> read_position(std::string_view instrument, const TradeAccount& account);

// The size of the account's position in the instrument without its sign;
// "0" when there is none or the reply cannot be read.
std::string get_position_size(std::string_view instrument, const TradeAccount& account);
// The same, but nullopt when the reply cannot be read or is an error: the
// position is unknown, not zero.
std::optional<std::string> read_position_size(std::string_view instrument, const TradeAccount& account);

// A callback ratio goes with its six significant digits, as the trader typed
// it (0.0025 for 0.25 %); the bound on its places only keeps it plain.
inline constexpr int kCallbackRatioPlaces = 12;

// The protective algo order for the position left after a fill of
// `fill_side` ("buy"/"sell") at the average price `fill_price`: its side
// closes that position and its size is the position's. The trigger prices
// start from the fill's price when the fill opened, added to or turned the
// position, and from the position's own average entry price when the fill
// only reduced it. A take-profit or stop-loss leg whose factor is not above 1
// (an empty percent, or 1 from an alert saved before) is left out: the other
// leg goes alone, as a one-sided "conditional". None for a kind outside
// 1..5, for a position that is not there, or when no leg is left.
std::optional<OkxAlgoOrder> protective_algo_order(const ProtectionSettings& settings,
                                                  const PositionState& position,
                                                  std::string_view fill_side,
                                                  std::string_view fill_price);

// Bound of protective-order attempts, and the pause between two (ms).
inline constexpr int kProtectionAttempts = 3;
inline constexpr int kProtectionRetryMs = 300;

// Is a protective order of `algo`'s kind, side and size live on its
// instrument? Null when the exchange cannot say.
std::optional<bool> protective_order_in_place(const TradeAccount& account, const OkxAlgoOrder& algo);

// What became of a protective order.
enum class ProtectionOutcome {
  kPlaced,   // acknowledged by the exchange (or found live after a lost answer)
  kRefused,  // the exchange said no: the position is bare
  kUnknown,  // no readable answer (or cut at the close): it may or may not be live
};

// Places a protective algo order. A failure that may pass (5xx, rate limit,
// busy, transport, unreadable reply) is retried, within the bound, once the
// exchange shows no such order live; a failure that remains is written to the
// run log and noticed with its reason (unless `report` is false: the trader
// was told already): the position may be bare.
ProtectionOutcome place_protective_order(const TradeAccount& account, const OkxAlgoOrder& algo, bool report = true);

}  // namespace korvex
