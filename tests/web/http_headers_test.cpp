/*
 * Table tests for the header and cookie string helpers: header-name normalising, marker-based
 * substring search, cookie merging with the small list utilities beneath it, and single-header
 * lookup in a CRLF block.
 */
#include "web/http_headers.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(NormalizeHeaderNames, RaisesFirstLettersAndDropsLinesWithoutColon) {
  // Each part of a hyphenated name gets its first letter raised while values are untouched. Lines
  // with no colon, and empty lines, are dropped, and the result is joined by CRLF with no trailing
  // one. A space before the colon is kept.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"content-type: application/json\r\nx-my-key: aBc\r\n", "Content-Type: application/json\r\nX-My-Key: aBc"},
      {"accept: */*\r\nno colon here\r\nOK-ACCESS-KEY:k", "Accept: */*\r\nOK-ACCESS-KEY:k"},
      {"", ""},
      {"\r\nuser-agent: x", "User-Agent: x"},
      {"cache-Control :v", "Cache-Control :v"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_header_names(c.in), c.out) << c.in;
}

TEST(CapitalizeFirstLetter, OnlyAsciiLowerCase) {
  EXPECT_EQ(capitalize_first_letter("abc"), "Abc");
  EXPECT_EQ(capitalize_first_letter("ABC"), "ABC");
  // Multi-byte UTF-8 text is left as it is.
  EXPECT_EQ(capitalize_first_letter("中文"), "中文");
  EXPECT_EQ(capitalize_first_letter(""), "");
}

TEST(TextBetween, Markers) {
  const std::string line = "Set-Cookie: sid=42; Path=/; HttpOnly";
  // The text between the markers is returned raw, leading space included; without the end marker
  // the result is empty.
  EXPECT_EQ(text_between(line, "Set-Cookie:", ";"), " sid=42");
  EXPECT_EQ(text_between("Set-Cookie: sid=42", "Set-Cookie:", ";"), "");
  EXPECT_EQ(text_between(line, "set-cookie:", ";"), "");
  // The fourth argument is a 1-based start, so 1 begins at the first character and the
  // case-insensitive search still finds the name at position 0. The fifth argument turns on
  // case-insensitive matching.
  EXPECT_EQ(text_between(line, "set-cookie:", ";", 1, true), " sid=42");
  // Starting at 20 passes sid=42, so the next = found is the one in Path=/.
  EXPECT_EQ(text_between(line, "=", ";", 20), "/");
  // The #引号 marker stands for the double-quote character, as this case shows.
  EXPECT_EQ(text_between(R"(a "q" b)", "#引号", "#引号"), "q");
  EXPECT_EQ(text_between("abc", "a", "c", 99), "");
}

TEST(MergeCookies, Table) {
  // Fresh cookies come first, and an old one follows only if its name is not among them. A value
  // of deleted removes the name, empty items and surrounding spaces go, and repeats in fresh
  // collapse to one.
  struct Case {
    std::string old, fresh, merged;
  } cases[] = {
      {"a=1; b=2", "b=3", "b=3; a=1"},
      {"a=1; b=2", "b=deleted", "a=1"},
      {"", "c=4", "c=4"},
      {"a=1", "c=4; ", "c=4; a=1"},
      {"  a=1; ", "", "a=1"},
      {"a=1", "c=4; c=4", "c=4; a=1"},
      {"", "", ""},
  };
  for (auto c : cases) {
    std::string old = c.old, fresh = c.fresh;
    EXPECT_EQ(merge_cookies(old, fresh), c.merged) << c.old << " | " << c.fresh;
    // merge_cookies also writes its result back into its first argument.
    EXPECT_EQ(old, c.merged);
  }
}

TEST(CookieListOperations, NamesAndItems) {
  EXPECT_EQ(cookie_name(" sid = 1"), "sid");
  EXPECT_EQ(cookie_name("flag"), "flag");
  EXPECT_TRUE(cookie_list_has_name({"a=1", " b=2"}, "b"));
  EXPECT_FALSE(cookie_list_has_name({}, "b"));
  EXPECT_EQ(find_list_item({"x", "y", "y"}, "y"), 2);
  EXPECT_EQ(find_list_item({"x"}, "z"), -1);
  // Repeats and the empty item are dropped while the trailing separator stays; an empty separator
  // with false works character by character.
  EXPECT_EQ(remove_duplicate_items("a; b; a; ; ", "; ", true), "a; b; ");
  EXPECT_EQ(remove_duplicate_items("abca", "", false), "abc");

  std::vector<std::string> list{"stale"};
  // The list is cleared first; a multi-byte character and a CRLF pair each count as one item.
  EXPECT_EQ(split_characters("a中\r\nb", list), 4);
  EXPECT_EQ(list, (std::vector<std::string>{"a", "中", "\r\n", "b"}));
}

TEST(GetHeaderValue, FirstLineBeginningWithName) {
  const std::string block = "Content-Type: a\r\nConnection: keep-alive\r\nConnection: close";
  EXPECT_EQ(get_header_value(block, "Connection"), "keep-alive");
  EXPECT_EQ(get_header_value(block, "connection"), "");
  // The name must be followed by a colon and a space. Matching is case-sensitive, and the first
  // matching line wins.
  EXPECT_EQ(get_header_value("Connection:close", "Connection"), "");
  EXPECT_EQ(get_header_value(block, "Missing"), "");
}

}  // namespace
}  // namespace korvex
