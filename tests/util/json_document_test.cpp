/*
 * Tests JsonDocument, the path-based reader over a parsed JSON tree, as it is used on exchange
 * replies. Each test parses text into a document and then reads values by path strings such as
 * "data[0].ordId". The tests show how each getter converts between kinds, what a failed parse or a
 * missing node reads as, and how parse, load, clone and move treat the root node.
 */
#include <gtest/gtest.h>

#include <string>

#include "util/json.h"

namespace korvex {
namespace {

// A reply with two array elements, mixing quoted numbers, a bare number written as 1.50 and a
// boolean, so the getters can be checked against each kind.
const char* kOrderReply =
    R"({"code":"0","msg":"","data":[{"ordId":"312269865356374016","sz":"12","px":1.50,"fillSz":"3.5"},)"
    R"({"instId":"BTC-USDT-SWAP","lever":"10","pos":-2,"ok":true}]})";

TEST(JsonDocument, ReadsAnExchangeReplyByPath) {
  JsonDocument doc;
  ASSERT_TRUE(doc.parse_text(kOrderReply));
  EXPECT_EQ(doc.get_text("code"), "0");
  EXPECT_EQ(doc.get_text("msg"), "");
  EXPECT_EQ(doc.get_count("data"), 2);
  EXPECT_EQ(doc.get_text("data[0].ordId"), "312269865356374016");
  // A key may follow an index with no dot in between; "data[0]sz" reads the same as "data[0].sz".
  EXPECT_EQ(doc.get_text("data[0]sz"), "12");
  // get_text on a bare number returns its text as written, so the trailing zero of 1.50 is kept.
  EXPECT_EQ(doc.get_text("data[0].px"), "1.50");
  EXPECT_EQ(doc.get_text("data[1].instId"), "BTC-USDT-SWAP");
  EXPECT_EQ(doc.get_int("data[1].lever"), 10);
  EXPECT_DOUBLE_EQ(doc.get_double("data[0].fillSz"), 3.5);
  // An array has no text, and index 2 is past the two elements, so both read as "".
  EXPECT_EQ(doc.get_text("data"), "");
  EXPECT_EQ(doc.get_text("data[2].instId"), "");
  // With no path the count is of the root's members: code, msg and data, giving 3.
  EXPECT_EQ(doc.get_count(), 3);
  EXPECT_TRUE(doc.exists("data[1].ok"));
  EXPECT_FALSE(doc.exists("data[1].no"));
}

TEST(JsonDocument, UnparsableReplyReadsAsEmpty) {
  JsonDocument doc;
  int32_t code = 0;
  // A failed parse still leaves a valid document whose root is null, so later reads give "" and 0
  // instead of failing.
  EXPECT_FALSE(doc.parse_text("404 page not found", JSON_DECODE_UNICODE, &code));
  EXPECT_EQ(code, JSON_ERR_VALUE);
  EXPECT_TRUE(doc.is_valid());
  EXPECT_EQ(doc.get_type(), JSON_TYPE_NULL);
  EXPECT_EQ(doc.get_text("code"), "");
  EXPECT_EQ(doc.get_count("data"), 0);
  EXPECT_EQ(doc.get_int64("data[0].sz"), 0);
  EXPECT_FALSE(doc.parse_text(""));

  // A document that was never parsed has no root at all, and its getters still return "" and 0.
  JsonDocument fresh;  // no root at all
  EXPECT_EQ(fresh.get_text("code"), "");
  EXPECT_EQ(fresh.get_count(), 0);
  fresh.release();
}

TEST(JsonDocument, ParseKeepsTheRootAndLoadReplacesIt) {
  JsonDocument doc;
  ASSERT_TRUE(doc.parse_text("{'a':1}"));
  JsonNodeRecord* root = doc.get_node();
  EXPECT_TRUE(root->root);
  ASSERT_TRUE(doc.parse_text("{'b':2}"));
  // A second parse reuses the same root record and replaces what it held, so "a" is gone
  // afterwards.
  EXPECT_EQ(doc.get_node(), root);
  EXPECT_EQ(doc.get_type("a"), JSON_TYPE_NONE);
  EXPECT_EQ(doc.get_int("b"), 2);

  // load_text with no argument gives an empty object.
  ASSERT_TRUE(doc.load_text());
  EXPECT_EQ(doc.get_type(), JSON_TYPE_OBJECT);
  EXPECT_EQ(doc.get_count(), 0);
  int32_t code = 1, position = 0;
  EXPECT_FALSE(doc.load_text("{'a':1", JSON_DECODE_UNICODE, &code, &position));
  EXPECT_EQ(code, JSON_ERR_UNCLOSED);
  // The text has six characters, and the reported position of 7 is one past its end, where the
  // closing brace was expected.
  EXPECT_EQ(position, 7);
  EXPECT_TRUE(doc.load_bytes(u"[1,2]"));
  EXPECT_EQ(doc.get_count(), 2);
  // The key and the value are given as raw UTF-8 bytes, and the lookup path uses the same bytes.
  EXPECT_TRUE(doc.parse_utf8("{\"\xE4\xB8\xAD\":\"\xE6\x96\x87\"}"));
  EXPECT_EQ(doc.get_text("\xE4\xB8\xAD"), "\xE6\x96\x87");

  JsonDocument copy = doc.clone();
  ASSERT_NE(copy.get_node(), doc.get_node());
  EXPECT_EQ(copy.to_json_utf8(), doc.to_json_utf8());
  JsonDocument moved = std::move(copy);
  // The moved-from document holds no root after the move.
  EXPECT_FALSE(copy.is_valid());
  EXPECT_TRUE(moved.is_valid());
}

TEST(JsonDocument, GettersConvertBetweenKinds) {
  JsonDocument doc;
  ASSERT_TRUE(doc.parse_text(
      "{'n':-1.5,'big':4294967296,'s':'12abc','t':true,'f':false,'tiny':1e-8,'small':2e-7,"
      "'sd':' 2.5e1x','neg':'-7','o':{},'nul':null,'huge':1e300,'ms':'-99999999999'}"));
  // -1.5 truncates toward zero to -1. Any nonzero number reads as true.
  EXPECT_EQ(doc.get_int64("n"), -1);
  EXPECT_EQ(doc.get_int("n"), -1);
  EXPECT_DOUBLE_EQ(doc.get_double("n"), -1.5);
  EXPECT_EQ(doc.get_text("n"), "-1.5");
  EXPECT_TRUE(doc.is_true("n"));

  EXPECT_TRUE(doc.is_true("big"));
  // 4294967296 is 2^32, so its low 32 bits are all zero.
  EXPECT_EQ(doc.get_int("big"), 0);  // low 32 bits
  EXPECT_EQ(doc.get_int64("big"), 4294967296);

  // A string is read up to its first non-number character, so '12abc' gives 12. get_value_text
  // gives "" for a string but gives "false" for a boolean.
  EXPECT_EQ(doc.get_int64("s"), 12);
  EXPECT_EQ(doc.get_int("s"), 12);
  EXPECT_EQ(doc.get_value_text("s"), "");
  EXPECT_EQ(doc.get_text("s"), "12abc");
  EXPECT_FALSE(doc.is_true("s"));
  // The double reading skips leading blanks and stops at the trailing junk: ' 2.5e1x' gives 25.
  EXPECT_DOUBLE_EQ(doc.get_double("sd"), 25.0);
  EXPECT_EQ(doc.get_int("neg"), -7);
  EXPECT_EQ(doc.get_int("ms"), INT32_MIN);  // saturates

  EXPECT_EQ(doc.get_text("t"), "true");
  EXPECT_EQ(doc.get_value_text("f"), "false");
  EXPECT_DOUBLE_EQ(doc.get_double("t"), 1.0);
  EXPECT_EQ(doc.get_int("t"), 1);
  EXPECT_FALSE(doc.is_true("f"));

  // is_true on numbers has a threshold between 1e-8, which reads false, and 2e-7, which reads
  // true.
  EXPECT_FALSE(doc.is_true("tiny"));
  EXPECT_TRUE(doc.is_true("small"));
  EXPECT_EQ(doc.get_int64("huge"), INT64_MAX);  // clamped, not undefined

  EXPECT_EQ(doc.get_text("o"), "");
  EXPECT_EQ(doc.get_text("nul"), "");
  EXPECT_EQ(doc.get_double("o"), 0.0);
  EXPECT_EQ(doc.get_int64("missing"), 0);
}

// An empty path names no step and so never exists. "[0]" picks the root object's first member by
// position, and "a.b" fails because a is a number.
TEST(JsonDocument, ExistsNeedsAtLeastOneStep) {
  JsonDocument doc;
  ASSERT_TRUE(doc.parse_text("{'a':1,'e':[]}"));
  EXPECT_FALSE(doc.exists(""));
  EXPECT_FALSE(doc.exists("e[0]"));
  EXPECT_TRUE(doc.exists("[0]"));
  EXPECT_TRUE(doc.exists("a"));
  EXPECT_FALSE(doc.exists("a.b"));
}

}  // namespace
}  // namespace korvex
