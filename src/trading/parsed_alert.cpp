#include "trading/parsed_alert.h"

#include <cmath>
#include <limits>

#include "trading/exchange_reply.h"
#include "util/number_text.h"

namespace korvex {
namespace {

// "To number, truncated toward zero", kept inside the 32-bit range.
int32_t number_truncated(std::string_view text) {
  const double v = text_to_double(text);
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

float number_as_float(std::string_view text) { return static_cast<float>(text_to_double(text)); }

// The members that select the alert's task.
void read_selecting_members(const ExchangeReply& alert, ParsedAlert& a) {
  a.robot_id = alert.text("robot_id");
  a.ticker = alert.text("ticker");
}

void read_other_members(const ExchangeReply& alert, ParsedAlert& a) {
  a.trade_qty = alert.text("trade_qty");
  if (a.trade_qty.empty()) a.trade_usdt = alert.text("trade_usdt");
  a.order_action = alert.text("order_action");
  a.order_price = alert.text("order_price");
  a.exchange = text_to_int(alert.text("exchange"));
  a.takeprofit = number_truncated(alert.text("takeprofit"));
  a.TakeProfitRatio = number_as_float(alert.text("TakeProfitRatio"));
  a.Stoplossratio = number_as_float(alert.text("Stoplossratio"));
  a.callbackSpread = number_as_float(alert.text("callbackSpread"));
  a.callbackRatio = number_as_float(alert.text("callbackRatio"));
  a.BillingRules = number_truncated(alert.text("BillingRules"));
  a.ordType = alert.text("ordType");
  a.tdMode = alert.text("tdMode");
  a.Protect = text_to_int(alert.text("Protect"));
}

}  // namespace

ParsedAlert read_alert(std::string_view body) {
  const ExchangeReply alert(body);
  ParsedAlert a;
  read_selecting_members(alert, a);
  read_other_members(alert, a);
  a.body_bytes = body.size();
  return a;
}

std::optional<ParsedAlert> read_alert_if(std::string_view body,
                                         const std::function<bool(const ParsedAlert&)>& selected) {
  const ExchangeReply alert(body);
  ParsedAlert a;
  read_selecting_members(alert, a);
  if (!selected(a)) return std::nullopt;
  read_other_members(alert, a);
  a.body_bytes = body.size();
  return a;
}

}  // namespace korvex
