/*
 * Exercises ScriptJson, a JSON value read and written through dotted paths with [n] array indexes.
 * It covers building bodies, strict parsing, typed and text reads, arrays, separate copies against
 * shared clones, and release and re-initialisation. Numbers print in JavaScript's form through
 * js_number_text. A refused parse leaves the value null. Reads on paths that do not exist give
 * empty text, zero or type 255.
 */
#include "util/script_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace korvex {
namespace {

// Members keep the order in which they were first set, and setting an existing name replaces its
// value in place.
TEST(ScriptJson, BuildsBodiesInFirstSetOrder) {
  ScriptJson j;
  EXPECT_EQ(j.to_text(), "{}");
  EXPECT_TRUE(j.set_value("errcode", "0"));
  EXPECT_TRUE(j.set_value("msg", ""));
  EXPECT_EQ(j.to_text(), R"({"errcode":"0","msg":""})");
  EXPECT_TRUE(j.set_value("errcode", "1"));
  EXPECT_EQ(j.to_text(), R"({"errcode":"1","msg":""})");

  // A missing parent is not created.
  EXPECT_FALSE(j.set_value("a.b", "x"));
  // The failed set leaves the text unchanged.
  EXPECT_EQ(j.to_text(), R"({"errcode":"1","msg":""})");
  // True as the third argument reads the value as JSON, so {} creates the object parent that a.b
  // can then be set in.
  EXPECT_TRUE(j.set_value("a", "{}", true));
  EXPECT_TRUE(j.set_value("a.b", "x"));
  EXPECT_EQ(j.get_text("a.b"), "x");
  EXPECT_TRUE(j.clear());
  EXPECT_EQ(j.to_text(), "{}");
}

// Quote, CR, LF, backslash, control bytes and the listed format characters are written as escapes.
// Other non-ASCII text, including characters beyond U+FFFF, stays as raw UTF-8, and the slash is
// left as it is. Each case must read back the same way, directly and after a parse.
TEST(ScriptJson, StringEscapes) {
  struct Case {
    std::string value, json;
  } cases[] = {
      {"a\"b'c\r\nd", R"("a\"b'c\r\nd")"},
      // A backslash is escaped: an alert value cannot close its string.
      {"C:\\new", R"("C:\\new")"},
      {"x\\\",\"tag\":\"evil", R"("x\\\",\"tag\":\"evil")"},
      {"价格 BTC-USDT", "\"价格 BTC-USDT\""},
      {"\b\t\f/", R"("\b\t\f/")"},
      {std::string("\x01\x1f\x7f", 3) + "\u00ad\u2028\ufeff\uffff", R"("\u0001\u001f\u007f\u00ad\u2028\ufeff\uffff")"},
      {"\u0600\u17b4\u200c\u2060 ok", R"("\u0600\u17b4\u200c\u2060 ok")"},
      {"\U0001F600", "\"\U0001F600\""},
  };
  for (const auto& c : cases) {
    ScriptJson j;
    ASSERT_TRUE(j.set_value("v", c.value));
    EXPECT_EQ(j.to_text(), "{\"v\":" + c.json + "}") << c.value;
    EXPECT_EQ(j.get_text("v"), c.value);
    ScriptJson back;
    // Parsing the produced text must give the same value back, escapes included.
    ASSERT_TRUE(back.parse(j.to_text()));
    EXPECT_EQ(back.get_text("v"), c.value);
  }
}

TEST(ScriptJson, ReadsDingTalkAndExchangeReplies) {
  ScriptJson j;
  ASSERT_TRUE(j.parse(R"({"errcode":0,"errmsg":"ok"})"));
  EXPECT_EQ(j.get_number("errcode"), 0);
  EXPECT_EQ(j.get_text("errmsg"), "ok");
  // True as the second argument returns the JSON form, quotes included.
  EXPECT_EQ(j.get_text("errmsg", true), "\"ok\"");

  ASSERT_TRUE(j.parse(R"({"code":"0","data":[{"ts":"1597026383085","px":"43250.5"}],"msg":""})"));
  EXPECT_EQ(j.get_text("data[0].ts"), "1597026383085");
  EXPECT_EQ(j.get_number("data[0].px"), 43250.5);
  // A leading da. names the root itself, so da.code reads the top-level code.
  EXPECT_EQ(j.get_text("da.code"), "0");
  EXPECT_EQ(j.get_count("data"), 1);
  // Only arrays have a count, so the root object gives 0.
  EXPECT_EQ(j.get_count(""), 0);  // an object has no count
  // An index past the array's end reads as empty text.
  EXPECT_EQ(j.get_text("data[1].ts"), "");

  // A member named like the value itself.
  ASSERT_TRUE(j.parse(R"({"da":{"x":"inner"},"x":"outer"})"));
  // Even with a real member named da, the prefix still means the root, so the outer x is read.
  EXPECT_EQ(j.get_text("da.x"), "outer");
  std::string path = "x";
  // qualify_path puts da. in front and reports whether the resulting path exists. As the next case
  // shows, the prefix is added even when it does not.
  EXPECT_TRUE(j.qualify_path(path));
  EXPECT_EQ(path, "da.x");
  path = "nope.x";
  EXPECT_FALSE(j.qualify_path(path));
  EXPECT_EQ(path, "da.nope.x");
}

TEST(ScriptJson, NonStrictTextIsRefused) {
  // Refused in turn: single quotes, a trailing comma, an expression, empty text, a bare null,
  // trailing text and unquoted names. After each, every read gives empty text or zero and the
  // value prints as null.
  const char* texts[] = {"{'a':1}", R"({"a":1,})", "1+2", "", "null", R"({"a":1} x)", "{a:1}"};
  for (const char* t : texts) {
    ScriptJson j;
    ScriptJsonError err;
    EXPECT_FALSE(j.parse(t, &err)) << t;
    EXPECT_EQ(j.get_text("a"), "") << t;
    EXPECT_EQ(j.get_number("a"), 0) << t;
    EXPECT_EQ(j.get_count("a"), 0) << t;
    EXPECT_EQ(j.to_text(), "null") << t;
    // Bare null is refused as well, but its error number is not checked.
    if (std::string(t) != "null") {
      EXPECT_NE(err.number, 0) << t;
    }
  }
  ScriptJson j;
  ScriptJsonError err;
  // A successful parse resets an error number that was set before to 0.
  err.number = 5;
  EXPECT_TRUE(j.parse("[1]", &err));
  EXPECT_EQ(err.number, 0);
}

TEST(ScriptJson, TypesTextFormsAndNumbers) {
  ScriptJson j;
  ASSERT_TRUE(j.parse(
      R"({"b":true,"f":false,"n":12.5,"o":{"k":1},"a":[1,"a",null,true,[2,3]],"s":"12.5","t":"abc","z":null,"big":12345678901234567890})"));
  struct Case {
    const char* path;
    int type;
    std::string text;
    double number;
  } cases[] = {
      {"b", 1, "true", -1}, {"f", 1, "false", 0},       {"n", 2, "12.5", 12.5},
      {"o", 4, "[object Object]", 0}, {"a", 5, "1,a,,true,2,3", 0}, {"s", 6, "12.5", 12.5},
      {"t", 6, "abc", 0},   {"z", 0, "", 0},            {"missing", 0, "", 0},
      {"missing.x", 255, "", 0}, {"big", 2, "12345678901234567000", 12345678901234567890.0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(j.get_type(c.path), c.type) << c.path;
    EXPECT_EQ(j.get_text(c.path), c.text) << c.path;
    EXPECT_EQ(j.get_number(c.path), c.number) << c.path;
  }
  // In JSON form null reads as null, while a missing member still reads as empty text.
  EXPECT_EQ(j.get_text("z", true), "null");
  EXPECT_EQ(j.get_text("missing", true), "");
  EXPECT_EQ(j.get_json("o"), R"({"k":1})");
  EXPECT_EQ(j.get_json("a"), R"([1,"a",null,true,[2,3]])");
}

// Integers below 1e21 print in full, while 1e21 and above use an exponent with a sign. Values
// below 1e-6 use a negative exponent. Digits are the shortest form that reads back, -0 prints as
// 0, and NaN and Infinity are spelled out.
TEST(ScriptJson, JavaScriptNumberForms) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"}, {-0.0, "0"}, {1, "1"}, {-42, "-42"}, {0.1, "0.1"}, {123.456, "123.456"},
      {1e21, "1e+21"}, {1e20, "100000000000000000000"}, {1.5e21, "1.5e+21"}, {1e-7, "1e-7"},
      {1.25e-7, "1.25e-7"}, {0.000001, "0.000001"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::nan(""), "NaN"}, {std::numeric_limits<double>::infinity(), "Infinity"},
  };
  for (const auto& c : cases) EXPECT_EQ(js_number_text(c.value), c.text) << c.text;

  ScriptJson j;
  EXPECT_TRUE(j.set_number("sum", 0.1 + 0.2));
  EXPECT_TRUE(j.set_number("big", 1e21));
  EXPECT_TRUE(j.set_number("small", 1e-7));
  // Infinity is refused and adds no member, as the text below shows.
  EXPECT_FALSE(j.set_number("inf", std::numeric_limits<double>::infinity()));
  EXPECT_EQ(j.to_text(), R"({"sum":0.3,"big":1e+21,"small":1e-7})");
  // 1e400 is beyond double range, yet it parses, and the member then prints as null.
  EXPECT_TRUE(j.parse(R"({"x":1e400})"));
  EXPECT_EQ(j.to_text(), R"({"x":null})");
}

TEST(ScriptJson, JsonValuesArraysAndCopies) {
  ScriptJson j;
  // JSON set on the empty path merges into the root object.
  EXPECT_TRUE(j.set_value("", R"({"a":{"x":1},"s":"old"})", true));  // merged into the empty object
  // Merging into object a updates x in its place and appends y.
  EXPECT_TRUE(j.set_value("a", R"({"y":[1],"x":2})", true));
  // A JSON value set on the string member s replaces it outright.
  EXPECT_TRUE(j.set_value("s", R"({"n":1})", true));
  // Empty JSON text sets an empty object.
  EXPECT_TRUE(j.set_value("e", "", true));
  EXPECT_FALSE(j.set_value("bad", "{x}", true));
  EXPECT_EQ(j.to_text(), R"({"a":{"x":2,"y":[1]},"s":{"n":1},"e":{}})");
  // set_raw stores JSON text, here replacing the object with an array.
  EXPECT_TRUE(j.set_raw("s", "[3]"));
  EXPECT_EQ(j.get_json("s"), "[3]");

  EXPECT_TRUE(j.push("b", "list"));
  // True as the fourth argument puts the item in front, so a comes before the b pushed earlier.
  EXPECT_TRUE(j.push("a", "list", false, true));
  // True as the third argument reads the item as JSON, and an invalid item is refused.
  EXPECT_TRUE(j.push(R"({"k":"v"})", "list", true));
  EXPECT_FALSE(j.push("{", "list", true));
  EXPECT_EQ(j.get_json("list"), R"(["a","b",{"k":"v"}])");
  EXPECT_EQ(j.get_item_text(2, "list", true), R"({"k":"v"})");
  EXPECT_EQ(j.get_item_text(0, "list"), "a");
  EXPECT_TRUE(j.set_item(1, "list", "B"));
  // Setting index 4 of a three-item array pads index 3 with null.
  EXPECT_TRUE(j.set_item(4, "list", "5", true));
  EXPECT_EQ(j.get_json("list"), R"(["a","B",{"k":"v"},null,5])");
  // remove_item shifts later items down, giving [B,{k:v},null,5]. Removing list[1] by path then
  // sets that element to null instead of shrinking the array.
  EXPECT_TRUE(j.remove_item(0, "list"));
  EXPECT_FALSE(j.remove_item(9, "list"));
  EXPECT_TRUE(j.remove("list[1]"));
  EXPECT_EQ(j.get_json("list"), R"(["B",null,null,5])");
  EXPECT_TRUE(j.remove("s"));
  EXPECT_FALSE(j.remove("missing.x"));
  // After removal, the member reads as type 0, the same as a missing one.
  EXPECT_EQ(j.get_type("s"), 0);

  // get_item_object and get_object return separate values: changing a does not touch j.
  ScriptJson item = j.get_item_object(3, "list");
  EXPECT_EQ(item.to_text(), "5");
  ScriptJson a = j.get_object("a");
  EXPECT_TRUE(a.set_value("x", "changed"));
  EXPECT_EQ(j.get_number("a.x"), 2);  // the copy is independent
  // A path that does not exist gives a null value.
  EXPECT_EQ(j.get_object("nothing").to_text(), "null");

  // A clone shares the same value, so the set through shared shows in j. After the clone parses
  // afresh, the two are apart.
  ScriptJson shared = j.clone();
  EXPECT_TRUE(shared.set_value("c", "1"));
  EXPECT_EQ(j.get_text("c"), "1");  // clones share the value...
  EXPECT_TRUE(shared.parse("{}"));
  EXPECT_EQ(j.get_text("c"), "1");  // ...until one parses afresh

  std::vector<std::string> names{"stale"};
  // The vector is replaced, so stale is gone. Names come back in insertion order, with the removed
  // s absent, and the count is returned. A non-object path gives 0.
  EXPECT_EQ(j.get_member_names(names, ""), 4);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "e", "list", "c"}));
  EXPECT_EQ(j.get_member_names(names, "c"), 0);
}

TEST(ScriptJson, AllValuesAndRelease) {
  ScriptJson j;
  ASSERT_TRUE(j.parse(R"({"a":"x","b":2,"c":{"d":true,"e":[1,"y"]},"n":null})"));
  std::vector<std::string> values;
  // With false, only scalar members directly under the path are collected, and null is skipped: x
  // and 2. With true, nested objects and arrays are walked as well, adding true, 1 and y.
  EXPECT_EQ(j.get_all_values(values, "", false), 2);
  EXPECT_EQ(values, (std::vector<std::string>{"x", "2"}));
  EXPECT_EQ(j.get_all_values(values, "", true), 5);
  EXPECT_EQ(values, (std::vector<std::string>{"x", "2", "true", "1", "y"}));
  EXPECT_EQ(j.get_all_values(values, "c.e", false), 2);

  // After release, the text is empty, sets fail and types read 255 until script_json_init makes an
  // empty object again.
  j.script_json_release();
  EXPECT_EQ(j.to_text(), "");
  EXPECT_FALSE(j.set_value("a", "b"));
  EXPECT_EQ(j.get_type("a"), 255);
  EXPECT_TRUE(j.script_json_init());
  EXPECT_EQ(j.to_text(), "{}");
}

TEST(ScriptJson, DeepNestingIsRefusedNotOverflowed) {
  std::string deep(2000, '[');
  deep += std::string(2000, ']');
  ScriptJson j;
  // 2000 nested arrays are refused both by parse and by a JSON set, and the failed parse leaves
  // the value null.
  EXPECT_FALSE(j.parse(deep));
  EXPECT_FALSE(j.set_value("x", deep, true));
  EXPECT_EQ(j.to_text(), "null");
}

}  // namespace
}  // namespace korvex
