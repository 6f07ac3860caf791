// The number and text conversions of the JSON tree, free of the process
// locale: numbers to and from their text form as the tree keeps them, and
// the program's UTF-8 to and from the tree's UTF-16.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace korvex {

std::u16string json_number_text(double value);  // "%.13g"
std::u16string json_number_text(int64_t value);
// atof rules: leading blanks, sign, digits, fraction, exponent; 0 when none.
double json_text_to_double(std::u16string_view text);
// _wtoi64 rule: leading blanks, sign, digits; saturates on overflow.
int64_t json_text_to_int64(std::u16string_view text);
// An optional sign then digits; saturates to the 32-bit range.
int32_t json_text_to_int(std::u16string_view text);
// Defined conversions of any double: truncation toward zero, clamped, NaN -> 0.
int64_t json_double_to_int64(double value);
std::u16string json_utf8_to_utf16(std::string_view text);
std::string json_utf16_to_utf8(std::u16string_view text);

}  // namespace korvex
