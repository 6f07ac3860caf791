// Text codecs and splitting.
//
// Inside the program every text is UTF-8 (this platform's system code page).
// GBK (code page 936) and UTF-16 appear only where another party speaks them;
// the conversions here are exact for GBK, UTF-8 and UTF-16 and never fail:
//   - a character that GBK cannot hold, or an invalid GBK sequence, becomes '?';
//   - an invalid UTF-8 sequence or an unpaired UTF-16 surrogate becomes U+FFFD
//     (and then '?' when the target is GBK).
//
// Texts (std::string) stop at their first zero byte, as C texts do; byte
// blocks (std::string too) may hold zero bytes. UTF-16 blocks are
// std::u16string; a "terminated" block ends with one zero unit.
#pragma once

#include <string>
#include <string_view>

namespace korvex {

// Code pages by number, as the rest of the program names them.
inline constexpr int kCodePageGbk = 936;
inline constexpr int kCodePageUtf8 = 65001;
// Code page 0: the system code page, UTF-8 on this platform.
inline constexpr int kCodePageSystem = 0;

// --- The conversions other modules call ---

// GBK text -> UTF-8 bytes (no terminator). Ends at the first zero byte.
std::string gbk_to_utf8(std::string_view gbk);
// UTF-8 bytes -> GBK text. Ends at the first zero byte, else at the end.
std::string utf8_to_gbk(std::string_view utf8);
// UTF-16 -> GBK text. Ends at the first zero unit, else at the end.
std::string utf16_to_gbk(std::u16string_view utf16);
// GBK text -> UTF-16 with one zero unit at the end, or none when `cut`.
// The empty text gives an empty block either way.
std::u16string gbk_to_utf16(std::string_view gbk, bool cut = false);
// A text that holds UTF-8 bytes -> GBK text.
std::string utf8_text_to_gbk(std::string_view utf8);

// UTF-8 <-> UTF-16 over the whole input (zero units and bytes included, no
// terminator added). Used by the JSON library.
std::u16string utf8_to_utf16(std::string_view utf8);
std::string utf16_to_utf8(std::u16string_view utf16);
// Appends one code point as UTF-8 (the caller has already replaced what has
// no UTF-8 form, such as a lone surrogate).
void append_utf8(std::string& out, char32_t cp);

// Bytes that should be UTF-8 made into a valid program text: every invalid
// sequence becomes U+FFFD. Zero bytes are kept.
std::string to_system_text(std::string_view bytes);
// True when the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

// --- The steps the conversions above are built from ---
// Code pages: 936, 65001 and 0 (the system code page, UTF-8). Another code
// page number is tried as iconv's "CP<n>"; one that iconv lacks gives the
// empty result.

// Text -> UTF-16, terminated; the empty text gives a block of the zero unit.
std::u16string multibyte_to_utf16(std::string_view text, int code_page = kCodePageUtf8);
// UTF-16 (up to its first zero unit) -> text.
std::string utf16_to_multibyte_text(std::u16string_view utf16, int code_page = kCodePageSystem);
// GBK text -> UTF-16, terminated unless `drop_terminator`; empty -> empty block.
std::u16string gbk_text_to_utf16(std::string_view gbk, bool drop_terminator);
// Byte block (up to its first zero byte) -> terminated UTF-16; a block that is
// empty or starts with a zero byte gives an empty block.
std::u16string bytes_to_utf16(std::string_view bytes, int code_page);
// UTF-16 (up to its first zero unit) -> byte block without terminator.
std::string utf16_to_bytes(std::u16string_view utf16, int code_page);
// UTF-16 (up to its first zero unit) -> text.
std::string utf16_to_text(std::u16string_view utf16, int code_page = kCodePageSystem);
// The block up to its first zero unit, plus one zero unit when
// `keep_terminator`; a cut at the first unit gives an empty block.
std::u16string utf16_cut_at_nul(std::u16string_view utf16, bool keep_terminator);

// --- URL encoding and decoding ---

// Percent encoding of a URL query value: the unreserved characters
// (A-Z a-z 0-9 - . _ ~) stay, every other byte becomes "%XX" (upper-case
// hexadecimal), so a value cannot add parameters or path parts.
void append_percent_encoded(std::string& out, std::string_view value);
std::string percent_encode(std::string_view value);

// Percent decoding of a request path: "+" stays "+", a malformed escape is
// turned into a byte by the hexadecimal rule (a non-hex character counts -2,
// a missing one 0), a decoded zero byte appends nothing. With `from_utf8` the
// decoded bytes are taken as UTF-8 and made a valid program text.
std::string url_decode(std::string_view text, bool from_utf8);
// Form decoding ("%xx" and "+" as a blank); an escape that holds no
// hexadecimal number keeps its "%". The result ends at the first zero byte
// (so "%00" ends it). With `from_utf8` the result is made a valid program
// text.
std::string url_decode_form(std::string_view text, bool from_utf8);

// --- Splitting ---
// Positions count bytes from 1. A match never starts inside a multibyte
// character; `ignore_case` folds ASCII letters only.

// The text before an occurrence of `separator`: with `start` >= 0 the first
// occurrence from position `start` (0 counts as 1); with `start` < 0 the last
// one lying within the first (length - k) bytes, k = -start (k = 1 counts as
// 0). No occurrence gives the empty text.
std::string text_left_of(std::string_view text, std::string_view separator, int start = 0,
                         bool ignore_case = false);
// The text after an occurrence of `separator`: with `start` >= 0 the last
// occurrence within the first (length - start) bytes; with `start` < 0 the
// first one from position -start (-1 counts as 1). No occurrence gives the
// empty text.
std::string text_right_of(std::string_view text, std::string_view separator, int start = 0,
                          bool ignore_case = false);

}  // namespace korvex
