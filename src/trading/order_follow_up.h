// Placing the orders the trade executor decides on, following them up until
// they are filled (fill notice, the task's totals, clean-up of stale limit and
// algo orders, the protective algo order), and the helpers these need: the
// position size and the cancellation of pending orders and algo orders.
//
// Every step takes a TradeAccount: the account's credentials copied once when
// the job started, so a row changed or deleted meanwhile cannot change the
// requests of a trade in flight. No lock is held during a request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trading/decimal_rounding.h"
#include "trading/exchange_reply.h"
#include "trading/okx_client.h"
#include "trading/pending_watcher.h"
#include "trading/records.h"

namespace korvex {

// The account a trading step works for.
struct TradeAccount {
  size_t index = 0;                        // 1-based index in g_accounts when taken
  std::shared_ptr<AccountRecord> record;   // null when there is no such account
  OkxCredentials credentials;

  // The account's index now (rows may have moved since), for the run log.
  size_t log_index() const;
};

// Writes a run-log entry for the account: under its index now, or under its
// name when it was deleted meanwhile.
void append_account_log(const TradeAccount& account, std::string_view text);

// Snapshot of account `index` of g_accounts (an empty one when there is none).
TradeAccount trade_account(size_t index);
TradeAccount trade_account(std::shared_ptr<AccountRecord> record, size_t index);

// The note that makes a placement be followed up at once.
inline constexpr std::string_view kCloseNote = "平仓";

// Bound of placement attempts, and the pause between two of them (ms).
inline constexpr int kPlacementAttempts = 3;
inline constexpr int kPlacementRetryMs = 100;

// A client order id for a placement, unique within the process:
// "Kx" + account + 13-digit millisecond timestamp + "n" + sequence number.
std::string make_placement_client_id(size_t account_index);

// The exchange's code for a client order id it already has.
inline constexpr std::string_view kDuplicateClientId = "51016";

// Places an order for `task` (the task whose alert decided it: its fill is
// credited to that task and protected with its settings; null: the first
// task of the instrument). On success it is followed up at once (note
// "平仓") or queued for the watcher. A refusal is reported by notice and run
// log. A reply that cannot be read, or an HTTP 5xx, leaves the outcome open:
// the order is looked up by its client order id and sent again only when the
// exchange positively does not know it; a re-send refused as a duplicate
// client order id is looked up too and the order found is followed up. An
// outcome the look-ups cannot settle is reported and handed to the watcher by
// client order id, so an order the exchange did take is still followed up.
// The order's follow-up protects its fill with `protection`, the copy of the
// alert's settings (null: the task's settings at the placement).
void place_order_checked(const TradeAccount& account, std::string_view instrument,
                         std::string_view price, std::string_view quantity, std::string_view side,
                         std::string_view margin_mode, std::string_view order_type,
                         std::string_view note = {}, const std::shared_ptr<TaskRecord>& task = nullptr,
                         std::shared_ptr<const ProtectionSettings> protection = nullptr);

enum class FollowUpResult {
  kHandled,       // found filled and handled
  kNotFilled,     // not filled yet, or the reply could not be read
  kCanceled,      // the exchange reports it "canceled" or "mmp_canceled"
  kUnknownOrder,  // the exchange does not know it (51603)
  // Found filled and credited, but the position could not be read: its
  // protection is still to be placed (a pending entry is followed up again).
  kPositionUnknown,
};

// Follows an order up. Mode "" (the watcher) and "2" take `id` as the order
// id, "1" (and any mode when `by_client_id`) as the client order id; modes
// "1" and "2" send the closing form of the fill notice. The fill is credited
// to `task` and protected with its settings; a null task stands for the first
// task of the instrument. After a close (mode "1") the instrument's algo
// orders are cancelled only once the position is known to be gone.
FollowUpResult follow_up_order(const TradeAccount& account, std::string_view instrument, std::string_view id,
                               std::string_view mode = {}, const std::shared_ptr<TaskRecord>& task = nullptr,
                               bool by_client_id = false);

// Follows an order up at once; one that is not filled yet (or cannot be read)
// is queued for the watcher with its mode, one that was canceled is logged.
// Returns what the follow-up gave.
// A filled order whose position cannot be read is queued too (credited), so
// that its protection follows once the position is known.
FollowUpResult follow_up_now_or_queue(const TradeAccount& account, std::string_view instrument,
                            std::string_view id, std::string_view mode,
                            const std::shared_ptr<TaskRecord>& task = nullptr, bool by_client_id = false,
                            std::shared_ptr<const ProtectionSettings> protection = nullptr);

// Hands an order to the pending-order watcher: `id` is its order id, or its
// client order id when `by_client_id`. `protection` is the copy its fill is
// protected with (null: the task's settings now).
void queue_for_watcher(const TradeAccount& account, std::string_view instrument, std::string_view id,
                       std::string_view mode, const std::shared_ptr<TaskRecord>& task, bool by_client_id = false,
                       std::shared_ptr<const ProtectionSettings> protection = nullptr);

// The pending-order entry's follow-up as the watcher runs it: for the entry's
// task, looked up by client order id when the entry says so, protected with
// the entry's own copy of the settings (none known: the protective orders in
// place are left as they are, and the trader is told). The fill is credited
// once, however often the entry is followed up.
FollowUpResult follow_up_pending(const PendingOrder& order);

// A filled entry whose position stayed unknown to its give-up time: run log
// and notice name account, instrument and whether protection is in place.
void report_position_never_known(const PendingOrder& order);

// Why a request failed, for a log line or a notice; never empty: the
// exchange's data[0].sMsg, else its msg, else its code, else the HTTP status
// or the transport's failure text (`status_text` of okx_signed_post).
std::string failure_reason(const ExchangeReply& reply, std::string_view status_text);

// True when a reply leaves open whether the exchange acted: nothing readable
// came back, or an HTTP 5xx (the exchange may have acted all the same).
bool outcome_unknown(const ExchangeReply& reply, int http_status);

// Looks an order up by its client order id, a bounded number of times (with
// pauses) while the answer is open. kFound fills `ord_id`.
enum class Lookup { kFound, kAbsent, kUnknown };
Lookup look_up_by_client_id(const TradeAccount& account, std::string_view instrument,
                            const std::string& client_id, std::string& ord_id);

// Bound of protective-order attempts, and the pause between two (ms).
inline constexpr int kProtectionAttempts = 3;
inline constexpr int kProtectionRetryMs = 300;

// Places a protective algo order. A failure that may pass (5xx, rate limit,
// busy, transport, unreadable reply) is retried, within the bound, once the
// exchange shows no such order live; a failure that remains is written to the
// run log and noticed with its reason: the position is bare. True when placed.
bool place_protective_order(const TradeAccount& account, const OkxAlgoOrder& algo);

// Sends "量化运行提醒：" + now + account name + text to the account's robot.
// The notice is queued on the program's DingTalk notifier; a robot never
// registered (handle 0) gets nothing. A notice the notifier cannot take
// (queue full, exiting) leaves a run-log entry.
void send_trade_notice(const TradeAccount& account, std::string_view text);
// Blocks (for at most 10 s) until every queued notice has been sent (tests).
void wait_trade_notices_idle();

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

// Cancels the account's pending orders of the type in the instrument.
void cancel_pending_orders(const OkxCredentials& credentials, std::string_view order_type,
                           std::string_view instrument);

// Cancels the account's pending algo orders of the kinds "move_order_stop",
// "oco" and "conditional" in the instrument.
void cancel_pending_algos(const TradeAccount& account, std::string_view instrument);

// One cancel-algos request; its reply is not read.
void cancel_algo_for_account(const TradeAccount& account, std::string_view algo_id,
                             std::string_view instrument);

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

// The instrument's price step as the exchange gives it ("0.1"), asked once
// per exchange address and instrument; empty when no readable step came back
// (asked again next time).
std::string instrument_tick(std::string_view instrument);
// Forgets the steps asked so far (tests).
void clear_instrument_ticks();

// Decimals of a callback ratio the exchange takes (its step is 0.001, 0.1 %).
inline constexpr int kCallbackRatioPlaces = 3;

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

// Adds a fill to a task's totals under its lock: commission rounded to 4
// decimals, profit to 3, both kept as 32-bit floats.
void add_fill_to_totals(TaskRecord& task, double fee, double pnl);

}  // namespace korvex
