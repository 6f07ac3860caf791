// Filling placeholders: what is replaced, how often, from where, and never
// inside a UTF-8 character.
#include "util/text_replace.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(ReplaceSubstrings, ReplacesAsAskedAndOnlyAtCharacterStarts) {
  EXPECT_EQ(replace_substrings("-0.5", "-", ""), "0.5");
  EXPECT_EQ(replace_substrings("a-b-c", "-", ""), "abc");
  EXPECT_EQ(replace_substrings("Hello hello HELLO", "hello", "x"), "x x x");
  EXPECT_EQ(replace_substrings("Hello hello", "hello", "x", 0, 0, true), "Hello x");
  EXPECT_EQ(replace_substrings("aaaa", "a", "b", 2), "bbaa");
  EXPECT_EQ(replace_substrings("aaaa", "a", "b", 0, 3), "aabb");
  EXPECT_EQ(replace_substrings("abc", "", "x"), "abc");
  EXPECT_EQ(replace_substrings("量化交易", "交易", "trade"), "量化trade");
  // "\x8C" is the last byte of "交"; it never matches inside the character.
  EXPECT_EQ(replace_substrings("交", "\x8C", "x"), "交");
  EXPECT_EQ(replace_substrings("{a}{b}", {{"{a}", "1"}, {"{b}", "2"}, {"", "z"}}), "12");
}

}  // namespace
}  // namespace korvex
