#include "util/json_key_index.h"

#include <memory>
#include <random>
#include <vector>

namespace korvex {

namespace {

// SipHash-1-3 with a per-process random key: member names come from outside
// (webhook bodies, exchange replies), so a fixed hash would let a crafted set
// of names all land in one chain.
struct SipKey {
  uint64_t k0, k1;
};

const SipKey& sip_key() {
  static const SipKey key = [] {
    std::random_device rd;
    SipKey k{};
    k.k0 = (uint64_t(rd()) << 32) ^ rd();
    k.k1 = (uint64_t(rd()) << 32) ^ rd();
    return k;
  }();
  return key;
}

inline uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

inline void sip_round(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
  v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
  v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
  v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
  v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
}

void key_index_insert(std::vector<JsonNodeRecord*>& slots, JsonNodeRecord* node) {
  const size_t mask = slots.size() - 1;
  size_t i = node->key_hash & mask;
  while (slots[i]) i = (i + 1) & mask;
  slots[i] = node;
}

}  // namespace

uint64_t json_key_hash(std::u16string_view key) {
  const SipKey& k = sip_key();
  uint64_t v0 = 0x736f6d6570736575ULL ^ k.k0;
  uint64_t v1 = 0x646f72616e646f6dULL ^ k.k1;
  uint64_t v2 = 0x6c7967656e657261ULL ^ k.k0;
  uint64_t v3 = 0x7465646279746573ULL ^ k.k1;
  const size_t len = key.size() * 2;
  size_t i = 0;
  const char16_t* p = key.data();
  // Four code units per 64-bit word.
  for (; i + 4 <= key.size(); i += 4) {
    uint64_t m = uint64_t(uint16_t(p[i])) | (uint64_t(uint16_t(p[i + 1])) << 16) |
                 (uint64_t(uint16_t(p[i + 2])) << 32) | (uint64_t(uint16_t(p[i + 3])) << 48);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  uint64_t b = uint64_t(len & 0xff) << 56;
  for (int shift = 0; i < key.size(); ++i, shift += 16) b |= uint64_t(uint16_t(p[i])) << shift;
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

void key_index_rebuild(JsonNodeRecord* obj, size_t member_count) {
  size_t size = 16;
  while (size < member_count * 2 + 2) size *= 2;
  std::vector<JsonNodeRecord*> slots(size, nullptr);
  for (JsonNodeRecord* m : obj->items) {
    m->key_hash = json_key_hash(m->key);
    key_index_insert(slots, m);
  }
  obj->slots = std::make_unique<JsonKeySlots>(std::move(slots));
}

ptrdiff_t key_index_find(const JsonNodeRecord* obj, std::u16string_view key, uint64_t h) {
  const JsonKeySlots& slots = *obj->slots;
  const size_t mask = slots.size() - 1;
  size_t i = h & mask;
  while (JsonNodeRecord* n = slots[i]) {
    if (n->key_hash == h && n->key == key) return ptrdiff_t(i);
    i = (i + 1) & mask;
  }
  return -1;
}

// Backward-shift deletion keeps every probe chain unbroken without tombstones.
void key_index_erase(std::vector<JsonNodeRecord*>& slots, size_t i) {
  const size_t mask = slots.size() - 1;
  size_t j = i;
  for (;;) {
    j = (j + 1) & mask;
    JsonNodeRecord* n = slots[j];
    if (!n) break;
    size_t home = n->key_hash & mask;
    // Move n back into the hole when its home is not within (i, j].
    bool between = (i <= j) ? (home > i && home <= j) : (home > i || home <= j);
    if (!between) {
      slots[i] = n;
      i = j;
    }
  }
  slots[i] = nullptr;
}

void key_index_add(JsonNodeRecord* obj, JsonNodeRecord* node) {
  if (!obj->slots) {
    if (obj->items.size() > kKeyIndexThreshold) key_index_rebuild(obj, obj->items.size());
    return;
  }
  node->key_hash = json_key_hash(node->key);
  if ((obj->items.size() + 1) * 2 > obj->slots->size()) {
    key_index_rebuild(obj, obj->items.size());
  } else {
    key_index_insert(*obj->slots, node);
  }
}

void key_index_replace(JsonKeySlots& slots, const JsonNodeRecord* old, JsonNodeRecord* node) {
  // The old node still sits in its slot; find it by identity.
  const size_t mask = slots.size() - 1;
  size_t i = node->key_hash & mask;
  while (slots[i] && slots[i] != old) i = (i + 1) & mask;
  if (slots[i] == old) slots[i] = node;
}

}  // namespace korvex
