/*
 * Checks the editing calls of JsonDocument, each run on a fresh document parsed from a lenient
 * start text, then compared on both the returned flag and the compact UTF-8 output. Cases cover
 * removing and adding members, copies whose source lies inside the tree being edited, inserting,
 * setting and assigning items, listing keys and children, sorting, merging, and swaps. Many cases
 * show the same pattern: resolving a missing path creates the path with null nodes, and that
 * change stays even when the operation then returns false. Some trailing blocks in each test check
 * effects the compact output can't show, such as independence of copies and parent links.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "util/json.h"

namespace korvex {
namespace {

// Runs one change on a document parsed from `start` and checks the result
// and the compact text afterwards.
struct OpCase {
  // Used only to label failure messages, so one failing row among many can be told apart.
  const char* name;
  const char* start;
  // Receives the parsed document and may change it; its return value is what gets compared with
  // result.
  std::function<bool(JsonDocument&)> op;
  bool result;
  // Expected output of to_json_utf8 with no arguments, written with double quotes even when the
  // start text uses single quotes.
  const char* after;
};

// An ASSERT inside this loop returns from run_cases, so a start text that fails to parse also
// skips every later row; the two EXPECTs both run, so a wrong flag and a wrong output are reported
// together.
void run_cases(const std::vector<OpCase>& cases) {
  for (const auto& c : cases) {
    JsonDocument doc;
    ASSERT_TRUE(doc.parse_text(c.start)) << c.name;
    EXPECT_EQ(c.op(doc), c.result) << c.name;
    EXPECT_EQ(doc.to_json_utf8(), c.after) << c.name;
  }
}

TEST(JsonMemberOps, RemoveClearAddInsert) {
  // Index and position bounds follow one rule: remove_item rejects -1 and the count, while
  // insert_member accepts a position equal to the count but not past it. An existing key keeps its
  // place and is retyped where it stands, and a string at the path is turned into an object before
  // the member is added.
  run_cases({
      {"remove absent key", "{'a':1}", [](JsonDocument& d) { return d.remove_member("", "b"); }, false, R"({"a":1})"},
      {"remove on missing path makes it", "{}", [](JsonDocument& d) { return d.remove_member("p", "b"); }, false,
       R"({"p":null})"},
      {"remove first of three", "{'a':1,'b':2,'c':3}", [](JsonDocument& d) { return d.remove_member("", "a"); },
       true, R"({"b":2,"c":3})"},
      {"remove item -1", "[1,2,3]", [](JsonDocument& d) { return d.remove_item("", -1); }, false, "[1,2,3]"},
      {"remove item count", "[1,2,3]", [](JsonDocument& d) { return d.remove_item("", 3); }, false, "[1,2,3]"},
      {"remove item 0", "[1,2,3]", [](JsonDocument& d) { return d.remove_item("", 0); }, true, "[2,3]"},
      {"clear missing path", "{}", [](JsonDocument& d) { d.clear("x"); return true; }, true, R"({"x":null})"},
      {"clear array", "{'a':[1,[2]]}", [](JsonDocument& d) { d.clear("a"); return d.get_type("a") == 0; }, true,
       R"({"a":null})"},
      {"add existing key keeps place", "{'a':1,'b':{'c':2},'d':3}",
       [](JsonDocument& d) { return d.add_member("", "b", JSON_TYPE_OBJECT).get_count() == 0; }, true,
       R"({"a":1,"b":{},"d":3})"},
      {"add on a string retypes", "{'s':'x'}",
       [](JsonDocument& d) { return d.add_member("s", "k", JSON_TYPE_INT64).is_valid(); }, true,
       R"({"s":{"k":0}})"},
      {"insert at 0", "{'a':1}", [](JsonDocument& d) { return d.insert_member("", 0, "z", 3).is_valid(); }, true,
       R"({"z":false,"a":1})"},
      {"insert at count", "{'a':1}", [](JsonDocument& d) { return d.insert_member("", 1, "z").is_valid(); }, true,
       R"({"a":1,"z":null})"},
      {"insert past count", "{'a':1}", [](JsonDocument& d) { return d.insert_member("", 2, "z").is_valid(); },
       false, R"({"a":1})"},
      {"insert existing key ignores position", "{'a':1,'b':2}",
       [](JsonDocument& d) { return d.insert_member("", 0, "b", JSON_TYPE_STRING).is_valid(); }, true,
       R"({"a":1,"b":""})"},
      {"append string on missing path", "{}",
       [](JsonDocument& d) { return d.append_item("list", JSON_TYPE_STRING).get_type() == JSON_TYPE_STRING; }, true,
       R"({"list":[""]})"},
  });
  // load_text with no argument gives an empty document to create nodes from.
  JsonDocument doc;
  doc.load_text();
  // A type code outside the accepted set yields nullptr rather than a node.
  EXPECT_EQ(doc.create_node(7), nullptr);
  // The created node is not attached to the tree, so the test owns it and must release it with
  // node_free.
  JsonNodeRecord* b = doc.create_node(JSON_TYPE_BOOL);
  ASSERT_NE(b, nullptr);
  // A bool node gets a text form to match its value at creation.
  EXPECT_EQ(b->text, u"false");
  node_free(b);
  // A JsonNode not bound to any document can neither create nodes nor add members.
  EXPECT_EQ(JsonNode().create_node(JSON_TYPE_NULL), nullptr);
  EXPECT_FALSE(JsonNode().add_member("", "a").is_valid());
}

TEST(JsonMemberOps, CopiesAreIndependentAndTakenBeforeResolution) {
  JsonDocument src;
  ASSERT_TRUE(src.parse_text("{'v':[1,{'w':2}]}"));
  // Two behaviours on an empty source: set_member_copy returns before touching the path,
  // set_member_copy2 resolves the path first. In the last two rows the source lies on the path
  // being resolved, e.g. get_item("a", 0) points into the array that resolving "a.q" turns into an
  // object, yet {'x':1} still arrives, so the copy is taken before resolution.
  run_cases({
      {"copy with empty source leaves path unmade", "{}",
       [](JsonDocument& d) { return d.set_member_copy("p", "k", JsonNode()); }, false, "{}"},
      {"copy2 with empty source makes the path", "{}",
       [](JsonDocument& d) { return d.set_member_copy2("p", "k", JsonNode()); }, false, R"({"p":null})"},
      {"copy from another tree", "{}",
       [&](JsonDocument& d) { return d.set_member_copy("p", "k", src.at("v")); }, true,
       R"({"p":{"k":[1,{"w":2}]}})"},
      {"copy of a node inside the path", "{'a':{'b':1}}",
       [](JsonDocument& d) { return d.set_member_copy2("a", "b", d.at("a")); }, true,
       R"({"a":{"b":{"b":1}}})"},
      {"copy of a node the resolution retypes", "{'a':[{'x':1}]}",
       [](JsonDocument& d) { return d.set_member_copy("a.q", "c", d.get_item("a", 0)); }, true,
       R"({"a":{"q":{"c":{"x":1}}}})"},
  });
  // Copying a sibling and then changing the original checks that the copy holds its own nodes: b.x
  // stays 1 after a.x becomes 5.
  JsonDocument doc;
  ASSERT_TRUE(doc.parse_text("{'a':{'x':1}}"));
  ASSERT_TRUE(doc.set_member_copy("", "b", doc.at("a")));
  doc.set_int("a.x", 5);
  EXPECT_EQ(doc.get_int("b.x"), 1);
}

TEST(JsonItemOps, AppendInsertSetAndAssign) {
  JsonDocument src;
  ASSERT_TRUE(src.parse_text("{'o':{'k':1.50},'n':1.50}"));
  // set_item_copy past the end pads with nulls: index 5 into [1] adds four nulls, at indexes 1 to
  // 4, before the value. Copied and assigned numbers come out as 1.5 although the source text is
  // 1.50, and the source keeps 1.50, as checked after the table. Assigning a node's own child
  // takes the child first, so a becomes {'y':2} rather than an empty object.
  run_cases({
      {"append copy, empty source", "{}", [](JsonDocument& d) { return d.append_copy("p", JsonNode()); }, false, "{}"},
      {"append copy", "{'p':'x'}", [&](JsonDocument& d) { return d.append_copy("p", src.at("o")); }, true,
       R"({"p":[{"k":1.5}]})"},
      {"insert at 0", "[1,2]", [](JsonDocument& d) { return d.insert_item("", 0, 2).is_valid(); }, true, "[0,1,2]"},
      {"insert at count", "[1,2]", [](JsonDocument& d) { return d.insert_item("", 2).is_valid(); }, true,
       "[1,2,null]"},
      {"insert past count", "[1,2]", [](JsonDocument& d) { return d.insert_item("", 3).is_valid(); }, false, "[1,2]"},
      {"insert on string", "{'s':'x'}", [](JsonDocument& d) { return d.insert_item("s", 0, 6).is_valid(); }, true,
       R"({"s":[{}]})"},
      {"set item replaces", "[1,2,3]", [&](JsonDocument& d) { return d.set_item_copy("", 1, src.at("n")); }, true,
       "[1,1.5,3]"},
      {"set item pads", "[1]", [&](JsonDocument& d) { return d.set_item_copy("", 5, src.at("n")); }, true,
       "[1,null,null,null,null,1.5]"},
      {"set item -1", "[1]", [&](JsonDocument& d) { return d.set_item_copy("", -1, src.at("n")); }, false, "[1]"},
      {"set item empty source makes path", "{}",
       [](JsonDocument& d) { return d.set_item_copy("p", 0, JsonNode()); }, false, R"({"p":null})"},
      {"at creates", "{}", [](JsonDocument& d) { return d.at("a.b").get_type() == 0; }, true, R"({"a":{"b":null}})"},
      {"make object", "{'a':[1,2,3]}", [](JsonDocument& d) { return d.make_object("a"); }, true, R"({"a":{}})"},
      {"make array", "{'a':{'b':1}}", [](JsonDocument& d) { return d.make_array("a"); }, true, R"({"a":[]})"},
      {"setters", "{}",
       [](JsonDocument& d) {
         // The && chain stops at the first setter returning false, so a true result means every
         // setter succeeded; 1LL << 40 is 1099511627776, too large for a 32-bit int.
         return d.set_string("s", "") && d.set_int("i", -1) && d.set_double("d", 1.5) &&
                d.set_int64("l", 1LL << 40) && d.set_bool("b", true) && d.set_null("n");
       },
       true, R"({"s":"","i":-1,"d":1.5,"l":1099511627776,"b":true,"n":null})"},
      {"assign object onto number", "{'a':{'x':[1]},'n':5}", [](JsonDocument& d) { return d.assign("n", d.at("a")); },
       true, R"({"a":{"x":[1]},"n":{"x":[1]}})"},
      {"assign to itself", "{'a':{'x':1}}", [](JsonDocument& d) { return d.assign("a", d.at("a")); }, true,
       R"({"a":{"x":1}})"},
      {"assign own child", "{'a':{'x':{'y':2}}}", [](JsonDocument& d) { return d.assign("a", d.at("a.x")); }, true,
       R"({"a":{"y":2}})"},
      {"assign fresh number text", "{}", [&](JsonDocument& d) { return d.assign("c", src.at("n")); }, true,
       R"({"c":1.5})"},
      {"assign empty source", "{}", [](JsonDocument& d) { return d.assign("c", JsonNode()); }, false,
       R"({"c":null})"},
  });
  // The copies and assignments above did not alter the source document's number text.
  EXPECT_EQ(src.get_text("n"), "1.50");
  JsonDocument doc;
  ASSERT_TRUE(doc.parse_text("{'i':0}"));
  // Setting an int over a parsed int also rewrites its text form, so get_text and get_int64 agree
  // afterwards.
  doc.set_int("i", -1);
  EXPECT_EQ(doc.get_int64("i"), -1);
  EXPECT_EQ(doc.get_text("i"), "-1");
}

TEST(JsonContainerOps, KeysChildrenAndSorting) {
  JsonDocument doc;
  ASSERT_TRUE(doc.parse_text("{'b':1,'a':[3,1,2],'e':{},'arr':[]}"));
  std::vector<std::string> keys{"old"};
  // get_keys returns the count and replaces the vector's old contents, keeping the members' order
  // in the document.
  EXPECT_EQ(doc.get_keys("", keys), 4);
  EXPECT_EQ(keys, (std::vector<std::string>{"b", "a", "e", "arr"}));
  // On an array get_keys returns 0 and leaves the vector as it was, while on an empty object it
  // returns 0 and clears it.
  EXPECT_EQ(doc.get_keys("a", keys), 0);
  EXPECT_EQ(keys.size(), 4u);
  EXPECT_EQ(doc.get_keys("e", keys), 0);
  EXPECT_TRUE(keys.empty());

  std::vector<JsonNode> children(1);
  // get_children on an empty array returns 0 and leaves the vector untouched, one default element
  // here.
  EXPECT_EQ(doc.get_children("arr", children), 0);
  EXPECT_EQ(children.size(), 1u);
  ASSERT_EQ(doc.get_children("a", children), 3);
  ASSERT_EQ(children.size(), 3u);
  EXPECT_EQ(children[2].get_int(), 2);

  // The comparator returns negative, zero or positive from the nodes' integer values; the third
  // argument is not used here.
  auto by_value = [](JsonNodeRecord* x, JsonNodeRecord* y, int32_t) {
    return int32_t(x->value.i < y->value.i ? -1 : x->value.i > y->value.i ? 1 : 0);
  };
  doc.sort("a", by_value);
  EXPECT_EQ(doc.to_json_utf8("a"), "[1,2,3]");
  int calls = 0;
  // Sorting a number is a no-op: the comparator is never called.
  doc.sort("b", [&](JsonNodeRecord*, JsonNodeRecord*, int32_t) { return ++calls, 0; });
  EXPECT_EQ(calls, 0);

  JsonDocument obj;
  ASSERT_TRUE(obj.parse_text("{'b':1,'C':2,'a':3,'k0':0,'k1':0,'k2':0,'k3':0,'k4':0,'k5':0}"));
  // The default key sort puts "C" before "a", so it compares case-sensitively.
  EXPECT_TRUE(obj.sort_keys());
  EXPECT_EQ(obj.get_key("[0]"), "C");
  // With the third argument true the sort ignores case, giving a, b, C; a second argument of 1
  // reverses the order, putting "a" last of the nine keys.
  EXPECT_TRUE(obj.sort_keys("", 0, true));
  EXPECT_EQ(obj.get_key("[0]"), "a");
  EXPECT_EQ(obj.get_key("[2]"), "C");
  EXPECT_TRUE(obj.sort_keys("", 1, true));
  EXPECT_EQ(obj.get_key("[8]"), "a");
  EXPECT_EQ(obj.get_int("a"), 3);  // lookups still work after sorting
  EXPECT_EQ(obj.get_int("C"), 2);
  // sort_keys on a path that is not an object returns false.
  EXPECT_FALSE(obj.sort_keys("b"));
}

TEST(JsonContainerOps, MergeCopyAppendSwap) {
  // The fourth merge argument decides whether keys absent from the target are added; when false,
  // neither b nor a.x arrives. A value whose type differs replaces the target's value, an array
  // cannot merge into an object root, and an empty object merges as nothing. copy_members
  // overwrites an existing key in its place and appends new ones, and appending a container to
  // itself uses only the two items it had at the start.
  run_cases({
      {"merge add", "{'a':{'y':0},'c':3}",
       [](JsonDocument& d) { return d.merge_json("", "{'a':{'x':1},'b':2}", 1, true); }, true,
       R"({"a":{"y":0,"x":1},"c":3,"b":2})"},
      {"merge no add", "{'a':{'y':0},'c':3}",
       [](JsonDocument& d) { return d.merge_json("", "{'a':{'x':1},'b':2}", 1, false); }, true,
       R"({"a":{"y":0},"c":3})"},
      {"merge replaces", "{'a':{'y':0}}", [](JsonDocument& d) { return d.merge_json("", "{'a':5}"); }, true,
       R"({"a":5})"},
      {"merge array into root", "{'a':1}", [](JsonDocument& d) { return d.merge_json("", "[1]"); }, false,
       R"({"a":1})"},
      {"merge empty", "{'a':{'y':0},'b':1}", [](JsonDocument& d) { return d.merge_json("", "{'a':{}}"); }, true,
       R"({"a":{"y":0},"b":1})"},
      {"merge invalid", "{}", [](JsonDocument& d) { return d.merge_json("p", "{'a'"); }, false, R"({"p":null})"},
      {"copy members", "{'t':{'b':0,'c':3},'s':{'a':1,'b':2}}",
       [](JsonDocument& d) { return d.copy_members("t", d.at("s")); }, true,
       R"({"t":{"b":2,"c":3,"a":1},"s":{"a":1,"b":2}})"},
      {"copy members from array", "{'s':[1]}", [](JsonDocument& d) { return d.copy_members("t", d.at("s")); },
       false, R"({"s":[1],"t":null})"},
      {"copy members of own child", "{'b':{'b':1,'c':2}}",
       [](JsonDocument& d) { return d.copy_members("", d.at("b")); }, true, R"({"b":1,"c":2})"},
      {"append items", "{'t':'x','s':[1,2]}", [](JsonDocument& d) { return d.append_items("t", d.at("s")); }, true,
       R"({"t":[1,2],"s":[1,2]})"},
      {"append to itself", "{'s':[1,2]}", [](JsonDocument& d) { return d.append_items("s", d.at("s")); }, true,
       R"({"s":[1,2,1,2]})"},
      {"swap items", "[1,2,3]", [](JsonDocument& d) { return d.swap("[0]", d.get_item("", 2)); }, true, "[3,2,1]"},
      {"swap members of one object", "{'a':1,'b':{'c':2}}", [](JsonDocument& d) { return d.swap("a", d.at("b")); },
       true, R"({"b":{"c":2},"a":1})"},
      {"swap across objects", "{'x':{'a':1},'y':{'b':[2]}}",
       [](JsonDocument& d) { return d.swap("x.a", d.at("y.b")); }, true, R"({"x":{"b":[2]},"y":{"a":1}})"},
      {"swap would duplicate a key", "{'x':{'a':1,'b':0},'y':{'b':2}}",
       [](JsonDocument& d) { return d.swap("x.a", d.at("y.b")); }, false, R"({"x":{"a":1,"b":0},"y":{"b":2}})"},
      {"swap with own child", "{'a':{'b':1}}", [](JsonDocument& d) { return d.swap("a", d.at("a.b")); }, false,
       R"({"a":{"b":1}})"},
      {"swap root with member", "{'a':1}", [](JsonDocument& d) { return d.swap("", d.at("a")); }, false,
       R"({"a":1})"},
  });
  JsonDocument doc;
  ASSERT_TRUE(doc.parse_text("{'x':{'a':{'deep':1}},'y':{'b':2}}"));
  // After a swap across objects the moved subtree's parent links point at its new parent, checked
  // against the node found by path.
  ASSERT_TRUE(doc.swap("x.a", doc.at("y.b")));
  EXPECT_EQ(doc.get_int("y.a.deep"), 1);
  EXPECT_EQ(doc.get_parent("y.a.deep").get_node(), find_node(doc.get_node(), u"y.a"));
  EXPECT_EQ(doc.get_int("x.b"), 2);
}

}  // namespace
}  // namespace korvex
