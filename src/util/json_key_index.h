// The key index of a large JSON object: member names hashed with a keyed
// SipHash into an open-addressing table kept beside the object's members, so
// that a lookup in a big exchange reply or a crafted webhook body stays
// cheap. Small objects have none and are searched by a plain scan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "util/json_node_record.h"

namespace korvex {

// Objects up to this many members are searched by a plain scan; larger ones
// get an open-addressing key index.
inline constexpr size_t kKeyIndexThreshold = 32;

uint64_t json_key_hash(std::u16string_view key);
// Builds the object's index anew for `member_count` members.
void key_index_rebuild(JsonNodeRecord* obj, size_t member_count);
// Slot of the member with this key, or -1.
ptrdiff_t key_index_find(const JsonNodeRecord* obj, std::u16string_view key, uint64_t h);
// Empties slot `i`.
void key_index_erase(JsonKeySlots& slots, size_t i);
// Indexes a member just appended; makes the index once the object grows past
// the threshold.
void key_index_add(JsonNodeRecord* obj, JsonNodeRecord* node);
// `node` takes over the slot of `old`, which it replaces under the same key.
void key_index_replace(JsonKeySlots& slots, const JsonNodeRecord* old, JsonNodeRecord* node);

}  // namespace korvex
