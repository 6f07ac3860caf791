#include "util/text_codec.h"

#include <gtest/gtest.h>

#include <string>

namespace korvex {
namespace {

using namespace std::string_literals;

// 中 is D6 D0 in GBK, E4 B8 AD in UTF-8, U+4E2D.
const std::string kZhongGbk = "\xD6\xD0";
const std::string kZhongUtf8 = "\xE4\xB8\xAD";

TEST(TextCodec, GbkToUtf8) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"", ""},
      {kZhongGbk, kZhongUtf8},
      {"A" + kZhongGbk + "b", "A" + kZhongUtf8 + "b"},
      {"ab\0cd"s, "ab"},                         // a text ends at its zero byte
      {"\x80", "\xE2\x82\xAC"},                  // code page 936 has the euro at 0x80
      {"\xFF" "a", "?a"},                        // invalid lead byte
      {"\x81" "\x20" "x", "? x"},                // lead byte with a bad trail: the trail is read again
      {"a\xD6", "a?"},                           // character cut off at the end
  };
  for (const auto& r : rows) EXPECT_EQ(gbk_to_utf8(r.in), r.out) << r.in;
}

TEST(TextCodec, Utf8ToGbk) {
  struct Row {
    std::string in, out;
  } rows[] = {
      {"", ""},
      {kZhongUtf8, kZhongGbk},
      {"\0A"s, ""},                              // first byte zero
      {kZhongUtf8 + "\0A"s, kZhongGbk},          // the zero ends the text
      {"\xF0\x9F\x98\x80" "x", "?x"},            // emoji: GBK cannot hold it
      {"\xC3\x28", "?("},                        // invalid UTF-8
      {"\xE4\xB8", "?"},                         // truncated sequence
  };
  for (const auto& r : rows) {
    EXPECT_EQ(utf8_to_gbk(r.in), r.out) << r.in;
    EXPECT_EQ(utf8_text_to_gbk(r.in), r.out) << r.in;
  }
}

TEST(TextCodec, Utf16Blocks) {
  EXPECT_EQ(gbk_to_utf16("A"), u"A\0"s);
  EXPECT_EQ(gbk_to_utf16("A", true), u"A");
  EXPECT_EQ(gbk_to_utf16(""), u"");
  EXPECT_EQ(gbk_to_utf16("", true), u"");
  EXPECT_EQ(gbk_to_utf16(kZhongGbk, true), u"\u4E2D");
  EXPECT_EQ(utf16_to_gbk(u"A\0\0B"s.substr(0, 3) + u"B"), "A");  // 41 00 00 00 42 00
  EXPECT_EQ(utf16_to_gbk(u"\u4E2D"), kZhongGbk);
  EXPECT_EQ(utf16_to_gbk(u""), "");
  EXPECT_EQ(utf16_to_gbk(u"\xD800" "x"), "?x");  // unpaired surrogate

  EXPECT_EQ(multibyte_to_utf16(""), u"\0"s);
  EXPECT_EQ(multibyte_to_utf16(kZhongUtf8), u"\u4E2D\0"s);
  EXPECT_EQ(multibyte_to_utf16(kZhongGbk, kCodePageGbk), u"\u4E2D\0"s);
  EXPECT_EQ(bytes_to_utf16("\0A"s, kCodePageUtf8), u"");
  EXPECT_EQ(utf16_to_bytes(u"A\0B"s, kCodePageUtf8), "A");
  EXPECT_EQ(utf16_to_text(u"\u4E2D"), kZhongUtf8);  // system code page is UTF-8
  EXPECT_EQ(gbk_text_to_utf16("A", true), u"A");
  EXPECT_EQ(gbk_text_to_utf16("", false), u"");

  EXPECT_EQ(utf16_cut_at_nul(u"AB\0C"s, true), u"AB\0"s);
  EXPECT_EQ(utf16_cut_at_nul(u"AB\0C"s, false), u"AB");
  EXPECT_EQ(utf16_cut_at_nul(u"\0A"s, true), u"");
  EXPECT_EQ(utf16_cut_at_nul(u"AB", true), u"AB\0"s);
}

TEST(TextCodec, Utf8Utf16RoundTripAndSubstitutes) {
  const std::string text = "a\xC3\xA9" + kZhongUtf8 + "\xF0\x9F\x98\x80" "\0z"s;
  const std::u16string units = utf8_to_utf16(text);
  EXPECT_EQ(units, u"a\u00E9\u4E2D\U0001F600\0z"s);
  EXPECT_EQ(utf16_to_utf8(units), text);

  struct Row {
    std::string in, out;
  } rows[] = {
      {"ok", "ok"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},          // overlong form
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // encoded surrogate
      {"\xE4\xB8" "A", "\xEF\xBF\xBD" "A"},              // truncated: one substitute, A kept
  };
  for (const auto& r : rows) {
    EXPECT_EQ(to_system_text(r.in), r.out) << r.in;
    EXPECT_EQ(is_valid_utf8(r.in), r.in == r.out);
    EXPECT_EQ(utf16_to_utf8(utf8_to_utf16(r.in)), r.out);
  }
  EXPECT_EQ(utf16_to_utf8(u"\xDC00"), "\xEF\xBF\xBD");
}

TEST(TextCodec, UrlDecode) {
  struct Row {
    std::string in;
    bool from_utf8;
    std::string out;
  } rows[] = {
      {"a%2Fb+c", false, "a/b+c"},
      {"%e4%b8%ad", true, kZhongUtf8},
      {"%4", false, "\x40"},       // the missing digit counts 0
      {"100%", false, "100"},      // both missing: byte 0 appends nothing
      {"%G1", false, "\xE1"},      // a non-hex digit counts -2
      {"%zz", false, "\xDE"},      // (-2 * 16 - 2) mod 256
      {"ab%00cd", false, "abcd"},  // byte 0 appends nothing
      {"%ff", true, "\xEF\xBF\xBD"},
  };
  for (const auto& r : rows) EXPECT_EQ(url_decode(r.in, r.from_utf8), r.out) << r.in;
}

TEST(TextCodec, UrlDecodeForm) {
  struct Row {
    std::string in;
    bool from_utf8;
    std::string out;
  } rows[] = {
      {"", true, ""},
      {"a%2Fb+c", false, "a/b c"},
      {"100%", false, "100%"},
      {"%zz", false, "%zz"},
      {"ab%00cd", true, "ab"},
      {"%E4%B8%AD", true, kZhongUtf8},
      {"%4", false, "\x04"},
      {"%4g", false, "\x04"},     // reading stops at g, yet three bytes are consumed
      {"%-1", false, "\xFF"},     // sscanf takes a sign
      {"{\"code\":\"0\"}", true, "{\"code\":\"0\"}"},
      {"%C3%28", true, "\xEF\xBF\xBD("},
  };
  for (const auto& r : rows) EXPECT_EQ(url_decode_form(r.in, r.from_utf8), r.out) << r.in;
}

TEST(TextCodec, PercentEncodingKeepsOnlyUnreservedCharacters) {
  const std::pair<std::string, std::string> rows[] = {
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a b&c=d?e/f#g+h%", "a%20b%26c%3Dd%3Fe%2Ff%23g%2Bh%25"},
      {std::string("\r\n\0", 3), "%0D%0A%00"},
      {kZhongUtf8, "%E4%B8%AD"},
      {"\xFF", "%FF"},
  };
  for (const auto& [in, out] : rows) {
    EXPECT_EQ(percent_encode(in), out) << in;
    EXPECT_EQ(url_decode_form(out, false), in.substr(0, in.find('\0'))) << out;
  }
  std::string appended = "x=";
  append_percent_encoded(appended, "1 2");
  EXPECT_EQ(appended, "x=1%202");
}

TEST(TextCodec, Splitters) {
  EXPECT_EQ(text_left_of("a=b=c", "="), "a");
  EXPECT_EQ(text_right_of("a=b=c", "="), "c");
  EXPECT_EQ(text_left_of("a=b=c", ";"), "");
  EXPECT_EQ(text_right_of("a=b=c", ";"), "");
  EXPECT_EQ(text_left_of("", "="), "");
  // The account store's follow cell: task, then key after the last "秘钥".
  const std::string cell = "BTC-USDT-SWAP秘钥abc秘钥xyz";
  EXPECT_EQ(text_left_of(cell, "秘钥"), "BTC-USDT-SWAP");
  EXPECT_EQ(text_right_of(cell, "秘钥"), "xyz");
  // start positions
  EXPECT_EQ(text_left_of("a=b=c", "=", 3), "a=b");     // forward from position 3
  EXPECT_EQ(text_left_of("a=b=c=d", "=", -1), "a=b=c");  // -1 counts as 0: the last occurrence
  EXPECT_EQ(text_left_of("a=b=c=d", "=", -2), "a=b");    // last one within the first 5 bytes
  EXPECT_EQ(text_left_of("a=b=c=d", "=", -4), "a");      // within the first 3 bytes
  EXPECT_EQ(text_right_of("a=b=c", "=", 2), "b=c");    // last within the first 3 bytes
  EXPECT_EQ(text_right_of("a=b=c", "=", -3), "c");     // forward from position 3
  EXPECT_EQ(text_right_of("a=b=c", "=", -1), "b=c");   // -1 counts as 1
  // case
  EXPECT_EQ(text_left_of("keyXvalue", "x"), "");
  EXPECT_EQ(text_left_of("keyXvalue", "x", 0, true), "key");
  // empty separator: found at position 1
  EXPECT_EQ(text_left_of("abc", ""), "");
  EXPECT_EQ(text_right_of("abc", ""), "abc");
}

TEST(TextCodec, SplitterNeverMatchesInsideACharacter) {
  // The bytes B8 AD occur only inside 中.
  const std::string text = "x" + kZhongUtf8 + "y";
  EXPECT_EQ(text_left_of(text, "\xB8\xAD"), "");
  EXPECT_EQ(text_right_of(text, "\xB8\xAD"), "");
  EXPECT_EQ(text_left_of(text, kZhongUtf8), "x");
  // A separator whose bytes span the end of one character and the start of
  // the next: 中 then 丁 (E4 B8 81): "\xAD\xE4" is not found.
  const std::string two = kZhongUtf8 + "\xE4\xB8\x81";
  EXPECT_EQ(text_left_of(two, "\xAD\xE4"), "");
  // ignore_case folds ASCII only: Chinese bytes stay exact.
  EXPECT_EQ(text_right_of("A" + kZhongUtf8 + "b", kZhongUtf8 + "B", 0, true), "");
  EXPECT_EQ(text_left_of("aA" + kZhongUtf8 + "B", kZhongUtf8 + "b", 0, true), "aA");
}

}  // namespace
}  // namespace korvex
