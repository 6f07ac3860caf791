/*
 * Exercises the lenient parser parse_json_into and the strict parse_json_strict through a helper
 * that parses into a fresh record and serializes it back to compact text. Lenient parsing accepts
 * single quotes, bare keys, skipped and trailing commas, and consecutive top-level texts, where
 * objects merge and a later array replaces. Duplicate keys keep the first position with the last
 * value. Rejected texts report a code and a position and leave the target null. Other tests cover
 * number kinds and source text, how a line-feed escape is stored, lone surrogates, very deep
 * nesting and long scalars, and parsing into a path.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/json.h"
#include "util/json_serializer.h"

namespace korvex {
namespace {

struct ParseResult {
  int32_t code;
  int32_t position;
  std::string json;  // compact form of the target after the parse
};

// position starts at -99, a value no expected position uses, so a parser that never wrote it would
// fail the check; the record is freed before returning, so each call starts from its own fresh
// target.
ParseResult parse(const std::string& text, int32_t options = JSON_DECODE_UNICODE) {
  JsonNodeRecord* target = node_alloc();
  int32_t position = -99;
  int32_t code = parse_json_into(target, json_utf8_to_utf16(text), options, &position);
  ParseResult r{code, position, json_utf16_to_utf8(serialize_to_utf16(target))};
  node_free(target);
  return r;
}

struct ValidCase {
  const char* text;
  int32_t options;
  const char* json;
};

TEST(JsonParser, AcceptsLenientTexts) {
  const ValidCase cases[] = {
      {"{'a':1}", 1, R"({"a":1})"},
      {"{'a':'b'}", 1, R"({"a":"b"})"},
      {"{a:1}", 1, R"({"a":1})"},
      {R"({"k" : [true, false, null], "s":"x"})", 1, R"({"k":[true,false,null],"s":"x"})"},
      {"[1,,2,]", 1, "[1,2]"},
      {"[,1]", 1, "[1]"},
      {"[[1],2]", 1, "[[1],2]"},
      {"[[1] 2]", 1, "[[1],2]"},
      {"[1 2]", 1, "[1 ]"},  // the item's text form is the 1 and the blank after it
      {"{'a':1,}", 1, R"({"a":1})"},
      {"{'':{}}", 1, R"({"":{}})"},
      {"{'a':1}{'b':2}", 1, R"({"a":1,"b":2})"},
      {"{'a':1}[2]", 1, "[2]"},
      {"{'a':1,'b':3,'a':2}", 1, R"({"a":2,"b":3})"},
      {"123", 1, "123"},
      {" 123 ", 1, " 123 "},
      {" 'a'", JSON_IGNORE_OUTSIDE, "null"},
      {"{}x", JSON_DECODE_UNICODE | JSON_IGNORE_OUTSIDE, "{}"},
      {"junk {'a':[1]} junk", JSON_IGNORE_OUTSIDE, R"({"a":[1]})"},
      {"[-15,1.5,1e5,.5,1.50,+15]", 1, "[-15,1.5,1e5,.5,1.50,+15]"},
      {"[true,false,null]", 1, "[true,false,null]"},
      {"'top'", 1, R"("top")"},
      {R"({"u":"\u00e9\u4e2d"})", 1, "{\"u\":\"\xC3\xA9\xE4\xB8\xAD\"}"},
      {R"({"u":"\u00e9"})", 0, R"({"u":"\\u00e9"})"},
      {R"({"z":"a\u0000b"})", 1, R"({"z":"ab"})"},
      {R"({"q":"it\'s"})", 1, R"({"q":"it\\'s"})"},
      {"{\"cn\":\"\xE4\xB8\xAD\xE6\x96\x87\"}", 1, "{\"cn\":\"\xE4\xB8\xAD\xE6\x96\x87\"}"},
      {"{\"x\":\"a\xFF\"}", 1, "{\"x\":\"a\xEF\xBF\xBD\"}"},  // invalid UTF-8 replaced
  };
  // Each row gets its own parse, so a failure in one does not affect the rest.
  for (const auto& c : cases) {
    ParseResult r = parse(c.text, c.options);
    EXPECT_EQ(r.code, JSON_OK) << c.text;
    EXPECT_EQ(r.json, c.json) << c.text;
  }
}

struct InvalidCase {
  const char* text;
  int32_t options;
  int32_t code;
  int32_t position;
};

TEST(JsonParser, RejectsWithCodeAndPosition) {
  const InvalidCase cases[] = {
      {"", 1, JSON_ERR_TEXT, 0},
      {"[[1][2]]", 1, JSON_ERR_STRUCTURE, 4},
      {"[{}{}]", 1, JSON_ERR_STRUCTURE, 3},
      {"{,}", 1, JSON_ERR_VALUE, 0},
      {"{'a':1,,'b':2}", 1, JSON_ERR_VALUE, 0},
      {"{'a'}", 1, JSON_ERR_VALUE, 0},
      {"{'a':}", 1, JSON_ERR_VALUE, 5},
      {"{'a' x:1}", 1, JSON_ERR_STRUCTURE, 5},
      {"{:1}", 1, JSON_ERR_STRUCTURE, 1},
      {"{'':[]}", 1, JSON_ERR_STRUCTURE, 4},
      {"{{}}", 1, JSON_ERR_STRUCTURE, 1},
      {"{'a':1", 1, JSON_ERR_UNCLOSED, 7},
      {"{'a':'x", 1, JSON_ERR_QUOTE, 2},
      {" 'a'", 1, JSON_ERR_VALUE, 0},
      {"{}x", 1, JSON_ERR_VALUE, 0},
      {"'a{'", 1, JSON_ERR_QUOTE, 0},
      {"0x10", 1, JSON_ERR_VALUE, 0},
      {"[True]", 1, JSON_ERR_VALUE, 1},
      {"[NULL]", 1, JSON_ERR_VALUE, 1},
      {"'a'b", 1, JSON_ERR_VALUE, 0},
      {"['a'\xE4\xB8\xAD]", 1, JSON_ERR_VALUE, 1},
      {"[1 [2]]", 1, JSON_ERR_VALUE, 1},
      {"404 page not found", 1, JSON_ERR_VALUE, 0},
      // Incomplete escapes at the very end stay inside the text.
      {"[\"\\u", 1, JSON_ERR_QUOTE, 1},
      {"[\\u", 1, JSON_ERR_VALUE, 1},
      {"{'a':1\\", 1, JSON_ERR_VALUE, 5},
  };
  for (const auto& c : cases) {
    ParseResult r = parse(c.text, c.options);
    EXPECT_EQ(r.code, c.code) << c.text;
    EXPECT_EQ(r.position, c.position) << c.text;
    // For an empty text the target's contents are not checked; every other rejected text must
    // leave it null.
    if (c.code != JSON_ERR_TEXT) {
      EXPECT_EQ(r.json, "null") << c.text;
    }
  }
}

TEST(JsonParser, NumbersKeepTheirSourceTextAndKind) {
  JsonDocument doc;
  // Integers become JSON_TYPE_INT64 and texts with a decimal point or exponent JSON_TYPE_DOUBLE,
  // both keeping the original text beside the parsed value.
  ASSERT_TRUE(doc.parse_text("{'i':-15,'d':1.50,'e':1e5,'p':+15,'big':99999999999999999999}"));
  EXPECT_EQ(doc.get_type("i"), JSON_TYPE_INT64);
  EXPECT_EQ(doc.get_int64("i"), -15);
  EXPECT_EQ(doc.get_type("d"), JSON_TYPE_DOUBLE);
  EXPECT_EQ(doc.get_text("d"), "1.50");
  EXPECT_DOUBLE_EQ(doc.get_double("d"), 1.5);
  EXPECT_EQ(doc.get_type("e"), JSON_TYPE_DOUBLE);
  EXPECT_DOUBLE_EQ(doc.get_double("e"), 1e5);
  EXPECT_EQ(doc.get_text("p"), "+15");
  EXPECT_EQ(doc.get_int64("p"), 15);
  EXPECT_EQ(doc.get_int64("big"), INT64_MAX);  // saturates instead of wrapping
}

TEST(JsonParser, LineFeedEscapeFollowsTheWindowsLineRule) {
  JsonDocument doc;
  // An escaped line feed is stored as CR LF, and one already preceded by a CR is not doubled; keys
  // follow the same rule.
  ASSERT_TRUE(doc.parse_text(R"({"a":"x\ny","b":"x\r\ny","c":"\nz","k\n":1})"));
  EXPECT_EQ(doc.get_text("a"), "x\r\ny");
  EXPECT_EQ(doc.get_text("b"), "x\r\ny");
  EXPECT_EQ(doc.get_text("c"), "\r\nz");   // the opening quote precedes the escape
  EXPECT_EQ(doc.get_key("[3]"), "k\r\n");
}

TEST(JsonParser, LoneSurrogatesAreKept) {
  JsonNodeRecord* n = node_alloc();
  // An unpaired high surrogate escape is kept as a single UTF-16 code unit instead of being
  // rejected or replaced.
  ASSERT_EQ(parse_json_into(n, u"['\\ud800x']"), JSON_OK);
  EXPECT_EQ(n->items[0]->text, std::u16string(u"\xd800x"));
  node_free(n);
}

TEST(JsonParser, DeepNestingNeedsNoRecursion) {
  // A million levels: parsed, walked and freed without touching the call stack.
  const size_t depth = 1000000;
  std::string text(depth, '[');
  text += "1";
  text += std::string(depth, ']');
  {
    JsonDocument doc;
    ASSERT_TRUE(doc.parse_text(text));
    JsonNodeRecord* n = doc.get_node();
    size_t levels = 0;
    // The walk down is a loop rather than recursion, since a million levels would exceed the
    // stack.
    while (n->type == JSON_TYPE_ARRAY) {
      n = n->items[0];
      ++levels;
    }
    EXPECT_EQ(levels, depth);
    EXPECT_EQ(n->type, JSON_TYPE_INT64);
  }
  // Deep objects are copied and written back in full.
  std::string objects;
  for (int i = 0; i < 100000; ++i) objects += "{a:";
  objects += "1";
  objects += std::string(100000, '}');
  JsonDocument doc;
  ASSERT_TRUE(doc.parse_text(objects));
  JsonNode copy(node_deep_copy(doc.get_node()));
  // Each level writes {"a": and a closing brace, six characters, plus one for the innermost 1:
  // 100000 * 6 + 1.
  EXPECT_EQ(copy.to_json_utf8().size(), 100000 * 6 + 1);
  node_free(copy.get_node());
}

TEST(JsonParser, LongTopLevelValuesParseInOnePass) {
  // A top-level scalar is classified once, not once per character.
  std::string s = "'" + std::string(400000, 'x') + "'";
  JsonDocument doc;
  ASSERT_TRUE(doc.parse_text(s));
  EXPECT_EQ(doc.get_text().size(), 400000u);
  // Braces inside the quotes are string content, so the whole 200000 characters stay one string
  // value.
  std::string braces = "'" ;
  for (int i = 0; i < 100000; ++i) braces += "{}";
  braces += "'";
  ASSERT_TRUE(doc.parse_text(braces));
  EXPECT_EQ(doc.get_type(), JSON_TYPE_STRING);
  EXPECT_EQ(doc.get_text().size(), 200000u);
}

TEST(JsonParser, ParseIntoAPathReplacesOnlyThatNode) {
  JsonDocument doc;
  ASSERT_TRUE(doc.parse_text("{'a':1,'b':{'c':2}}"));
  // Only the node at the path is replaced, and a missing path such as n.m is created first.
  EXPECT_TRUE(doc.parse_into("b.c", "[1,2]"));
  EXPECT_TRUE(doc.parse_into("n.m", "'v'"));
  // A failed parse into an existing path returns false and leaves that member null, as the final
  // output shows for a.
  EXPECT_FALSE(doc.parse_into("a", "{'x'"));
  EXPECT_EQ(doc.to_json_utf8(), R"({"a":null,"b":{"c":[1,2]},"n":{"m":"v"}})");
}

struct StrictCase {
  const char* text;
  int32_t code;
  const char* json;
};

TEST(JsonParser, StrictReadingFollowsRfc8259) {
  // Strict mode rejects single quotes, bare keys, trailing commas, missing commas, leading zeros,
  // a dot with no digits after it, raw tabs in strings and unknown or short escapes. It still
  // keeps the last of duplicate keys and the full text of an integer too large for 64 bits.
  const StrictCase cases[] = {
      {R"( {"a":[1,-2.5e3,"x\n\u4e2d",true,null,{}], "b":{"c":[]}} )", JSON_OK,
       "{\"a\":[1,-2.5e3,\"x\\n\xE4\xB8\xAD\",true,null,{}],\"b\":{\"c\":[]}}"},
      {R"({"a":1,"a":2,"b":0})", JSON_OK, R"({"a":2,"b":0})"},
      {R"("s")", JSON_OK, R"("s")"},
      {"12345678901234567890", JSON_OK, "12345678901234567890"},
      {"{'a':1}", JSON_ERR_STRUCTURE, "null"},
      {"{a:1}", JSON_ERR_STRUCTURE, "null"},
      {"[1,]", JSON_ERR_VALUE, "null"},
      {"[1 2]", JSON_ERR_STRUCTURE, "null"},
      {"[01]", JSON_ERR_STRUCTURE, "null"},
      {"[1.]", JSON_ERR_VALUE, "null"},
      {"{\"a\":1} x", JSON_ERR_VALUE, "null"},
      {"[\"a\tb\"]", JSON_ERR_VALUE, "null"},
      {"[\"\\x\"]", JSON_ERR_VALUE, "null"},
      {"[\"\\u12\"]", JSON_ERR_VALUE, "null"},
      {"[\"abc", JSON_ERR_QUOTE, "null"},
      {"[1", JSON_ERR_UNCLOSED, "null"},
      {"{\"a\"", JSON_ERR_UNCLOSED, "null"},
      {"", JSON_ERR_TEXT, "null"},
      {"tru", JSON_ERR_VALUE, "null"},
  };
  for (const auto& c : cases) {
    JsonNodeRecord* n = node_alloc();
    EXPECT_EQ(parse_json_strict(n, json_utf8_to_utf16(c.text)), c.code) << c.text;
    EXPECT_EQ(json_utf16_to_utf8(serialize_to_utf16(n)), c.json) << c.text;
    node_free(n);
  }
  // Strict parsing also handles 100000 nested arrays into a document's root node.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  JsonDocument doc;
  doc.load_text();
  EXPECT_EQ(parse_json_strict(doc.get_node(), json_utf8_to_utf16(deep)), JSON_OK);
}

}  // namespace
}  // namespace korvex
