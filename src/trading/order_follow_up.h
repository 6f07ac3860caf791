// Following placed orders up until they are filled: the fill notice, the
// fill's credit to its task's totals, the clean-up of stale limit and algo
// orders and the protective algo order for the position left. An order not
// filled yet goes to the pending-order watcher (trading/pending_watcher.h).
#pragma once

#include <memory>
#include <string_view>

#include "trading/pending_orders.h"
#include "trading/records.h"
#include "trading/trade_account.h"

namespace korvex {

// The line that names again a position the run log called bare, once a
// protective order is in place on it (with the order's kind and size).
inline constexpr std::string_view kBareNowProtected = "此前报告没有止盈止损保护的持仓现已挂上止盈止损委托，请勿再挂";

enum class FollowUpResult {
  kHandled,       // found filled and handled
  kNotFilled,     // not filled yet, or the reply could not be read
  kCanceled,      // the exchange reports it "canceled" or "mmp_canceled"
  kUnknownOrder,  // the exchange does not know it (51603)
  // Found filled and credited, but the position could not be read: its
  // protection is still to be placed (a pending entry is followed up again).
  kPositionUnknown,
  // Found filled and credited, but the protective order got no readable
  // answer: followed up again, it is placed only if none of its kind and
  // size is live by then.
  kProtectionUnknown,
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
// A filled order whose position cannot be read, or whose protective order's
// outcome is unknown, is queued too (credited), so that its protection
// follows once the position is known.
//
// The newest order's protection stands: a follow-up of an order placed
// before the one whose protective order is in place for the same account and
// instrument leaves that order's settings in force (it only resizes the
// protection when the position changed). Which order's protection stands is
// kept in pexor.DB (trading/standing_protection.h), so a restart keeps it.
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

}  // namespace korvex
