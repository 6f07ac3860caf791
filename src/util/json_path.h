// Paths into a JSON tree: "data[0].sz" names member sz of the first item of
// member data. Keys are separated by '.', indexes written in brackets, and a
// backslash makes '.', '[', ']' or '\' an ordinary character of a key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_node.h"

namespace korvex {

inline constexpr int32_t JSON_STEP_KEY = 1;
inline constexpr int32_t JSON_STEP_INDEX = 2;

struct JsonPathStep {
  int32_t kind = JSON_STEP_KEY;
  std::u16string key;      // key steps
  int32_t index = 0;       // index steps; -1 for an empty "[]"
  bool overflow = false;   // the index text did not fit: designates no node
};

// The steps of a path; empty for an empty path.
std::vector<JsonPathStep> parse_json_path(std::u16string_view path);
// The node the path designates, or none. Never changes the tree.
JsonNodeRecord* find_node(JsonNodeRecord* start, std::u16string_view path);
// The most items one index step of find_or_create_node makes.
inline constexpr size_t kMaxItemsMadeByOneStep = size_t(1) << 20;

// The node the path designates, making what is missing and retyping nodes in
// the way into objects or arrays. None only without a start node, for an
// index that does not fit in 32 bits, or when memory runs out (an index step
// that would make more than kMaxItemsMadeByOneStep items counts as that); the
// items made before that stay.
JsonNodeRecord* find_or_create_node(JsonNodeRecord* start, std::u16string_view path);

}  // namespace korvex
