/*
 * Builds, edits, copies and frees the JSON node tree. Each node owns the children in its items
 * vector. Object members carry a key, and an object with more than kKeyIndexThreshold members also
 * carries a slot table; member insert, replace and unlink keep that table in step with items.
 * Freeing and copying walk the tree with an explicit work list instead of recursion. The object_
 * and array_ calls that take a node hand it to the tree on success; unlink detaches a node without
 * freeing it, while remove and set free what they displace.
 */
#include "util/json_node.h"

#include "util/json_key_index.h"
#include "util/text_codec.h"

#include <clocale>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <locale.h>
#include <charconv>

namespace korvex {

namespace {

// With a key index the member comes from the hash table, but finding its position still needs a
// scan of items by identity. Without an index the items are scanned in order and the first equal
// key wins.
JsonNodeRecord* find_member_at(const JsonNodeRecord* obj, std::u16string_view key, size_t* position) {
  if (!obj || obj->type != JSON_TYPE_OBJECT) return nullptr;
  if (obj->slots) {
    ptrdiff_t s = key_index_find(obj, key, json_key_hash(key));
    if (s < 0) return nullptr;
    JsonNodeRecord* n = (*obj->slots)[size_t(s)];
    if (position) {
      // There is no break: a member appears in items once, so the only match is the last one.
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
  // The key and hash move to the new node before the index is touched, because key_index_replace
  // starts its probe at node->key_hash. The old node ends with no key and no parent, and it is not
  // freed here.
  node->key = std::move(old->key);
  old->key.clear();
  node->key_hash = old->key_hash;
  node->parent = obj;
  obj->items[position] = node;
  if (obj->slots) key_index_replace(*obj->slots, old, node);
  old->parent = nullptr;
}

// Moves only the direct children to the work list and empties the node's vector, so the node
// itself survives.
void free_children_into(JsonNodeRecord* node, std::vector<JsonNodeRecord*>& work) {
  for (JsonNodeRecord* c : node->items) work.push_back(c);
  node->items.clear();
  node->items.shrink_to_fit();
}

// Queues each node's children before deleting the node, so a tree of any depth is freed without
// recursion.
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
  // The value and its text are stored together; an empty text gets json_number_text of the value.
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
  // The children are freed, but the node keeps its parent and key, so it stays in place as a null
  // member.
  if (!node->items.empty()) {
    std::vector<JsonNodeRecord*> work;
    free_children_into(node, work);
    drain(work);
  }
  node->items.clear();
  // The slot table is dropped as well, since after the children are freed it would point at
  // deleted members.
  node->slots.reset();
  node->text.clear();
  node->text.shrink_to_fit();
  node->value.i = 0;
  node->type = JSON_TYPE_NULL;
}

void node_free(JsonNodeRecord* node) {
  if (!node) return;
  // A leaf is deleted directly; otherwise drain deletes the node and every descendant. Neither
  // path removes the node from its parent's items, so callers unlink it first.
  if (node->items.empty()) {
    delete node;
    return;
  }
  std::vector<JsonNodeRecord*> work{node};
  drain(work);
}

bool node_make_object(JsonNodeRecord* node) {
  if (!node) return false;
  // Clearing first frees any old children, so making an array into an object discards its items.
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
  // Number nodes are rebuilt from the value alone, without the source's text. Arrays and objects
  // get their capacity reserved but no children yet.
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
  // Each pair is a source node with children and the copy that still waits for them; a child is
  // queued only when it has children of its own.
  std::vector<std::pair<const JsonNodeRecord*, JsonNodeRecord*>> work{{node, top}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    for (const JsonNodeRecord* c : src->items) {
      JsonNodeRecord* copy = shallow_copy(c);
      copy->parent = dst;
      // Only object members carry their keys into the copy; array items stay keyless.
      if (dst->type == JSON_TYPE_OBJECT) copy->key = c->key;
      dst->items.push_back(copy);
      if (!c->items.empty()) work.emplace_back(c, copy);
    }
    // Copies go straight into items without key_index_add, so a large object gets its index here,
    // once all its members are in.
    if (dst->type == JSON_TYPE_OBJECT && dst->items.size() > kKeyIndexThreshold)
      key_index_rebuild(dst, dst->items.size());
  }
  return top;
}

// A null pointer reports JSON_TYPE_NONE, which differs from a JSON null node.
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
  // The text is kept beside the value so that get_text gives "true" or "false".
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

// The int is widened and stored as JSON_TYPE_INT64 with no source text.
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
  // Returns null for a null or non-object node as well as for a missing key.
  return find_member_at(object, key, nullptr);
}

int32_t object_member_position(const JsonNodeRecord* object, std::u16string_view key) {
  size_t pos = 0;
  // pos is set only when the member is found; -1 means there is no such member or the node is not
  // an object.
  return find_member_at(object, key, &pos) ? int32_t(pos) : -1;
}

int32_t object_put_member(JsonNodeRecord* object, std::u16string_view key, JsonNodeRecord* node,
                          JsonNodeRecord** replaced) {
  // Appending is inserting after the last member.
  const int32_t end = object ? static_cast<int32_t>(object->items.size()) : 0;
  // A null object gives end 0, and object_insert_member_at then returns -1.
  return object_insert_member_at(object, end, key, node, replaced);
}

int32_t object_insert_member_at(JsonNodeRecord* object, int32_t position, std::u16string_view key,
                                JsonNodeRecord* node, JsonNodeRecord** replaced) {
  if (replaced) *replaced = nullptr;
  if (!object || !node || object->type != JSON_TYPE_OBJECT) return -1;
  size_t pos = 0;
  // An existing key is replaced in its old place whatever position says; the call returns 1 and
  // hands the old node back through replaced.
  if (JsonNodeRecord* old = find_member_at(object, key, &pos)) {
    replace_member(object, old, node, pos);
    if (replaced) *replaced = old;
    return 1;
  }
  // An out-of-range position returns -1 before the node is touched, so the caller still owns it.
  if (position < 0 || size_t(position) > object->items.size()) return -1;
  node->key.assign(key);
  node->parent = object;
  object->items.insert(object->items.begin() + position, node);
  // This runs after the insert, so items.size() counts the new member: the 33rd member of an
  // unindexed object triggers its first rebuild.
  key_index_add(object, node);
  return 0;
}

bool object_unlink_member(JsonNodeRecord* object, std::u16string_view key) {
  size_t pos = 0;
  JsonNodeRecord* n = find_member_at(object, key, &pos);
  if (!n) return false;
  if (object->slots) {
    // The slot is found again by the stored hash and emptied before the member leaves items.
    ptrdiff_t s = key_index_find(object, key, n->key_hash);
    if (s >= 0) key_index_erase(*object->slots, size_t(s));
  }
  object->items.erase(object->items.begin() + ptrdiff_t(pos));
  // The node is detached but not freed; from here on the caller owns it.
  n->key.clear();
  n->key_hash = 0;
  n->parent = nullptr;
  return true;
}

void object_reindex(JsonNodeRecord* object) {
  if (!object || object->type != JSON_TYPE_OBJECT) return;
  // Rebuilds from scratch; an object at or under the threshold is left with no index.
  object->slots.reset();
  if (object->items.size() > kKeyIndexThreshold) key_index_rebuild(object, object->items.size());
}

bool object_set_member(JsonNodeRecord* target, std::u16string_view key, JsonNodeRecord* node) {
  if (!target || !node) return false;
  // A target that is not an object is cleared and made into one first, which frees its old value.
  if (target->type != JSON_TYPE_OBJECT) node_make_object(target);
  JsonNodeRecord* old = nullptr;
  if (object_put_member(target, key, node, &old) < 0) return false;
  // Frees the member that was replaced, if there was one.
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
  // The node is looked up before unlinking because unlink reports only success; it is freed
  // afterwards.
  JsonNodeRecord* n = object_find_member(target, key);
  if (!n || !object_unlink_member(target, key)) return false;
  node_free(n);
  return true;
}

bool array_append_item(JsonNodeRecord* target, JsonNodeRecord* node) {
  if (!target || !node) return false;
  if (target->type != JSON_TYPE_ARRAY) node_make_array(target);
  // Items carry no key, and arrays have no index to update.
  node->parent = target;
  node->key.clear();
  target->items.push_back(node);
  return true;
}

bool array_remove_item(JsonNodeRecord* target, int32_t index) {
  if (!target || target->type != JSON_TYPE_ARRAY) return false;
  if (index < 0 || size_t(index) >= target->items.size()) return false;
  JsonNodeRecord* n = target->items[size_t(index)];
  // The item leaves the array before it is freed, since node_free does not touch the parent's
  // items.
  target->items.erase(target->items.begin() + index);
  n->parent = nullptr;
  node_free(n);
  return true;
}

}  // namespace korvex
