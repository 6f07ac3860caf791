/*
 * Converts numbers to and from the UTF-16 text the JSON tree keeps, and UTF-8 to UTF-16. Doubles
 * are parsed by strtod_l with a C locale made once, so the decimal point is always '.'. The
 * integer readers parse digits by hand and saturate instead of overflowing. The UTF-8 decoder is a
 * single pass with an ASCII fast path.
 */
#include "util/json_text_conversions.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>

#include "util/text_codec.h"

namespace korvex {

namespace {

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

inline bool is_wspace(char16_t c) { return c == u' ' || (c >= 9 && c <= 13); }

}  // namespace

std::u16string json_number_text(double value) {
  char buf[64];
  // Thirteen significant digits, in the shorter of fixed and exponent form: 0.1 gives "0.1", 1e20
  // gives "1e+20".
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 13);
  return std::u16string(buf, r.ptr);
}

std::u16string json_number_text(int64_t value) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::u16string(buf, r.ptr);
}

double json_text_to_double(std::u16string_view text) {
  // Only ASCII can take part in a number; anything else ends it.
  std::string narrow;
  narrow.reserve(text.size());
  for (char16_t c : text) {
    if (c == 0 || c > 0x7f) break;
    narrow.push_back(char(c));
  }
  // strtod_l skips leading blanks and stops at the first unit that cannot continue the number.
  return strtod_l(narrow.c_str(), nullptr, c_locale());
}

int64_t json_text_to_int64(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && is_wspace(text[i])) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) neg = text[i++] == u'-';
  uint64_t acc = 0;
  // The negative limit is one larger, so "-9223372036854775808" reads exactly as INT64_MIN.
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             : uint64_t(std::numeric_limits<int64_t>::max());
  bool overflow = false;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    unsigned d = unsigned(text[i] - u'0');
    // The check comes before multiplying. For "9223372036854775808", acc 922337203685477580 is
    // compared against (limit - 8) / 10 = 922337203685477579 and overflow is flagged; later digits
    // are still consumed.
    if (acc > (limit - d) / 10) overflow = true;
    if (!overflow) acc = acc * 10 + d;
  }
  if (overflow) acc = limit;
  return neg ? int64_t(0 - acc) : int64_t(acc);
}

int32_t json_text_to_int(std::u16string_view text) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) neg = text[i++] == u'-';
  int64_t acc = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    acc = acc * 10 + (text[i] - u'0');
    // Capping at 2^32 keeps acc in range for any number of digits while staying above every int32
    // value, so "99999999999" still clamps to INT32_MAX.
    if (acc > int64_t(1) << 32) acc = int64_t(1) << 32;
  }
  if (neg) acc = -acc;
  if (acc > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (acc < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return int32_t(acc);
}

int64_t json_double_to_int64(double value) {
  if (std::isnan(value)) return 0;
  // The literal rounds to 2^63 as a double, so every value that passes both tests truncates into
  // range.
  if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(value);
}

std::u16string json_utf8_to_utf16(std::string_view text) {
  // One pass into a buffer sized for the worst case; invalid sequences
  // become U+FFFD, as the text codec makes them.
  std::u16string out;
  // Each unit written consumes at least one byte, and a four-byte sequence yields two units, so
  // the output never exceeds the byte count.
  out.resize(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  char16_t* o = out.data();
  size_t i = 0, w = 0;
  while (i < n) {
    // Replies and alerts are mostly ASCII: test eight bytes at a time.
    uint64_t word;
    if (i + 8 <= n && (std::memcpy(&word, p + i, 8), (word & 0x8080808080808080ULL) == 0)) {
      for (size_t k = 0; k < 8; ++k) o[w + k] = char16_t(p[i + k]);
      i += 8;
      w += 8;
      continue;
    }
    unsigned c = p[i];
    if (c < 0x80) {
      o[w++] = char16_t(c);
      ++i;
      continue;
    }
    // The second byte's range excludes overlong forms, surrogates and
    // values past U+10FFFF; an invalid sequence consumes its valid prefix.
    uint32_t cp = 0;
    size_t need = 0;
    unsigned lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) { need = 1; cp = c & 0x1f; }
    else if (c >= 0xe0 && c <= 0xef) { need = 2; cp = c & 0x0f; if (c == 0xe0) lo = 0xa0; if (c == 0xed) hi = 0x9f; }
    else if (c >= 0xf0 && c <= 0xf4) { need = 3; cp = c & 0x07; if (c == 0xf0) lo = 0x90; if (c == 0xf4) hi = 0x8f; }
    size_t k = 1;
    // Lead bytes 0x80..0xc1 and 0xf5..0xff leave need at 0, and each becomes one U+FFFD.
    bool valid = need > 0;
    for (size_t m = 0; valid && m < need; ++m, ++k) {
      if (i + k >= n) { valid = false; break; }
      unsigned b = p[i + k];
      unsigned l = m == 0 ? lo : 0x80, h = m == 0 ? hi : 0xbf;
      if (b < l || b > h) { valid = false; break; }
      cp = (cp << 6) | (b & 0x3f);
    }
    if (!valid) {
      o[w++] = char16_t(0xfffd);
      // k counts the lead byte and the continuation bytes accepted. For E2 82 41, one U+FFFD
      // covers E2 82, and 41 is read next as 'A'.
      i += k;
      continue;
    }
    i += need + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // Example: U+1F600 gives D83D DE00.
      o[w++] = char16_t(0xd800 + (cp >> 10));
      o[w++] = char16_t(0xdc00 + (cp & 0x3ff));
    } else {
      o[w++] = char16_t(cp);
    }
  }
  out.resize(w);
  return out;
}

std::string json_utf16_to_utf8(std::u16string_view text) { return utf16_to_utf8(text); }

}  // namespace korvex
