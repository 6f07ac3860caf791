#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "util/json.h"

namespace korvex {
namespace {

// Builds the keys "k0", "k1", … in UTF-16, the form the node functions take.
std::u16string key_of(int i) { return json_utf8_to_utf16("k" + std::to_string(i)); }

// Uses 2000 members so that lookup is tested on a large object while members are replaced, removed
// and inserted.
TEST(JsonNodeModel, MemberOrderAndLookupSurviveManyChanges) {
  JsonNodeRecord* obj = node_new_object();
  const int n = 2000;
  for (int i = 0; i < n; ++i) ASSERT_TRUE(object_set_member(obj, key_of(i), node_new_int64(i)));
  // Replacing keeps the position and the key.
  ASSERT_TRUE(object_set_member(obj, key_of(5), node_new_string(u"five")));
  // Remove every third member, then insert one at the front.
  for (int i = 0; i < n; i += 3) ASSERT_TRUE(object_remove_member(obj, key_of(i)));
  ASSERT_TRUE(object_insert_member(obj, 0, u"first", node_alloc()));
  JsonNodeRecord* late = node_alloc();
  // Valid insert positions run from 0 to the member count, so count+1 is refused.
  EXPECT_FALSE(object_insert_member(obj, node_count(obj) + 1, u"late", late));  // the caller keeps it
  node_free(late);

  EXPECT_EQ(obj->items[0]->key, u"first");
  // Position 0 holds "first", so the surviving k-members are expected from position 1 onward in
  // key order.
  size_t pos = 1;
  for (int i = 0; i < n; ++i) {
    JsonNodeRecord* m = object_find_member(obj, key_of(i));
    if (i % 3 == 0) {
      EXPECT_EQ(m, nullptr) << i;
      continue;
    }
    ASSERT_NE(m, nullptr) << i;
    EXPECT_EQ(obj->items[pos++], m) << i;
    EXPECT_EQ(m->parent, obj);
    EXPECT_EQ(m->key, key_of(i));
    if (i == 5) EXPECT_EQ(m->text, u"five");
    else EXPECT_EQ(m->value.i, i);
  }
  EXPECT_EQ(pos, obj->items.size());
  EXPECT_EQ(object_member_position(obj, key_of(5)), 4);  // first, k1, k2, k4, k5
  node_free(obj);
}

// The same replacement is checked in a 3-member object and a 40-member object.
TEST(JsonNodeModel, ReplacementKeepsPositionInSmallAndLargeObjects) {
  for (int size : {3, 40}) {
    JsonNodeRecord* obj = node_new_object();
    for (int i = 0; i < size; ++i) object_set_member(obj, key_of(i), node_new_int64(i));
    JsonNodeRecord* replaced = nullptr;
    JsonNodeRecord* fresh = node_new_bool(true);
    // object_put_member returns the position it wrote to and hands the old node back through
    // replaced; the caller must then free that node.
    EXPECT_EQ(object_put_member(obj, key_of(1), fresh, &replaced), 1);
    ASSERT_NE(replaced, nullptr);
    EXPECT_EQ(replaced->value.i, 1);
    node_free(replaced);
    EXPECT_EQ(obj->items[1], fresh);
    EXPECT_EQ(object_find_member(obj, key_of(1)), fresh);
    EXPECT_EQ(fresh->key, key_of(1));
    EXPECT_EQ(node_count(obj), size);
    node_free(obj);
  }
}

TEST(JsonNodeModel, ClearKeepsPlaceAndDeepCopyIsIndependent) {
  JsonDocument doc;
  ASSERT_TRUE(doc.parse_text("{'a':{'x':[1,2.50,{'y':'z'}]},'b':true}"));
  JsonNodeRecord* a = find_node(doc.get_node(), u"a");
  JsonNodeRecord* copy = node_deep_copy(a);
  // A deep copy comes out detached, with no parent and no key.
  EXPECT_EQ(copy->parent, nullptr);
  EXPECT_TRUE(copy->key.empty());
  // node_clear turns the node into null in place, so it keeps its position and its key in the
  // parent.
  node_clear(a);
  EXPECT_EQ(doc.to_json_utf8(), R"({"a":null,"b":true})");
  EXPECT_EQ(doc.get_node()->items[0], a);

  JsonNode c(copy);
  EXPECT_EQ(c.to_json_utf8(), R"({"x":[1,2.5,{"y":"z"}]})");  // fresh text form for numbers
  // get_parent("x[2].y") returns the node at x[2], the one that holds y.
  EXPECT_EQ(c.get_parent("x[2].y").get_node(), find_node(copy, u"x[2]"));
  node_free(copy);
}

// A child list holds one child inline and moves to a heap block beyond that;
// order, parents and counts must survive every crossing of that boundary.
TEST(JsonNodeModel, ItemListsKeepOrderAcrossInlineAndHeapStorage) {
  enum Op { kAppend, kInsert, kRemove, kClear };
  struct Step {
    Op op;
    int32_t at;
  };
  // Case 0 traced: [0], [1,0], [1], [1,2], [1,2,3], [2,3], [3], [4,3]. This moves the list back
  // and forth across the one-item boundary.
  const std::vector<std::vector<Step>> cases = {
      {{kAppend, 0}, {kInsert, 0}, {kRemove, 1}, {kAppend, 0}, {kAppend, 0}, {kRemove, 0}, {kRemove, 0}, {kInsert, 0}},
      {{kInsert, 0}, {kInsert, 0}, {kInsert, 1}, {kRemove, 2}, {kRemove, 0}, {kRemove, 0}, {kAppend, 0}},
      {{kAppend, 0}, {kClear, 0}, {kAppend, 0}, {kAppend, 0}, {kAppend, 0}, {kAppend, 0}, {kAppend, 0},
       {kInsert, 5}, {kInsert, 3}, {kRemove, 6}, {kRemove, 0}},
  };
  for (size_t c = 0; c < cases.size(); ++c) {
    SCOPED_TRACE(c);
    JsonNodeRecord* arr = node_new_array();
    JsonNode handle(arr);
    std::vector<int64_t> model;
    int64_t next = 0;
    for (const Step& s : cases[c]) {
      if (s.op == kAppend) {
        // Values come from a running counter, so every item is distinct and any misplacement
        // shows.
        ASSERT_TRUE(array_append_item(arr, node_new_int64(next)));
        model.push_back(next++);
      } else if (s.op == kInsert) {
        // An empty path inserts directly into the handle's own node; the new int64 node gets its
        // value on the next line.
        ASSERT_TRUE(handle.insert_item("", s.at, JSON_TYPE_INT64).is_valid());
        ASSERT_TRUE(node_set_int64(arr->items[size_t(s.at)], next));
        model.insert(model.begin() + s.at, next++);
      } else if (s.op == kRemove) {
        ASSERT_TRUE(array_remove_item(arr, s.at));
        model.erase(model.begin() + s.at);
      } else {
        // Re-making the node as an array empties its list; the model treats this as a clear.
        node_make_array(arr);
        model.clear();
      }
      ASSERT_EQ(node_count(arr), int32_t(model.size()));
      for (size_t i = 0; i < model.size(); ++i) {
        EXPECT_EQ(arr->items[i]->value.i, model[i]);
        EXPECT_EQ(arr->items[i]->parent, arr);
      }
    }
    node_free(arr);
  }

  // Swapping moves whole lists between an inline and a heap-held one.
  JsonDocument doc;
  ASSERT_TRUE(doc.parse_text("{'one':[1],'many':[2,3,4]}"));
  // The two members trade places and each keeps its own key, so "many" now comes first and every
  // child's parent still points at its own list.
  ASSERT_TRUE(doc.swap("one", doc.at("many")));
  EXPECT_EQ(doc.to_json_utf8(), R"({"many":[2,3,4],"one":[1]})");
  EXPECT_EQ(doc.get_parent("many[2]").get_node(), find_node(doc.get_node(), u"many"));
  EXPECT_EQ(doc.get_parent("one[0]").get_node(), find_node(doc.get_node(), u"one"));
}

TEST(JsonNodeModel, NumberTextsAreLocaleFree) {
  EXPECT_EQ(json_number_text(1.5), u"1.5");
  // 0.1 + 0.2 prints as "0.3", not as its full binary expansion.
  EXPECT_EQ(json_number_text(0.1 + 0.2), u"0.3");
  EXPECT_EQ(json_number_text(1e20), u"1e+20");
  EXPECT_EQ(json_number_text(int64_t(-42)), u"-42");
  EXPECT_DOUBLE_EQ(json_text_to_double(u" -2.5e2xyz"), -250.0);
  // The 64-bit reading skips spaces and tabs, accepts '+', and stops at junk. A value out of range
  // saturates, as the next line shows.
  EXPECT_EQ(json_text_to_int64(u" \t+123abc"), 123);
  EXPECT_EQ(json_text_to_int64(u"-99999999999999999999"), INT64_MIN);
  EXPECT_EQ(json_text_to_int(u" 5"), 0);  // no leading blanks for the 32-bit reading
  // Converting a double to int64 clamps at the type's limits, maps NaN to 0, and truncates -7.9 to
  // -7.
  EXPECT_EQ(json_double_to_int64(-1e300), INT64_MIN);
  EXPECT_EQ(json_double_to_int64(std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(json_double_to_int64(-7.9), -7);
}

struct PathCase {
  const char* path;
  // In the cases below, kind 1 marks a key step and kind 2 an index step.
  std::vector<std::pair<int32_t, std::string>> steps;  // kind, key or index
};

TEST(JsonPath, SplitsKeysIndexesAndEscapes) {
  // Empty keys are dropped. A backslash escapes a dot or a backslash, but is kept before any other
  // character. A stray ']' discards the key text before it. A non-numeric index reads as 0, an
  // empty index as -1, and an index too big for int32 sets overflow. An empty path yields no
  // steps.
  const PathCase cases[] = {
      {"data[0].sz", {{1, "data"}, {2, "0"}, {1, "sz"}}},
      {"data[0]sz", {{1, "data"}, {2, "0"}, {1, "sz"}}},
      {"a.b[2][3]", {{1, "a"}, {1, "b"}, {2, "2"}, {2, "3"}}},
      {"list[]", {{1, "list"}, {2, "-1"}}},
      {"[1]", {{2, "1"}}},
      {"a..b", {{1, "a"}, {1, "b"}}},
      {".a.b", {{1, "a"}, {1, "b"}}},
      {"a\\.b", {{1, "a.b"}}},
      {"a\\\\b", {{1, "a\\b"}}},
      {"a\\xb", {{1, "a\\xb"}}},
      {"x]y", {{1, "y"}}},
      {"[x]", {{2, "0"}}},
      {"[-3]", {{2, "-3"}}},
      {"[99999999999]", {{2, "overflow"}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto steps = parse_json_path(json_utf8_to_utf16(c.path));
    ASSERT_EQ(steps.size(), c.steps.size()) << c.path;
    for (size_t i = 0; i < steps.size(); ++i) {
      EXPECT_EQ(steps[i].kind, c.steps[i].first) << c.path;
      if (steps[i].kind == JSON_STEP_KEY) EXPECT_EQ(json_utf16_to_utf8(steps[i].key), c.steps[i].second) << c.path;
      else if (steps[i].overflow) EXPECT_EQ("overflow", c.steps[i].second) << c.path;
      else EXPECT_EQ(std::to_string(steps[i].index), c.steps[i].second) << c.path;
    }
  }
}

// Each lookup here, including those with a negative, empty or overflowing index, must leave the
// serialised tree unchanged.
TEST(JsonPath, FindingNeverChangesTheTree) {
  JsonDocument doc;
  ASSERT_TRUE(doc.parse_text("{'data':[{'sz':'1'}],'x.y':1,'x':{'y':2}}"));
  const std::string before = doc.to_json_utf8();
  EXPECT_EQ(doc.get_count("data"), 1);
  EXPECT_EQ(doc.get_type("data[0].sz"), JSON_TYPE_STRING);
  EXPECT_EQ(doc.get_type("data[1]"), JSON_TYPE_NONE);
  EXPECT_EQ(doc.get_type("data[-1]"), JSON_TYPE_NONE);
  EXPECT_EQ(doc.get_type("data[]"), JSON_TYPE_NONE);
  EXPECT_EQ(doc.get_type("data[99999999999]"), JSON_TYPE_NONE);
  EXPECT_EQ(doc.get_count("data[0]"), 1);
  EXPECT_EQ(doc.get_int("x\\.y"), 1);
  EXPECT_EQ(doc.get_int("x.y"), 2);
  // An index applied to an object selects the member at that position: [1] is the second member,
  // "x.y".
  EXPECT_EQ(doc.get_key("[1]"), "x.y");
  EXPECT_EQ(doc.get_int("[2].y"), 2);
  EXPECT_EQ(doc.get_parent("data[0]").get_node(), find_node(doc.get_node(), u"data"));
  EXPECT_FALSE(doc.get_parent().is_valid());
  EXPECT_FALSE(doc.get_parent("nope").is_valid());
  // data is an array, so it has no member named "sz".
  EXPECT_FALSE(doc.get_member("data", "sz").is_valid());
  EXPECT_TRUE(doc.get_member("data[0]", "sz").is_valid());
  EXPECT_EQ(doc.get_type("q.r"), JSON_TYPE_NONE);
  EXPECT_EQ(doc.get_item("x", 0).get_node(), find_node(doc.get_node(), u"x.y"));
  EXPECT_FALSE(doc.get_item("x", 1).is_valid());
  EXPECT_EQ(doc.to_json_utf8(), before);

  // A default-constructed handle holds no node, and every read on it returns NONE, 0 or "".
  JsonNode empty;
  EXPECT_EQ(empty.get_type(), JSON_TYPE_NONE);
  EXPECT_EQ(empty.get_count(), 0);
  EXPECT_EQ(empty.get_text("a"), "");
  JsonNode h;
  h.attach(doc.get_node());
  EXPECT_EQ(h.get_node(), doc.get_node());
}

// Missing steps are created as null nodes. A scalar in the way is retyped to an object or an array
// to suit the next step, and arrays are padded with nulls up to the index. An empty index appends
// one more element.
TEST(JsonPath, CreatingResolutionRetypesAndPads) {
  struct Case {
    const char* start;
    const char* path;
    const char* after;
  };
  const Case cases[] = {
      {"{}", "a.b[2]", R"({"a":{"b":[null,null,null]}})"},
      {"{'list':[1,2,3]}", "list[]", R"({"list":[1,2,3,null]})"},
      {"'s'", "a", R"({"a":null})"},
      {"'s'", "[]", "[null]"},
      {"{'a':1,'b':2}", "[1]", "[null,null]"},  // an index as first step makes an array
      {"{'o':{'a':1,'b':2}}", "o[]", R"({"o":[null,null,null]})"},
      {"{'a':'x'}", "a.b", R"({"a":{"b":null}})"},
  };
  for (const auto& c : cases) {
    JsonDocument doc;
    ASSERT_TRUE(doc.parse_text(c.start)) << c.start;
    JsonNodeRecord* n = find_or_create_node(doc.get_node(), json_utf8_to_utf16(c.path));
    ASSERT_NE(n, nullptr) << c.path;
    EXPECT_EQ(n->type, JSON_TYPE_NULL) << c.path;
    EXPECT_EQ(doc.to_json_utf8(), c.after) << c.start << " " << c.path;
  }
  JsonDocument doc;
  doc.load_text();
  // An overflowing index creates nothing, and a null root returns null.
  EXPECT_EQ(find_or_create_node(doc.get_node(), u"a[99999999999]"), nullptr);
  EXPECT_EQ(find_or_create_node(nullptr, u"a"), nullptr);
}

TEST(JsonPath, AnEnormousIndexEndsTheWalkWithNoNode) {
  // An index of 1048577 is already refused, so the walk stops before any padding and the output
  // keeps its original length.
  for (const char16_t* path : {u"a[2147483647]", u"a[2000000000].b", u"a[1048577]"}) {
    JsonDocument doc;
    ASSERT_TRUE(doc.parse_text("{'a':[1]}"));
    EXPECT_EQ(find_or_create_node(doc.get_node(), path), nullptr);
    // Nothing was padded on the way.
    EXPECT_EQ(doc.to_json_utf8().size(), std::string_view(R"({"a":[1]})").size());
  }
}

}  // namespace
}  // namespace korvex
