/*
 * Checks the serializer through to_json_utf8 and related calls: the compact form, an indented form
 * using CR LF and tabs, and an optional escape flag. In the indented form an empty object still
 * spans two lines while an empty array stays "[]", and an object inside a top-level array is
 * indented a level deeper than its brackets. Other tests cover output in other encodings,
 * selecting a subtree by path, long arrays, bools written from their value, and output that the
 * strict parser reads back unchanged.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/json.h"
#include "util/text_codec.h"

namespace korvex {
namespace {

struct WriteCase {
  const char* text;
  bool pretty;
  bool escape;
  const char* json;
};

TEST(JsonSerializer, WritesCompactAndIndentedForms) {
  // With escaping on, a slash is escaped in keys but not in string values, and a stored CR LF is
  // written as \r\n; with it off, quotes and line breaks are written raw.
  const WriteCase cases[] = {
      {"{'a':1,'b':[1,2],'c':{'d':'x'}}", false, true, R"({"a":1,"b":[1,2],"c":{"d":"x"}})"},
      {"{'a':1,'b':[1,2],'c':{'d':'x'}}", true, true,
       "{\r\n\t\"a\":1,\r\n\t\"b\":[1,2],\r\n\t\"c\":{\r\n\t\t\"d\":\"x\"\r\n\t}\r\n}"},
      {"{}", false, true, "{}"},
      {"{}", true, true, "{\r\n}"},
      {"{'e':{}}", true, true, "{\r\n\t\"e\":{\r\n\t}\r\n}"},
      {"[]", true, true, "[]"},
      {"[{'m':1}]", true, true, "[{\r\n\t\t\"m\":1\r\n\t}]"},
      {"[1.50,-0,+3,1e5]", false, true, "[1.50,-0,+3,1e5]"},
      {"{'a/b':'c/d'}", false, true, R"({"a\/b":"c/d"})"},
      {R"({"s":"q\"x\ny"})", false, true, R"({"s":"q\"x\r\ny"})"},
      {R"({"s":"q\"x\ny"})", false, false, "{\"s\":\"q\"x\r\ny\"}"},
      {R"({"s":"\u0001\b\t\f\\"})", false, true, R"({"s":"\u0001\b\t\f\\"})"},
      {"{'e':''}", false, true, R"({"e":""})"},
      {"{'t':true,'n':null}", false, true, R"({"t":true,"n":null})"},
  };
  for (const auto& c : cases) {
    JsonDocument doc;
    ASSERT_TRUE(doc.parse_text(c.text)) << c.text;
    EXPECT_EQ(doc.to_json_utf8("", c.pretty, c.escape), c.json) << c.text;
  }
}

TEST(JsonSerializer, EncodingsPathsAndCapacity) {
  JsonDocument doc;
  ASSERT_TRUE(doc.parse_text("{\"cn\":\"\xE4\xB8\xAD\xE6\x96\x87\",\"n\":5,\"long\":[]}"));
  EXPECT_EQ(doc.to_json_utf8("cn"), "\"\xE4\xB8\xAD\xE6\x96\x87\"");
  EXPECT_EQ(doc.to_json("cn"), "\"\xD6\xD0\xCE\xC4\"");  // GBK bytes
  EXPECT_EQ(doc.to_json_w(u"n"), u"5");
  // A missing path serializes to an empty string, not to "null".
  EXPECT_EQ(doc.to_json_w(u"missing"), u"");
  EXPECT_EQ(doc.to_json("missing"), "");
  // Each appended INT64 item is 0, so the array is 5000 digits, 4999 commas and two brackets,
  // 10001 characters.
  for (int i = 0; i < 5000; ++i) doc.append_item("long", JSON_TYPE_INT64);
  EXPECT_EQ(doc.to_json_utf8("long", false, true, 1).size(), 5000u * 2 + 1);

  // A bool is written from its value, not its text form.
  JsonNodeRecord* b = node_new_bool(true);
  // The text form is set to something other than "true" to show the writer ignores it for bools.
  b->text = u"yes";
  EXPECT_EQ(JsonNode(b).to_json_utf8(), "true");
  node_free(b);
}

TEST(JsonSerializer, OutputParsesBackStrictly) {
  JsonDocument doc;
  ASSERT_TRUE(doc.parse_text("{'a':[1,{'b':'x\\u0002y'}],'k\\u001f':null}"));
  std::u16string text = doc.to_json_w();
  JsonNodeRecord* back = node_alloc();
  EXPECT_EQ(parse_json_strict(back, text), JSON_OK);
  // Serializing the strictly parsed tree gives back the same text, so the output is a fixed point.
  EXPECT_EQ(serialize_to_utf16(back), text);
  node_free(back);
}

}  // namespace
}  // namespace korvex
