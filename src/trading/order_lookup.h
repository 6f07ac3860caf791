// Looking orders up on the exchange and cancelling them, and reading what a
// request's reply leaves open: whether the exchange acted at all, and why it
// refused.
#pragma once

#include <string>
#include <string_view>

#include "trading/exchange_reply.h"
#include "trading/okx_client.h"
#include "trading/trade_account.h"

namespace korvex {

// Bound of placement attempts, and the pause between two of them (ms); a
// look-up by client order id keeps the same bound.
inline constexpr int kPlacementAttempts = 3;
inline constexpr int kPlacementRetryMs = 100;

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

// Cancels the account's pending orders of the type in the instrument.
void cancel_pending_orders(const OkxCredentials& credentials, std::string_view order_type,
                           std::string_view instrument);

// Cancels the account's pending algo orders of the kinds "move_order_stop",
// "oco" and "conditional" in the instrument.
void cancel_pending_algos(const TradeAccount& account, std::string_view instrument);

// One cancel-algos request; its reply is not read.
void cancel_algo_for_account(const TradeAccount& account, std::string_view algo_id,
                             std::string_view instrument);

}  // namespace korvex
