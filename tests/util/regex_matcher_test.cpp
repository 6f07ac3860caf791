/*
 * Exercises RegexMatcher, which compiles a pattern and runs it over a subject in one call. Whole
 * matches and numbered submatches are then read by one-based index, optionally with their
 * positions, and can be replaced or cloned. Positional flags change the case rule, line anchors,
 * global matching and a pattern macro. A failed compile and any out-of-range index read as empty
 * text or zero.
 */
#include "util/regex_matcher.h"

#include <gtest/gtest.h>

namespace korvex {
namespace {

// The lazy .+? stops at the first charset=, and [^\w]? skips at most one quote, so group 1 holds
// only the name.
constexpr const char* kCharsetPattern = R"(<meta.+?charset=[^\w]?([-\w]+))";

TEST(RegexMatcher, MetaCharsetPattern) {
  struct Case {
    std::string page, charset;
    int count;
  } cases[] = {
      {R"(<html><head><meta http-equiv="Content-Type" content="text/html; charset=gbk"></head>)", "gbk", 1},
      {R"(<HTML><META HTTP-EQUIV="Content-Type" CONTENT="text/html; CHARSET=GB2312">)", "GB2312", 1},
      {R"(<meta charset="utf-8"><title>x</title>)", "utf-8", 1},
      {R"({"code":"0","data":[]})", "", 0},
  };
  for (const auto& c : cases) {
    RegexMatcher m;
    ASSERT_TRUE(m.compile_and_execute(kCharsetPattern, c.page));
    EXPECT_EQ(m.match_count(), c.count) << c.page;
    // With no match, as in the JSON case, submatch 1 of match 1 reads as empty text rather than
    // failing.
    EXPECT_EQ(m.submatch_text(1, 1), c.charset) << c.page;
    EXPECT_EQ(m.get_pattern(), kCharsetPattern);
  }
}

TEST(RegexMatcher, InvalidPatternReadsEmpty) {
  RegexMatcher m;
  EXPECT_FALSE(m.compile_and_execute("(ab", "ab"));
  EXPECT_EQ(m.match_count(), 0);
  EXPECT_EQ(m.match_text(1), "");
  EXPECT_EQ(m.replace("x"), "");
  EXPECT_EQ(m.submatch_count(), 0);
}

TEST(RegexMatcher, OptionsQuoteMacroAndReplace) {
  RegexMatcher m;
  // True as the sixth argument expands the #引号 macro into a double quote before compiling, as
  // get_pattern shows.
  ASSERT_TRUE(m.compile_and_execute("#引号(\\w+)#引号", R"(say "hi" and "yo")", false, true, true, true));
  EXPECT_EQ(m.get_pattern(), "\"(\\w+)\"");
  EXPECT_EQ(m.match_count(), 2);
  EXPECT_EQ(m.submatch_text(2, 1), "yo");
  EXPECT_EQ(m.submatch_count(), 1);
  // Submatch 2 of a one-group pattern and match 3 of two are out of range, so both read empty.
  EXPECT_EQ(m.submatch_text(1, 2), "");
  EXPECT_EQ(m.match_text(3), "");

  ASSERT_TRUE(m.compile_and_execute("o", "foo boo"));
  EXPECT_EQ(m.replace("0"), "f00 b00");
  // False as the fifth argument stops after the first match, so replace changes only that one o.
  ASSERT_TRUE(m.compile_and_execute("o", "foo boo", false, true, false));
  EXPECT_EQ(m.match_count(), 1);
  EXPECT_EQ(m.replace("0"), "f0o boo");
  ASSERT_TRUE(m.compile_and_execute("(\\w+)@(\\w+)", "me@host"));
  // $2 and $1 insert the groups, so the two parts swap.
  EXPECT_EQ(m.replace("$2:$1"), "host:me");

  // Case rule and line anchors.
  ASSERT_TRUE(m.compile_and_execute("^abc$", "x\nABC\ny"));
  // By default neither case nor line position stops the match: ABC on the middle line matches
  // ^abc$.
  EXPECT_EQ(m.match_count(), 1);
  // True as the third argument makes matching case-sensitive, so ABC no longer matches.
  ASSERT_TRUE(m.compile_and_execute("^abc$", "x\nABC\ny", true));
  EXPECT_EQ(m.match_count(), 0);
  // False as the fourth argument turns off line anchors, so ^ and $ match only at the subject's
  // ends and the middle line is missed.
  ASSERT_TRUE(m.compile_and_execute("^abc$", "x\nabc\ny", true, false));
  EXPECT_EQ(m.match_count(), 0);
}

TEST(RegexMatcher, PositionsAndClone) {
  RegexMatcher m;
  ASSERT_TRUE(m.compile_and_execute("b(\\d)", "a b1 B2"));
  int pos = -1;
  EXPECT_EQ(m.match_text(2, &pos, true), "B2");
  // True as the last argument fills a zero-based byte position: in "a b1 B2" the B of B2 is at 5,
  // and the digit 1 of b1 is at 3.
  EXPECT_EQ(pos, 5);
  EXPECT_EQ(m.submatch_text(1, 1, &pos, true), "1");
  EXPECT_EQ(pos, 3);
  pos = 7;
  // With false, pos is left as it was, here 7.
  m.match_text(1, &pos, false);
  EXPECT_EQ(pos, 7);
  RegexMatcher copy = m.clone();
  ASSERT_TRUE(m.compile_and_execute("z", "zz"));
  // The clone keeps its own results: recompiling m leaves the copy's two matches in place.
  EXPECT_EQ(copy.match_count(), 2);
  EXPECT_EQ(copy.match_text(1), "b1");
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

// A 50000-byte subject still matches in full, and the charset pattern finds nothing on a long meta
// without charset. kMaxRegexSubject bytes are accepted, but one byte more makes
// compile_and_execute return false with an empty first match.
TEST(RegexMatcher, LongSubjectsNeverOverflowTheStack) {
  struct Case {
    const char* pattern;
    std::string subject;
    bool ran;
    std::size_t first_match_length;
  } cases[] = {
      {"(a|b)*", std::string(50000, 'a'), true, 50000},
      {R"(<meta.+?charset=[^\w]?([-\w]+))", "<meta " + std::string(50000, 'x'), true, 0},
      {"(a|b)*", std::string(kMaxRegexSubject, 'b'), true, kMaxRegexSubject},
      // Beyond the limits: the match fails instead.
      {"(a|b)*", std::string(kMaxRegexSubject + 1, 'a'), false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + std::to_string(c.subject.size()));
    RegexMatcher m;
    EXPECT_EQ(m.compile_and_execute(c.pattern, c.subject, true, true, false), c.ran);
    EXPECT_EQ(m.match_text(1).size(), c.first_match_length);
  }
}

}  // namespace
}  // namespace korvex
