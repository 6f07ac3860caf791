#include "trading/decimal_rounding.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>

#include "util/number_text.h"

namespace korvex {
namespace {

// A number in plain decimal form: sign, integer digits, fraction digits.
struct Decimal {
  bool negative = false;
  std::string int_digits;
  std::string frac_digits;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads "[blanks][sign]digits[.digits]" when no exponent follows; false for
// anything else (the caller then goes through a double).
bool parse_plain(std::string_view text, Decimal& out) {
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) out.negative = text[i++] == '-';
  while (i < text.size() && is_digit(text[i])) out.int_digits += text[i++];
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && is_digit(text[i])) out.frac_digits += text[i++];
  }
  if (out.int_digits.empty() && out.frac_digits.empty()) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) return false;
  return true;
}

std::string round_decimal(Decimal d, int decimals) {
  if (decimals < 0) decimals = 0;
  const size_t keep = static_cast<size_t>(decimals);
  if (d.frac_digits.size() > keep) {
    const bool up = d.frac_digits[keep] >= '5';
    d.frac_digits.resize(keep);
    if (up) {
      // Add one unit in the last kept place to the magnitude, with carry.
      std::string digits = d.int_digits + d.frac_digits;
      if (digits.empty()) digits = "0";
      size_t pos = digits.size();
      bool carry = true;
      while (carry && pos > 0) {
        --pos;
        if (digits[pos] == '9') {
          digits[pos] = '0';
        } else {
          ++digits[pos];
          carry = false;
        }
      }
      if (carry) digits.insert(digits.begin(), '1');
      d.int_digits = digits.substr(0, digits.size() - keep);
      d.frac_digits = digits.substr(digits.size() - keep);
    }
  }
  while (!d.frac_digits.empty() && d.frac_digits.back() == '0') d.frac_digits.pop_back();
  size_t lead = 0;
  while (lead + 1 < d.int_digits.size() && d.int_digits[lead] == '0') ++lead;
  d.int_digits.erase(0, lead);
  if (d.int_digits.empty()) d.int_digits = "0";
  const bool zero = d.int_digits == "0" && d.frac_digits.empty();
  std::string out = (d.negative && !zero) ? "-" : "";
  out += d.int_digits;
  if (!d.frac_digits.empty()) out += "." + d.frac_digits;
  return out;
}

double read_plain(const std::string& text) {
  double v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// The digits of a scientific text "d.ddde-07" as a plain decimal.
bool parse_scientific(std::string_view text, Decimal& out) {
  size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    out.negative = true;
    ++i;
  }
  std::string digits;
  while (i < text.size() && (is_digit(text[i]) || text[i] == '.')) {
    if (text[i] != '.') digits += text[i];
    ++i;
  }
  if (digits.empty() || i + 1 >= text.size() || text[i] != 'e') return false;
  ++i;
  if (text[i] == '+') ++i;
  int exponent = 0;
  if (std::from_chars(text.data() + i, text.data() + text.size(), exponent).ec != std::errc()) return false;
  // digits = d1 d2 d3 ..., the value is d1.d2d3... x 10^exponent.
  if (exponent >= 0) {
    const size_t int_len = static_cast<size_t>(exponent) + 1;
    if (digits.size() < int_len) digits.append(int_len - digits.size(), '0');
    out.int_digits = digits.substr(0, int_len);
    out.frac_digits = digits.substr(int_len);
  } else {
    out.int_digits = "0";
    out.frac_digits = std::string(static_cast<size_t>(-exponent - 1), '0') + digits;
  }
  return true;
}

}  // namespace

std::string plain_number_text(double value, int places, int significant) {
  if (!std::isfinite(value) || value == 0) return "0";
  if (significant < 1) significant = 1;
  if (significant > 17) significant = 17;
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, significant - 1);
  if (res.ec != std::errc()) return "0";
  Decimal d;
  if (!parse_scientific(std::string_view(buf, static_cast<size_t>(res.ptr - buf)), d)) return "0";
  return round_decimal(std::move(d), places);
}

std::string price_on_tick(double value, std::string_view tick) {
  Decimal step;
  const bool plain = parse_plain(tick, step) && !step.negative;
  // Trailing zeros of the tick ("0.10") add no places.
  while (plain && !step.frac_digits.empty() && step.frac_digits.back() == '0') step.frac_digits.pop_back();
  const size_t places = step.frac_digits.size();
  // The tick in units of its last place: "0.25" is 25 of 0.01.
  const std::string step_digits = step.int_digits + step.frac_digits;
  size_t first = 0;
  while (first < step_digits.size() && step_digits[first] == '0') ++first;
  const std::string units = step_digits.substr(first);
  // Up to 18 digits fit the divisor below; no exchange writes a longer tick.
  if (!plain || units.empty() || units.size() > 18 || !std::isfinite(value))
    return plain_number_text(value, kPricePlaces);

  // The value's decimal digits (as many as a double holds reliably, so a
  // product's binary tail "0.15000000000000002" or "0.1499999..." reads as
  // the 0.15 it stands for), shifted by the tick's places.
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific, kDoubleDigits - 1);
  Decimal v;
  if (res.ec != std::errc() || !parse_scientific(std::string_view(buf, static_cast<size_t>(res.ptr - buf)), v))
    return plain_number_text(value, kPricePlaces);
  std::string whole = v.int_digits + v.frac_digits.substr(0, std::min(places, v.frac_digits.size()));
  if (v.frac_digits.size() < places) whole.append(places - v.frac_digits.size(), '0');
  const std::string rest = v.frac_digits.size() > places ? v.frac_digits.substr(places) : std::string();
  // Beyond what 38 digits hold no price lies.
  if (whole.size() > 36) return plain_number_text(value, kPricePlaces);

  // Long division of the shifted magnitude by the tick's units, then half
  // away from zero on the remainder.
  unsigned __int128 divisor = 0;
  for (const char c : units) divisor = divisor * 10 + static_cast<unsigned>(c - '0');
  unsigned __int128 quotient = 0, remainder = 0;
  for (const char c : whole) {
    remainder = remainder * 10 + static_cast<unsigned>(c - '0');
    quotient = quotient * 10 + remainder / divisor;
    remainder %= divisor;
  }
  // The remainder with its fraction `rest` is at least half the divisor
  // when 2 * remainder reaches it, or falls short by one and `rest` is at
  // least one half.
  const unsigned __int128 twice = remainder * 2;
  const bool up = twice >= divisor || (twice + 1 == divisor && !rest.empty() && rest[0] >= '5');
  if (up) ++quotient;

  unsigned __int128 scaled = quotient * divisor;
  std::string digits;
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(scaled % 10)));
    scaled /= 10;
  } while (scaled > 0);
  if (digits.size() <= places) digits.insert(0, places - digits.size() + 1, '0');
  Decimal out;
  out.negative = v.negative;
  out.int_digits = digits.substr(0, digits.size() - places);
  out.frac_digits = digits.substr(digits.size() - places);
  return round_decimal(std::move(out), static_cast<int>(places));
}

std::string round_decimal_value(double value, int decimals) {
  if (!std::isfinite(value)) return "0";
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (res.ec != std::errc()) return "0";
  Decimal d;
  if (!parse_plain(std::string_view(buf, static_cast<size_t>(res.ptr - buf)), d)) return "0";
  return round_decimal(std::move(d), decimals);
}

std::string round_decimal_text(std::string_view text, int decimals) {
  const std::string half = halfwidth_digits(text);
  Decimal d;
  if (parse_plain(half, d)) return round_decimal(std::move(d), decimals);
  return round_decimal_value(text_to_double(half), decimals);
}

double round_half_away(std::string_view text, int decimals) {
  return read_plain(round_decimal_text(text, decimals));
}

double round_half_away(double value, int decimals) {
  return read_plain(round_decimal_value(value, decimals));
}

}  // namespace korvex
