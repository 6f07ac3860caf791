// Number <-> text in the program's fixed forms, independent of the process
// locale (Qt sets it): a double as "%.13g", a 32-bit float as "%.6g".
// Text -> number reads like the C library's atof in the C locale (leading
// blanks, stops at the first character that cannot continue the number),
// after full-width digits have been made half-width; the empty text gives 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvex {

std::string double_to_text(double value);  // "%.13g"
std::string float_to_text(float value);    // "%.6g"

// The text with every '-' taken out: a size or a fee without its sign.
std::string without_dashes(std::string_view text);

// Full-width digits U+FF10..U+FF19 replaced by "0".."9"; nothing else changes.
std::string halfwidth_digits(std::string_view text);

double text_to_double(std::string_view text);
// Decimal integer like atoll in the C locale (reading stops at the first
// non-digit, so "12.9" gives 12), full-width digits allowed, saturating at
// the type's range; exact for every 64-bit value (order ids).
int64_t text_to_int64(std::string_view text);
int32_t text_to_int(std::string_view text);

}  // namespace korvex
