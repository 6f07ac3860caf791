/*
 * Converts text between UTF-8, UTF-16 and code-page bytes, decodes URL escapes and splits text at
 * separators. decode_utf8 is the single UTF-8 reader behind validation, repair, UTF-16 conversion
 * and the character-start stepping of the searches. Every conversion passes through UTF-8, and
 * code pages other than UTF-8 go through iconv descriptors that IconvCache keeps per thread.
 * decode_page and encode_page do the code-page work; the public functions add the cut at the first
 * zero and add or drop the zero terminator of UTF-16 blocks. An unknown code page shows up as an
 * empty result.
 */
#include "util/text_codec.h"

#include <iconv.h>

#include <cstdint>
#include <map>
#include <memory>
#include <utility>

#include "util/iconv_convert.h"

namespace korvex {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Both overloads stop at the first zero, as C texts do; a text with no zero is returned whole.
std::string_view cut_at_zero(std::string_view s) {
  const size_t z = s.find('\0');
  return z == std::string_view::npos ? s : s.substr(0, z);
}

std::u16string_view cut_at_zero(std::u16string_view s) {
  const size_t z = s.find(u'\0');
  return z == std::u16string_view::npos ? s : s.substr(0, z);
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return false;
  return true;
}

// Decodes one UTF-8 character at `i`. Returns the number of bytes consumed
// (at least 1) and sets `cp` to the code point, or to kReplacement for an
// invalid sequence; an invalid sequence consumes its longest valid prefix, so
// the bytes after it are read afresh.
size_t decode_utf8(std::string_view s, size_t i, char32_t& cp, bool& valid) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  valid = true;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t value;
  // The lead byte fixes how many continuation bytes follow. C0, C1 and F5 to FF lead nothing valid
  // (C0 and C1 could only start overlong forms).
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    value = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    value = b0 & 0x0F;
    // Narrower ranges for the first continuation byte keep the decoded value inside UTF-8's valid
    // set: after E0 it must be A0..BF (no overlong form), after ED 80..9F (no surrogate), after F0
    // 90..BF, and after F4 80..8F (nothing above U+10FFFF).
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    value = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    cp = kReplacement;
    valid = false;
    return 1;
  }
  size_t n = 1;
  for (size_t k = 0; k < need; ++k) {
    if (i + n >= s.size()) {
      cp = kReplacement;
      valid = false;
      return n;
    }
    const auto b = static_cast<unsigned char>(s[i + n]);
    // A bad byte is not consumed: for E2 82 41 the call returns 2 with U+FFFD, and the next call
    // reads 41 as 'A'.
    if (b < lo || b > hi) {
      cp = kReplacement;
      valid = false;
      return n;
    }
    // The narrowed range applies only to the first continuation byte.
    lo = 0x80;
    hi = 0xBF;
    value = (value << 6) | (b & 0x3F);
    ++n;
  }
  cp = value;
  return n;
}


// iconv descriptors are costly to open; each thread keeps its own.
class IconvCache {
 public:
  // Descriptors that failed to open are cached as (iconv_t)-1 and are never closed; the valid ones
  // close when the thread ends.
  ~IconvCache() {
    for (auto& [key, cd] : open_)
      if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
  iconv_t get(const std::string& to, const std::string& from) {
    auto key = std::make_pair(to, from);
    auto it = open_.find(key);
    // A failed open is cached too, so an unknown code page is not retried on every call.
    if (it == open_.end()) it = open_.emplace(key, iconv_open(to.c_str(), from.c_str())).first;
    // Resetting the conversion state with null arguments keeps shift state left by an earlier
    // conversion from affecting this one.
    if (it->second != reinterpret_cast<iconv_t>(-1)) iconv(it->second, nullptr, nullptr, nullptr, nullptr);
    return it->second;
  }

 private:
  std::map<std::pair<std::string, std::string>, iconv_t> open_;
};

iconv_t converter(const std::string& to, const std::string& from) {
  // thread_local gives each thread its own cache, so descriptors, which carry conversion state,
  // are never shared between threads.
  thread_local IconvCache cache;
  return cache.get(to, from);
}

bool is_utf8_page(int code_page) { return code_page == kCodePageUtf8 || code_page == kCodePageSystem; }

// Example: 936 becomes "CP936".
std::string iconv_name(int code_page) { return "CP" + std::to_string(code_page); }

// Bytes of `code_page` -> valid UTF-8; an invalid sequence becomes '?'.
// False when the code page is unknown.
bool decode_page(std::string_view in, int code_page, std::string& out) {
  out.clear();
  // UTF-8 input needs only repair, not conversion, and pure ASCII input is copied as it stands,
  // skipping iconv.
  if (is_utf8_page(code_page)) {
    out = to_system_text(in);
    return true;
  }
  if (is_ascii(in)) {
    out.assign(in);
    return true;
  }
  iconv_t cd = converter("UTF-8", iconv_name(code_page));
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.reserve(in.size() * 3 / 2 + 4);
  // EILSEQ: a byte that starts no valid character; EINVAL: a character cut
  // off at the end. Either way one byte becomes '?' and decoding resumes.
  iconv_convert(cd, in, out, [](std::string_view, std::string& text) {
    text += '?';
    return size_t{1};
  });
  return true;
}

// Valid UTF-8 -> bytes of `code_page`; a character the page cannot hold
// becomes '?'. False when the code page is unknown.
bool encode_page(std::string_view utf8, int code_page, std::string& out) {
  out.clear();
  // The input is taken to be valid UTF-8 (utf8_to_page repairs it first), so for a UTF-8 page or
  // pure ASCII it is copied unchanged.
  if (is_utf8_page(code_page) || is_ascii(utf8)) {
    out.assign(utf8);
    return true;
  }
  iconv_t cd = converter(iconv_name(code_page), "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.reserve(utf8.size() + 4);
  // The count returned is the byte length of the UTF-8 character at the front of `rest`, so an
  // unconvertible three-byte character yields one '?', not three.
  iconv_convert(cd, utf8, out, [](std::string_view rest, std::string& text) {
    text += '?';
    char32_t cp;
    bool valid;
    return decode_utf8(rest, 0, cp, valid);
  });
  return true;
}

std::string page_to_utf8(std::string_view in, int code_page) {
  std::string out;
  // An unknown code page gives the empty text rather than a partial result.
  if (!decode_page(in, code_page, out)) out.clear();
  return out;
}

std::string utf8_to_page(std::string_view utf8, int code_page) {
  std::string out;
  // to_system_text first makes the input valid UTF-8, as encode_page expects.
  if (!encode_page(to_system_text(utf8), code_page, out)) out.clear();
  return out;
}

std::u16string terminated(std::u16string s) {
  s.push_back(u'\0');
  return s;
}

bool ascii_equal(unsigned char a, unsigned char b, bool ignore_case) {
  if (a == b) return true;
  if (!ignore_case) return false;
  if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a - 'A' + 'a');
  if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b - 'A' + 'a');
  return a == b;
}

bool matches_at(std::string_view text, size_t i, std::string_view sep, bool ignore_case) {
  // A separator that would run past the end never matches.
  if (i + sep.size() > text.size()) return false;
  for (size_t k = 0; k < sep.size(); ++k)
    if (!ascii_equal(static_cast<unsigned char>(text[i + k]), static_cast<unsigned char>(sep[k]), ignore_case))
      return false;
  return true;
}

// 1-based position of the first occurrence at or after `from` (1-based), 0
// when none. Candidate positions are character starts only.
size_t find_forward(std::string_view text, std::string_view sep, long long from, bool ignore_case) {
  // An empty text finds nothing, even for an empty separator. Otherwise an empty separator matches
  // at position 1 whatever `from` is.
  if (text.empty()) return 0;
  if (from < 1) from = 1;
  if (sep.empty()) return 1;
  size_t i = 0;
  while (i < text.size()) {
    // Stepping by decode_utf8 visits only character starts, so a separator never matches in the
    // middle of a multibyte character; an invalid sequence steps by its consumed prefix.
    if (static_cast<long long>(i) + 1 >= from && matches_at(text, i, sep, ignore_case)) return i + 1;
    char32_t cp;
    bool valid;
    i += decode_utf8(text, i, cp, valid);
  }
  return 0;
}

// 1-based position of the last occurrence lying wholly within the first
// `limit` bytes, 0 when none.
size_t find_backward(std::string_view text, std::string_view sep, long long limit, bool ignore_case) {
  if (text.empty()) return 0;
  if (sep.empty()) return 1;
  if (limit > static_cast<long long>(text.size())) limit = static_cast<long long>(text.size());
  size_t found = 0;
  size_t i = 0;
  // The last match seen wins, and the loop ends once a match could no longer end within `limit`.
  // Example: in "a,b,c" with limit 3, the ',' at byte 1 fits (1 + 1 <= 3) but the one at byte 3
  // does not, giving position 2. A limit of zero or below finds nothing.
  while (i < text.size() && static_cast<long long>(i + sep.size()) <= limit) {
    if (matches_at(text, i, sep, ignore_case)) found = i + 1;
    char32_t cp;
    bool valid;
    i += decode_utf8(text, i, cp, valid);
  }
  return found;
}

int hex_index(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_c_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Reads a hexadecimal number from `s` the way sscanf's "%x" does in the C
// locale: blanks, a sign, an optional 0x, then digits.
bool scan_hex(std::string_view s, unsigned& value) {
  size_t i = 0;
  while (i < s.size() && is_c_space(s[i])) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  unsigned v = 0;
  bool any = false;
  // The "0x" prefix is taken only when both of its characters are present. url_decode_form passes
  // at most two characters, so "%0x" reads as 0.
  if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    any = true;  // "0x" alone reads as 0
    i += 2;
  }
  for (; i < s.size() && hex_index(static_cast<unsigned char>(s[i])) >= 0; ++i) {
    v = v * 16 + static_cast<unsigned>(hex_index(static_cast<unsigned char>(s[i])));
    any = true;
  }
  if (!any) return false;
  // A negative number wraps: "-1" gives 0xFFFFFFFF, whose low byte is 0xFF.
  value = negative ? 0u - v : v;
  return true;
}

}  // namespace

void append_utf8(std::string& out, char32_t cp) {
  // Example: U+20AC gives E2 82 AC. The four-byte branch covers code points from U+10000 up.
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    bool valid;
    i += decode_utf8(bytes, i, cp, valid);
    if (!valid) return false;
  }
  return true;
}

std::string to_system_text(std::string_view bytes) {
  // Valid input is copied whole. Otherwise each invalid sequence, as far as decode_utf8 consumed
  // it, becomes one U+FFFD, and valid characters, zero bytes included, are copied byte for byte.
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp;
    bool valid;
    const size_t n = decode_utf8(bytes, i, cp, valid);
    if (valid)
      out.append(bytes.substr(i, n));
    else
      append_utf8(out, kReplacement);
    i += n;
  }
  return out;
}

std::u16string utf8_to_utf16(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp;
    bool valid;
    i += decode_utf8(utf8, i, cp, valid);
    // Invalid sequences arrive as U+FFFD and are stored as that unit. Code points above U+FFFF
    // become surrogate pairs: U+1F600 gives D83D DE00.
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size() * 3);
  for (size_t i = 0; i < utf16.size(); ++i) {
    char32_t u = utf16[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = kReplacement;
    }
    append_utf8(out, u);
  }
  return out;
}

std::string gbk_to_utf8(std::string_view gbk) { return page_to_utf8(cut_at_zero(gbk), kCodePageGbk); }

std::string utf8_to_gbk(std::string_view utf8) { return utf8_to_page(cut_at_zero(utf8), kCodePageGbk); }

std::string utf16_to_gbk(std::u16string_view utf16) { return utf16_to_text(utf16, kCodePageGbk); }

// bytes_to_utf16 adds one zero unit, and with `cut` utf16_cut_at_nul drops it again.
std::u16string gbk_to_utf16(std::string_view gbk, bool cut) {
  std::u16string block = bytes_to_utf16(gbk, kCodePageGbk);
  return cut ? utf16_cut_at_nul(block, false) : block;
}

std::string utf8_text_to_gbk(std::string_view utf8) {
  // The text goes through UTF-16: code page 65001 repairs invalid UTF-8 to U+FFFD, which GBK then
  // writes as '?'.
  return utf16_to_multibyte_text(multibyte_to_utf16(utf8, kCodePageUtf8), kCodePageGbk);
}

std::u16string multibyte_to_utf16(std::string_view text, int code_page) {
  std::string utf8;
  if (!decode_page(cut_at_zero(text), code_page, utf8)) return {};
  // An empty text still gives a block of one zero unit, while an unknown code page gives an empty
  // block.
  return terminated(utf8_to_utf16(utf8));
}

std::string utf16_to_multibyte_text(std::u16string_view utf16, int code_page) {
  // The encoded bytes are cut again at their first zero byte, so the result is a text.
  return std::string(cut_at_zero(std::string_view(utf16_to_bytes(utf16, code_page))));
}

std::u16string gbk_text_to_utf16(std::string_view gbk, bool drop_terminator) {
  const std::string_view text = cut_at_zero(gbk);
  if (text.empty()) return {};
  std::u16string block = utf8_to_utf16(page_to_utf8(text, kCodePageGbk));
  // With `drop_terminator` true, the block is returned without its zero unit.
  return drop_terminator ? block : terminated(std::move(block));
}

std::u16string bytes_to_utf16(std::string_view bytes, int code_page) {
  const std::string_view text = cut_at_zero(bytes);
  if (text.empty()) return {};
  std::string utf8;
  if (!decode_page(text, code_page, utf8)) return {};
  return terminated(utf8_to_utf16(utf8));
}

std::string utf16_to_bytes(std::u16string_view utf16, int code_page) {
  const std::u16string_view units = cut_at_zero(utf16);
  if (units.empty()) return {};
  std::string out;
  if (!encode_page(utf16_to_utf8(units), code_page, out)) return {};
  return out;
}

std::string utf16_to_text(std::u16string_view utf16, int code_page) {
  return utf16_to_multibyte_text(utf16, code_page);
}

std::u16string utf16_cut_at_nul(std::u16string_view utf16, bool keep_terminator) {
  const std::u16string_view units = cut_at_zero(utf16);
  if (units.empty()) return {};
  std::u16string out(units);
  if (keep_terminator) out.push_back(u'\0');
  return out;
}

std::string url_decode(std::string_view text, bool from_utf8) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '%') {
      out += text[i];
      ++i;
      continue;
    }
    auto digit = [&](size_t at) -> int {
      if (at >= text.size()) return 0;
      const int v = hex_index(static_cast<unsigned char>(text[at]));
      return v < 0 ? -2 : v;
    };
    // Each hex digit counts as its value, a non-hex character as -2 and a position past the end as
    // 0, and the sum is brought into 0..255. "%zz" gives 16*-2 + -2 = -34, then 222; "%4" at the
    // end gives 64, which is '@'. A zero value appends nothing, and three characters are consumed
    // every time.
    const int value = ((16 * digit(i + 1) + digit(i + 2)) % 256 + 256) % 256;
    if (value != 0) out += static_cast<char>(value);
    i += 3;
  }
  return from_utf8 ? to_system_text(out) : out;
}

void append_percent_encoded(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // c is an unsigned char, so c >> 4 and c & 15 index the table for every byte, 0x80 and above
      // included.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

std::string percent_encode(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  append_percent_encoded(out, value);
  return out;
}

std::string url_decode_form(std::string_view text, bool from_utf8) {
  if (text.empty()) return {};
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '%') {
      unsigned value = 0;
      // scan_hex sees at most the two characters after '%' and accepts blanks or a sign, so "%+5"
      // decodes to 5 and "%-1" to 0xFF.
      if (scan_hex(text.substr(i + 1, 2), value)) {
        out += static_cast<char>(value & 0xFF);
        i += 3;
      } else {
        out += '%';
        ++i;
      }
    } else if (c == '+') {
      out += ' ';
      ++i;
    } else {
      out += c;
      ++i;
    }
  }
  // A decoded zero byte ends the result: "a%00b" gives "a", and "%0x" likewise ends it.
  std::string result(cut_at_zero(std::string_view(out)));
  return from_utf8 ? to_system_text(result) : result;
}

std::string text_left_of(std::string_view text, std::string_view separator, int start, bool ignore_case) {
  size_t p;
  if (start < 0) {
    // Because k = 1 counts as 0, starts -1 and -2 differ by two bytes. Example in "a,b,c": start
    // -1 searches all 5 bytes and gives "a,b", while start -2 searches the first 3 and gives "a".
    long long k = -static_cast<long long>(start);
    if (k == 1) k = 0;
    p = find_backward(text, separator, static_cast<long long>(text.size()) - k, ignore_case);
  } else {
    // Start 0 counts as position 1.
    p = find_forward(text, separator, start == 0 ? 1 : start, ignore_case);
  }
  if (p == 0) return {};
  return std::string(text.substr(0, p - 1));
}

std::string text_right_of(std::string_view text, std::string_view separator, int start, bool ignore_case) {
  size_t p;
  if (start >= 0) {
    // Example in "a,b,c": start 0 finds the last ',' at position 4 and gives "c".
    p = find_backward(text, separator, static_cast<long long>(text.size()) - start, ignore_case);
  } else {
    long long from = -static_cast<long long>(start);
    p = find_forward(text, separator, from, ignore_case);
  }
  if (p == 0) return {};
  // The result begins right after the separator that was found.
  return std::string(text.substr(p - 1 + separator.size()));
}

}  // namespace korvex
