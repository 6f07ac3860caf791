/*
 * Looks orders up by client order id, reads a request's reply for whether its outcome is open and
 * why it failed, and cancels an instrument's pending orders and algo orders. look_up_by_client_id
 * repeats look_up_once while the answer stays kUnknown, pausing before each look. The
 * cancellations list what is pending, then send one cancel per listed id and leave the cancel
 * replies unread.
 */
#include "trading/order_lookup.h"

#include "util/time_helpers.h"

namespace korvex {

namespace {

Lookup look_up_once(const TradeAccount& account, std::string_view instrument, const std::string& client_id,
                    std::string& ord_id) {
  ExchangeReply reply(okx_get_order("", instrument, client_id, account.credentials));
  if (!reply.parsed()) return Lookup::kUnknown;
  const std::string code = reply.text("code");
  if (code == "0") {
    ord_id = reply.text("data[0].ordId");
    // A "0" code without an ordId stays open, so the caller looks again.
    if (!ord_id.empty()) return Lookup::kFound;
    return Lookup::kUnknown;
  }
  // Only 51603 counts as absent; any other code leaves the answer open.
  if (code == "51603") return Lookup::kAbsent;
  return Lookup::kUnknown;
}

}  // namespace

Lookup look_up_by_client_id(const TradeAccount& account, std::string_view instrument,
                            const std::string& client_id, std::string& ord_id) {
  Lookup found = Lookup::kUnknown;
  for (int look = 0; look < kPlacementAttempts && found == Lookup::kUnknown; ++look) {
    // The pause comes before each look, so even the first waits; with all three open, kUnknown
    // comes back after about 300 ms.
    if (!pause_ms(kPlacementRetryMs)) break;  // exiting: left open
    found = look_up_once(account, instrument, client_id, ord_id);
  }
  return found;
}

// ---- Request outcomes ----

bool outcome_unknown(const ExchangeReply& reply, int http_status) {
  // A reply that parsed still counts as open on a 5xx.
  return !reply.parsed() || http_status >= 500;
}

std::string failure_reason(const ExchangeReply& reply, std::string_view status_text) {
  if (reply.parsed()) {
    for (std::string_view path : {"data[0].sMsg", "msg", "code"}) {
      std::string text = reply.text(path);
      if (!text.empty()) return text;
    }
  }
  // Nothing from the exchange itself: what the transport saw, an HTTP status
  // ("500 Internal Server Error") or its own failure ("712 服务器未响应!").
  if (status_text.empty()) return "交易所无回复";
  // A 2xx status means the exchange answered, but its body could not be read.
  if (status_text[0] == '2') return "交易所回复无法解析";
  // "500 Internal Server Error" becomes "HTTP 500 Internal Server Error"; "712 服务器未响应!" starts
  // with '7' and is returned as it stands.
  if (status_text[0] >= '1' && status_text[0] <= '5') return "HTTP " + std::string(status_text);
  return std::string(status_text);
}

// ---- Cancellations ----

void cancel_pending_orders(const OkxCredentials& credentials, std::string_view order_type,
                           std::string_view instrument) {
  ExchangeReply reply(okx_get_orders_pending(order_type, "SWAP", instrument, credentials));
  delay_with_message_pump(10);
  const int n = reply.count("data");
  for (int i = 0; i < n; ++i) {
    // Only entries of this instrument are cancelled.
    if (reply.text(ExchangeReply::item_path(i, "instId")) != instrument) continue;
    okx_cancel_order(instrument, reply.text(ExchangeReply::item_path(i, "ordId")), credentials);
  }
}

void cancel_pending_algos(const TradeAccount& account, std::string_view instrument) {
  for (std::string_view kind : {"move_order_stop", "oco", "conditional"}) {
    ExchangeReply reply(okx_get_algo_pending(kind, instrument, account.credentials));
    const int n = reply.count("data");
    for (int i = 0; i < n; ++i)
      cancel_algo_for_account(account, reply.text(ExchangeReply::item_path(i, "algoId")), instrument);
  }
}

void cancel_algo_for_account(const TradeAccount& account, std::string_view algo_id,
                             std::string_view instrument) {
  okx_cancel_algos(algo_id, instrument, account.credentials);
}

}  // namespace korvex
