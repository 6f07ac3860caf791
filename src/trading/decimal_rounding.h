// Rounding of exchange amounts (fees, profits, totals) to a number of
// decimals, half away from zero, on the decimal digits rather than on a
// binary double: "-1.2345" to 3 decimals is -1.235, whereas rounding the
// nearest double (-1.23449999...) would give -1.234.
#pragma once

#include <string>
#include <string_view>

namespace korvex {

// The number written at the start of `text` (read like atof: leading blanks,
// full-width digits allowed; nothing readable is 0), rounded to `decimals`
// places, half away from zero, as a plain decimal text ("-1.235", "0", "12.5").
std::string round_decimal_text(std::string_view text, int decimals);

// The same for a value already held as a double: its shortest decimal text
// (the digits that read back as this very double) is rounded.
std::string round_decimal_value(double value, int decimals);

// round_decimal_text / round_decimal_value read back as a double.
double round_half_away(std::string_view text, int decimals);
double round_half_away(double value, int decimals);

// Every figure the program writes into an exchange request or an alert text
// goes through here, so none reaches the exchange in exponent notation
// ("1e-06") or with a binary tail ("0.30000000000000004"): `value` kept to
// `significant` significant digits, then rounded half away from zero to at
// most `places` decimals, written as a plain decimal without trailing zeros
// ("0" for zero, for -0 and for a value that is not finite).
inline constexpr int kDoubleDigits = 15;  // what a double holds reliably
inline constexpr int kFloatDigits = 6;    // what a 32-bit float holds reliably
std::string plain_number_text(double value, int places, int significant = kDoubleDigits);

// `value` on the nearest multiple of `tick` (an instrument's price step as
// the exchange writes it, "0.1", "0.0001", "5"), with the tick's places. The
// value is read at kDoubleDigits digits and divided in decimal; a midpoint
// goes away from zero (0.15 on 0.1 is 0.2, where the binary quotient
// 1.4999999999999998 would give 0.1). A tick that is not a positive plain
// decimal leaves only the places bound of plain_number_text (kPricePlaces).
inline constexpr int kPricePlaces = 8;
std::string price_on_tick(double value, std::string_view tick);

}  // namespace korvex
