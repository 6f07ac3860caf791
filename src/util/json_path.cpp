/*
 * Splits a path string into key and index steps and walks a node tree along them. parse_json_path
 * does the splitting in one pass and uses read_index for the contents of brackets. find_node
 * follows the steps without changing anything and gives null at the first step that names no node.
 * find_or_create_node runs the same walk but makes missing members and items; allocation failures
 * thrown during that walk end as null.
 */
#include "util/json_path.h"

#include <limits>
#include <new>
#include <stdexcept>

namespace korvex {

namespace {

// An optional leading minus, then digits up to the first other unit; no
// digits read as 0. A value beyond 32 bits is flagged rather than wrapped.
void read_index(std::u16string_view text, JsonPathStep& step) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && text[i] == u'-') {
    neg = true;
    ++i;
  }
  int64_t acc = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    acc = acc * 10 + (text[i] - u'0');
    // The cap keeps acc within int64 for any number of digits. 2147483648 is allowed because,
    // negated, it is still INT32_MIN, so "-2147483648" reads without overflow while "2147483648"
    // is flagged below.
    if (acc > int64_t(std::numeric_limits<int32_t>::max()) + 1) {
      step.overflow = true;
      acc = int64_t(std::numeric_limits<int32_t>::max()) + 1;
    }
  }
  if (neg) acc = -acc;
  if (acc > std::numeric_limits<int32_t>::max() || acc < std::numeric_limits<int32_t>::min()) {
    step.overflow = true;
    acc = neg ? std::numeric_limits<int32_t>::min() : std::numeric_limits<int32_t>::max();
  }
  step.index = int32_t(acc);
}

JsonNodeRecord* find_or_create_node_walk(JsonNodeRecord* start, std::u16string_view path);

bool is_path_special(char16_t c) { return c == u'.' || c == u'[' || c == u']' || c == u'\\'; }

// Index steps select by position in items for objects as well as arrays, so "[1]" on an object
// gives its second member.
JsonNodeRecord* item_or_member_at(JsonNodeRecord* node, const JsonPathStep& step) {
  if (step.overflow || step.index < 0) return nullptr;
  if (node->type != JSON_TYPE_ARRAY && node->type != JSON_TYPE_OBJECT) return nullptr;
  if (size_t(step.index) >= node->items.size()) return nullptr;
  return node->items[size_t(step.index)];
}

}  // namespace

std::vector<JsonPathStep> parse_json_path(std::u16string_view path) {
  std::vector<JsonPathStep> steps;
  std::u16string segment;       // text since the end of the previous separator
  std::u16string since_bracket; // text since the most recent '['
  bool bracket_seen = false;
  auto flush_key = [&] {
    // Empty keys are dropped, so "a..b" and ".a" give the same steps as "a.b" and "a".
    if (!segment.empty()) {
      JsonPathStep s;
      s.kind = JSON_STEP_KEY;
      s.key = segment;
      steps.push_back(std::move(s));
    }
    segment.clear();
  };
  // The loop runs one past the end so the end acts as a '\0' that flushes the last key; a zero
  // unit inside the path ends parsing the same way.
  for (size_t i = 0; i <= path.size(); ++i) {
    char16_t c = i < path.size() ? path[i] : u'\0';
    if (c == u'\0') {
      flush_key();
      break;
    }
    if (c == u'\\' && i + 1 < path.size() && is_path_special(path[i + 1])) {
      segment.push_back(path[i + 1]);
      since_bracket.push_back(path[i + 1]);
      ++i;
      continue;
    }
    if (c == u'.') {
      flush_key();
      since_bracket.push_back(c);
      continue;
    }
    if (c == u'[') {
      flush_key();
      bracket_seen = true;
      since_bracket.clear();
      continue;
    }
    if (c == u']') {
      if (bracket_seen) {
        JsonPathStep s;
        s.kind = JSON_STEP_INDEX;
        // An empty "[]" becomes -1; read_index reads anything else, so "[x]" gives 0 and "[-3]"
        // gives -3.
        if (since_bracket.empty()) s.index = -1;
        else read_index(since_bracket, s);
        steps.push_back(std::move(s));
      }
      // The bracket's digits were also gathered into segment, and clearing drops them. So "a[0]b"
      // gives key a, index 0, key b rather than a key "0b".
      segment.clear();
      since_bracket.push_back(c);
      continue;
    }
    segment.push_back(c);
    since_bracket.push_back(c);
  }
  return steps;
}

JsonNodeRecord* find_node(JsonNodeRecord* start, std::u16string_view path) {
  if (!start) return nullptr;
  if (path.empty()) return start;
  JsonNodeRecord* cur = start;
  for (const JsonPathStep& step : parse_json_path(path)) {
    if (step.kind == JSON_STEP_KEY) cur = object_find_member(cur, step.key);
    else cur = item_or_member_at(cur, step);
    if (!cur) return nullptr;
  }
  return cur;
}

JsonNodeRecord* find_or_create_node(JsonNodeRecord* start, std::u16string_view path) {
  try {
    return find_or_create_node_walk(start, path);
  } catch (const std::bad_alloc&) {
    return nullptr;  // memory ran out: the walk ends with no node
  } catch (const std::length_error&) {
    return nullptr;
  }
}

namespace {

JsonNodeRecord* find_or_create_node_walk(JsonNodeRecord* start, std::u16string_view path) {
  if (!start) return nullptr;
  if (path.empty()) return start;
  JsonNodeRecord* cur = start;
  bool first = true;
  for (const JsonPathStep& step : parse_json_path(path)) {
    if (step.kind == JSON_STEP_KEY) {
      // A key step first forces the current node, even the start node, to an object, then puts a
      // fresh node under the key when none is there.
      if (cur->type != JSON_TYPE_OBJECT) node_make_object(cur);
      JsonNodeRecord* m = object_find_member(cur, step.key);
      if (!m) {
        m = node_alloc();
        JsonNodeRecord* replaced = nullptr;
        object_put_member(cur, step.key, m, &replaced);
      }
      cur = m;
    } else {
      if (step.overflow) return nullptr;
      if (first && cur->type != JSON_TYPE_ARRAY) node_make_array(cur);
      // A negative index, as from "[]", is replaced by node_count(cur).
      int32_t index = step.index < 0 ? node_count(cur) : step.index;
      if (cur->type != JSON_TYPE_ARRAY) node_make_array(cur);
      // Items to make beyond what a tree may take count as memory that ran
      // out: an enormous index must not exhaust the process.
      if (size_t(index) >= cur->items.size() + kMaxItemsMadeByOneStep) return nullptr;
      // Fresh nodes are appended up to index: with 2 items and index 4, three are made, and any
      // made before a failure stay in the array.
      while (cur->items.size() <= size_t(index)) {
        JsonNodeRecord* item = node_alloc();
        bool appended = false;
        try {
          appended = array_append_item(cur, item);
        } catch (...) {
          node_free(item);
          throw;
        }
        if (!appended) {
          node_free(item);
          return nullptr;
        }
      }
      cur = cur->items[size_t(index)];
    }
    first = false;
  }
  return cur;
}

}  // namespace

}  // namespace korvex
