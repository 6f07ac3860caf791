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

}  // namespace korvex
