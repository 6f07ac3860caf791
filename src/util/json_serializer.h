// Writes a node and everything under it as JSON text. Compact by default;
// `pretty` lays objects out one member per line with TAB indentation while
// arrays stay on one line. Numbers are written as their text form, so a
// number read from text is written back as it was read.
#pragma once

#include <cstdint>
#include <string>

#include "util/json_node.h"

namespace korvex {

// `initial_capacity` (UTF-16 units; 0 or less means 1024) only sizes the
// first buffer. Writing never recurses, so any depth is written.
std::u16string serialize_to_utf16(const JsonNodeRecord* node, bool pretty = false, bool escape = true,
                                  int32_t initial_capacity = 0);

}  // namespace korvex
