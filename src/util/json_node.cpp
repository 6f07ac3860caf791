#include "util/json_node.h"

#include "util/text_codec.h"

#include <clocale>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <random>
#include <charconv>

namespace korvex {

namespace {

// Objects up to this many members are searched by a plain scan; larger ones
// get an open-addressing key index.
constexpr size_t kIndexThreshold = 32;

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

uint64_t key_hash(std::u16string_view key) {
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

// ---- key index ------------------------------------------------------------

void index_insert(std::vector<JsonNodeRecord*>& slots, JsonNodeRecord* node) {
  const size_t mask = slots.size() - 1;
  size_t i = node->key_hash & mask;
  while (slots[i]) i = (i + 1) & mask;
  slots[i] = node;
}

void index_rebuild(JsonNodeRecord* obj, size_t member_count) {
  size_t size = 16;
  while (size < member_count * 2 + 2) size *= 2;
  std::vector<JsonNodeRecord*> slots(size, nullptr);
  for (JsonNodeRecord* m : obj->items) {
    m->key_hash = key_hash(m->key);
    index_insert(slots, m);
  }
  obj->slots = std::make_unique<JsonKeySlots>(std::move(slots));
}

// Slot of the member with this key, or -1.
ptrdiff_t index_find(const JsonNodeRecord* obj, std::u16string_view key, uint64_t h) {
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
void index_erase(std::vector<JsonNodeRecord*>& slots, size_t i) {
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

void index_add(JsonNodeRecord* obj, JsonNodeRecord* node) {
  if (!obj->slots) {
    if (obj->items.size() > kIndexThreshold) index_rebuild(obj, obj->items.size());
    return;
  }
  node->key_hash = key_hash(node->key);
  if ((obj->items.size() + 1) * 2 > obj->slots->size()) {
    index_rebuild(obj, obj->items.size());
  } else {
    index_insert(*obj->slots, node);
  }
}

JsonNodeRecord* find_member_at(const JsonNodeRecord* obj, std::u16string_view key, size_t* position) {
  if (!obj || obj->type != JSON_TYPE_OBJECT) return nullptr;
  if (obj->slots) {
    ptrdiff_t s = index_find(obj, key, key_hash(key));
    if (s < 0) return nullptr;
    JsonNodeRecord* n = (*obj->slots)[size_t(s)];
    if (position) {
      for (size_t i = 0; i < obj->items.size(); ++i)
        if (obj->items[i] == n) *position = i;
    }
    return n;
  }
  for (size_t i = 0; i < obj->items.size(); ++i) {
    JsonNodeRecord* n = obj->items[i];
    if (n->key == key) {
      if (position) *position = i;
      return n;
    }
  }
  return nullptr;
}

// The new node takes the old member's key and place in order and index.
void replace_member(JsonNodeRecord* obj, JsonNodeRecord* old, JsonNodeRecord* node, size_t position) {
  node->key = std::move(old->key);
  old->key.clear();
  node->key_hash = old->key_hash;
  node->parent = obj;
  obj->items[position] = node;
  if (obj->slots) {
    // The old node still sits in its slot; find it by identity.
    JsonKeySlots& slots = *obj->slots;
    const size_t mask = slots.size() - 1;
    size_t i = node->key_hash & mask;
    while (slots[i] && slots[i] != old) i = (i + 1) & mask;
    if (slots[i] == old) slots[i] = node;
  }
  old->parent = nullptr;
}

locale_t c_locale() {
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

inline bool is_wspace(char16_t c) { return c == u' ' || (c >= 9 && c <= 13); }

void free_children_into(JsonNodeRecord* node, std::vector<JsonNodeRecord*>& work) {
  for (JsonNodeRecord* c : node->items) work.push_back(c);
  node->items.clear();
  node->items.shrink_to_fit();
}

void drain(std::vector<JsonNodeRecord*>& work) {
  while (!work.empty()) {
    JsonNodeRecord* n = work.back();
    work.pop_back();
    for (JsonNodeRecord* c : n->items) work.push_back(c);
    n->items.clear();
    delete n;
  }
}

}  // namespace

// ---- numbers and texts ----------------------------------------------------

std::u16string json_number_text(double value) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::general, 13);
  return std::u16string(buf, r.ptr);
}

std::u16string json_number_text(int64_t value) {
  char buf[32];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  return std::u16string(buf, r.ptr);
}

double json_text_to_double(std::u16string_view text) {
  // Only ASCII can take part in a number; anything else ends it.
  std::string narrow;
  narrow.reserve(text.size());
  for (char16_t c : text) {
    if (c == 0 || c > 0x7f) break;
    narrow.push_back(char(c));
  }
  return strtod_l(narrow.c_str(), nullptr, c_locale());
}

int64_t json_text_to_int64(std::u16string_view text) {
  size_t i = 0;
  while (i < text.size() && is_wspace(text[i])) ++i;
  bool neg = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) neg = text[i++] == u'-';
  uint64_t acc = 0;
  const uint64_t limit = neg ? uint64_t(std::numeric_limits<int64_t>::max()) + 1
                             : uint64_t(std::numeric_limits<int64_t>::max());
  bool overflow = false;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    unsigned d = unsigned(text[i] - u'0');
    if (acc > (limit - d) / 10) overflow = true;
    if (!overflow) acc = acc * 10 + d;
  }
  if (overflow) acc = limit;
  return neg ? int64_t(0 - acc) : int64_t(acc);
}

int32_t json_text_to_int(std::u16string_view text) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) neg = text[i++] == u'-';
  int64_t acc = 0;
  for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
    acc = acc * 10 + (text[i] - u'0');
    if (acc > int64_t(1) << 32) acc = int64_t(1) << 32;
  }
  if (neg) acc = -acc;
  if (acc > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (acc < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return int32_t(acc);
}

int64_t json_double_to_int64(double value) {
  if (std::isnan(value)) return 0;
  if (value >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
  if (value <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return int64_t(value);
}

std::u16string json_utf8_to_utf16(std::string_view text) {
  // One pass into a buffer sized for the worst case; invalid sequences
  // become U+FFFD, as the text codec makes them.
  std::u16string out;
  out.resize(text.size());
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  char16_t* o = out.data();
  size_t i = 0, w = 0;
  while (i < n) {
    // Replies and alerts are mostly ASCII: test eight bytes at a time.
    uint64_t word;
    if (i + 8 <= n && (std::memcpy(&word, p + i, 8), (word & 0x8080808080808080ULL) == 0)) {
      for (size_t k = 0; k < 8; ++k) o[w + k] = char16_t(p[i + k]);
      i += 8;
      w += 8;
      continue;
    }
    unsigned c = p[i];
    if (c < 0x80) {
      o[w++] = char16_t(c);
      ++i;
      continue;
    }
    // The second byte's range excludes overlong forms, surrogates and
    // values past U+10FFFF; an invalid sequence consumes its valid prefix.
    uint32_t cp = 0;
    size_t need = 0;
    unsigned lo = 0x80, hi = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) { need = 1; cp = c & 0x1f; }
    else if (c >= 0xe0 && c <= 0xef) { need = 2; cp = c & 0x0f; if (c == 0xe0) lo = 0xa0; if (c == 0xed) hi = 0x9f; }
    else if (c >= 0xf0 && c <= 0xf4) { need = 3; cp = c & 0x07; if (c == 0xf0) lo = 0x90; if (c == 0xf4) hi = 0x8f; }
    size_t k = 1;
    bool valid = need > 0;
    for (size_t m = 0; valid && m < need; ++m, ++k) {
      if (i + k >= n) { valid = false; break; }
      unsigned b = p[i + k];
      unsigned l = m == 0 ? lo : 0x80, h = m == 0 ? hi : 0xbf;
      if (b < l || b > h) { valid = false; break; }
      cp = (cp << 6) | (b & 0x3f);
    }
    if (!valid) {
      o[w++] = char16_t(0xfffd);
      i += k;
      continue;
    }
    i += need + 1;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      o[w++] = char16_t(0xd800 + (cp >> 10));
      o[w++] = char16_t(0xdc00 + (cp & 0x3ff));
    } else {
      o[w++] = char16_t(cp);
    }
  }
  out.resize(w);
  return out;
}

std::string json_utf16_to_utf8(std::u16string_view text) { return utf16_to_utf8(text); }

// ---- child lists ----------------------------------------------------------

void JsonNodeList::grow_to(size_t n) {
  auto* block = new JsonNodeRecord*[n];
  std::copy(begin(), end(), block);
  if (!inline_storage()) delete[] heap_;
  heap_ = block;
  capacity_ = uint32_t(n);
}

JsonNodeList::iterator JsonNodeList::insert(const_iterator at, JsonNodeRecord* node) {
  const size_t pos = size_t(at - begin());
  if (size_ == capacity_) grow_to(size_t(capacity_) * 2 + 2);
  JsonNodeRecord** d = data();
  std::copy_backward(d + pos, d + size_, d + size_ + 1);
  d[pos] = node;
  ++size_;
  return d + pos;
}

JsonNodeList::iterator JsonNodeList::erase(const_iterator at) {
  const size_t pos = size_t(at - begin());
  JsonNodeRecord** d = data();
  std::copy(d + pos + 1, d + size_, d + pos);
  --size_;
  return d + pos;
}

void JsonNodeList::shrink_to_fit() {
  if (inline_storage() || size_ > 1) return;
  JsonNodeRecord* only = size_ ? heap_[0] : nullptr;
  delete[] heap_;
  one_ = only;
  capacity_ = 1;
}

// ---- nodes ----------------------------------------------------------------

JsonNodeRecord* node_alloc() { return new JsonNodeRecord(); }

JsonNodeRecord* node_new_object() {
  auto* n = new JsonNodeRecord();
  n->type = JSON_TYPE_OBJECT;
  return n;
}

JsonNodeRecord* node_new_array() {
  auto* n = new JsonNodeRecord();
  n->type = JSON_TYPE_ARRAY;
  return n;
}

JsonNodeRecord* node_new_bool(bool value) {
  auto* n = new JsonNodeRecord();
  node_set_bool(n, value);
  return n;
}

JsonNodeRecord* node_new_string(std::u16string_view text) {
  auto* n = new JsonNodeRecord();
  n->type = JSON_TYPE_STRING;
  n->text.assign(text);
  return n;
}

namespace {
// A number keeps the text it was given (a parsed number its source text), or
// gets the canonical one.
void store_number(JsonNodeRecord* node, int64_t value, std::u16string_view text) {
  node->type = JSON_TYPE_INT64;
  node->value.i = value;
  if (text.empty()) node->text = json_number_text(value);
  else node->text.assign(text);
}

void store_number(JsonNodeRecord* node, double value, std::u16string_view text) {
  node->type = JSON_TYPE_DOUBLE;
  node->value.d = value;
  if (text.empty()) node->text = json_number_text(value);
  else node->text.assign(text);
}
}  // namespace

JsonNodeRecord* node_new_int64(int64_t value, std::u16string_view text) {
  auto* n = new JsonNodeRecord();
  store_number(n, value, text);
  return n;
}

JsonNodeRecord* node_new_double(double value, std::u16string_view text) {
  auto* n = new JsonNodeRecord();
  store_number(n, value, text);
  return n;
}

void node_clear(JsonNodeRecord* node) {
  if (!node) return;
  if (!node->items.empty()) {
    std::vector<JsonNodeRecord*> work;
    free_children_into(node, work);
    drain(work);
  }
  node->items.clear();
  node->slots.reset();
  node->text.clear();
  node->text.shrink_to_fit();
  node->value.i = 0;
  node->type = JSON_TYPE_NULL;
}

void node_free(JsonNodeRecord* node) {
  if (!node) return;
  if (node->items.empty()) {
    delete node;
    return;
  }
  std::vector<JsonNodeRecord*> work{node};
  drain(work);
}

bool node_make_object(JsonNodeRecord* node) {
  if (!node) return false;
  node_clear(node);
  node->type = JSON_TYPE_OBJECT;
  return true;
}

bool node_make_array(JsonNodeRecord* node) {
  if (!node) return false;
  node_clear(node);
  node->type = JSON_TYPE_ARRAY;
  return true;
}

namespace {
// Copies one node's own value (not its children) into a new detached node.
JsonNodeRecord* shallow_copy(const JsonNodeRecord* src) {
  switch (src->type) {
    case JSON_TYPE_BOOL: return node_new_bool(src->value.i != 0);
    case JSON_TYPE_STRING: return node_new_string(src->text);
    case JSON_TYPE_DOUBLE: return node_new_double(src->value.d);
    case JSON_TYPE_INT64: return node_new_int64(src->value.i);
    case JSON_TYPE_ARRAY: {
      auto* n = node_new_array();
      n->items.reserve(src->items.size());
      return n;
    }
    case JSON_TYPE_OBJECT: {
      auto* n = node_new_object();
      n->items.reserve(src->items.size());
      return n;
    }
    default: return node_alloc();
  }
}
}  // namespace

JsonNodeRecord* node_deep_copy(const JsonNodeRecord* node) {
  if (!node) return nullptr;
  JsonNodeRecord* top = shallow_copy(node);
  std::vector<std::pair<const JsonNodeRecord*, JsonNodeRecord*>> work{{node, top}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    for (const JsonNodeRecord* c : src->items) {
      JsonNodeRecord* copy = shallow_copy(c);
      copy->parent = dst;
      if (dst->type == JSON_TYPE_OBJECT) copy->key = c->key;
      dst->items.push_back(copy);
      if (!c->items.empty()) work.emplace_back(c, copy);
    }
    if (dst->type == JSON_TYPE_OBJECT && dst->items.size() > kIndexThreshold)
      index_rebuild(dst, dst->items.size());
  }
  return top;
}

int32_t node_type(const JsonNodeRecord* node) { return node ? node->type : JSON_TYPE_NONE; }

int32_t node_count(const JsonNodeRecord* node) {
  if (!node || (node->type != JSON_TYPE_ARRAY && node->type != JSON_TYPE_OBJECT)) return 0;
  return int32_t(node->items.size());
}

JsonNodeRecord* node_parent(const JsonNodeRecord* node) { return node ? node->parent : nullptr; }

bool node_set_null(JsonNodeRecord* node) {
  if (!node) return false;
  node_clear(node);
  return true;
}

bool node_set_bool(JsonNodeRecord* node, bool value) {
  if (!node) return false;
  node_clear(node);
  node->type = JSON_TYPE_BOOL;
  node->value.i = value ? 1 : 0;
  node->text = value ? u"true" : u"false";
  return true;
}

bool node_set_double(JsonNodeRecord* node, double value, std::u16string_view text) {
  if (!node) return false;
  node_clear(node);
  store_number(node, value, text);
  return true;
}

bool node_set_int64(JsonNodeRecord* node, int64_t value, std::u16string_view text) {
  if (!node) return false;
  node_clear(node);
  store_number(node, value, text);
  return true;
}

bool node_set_int(JsonNodeRecord* node, int32_t value) { return node_set_int64(node, int64_t(value)); }

bool node_set_string(JsonNodeRecord* node, std::u16string_view text) {
  if (!node) return false;
  node_clear(node);
  node->type = JSON_TYPE_STRING;
  node->text.assign(text);
  return true;
}

// ---- object members and array items ---------------------------------------

JsonNodeRecord* object_find_member(const JsonNodeRecord* object, std::u16string_view key) {
  return find_member_at(object, key, nullptr);
}

int32_t object_member_position(const JsonNodeRecord* object, std::u16string_view key) {
  size_t pos = 0;
  return find_member_at(object, key, &pos) ? int32_t(pos) : -1;
}

int32_t object_put_member(JsonNodeRecord* object, std::u16string_view key, JsonNodeRecord* node,
                          JsonNodeRecord** replaced) {
  // Appending is inserting after the last member.
  const int32_t end = object ? static_cast<int32_t>(object->items.size()) : 0;
  return object_insert_member_at(object, end, key, node, replaced);
}

int32_t object_insert_member_at(JsonNodeRecord* object, int32_t position, std::u16string_view key,
                                JsonNodeRecord* node, JsonNodeRecord** replaced) {
  if (replaced) *replaced = nullptr;
  if (!object || !node || object->type != JSON_TYPE_OBJECT) return -1;
  size_t pos = 0;
  if (JsonNodeRecord* old = find_member_at(object, key, &pos)) {
    replace_member(object, old, node, pos);
    if (replaced) *replaced = old;
    return 1;
  }
  if (position < 0 || size_t(position) > object->items.size()) return -1;
  node->key.assign(key);
  node->parent = object;
  object->items.insert(object->items.begin() + position, node);
  index_add(object, node);
  return 0;
}

bool object_unlink_member(JsonNodeRecord* object, std::u16string_view key) {
  size_t pos = 0;
  JsonNodeRecord* n = find_member_at(object, key, &pos);
  if (!n) return false;
  if (object->slots) {
    ptrdiff_t s = index_find(object, key, n->key_hash);
    if (s >= 0) index_erase(*object->slots, size_t(s));
  }
  object->items.erase(object->items.begin() + ptrdiff_t(pos));
  n->key.clear();
  n->key_hash = 0;
  n->parent = nullptr;
  return true;
}

void object_reindex(JsonNodeRecord* object) {
  if (!object || object->type != JSON_TYPE_OBJECT) return;
  object->slots.reset();
  if (object->items.size() > kIndexThreshold) index_rebuild(object, object->items.size());
}

bool object_set_member(JsonNodeRecord* target, std::u16string_view key, JsonNodeRecord* node) {
  if (!target || !node) return false;
  if (target->type != JSON_TYPE_OBJECT) node_make_object(target);
  JsonNodeRecord* old = nullptr;
  if (object_put_member(target, key, node, &old) < 0) return false;
  node_free(old);
  return true;
}

bool object_insert_member(JsonNodeRecord* target, int32_t position, std::u16string_view key,
                          JsonNodeRecord* node) {
  if (!target || !node) return false;
  if (target->type != JSON_TYPE_OBJECT) node_make_object(target);
  JsonNodeRecord* old = nullptr;
  if (object_insert_member_at(target, position, key, node, &old) < 0) return false;
  node_free(old);
  return true;
}

bool object_remove_member(JsonNodeRecord* target, std::u16string_view key) {
  if (!target || target->type != JSON_TYPE_OBJECT) return false;
  JsonNodeRecord* n = object_find_member(target, key);
  if (!n || !object_unlink_member(target, key)) return false;
  node_free(n);
  return true;
}

bool array_append_item(JsonNodeRecord* target, JsonNodeRecord* node) {
  if (!target || !node) return false;
  if (target->type != JSON_TYPE_ARRAY) node_make_array(target);
  node->parent = target;
  node->key.clear();
  target->items.push_back(node);
  return true;
}

bool array_remove_item(JsonNodeRecord* target, int32_t index) {
  if (!target || target->type != JSON_TYPE_ARRAY) return false;
  if (index < 0 || size_t(index) >= target->items.size()) return false;
  JsonNodeRecord* n = target->items[size_t(index)];
  target->items.erase(target->items.begin() + index);
  n->parent = nullptr;
  node_free(n);
  return true;
}

}  // namespace korvex
