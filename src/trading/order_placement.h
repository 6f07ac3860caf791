// Placing the orders the trade executor decides on: each under a client
// order id of its own, re-sent within a bound only when the exchange
// positively does not know it, and handed to its follow-up once taken.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "trading/records.h"
#include "trading/trade_account.h"

namespace korvex {

struct ProtectionSettings;  // trading/order_protection.h

// The note that makes a placement be followed up at once.
inline constexpr std::string_view kCloseNote = "平仓";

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

}  // namespace korvex
