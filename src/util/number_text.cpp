/*
 * Formats and parses numbers in fixed forms that do not depend on the process locale. Formatting
 * goes through std::to_chars. Parsing goes through strtod_l and strtoll_l with a C locale made
 * once, after halfwidth_digits has turned full-width digits into ASCII.
 */
#include "util/number_text.h"

#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <limits>

namespace korvex {
namespace {

locale_t c_locale() {
  static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

template <class T>
std::string to_general(T value, int precision) {
  char buf[64];
  // A 64-byte buffer holds any double or float in general form at these precisions.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, precision);
  return std::string(buf, res.ptr);
}

}  // namespace

std::string double_to_text(double value) { return to_general(value, 13); }

// Example: 3.14159274f gives "3.14159".
std::string float_to_text(float value) { return to_general(value, 6); }

std::string without_dashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '-') out += c;
  return out;
}

std::string halfwidth_digits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // U+FF10..U+FF19 is EF BC 90..99 in UTF-8.
    if (i + 2 < text.size() && static_cast<unsigned char>(text[i]) == 0xEF &&
        static_cast<unsigned char>(text[i + 1]) == 0xBC && static_cast<unsigned char>(text[i + 2]) >= 0x90 &&
        static_cast<unsigned char>(text[i + 2]) <= 0x99) {
      // Example: EF BC 93 becomes '3'. Together with the loop's own step, i += 2 skips all three
      // bytes; a sequence cut off at the end is copied unchanged.
      out += static_cast<char>('0' + (static_cast<unsigned char>(text[i + 2]) - 0x90));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

double text_to_double(std::string_view text) {
  if (text.empty()) return 0;
  const std::string s = halfwidth_digits(text);  // also gives the terminating zero
  // Text with no number gives 0.
  return strtod_l(s.c_str(), nullptr, c_locale());
}

int64_t text_to_int64(std::string_view text) {
  if (text.empty()) return 0;
  const std::string s = halfwidth_digits(text);
  // strtoll saturates on overflow.
  return strtoll_l(s.c_str(), nullptr, 10, c_locale());
}

int32_t text_to_int(std::string_view text) {
  const int64_t v = text_to_int64(text);
  // The value is clamped after reading it as 64-bit: "3000000000" gives INT32_MAX.
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

}  // namespace korvex
