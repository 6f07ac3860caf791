#include "trading/parsed_alert.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "trading/exchange_reply.h"
#include "util/number_text.h"
#include "util/text_codec.h"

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

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The key of a body in the plain form the alert template gives: blanks, one
// object, members whose keys and values are texts without escapes or
// control characters, robot_id and ticker once each and in ASCII. In that
// form every JSON reader gives the texts as they stand between their quotes.
// Anything else (an escape, a number, a nested value, a repeated key, bytes
// after the object) gives nullopt, and the JSON reader decides.
std::optional<AlertKey> read_plain_key(std::string_view s) {
  size_t i = 0;
  auto skip_blanks = [&] {
    while (i < s.size() && blank(s[i])) ++i;
  };
  auto at = [&](char c) { return i < s.size() && s[i] == c; };
  auto plain_text = [&](std::string_view& out) {
    if (!at('"')) return false;
    const size_t start = ++i;
    for (; i < s.size(); ++i) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') break;
      if (c == '\\' || c < 0x20) return false;
    }
    if (i == s.size()) return false;
    out = s.substr(start, i - start);
    ++i;
    return true;
  };
  std::optional<std::string_view> robot_id, ticker;
  skip_blanks();
  if (!at('{')) return std::nullopt;
  ++i;
  for (;;) {
    skip_blanks();
    std::string_view key, value;
    if (!plain_text(key)) return std::nullopt;
    skip_blanks();
    if (!at(':')) return std::nullopt;
    ++i;
    skip_blanks();
    if (!plain_text(value)) return std::nullopt;
    for (auto [name, slot] : {std::pair{"robot_id", &robot_id}, std::pair{"ticker", &ticker}}) {
      if (key != name) continue;
      if (*slot) return std::nullopt;
      *slot = value;
    }
    skip_blanks();
    if (at(',')) {
      ++i;
      continue;
    }
    if (!at('}')) return std::nullopt;
    ++i;
    break;
  }
  skip_blanks();
  if (i != s.size() || !robot_id || !ticker) return std::nullopt;
  for (std::string_view text : {*robot_id, *ticker})
    for (char c : text)
      if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
  // Bytes that are not UTF-8 elsewhere are the JSON reader's to judge.
  if (!is_ascii(s) && !is_valid_utf8(s)) return std::nullopt;
  return AlertKey{std::string(*robot_id), std::string(*ticker)};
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

AlertKey read_alert_key(std::string_view body) {
  if (std::optional<AlertKey> key = read_plain_key(body)) return std::move(*key);
  const ExchangeReply alert(body);
  ParsedAlert a;
  read_selecting_members(alert, a);
  return AlertKey{std::move(a.robot_id), std::move(a.ticker)};
}

}  // namespace korvex
