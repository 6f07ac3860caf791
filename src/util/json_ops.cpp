// JsonNode operations that change a tree: members, items, setters,
// assignment, key listing, sorting, merging and swapping. Paths are resolved
// with find_or_create_node unless an operation only reads.
//
// Whenever a source node is copied into the tree, the copy is taken before
// the path is resolved: resolving can retype (and so free) the node that
// holds the source, and the copy must show the source as it was.
#include <algorithm>
#include <utility>
#include <vector>

#include "util/json_node.h"
#include "util/json_parser.h"
#include "util/json_path.h"

namespace korvex {

namespace {

// Converts the program's UTF-8 text to the tree's UTF-16 so each plain operation can forward to
// its `_w` form.
std::u16string u16(std::string_view s) { return json_utf8_to_utf16(s); }

// Maps a type code to a fresh detached node with a zero, false or empty value. Any code outside 0
// to 6 gives nullptr, which makes the calling operation fail.
JsonNodeRecord* make_typed_node(int32_t type) {
  switch (type) {
    case JSON_TYPE_NULL: return node_alloc();
    case JSON_TYPE_DOUBLE: return node_new_double(0.0);
    case JSON_TYPE_INT64: return node_new_int64(0);
    case JSON_TYPE_BOOL: return node_new_bool(false);
    case JSON_TYPE_STRING: return node_new_string(u"");
    case JSON_TYPE_ARRAY: return node_new_array();
    case JSON_TYPE_OBJECT: return node_new_object();
    default: return nullptr;
  }
}

// Moves the content of the detached `from` into `to`, which keeps its key,
// parent and place; `from` is freed.
void take_content(JsonNodeRecord* to, JsonNodeRecord* from) {
  // The target's own old content is freed first; its key, parent and place in the parent are left
  // as they are.
  node_clear(to);
  to->type = from->type;
  to->value = from->value;
  to->text = std::move(from->text);
  to->items = std::move(from->items);
  // `from` is left with no children, so the node_free at the end releases only the emptied record
  // and not the members now owned by `to`.
  from->items.clear();
  for (JsonNodeRecord* c : to->items) c->parent = to;
  // The key index does not move with the members, so it is rebuilt for the members `to` now holds.
  if (to->type == JSON_TYPE_OBJECT) object_reindex(to);
  node_free(from);
}

// Walks up from b's parent, so this is true only when a is a strict ancestor; a node is not its
// own ancestor.
bool is_ancestor(const JsonNodeRecord* a, const JsonNodeRecord* b) {
  for (const JsonNodeRecord* p = b->parent; p; p = p->parent)
    if (p == a) return true;
  return false;
}

// Code-unit comparison; the case-insensitive form folds ASCII letters.
int32_t compare_keys(const std::u16string& a, const std::u16string& b, bool case_insensitive) {
  // Example: "ab" against "abc" matches on the shared prefix, so the shorter key comes first and
  // the result is -1. With folding, 'B' (66) becomes 'b' (98); code units outside A to Z are
  // compared unchanged.
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    char16_t x = a[i], y = b[i];
    if (case_insensitive) {
      if (x >= u'A' && x <= u'Z') x = char16_t(x + 32);
      if (y >= u'A' && y <= u'Z') y = char16_t(y + 32);
    }
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// The quicksort with median-of-three pivot whose comparator calls callers
// can rely on. Ranges wait on an explicit stack.
template <typename Cmp>
void sort_node_list(JsonNodeList& list, Cmp cmp) {
  if (list.size() < 2) return;
  // Ranges are inclusive index pairs. Keeping them on an explicit stack bounds the work without
  // recursion.
  std::vector<std::pair<ptrdiff_t, ptrdiff_t>> ranges{{0, ptrdiff_t(list.size()) - 1}};
  while (!ranges.empty()) {
    auto [lo, hi] = ranges.back();
    ranges.pop_back();
    // A range of one element, or an empty one such as (lo, lo-1) pushed after the pivot lands at
    // lo, needs no work.
    if (lo >= hi) continue;
    ptrdiff_t mid = lo + (hi - lo) / 2;
    // These three steps leave the median of list[lo], list[mid] and list[hi] at lo. Example: 3,1,2
    // becomes 2,1,3 after the first swap, and 2 at lo is the pivot.
    if (cmp(list[lo], list[hi]) > 0) std::swap(list[lo], list[hi]);
    if (cmp(list[mid], list[hi]) > 0) std::swap(list[mid], list[hi]);
    if (cmp(list[mid], list[lo]) > 0) std::swap(list[mid], list[lo]);
    JsonNodeRecord* pivot = list[lo];
    ptrdiff_t i = lo, j = hi;
    // Hole-filling partition: the pivot's slot is the first hole. j moves down past items not less
    // than the pivot and fills the hole, then i moves up past items not greater than it and fills
    // the hole j left. Items equal to the pivot may end up on either side.
    while (i < j) {
      while (i < j && cmp(list[j], pivot) >= 0) --j;
      if (i < j) list[i++] = list[j];
      while (i < j && cmp(list[i], pivot) <= 0) ++i;
      if (i < j) list[j--] = list[i];
    }
    // i is the pivot's final place. Every item left of it compares not greater, and every item
    // right of it compares not less.
    list[i] = pivot;
    // The left range is sorted first, as the recursive form does.
    ranges.emplace_back(i + 1, hi);
    ranges.emplace_back(lo, i - 1);
  }
}

// Merges the detached tree `s` into `d` and takes it over.
bool merge_nodes(JsonNodeRecord* d, JsonNodeRecord* s, bool add) {
  // The result is false only when the top pair can neither be merged nor replaced. A deeper pair
  // that fails is dropped silently and its source is freed.
  bool result = true;
  // Pairs of (tree node, detached source node) wait on a worklist so that deep input never
  // recurses.
  std::vector<std::pair<JsonNodeRecord*, JsonNodeRecord*>> work{{d, s}};
  bool top = true;
  while (!work.empty()) {
    auto [dst, src] = work.back();
    work.pop_back();
    if (dst->type == JSON_TYPE_OBJECT && src->type == JSON_TYPE_OBJECT) {
      // The members are moved out first, so freeing `src` releases only its empty record.
      JsonNodeList members = std::move(src->items);
      src->items.clear();
      node_free(src);
      for (JsonNodeRecord* m : members) {
        m->parent = nullptr;
        // A key already present is merged later as its own pair, so nested objects combine member
        // by member.
        if (JsonNodeRecord* dm = object_find_member(dst, m->key)) {
          work.emplace_back(dm, m);
        } else if (add) {
          std::u16string key = std::move(m->key);
          m->key.clear();
          object_set_member(dst, key, m);
        } else {
          // Without `add`, source members whose key the target lacks are discarded.
          node_free(m);
        }
      }
    } else if (dst->parent && dst->parent->type == JSON_TYPE_OBJECT) {
      // The key is copied and not referenced, because the call below frees `dst` and its key with
      // it.
      std::u16string key = dst->key;
      src->key.clear();
      object_set_member(dst->parent, key, src);  // frees dst
    } else {
      // `dst` is neither an object receiving an object nor a member of an object (for example an
      // array item or a root), so the source cannot be placed. Example: merging an object into a
      // root array gives false.
      node_free(src);
      if (top) result = false;
    }
    top = false;
  }
  return result;
}


// Appends deep copies of the children of `source` (a container of `type`) to
// the node at the path, which is retyped when it is not of that type. The
// copy is taken before the path is resolved, so a source inside the target
// tree is copied as it was.
bool adopt_copied_children(JsonNodeRecord* root, std::u16string_view path, const JsonNode& source, int32_t type) {
  if (!root) return false;
  // The copy is made only when the source has the required container type. Otherwise the path is
  // still resolved and created, and the call returns false.
  JsonNodeRecord* copy =
      source.is_valid() && source.get_node()->type == type ? node_deep_copy(source.get_node()) : nullptr;
  JsonNodeRecord* target = find_or_create_node(root, path);
  if (!target || !copy) {
    node_free(copy);
    return false;
  }
  if (target->type != type) {
    if (type == JSON_TYPE_OBJECT) node_make_object(target);
    else node_make_array(target);
  }
  // The children are moved out of the copy so that freeing the copy leaves them alive for
  // relinking.
  JsonNodeList children = std::move(copy->items);
  node_free(copy);
  for (JsonNodeRecord* c : children) {
    if (type == JSON_TYPE_ARRAY) {
      array_append_item(target, c);
      continue;
    }
    std::u16string key = std::move(c->key);
    c->key.clear();
    // Through object_set_member, a key the target already has is replaced in place and the old
    // member is freed.
    object_set_member(target, key, c);
  }
  return true;
}

}  // namespace

// ---- members and items -------------------------------------------------------

JsonNodeRecord* JsonNode::create_node(int32_t type) const {
  // A valid handle is required even though the new node is not linked anywhere.
  if (!node_) return nullptr;
  return make_typed_node(type);
}

bool JsonNode::remove_member_w(std::u16string_view path, std::u16string_view key) {
  // The path is resolved with creation, so removing from a missing path first creates that path.
  return object_remove_member(find_or_create_node(node_, path), key);
}
bool JsonNode::remove_member(std::string_view path, std::string_view key) {
  return remove_member_w(u16(path), u16(key));
}

bool JsonNode::remove_item_w(std::u16string_view path, int32_t index) {
  return array_remove_item(find_or_create_node(node_, path), index);
}
bool JsonNode::remove_item(std::string_view path, int32_t index) { return remove_item_w(u16(path), index); }

void JsonNode::clear_w(std::u16string_view path) { node_clear(find_or_create_node(node_, path)); }
void JsonNode::clear(std::string_view path) { clear_w(u16(path)); }

JsonNode JsonNode::add_member_w(std::u16string_view path, std::u16string_view key, int32_t type) {
  JsonNodeRecord* target = find_or_create_node(node_, path);
  if (!target) return JsonNode();
  // If the key already exists, object_set_member replaces the old member and frees it, and the
  // handle returned names the new node.
  JsonNodeRecord* n = create_node(type);
  if (!n) return JsonNode();
  if (!object_set_member(target, key, n)) {
    // A node that could not be linked is still detached and owned here, so it is freed to avoid a
    // leak.
    node_free(n);
    return JsonNode();
  }
  return JsonNode(n);
}
JsonNode JsonNode::add_member(std::string_view path, std::string_view key, int32_t type) {
  return add_member_w(u16(path), u16(key), type);
}

JsonNode JsonNode::insert_member_w(std::u16string_view path, int32_t position, std::u16string_view key,
                                   int32_t type) {
  JsonNodeRecord* target = find_or_create_node(node_, path);
  if (!target) return JsonNode();
  JsonNodeRecord* n = create_node(type);
  if (!n) return JsonNode();
  // Fails when object_insert_member rejects the target or the position; the unlinked new node is
  // then freed.
  if (!object_insert_member(target, position, key, n)) {
    node_free(n);
    return JsonNode();
  }
  return JsonNode(n);
}
JsonNode JsonNode::insert_member(std::string_view path, int32_t position, std::string_view key, int32_t type) {
  return insert_member_w(u16(path), position, u16(key), type);
}

namespace {
bool store_member_copy(JsonNodeRecord* start, std::u16string_view path, std::u16string_view key,
                       const JsonNode& source, bool resolve_without_source) {
  if (!source.is_valid()) {
    // Only the `2` form resolves the path when there is no source, so the missing path still gets
    // created.
    if (resolve_without_source) find_or_create_node(start, path);
    return false;
  }
  JsonNodeRecord* copy = node_deep_copy(source.get_node());
  JsonNodeRecord* target = find_or_create_node(start, path);
  if (!copy || !target || !object_set_member(target, key, copy)) {
    node_free(copy);
    return false;
  }
  return true;
}
}  // namespace

bool JsonNode::set_member_copy_w(std::u16string_view path, std::u16string_view key, const JsonNode& source) {
  return store_member_copy(node_, path, key, source, false);
}
bool JsonNode::set_member_copy(std::string_view path, std::string_view key, const JsonNode& source) {
  return set_member_copy_w(u16(path), u16(key), source);
}
bool JsonNode::set_member_copy2_w(std::u16string_view path, std::u16string_view key, const JsonNode& source) {
  // The `2` form refuses a null handle before any path work. The plain form hands a null handle on
  // to find_or_create_node.
  if (!node_) return false;
  return store_member_copy(node_, path, key, source, true);
}
bool JsonNode::set_member_copy2(std::string_view path, std::string_view key, const JsonNode& source) {
  return set_member_copy2_w(u16(path), u16(key), source);
}

JsonNode JsonNode::append_item_w(std::u16string_view path, int32_t type) {
  JsonNodeRecord* target = find_or_create_node(node_, path);
  if (!target) return JsonNode();
  JsonNodeRecord* n = create_node(type);
  if (!n) return JsonNode();
  if (!array_append_item(target, n)) {
    node_free(n);
    return JsonNode();
  }
  return JsonNode(n);
}
JsonNode JsonNode::append_item(std::string_view path, int32_t type) { return append_item_w(u16(path), type); }

bool JsonNode::append_copy_w(std::u16string_view path, const JsonNode& source) {
  // The copy is taken only after both handles have been checked, so a null target handle never
  // makes one.
  if (!source.is_valid() || !node_) return false;
  JsonNodeRecord* copy = node_deep_copy(source.get_node());
  JsonNodeRecord* target = find_or_create_node(node_, path);
  if (!copy || !target || !array_append_item(target, copy)) {
    node_free(copy);
    return false;
  }
  return true;
}
bool JsonNode::append_copy(std::string_view path, const JsonNode& source) {
  return append_copy_w(u16(path), source);
}

JsonNode JsonNode::insert_item_w(std::u16string_view path, int32_t position, int32_t type) {
  JsonNodeRecord* target = find_or_create_node(node_, path);
  if (!target) return JsonNode();
  JsonNodeRecord* n = create_node(type);
  if (!n) return JsonNode();
  // The target is retyped to an array before the bounds check, so a rejected position still leaves
  // it an array.
  if (target->type != JSON_TYPE_ARRAY) node_make_array(target);
  // A position equal to the item count appends: with 3 items, position 3 succeeds and position 4
  // fails.
  if (position < 0 || size_t(position) > target->items.size()) {
    node_free(n);
    return JsonNode();
  }
  // The item is inserted directly into the list, so its parent link is set by hand.
  n->parent = target;
  target->items.insert(target->items.begin() + position, n);
  return JsonNode(n);
}
JsonNode JsonNode::insert_item(std::string_view path, int32_t position, int32_t type) {
  return insert_item_w(u16(path), position, type);
}

bool JsonNode::set_item_copy_w(std::u16string_view path, int32_t index, const JsonNode& source) {
  if (!node_) return false;
  JsonNodeRecord* copy = source.is_valid() ? node_deep_copy(source.get_node()) : nullptr;
  JsonNodeRecord* target = find_or_create_node(node_, path);
  // A negative index is rejected only after the path has been resolved, so the path may still be
  // created.
  if (!target || !copy || index < 0) {
    node_free(copy);
    return false;
  }
  if (target->type != JSON_TYPE_ARRAY) node_make_array(target);
  copy->parent = target;
  if (size_t(index) < target->items.size()) {
    // An index in range swaps the copy into the slot and frees the item it displaces.
    node_free(std::exchange(target->items[size_t(index)], copy));
    return true;
  }
  while (target->items.size() < size_t(index)) array_append_item(target, node_alloc());
  array_append_item(target, copy);
  return true;
}
bool JsonNode::set_item_copy(std::string_view path, int32_t index, const JsonNode& source) {
  return set_item_copy_w(u16(path), index, source);
}

// ---- path-level operations and setters ----------------------------------------

JsonNode JsonNode::at_w(std::u16string_view path) { return JsonNode(find_or_create_node(node_, path)); }
JsonNode JsonNode::at(std::string_view path) { return at_w(u16(path)); }

// The bucket count is accepted and not used; make_array_w does the same with its capacity.
bool JsonNode::make_object_w(std::u16string_view path, int32_t) {
  return node_make_object(find_or_create_node(node_, path));
}
bool JsonNode::make_object(std::string_view path, int32_t bucket_count) {
  return make_object_w(u16(path), bucket_count);
}
bool JsonNode::make_array_w(std::u16string_view path, int32_t) {
  return node_make_array(find_or_create_node(node_, path));
}
bool JsonNode::make_array(std::string_view path, int32_t capacity) { return make_array_w(u16(path), capacity); }

bool JsonNode::set_string_w(std::u16string_view path, std::u16string_view value) {
  // Every setter resolves the path with creation, so setting a value at a missing path creates it;
  // node_set_* gives false only when no node results.
  return node_set_string(find_or_create_node(node_, path), value);
}
bool JsonNode::set_string(std::string_view path, std::string_view value) {
  return set_string_w(u16(path), u16(value));
}
bool JsonNode::set_null_w(std::u16string_view path) { return node_set_null(find_or_create_node(node_, path)); }
bool JsonNode::set_null(std::string_view path) { return set_null_w(u16(path)); }
bool JsonNode::set_bool_w(std::u16string_view path, bool value) {
  return node_set_bool(find_or_create_node(node_, path), value);
}
bool JsonNode::set_bool(std::string_view path, bool value) { return set_bool_w(u16(path), value); }
bool JsonNode::set_double_w(std::u16string_view path, double value) {
  return node_set_double(find_or_create_node(node_, path), value);
}
bool JsonNode::set_double(std::string_view path, double value) { return set_double_w(u16(path), value); }
bool JsonNode::set_int64_w(std::u16string_view path, int64_t value) {
  return node_set_int64(find_or_create_node(node_, path), value);
}
bool JsonNode::set_int64(std::string_view path, int64_t value) { return set_int64_w(u16(path), value); }
bool JsonNode::set_int_w(std::u16string_view path, int32_t value) {
  return node_set_int(find_or_create_node(node_, path), value);
}
bool JsonNode::set_int(std::string_view path, int32_t value) { return set_int_w(u16(path), value); }

bool JsonNode::assign_w(std::u16string_view path, const JsonNode& source) {
  if (!node_) return false;
  JsonNodeRecord* copy = source.is_valid() ? node_deep_copy(source.get_node()) : nullptr;
  JsonNodeRecord* target = find_or_create_node(node_, path);
  if (!target || !copy) {
    node_free(copy);
    return false;
  }
  // The content is moved in place, so the target keeps its key and its position in the parent.
  take_content(target, copy);
  return true;
}
bool JsonNode::assign(std::string_view path, const JsonNode& source) { return assign_w(u16(path), source); }

// ---- keys, children, sorting, merging, swapping --------------------------------

int32_t JsonNode::get_keys_w(std::u16string_view path, std::vector<std::u16string>& out) const {
  const JsonNodeRecord* n = find_node(node_, path);
  // A missing path or a non-object gives 0 and leaves `out` unchanged; otherwise `out` is replaced
  // by the keys in member order.
  if (!n || n->type != JSON_TYPE_OBJECT) return 0;
  out.clear();
  for (const JsonNodeRecord* m : n->items) out.push_back(m->key);
  return int32_t(out.size());
}
int32_t JsonNode::get_keys(std::string_view path, std::vector<std::string>& out) const {
  std::vector<std::u16string> keys;
  // The object is checked here as well, so a failed lookup leaves the caller's `out` untouched.
  const JsonNodeRecord* n = find_node(node_, u16(path));
  if (!n || n->type != JSON_TYPE_OBJECT) return 0;
  get_keys_w(u16(path), keys);
  out.clear();
  for (const auto& k : keys) out.push_back(json_utf16_to_utf8(k));
  return int32_t(out.size());
}

int32_t JsonNode::get_children_w(std::u16string_view path, std::vector<JsonNode>& out) const {
  const JsonNodeRecord* n = find_node(node_, path);
  // An empty container also gives 0 and leaves `out` as it was.
  if (!n || (n->type != JSON_TYPE_OBJECT && n->type != JSON_TYPE_ARRAY) || n->items.empty()) return 0;
  out.clear();
  for (JsonNodeRecord* c : n->items) out.emplace_back(c);
  return int32_t(out.size());
}
int32_t JsonNode::get_children(std::string_view path, std::vector<JsonNode>& out) const {
  return get_children_w(u16(path), out);
}

bool JsonNode::sort_keys_w(std::u16string_view path, int32_t descending, bool case_insensitive) {
  JsonNodeRecord* n = find_node(node_, path);
  if (!n || n->type != JSON_TYPE_OBJECT) return false;
  // Only the lowest bit counts: 2 sorts ascending and 3 sorts descending. Descending order comes
  // from swapping the comparator's arguments.
  const bool desc = (descending & 1) != 0;
  sort_node_list(n->items, [&](JsonNodeRecord* a, JsonNodeRecord* b) {
    return desc ? compare_keys(b->key, a->key, case_insensitive) : compare_keys(a->key, b->key, case_insensitive);
  });
  return true;
}
bool JsonNode::sort_keys(std::string_view path, int32_t descending, bool case_insensitive) {
  return sort_keys_w(u16(path), descending, case_insensitive);
}

void JsonNode::sort_w(std::u16string_view path, const JsonNodeComparator& compare, int32_t user, int32_t) {
  JsonNodeRecord* n = find_node(node_, path);
  // Without a comparator, or on a scalar, nothing happens. `user` is passed unchanged to each
  // comparison, and the fourth argument is ignored.
  if (!n || !compare || (n->type != JSON_TYPE_OBJECT && n->type != JSON_TYPE_ARRAY)) return;
  sort_node_list(n->items, [&](JsonNodeRecord* a, JsonNodeRecord* b) { return compare(a, b, user); });
}
void JsonNode::sort(std::string_view path, const JsonNodeComparator& compare, int32_t user, int32_t unused) {
  sort_w(u16(path), compare, user, unused);
}

bool JsonNode::merge_json_w(std::u16string_view path, std::u16string_view text, int32_t options, bool add_missing) {
  // The target is resolved with creation before parsing, so the path can be created even when the
  // text fails to parse.
  JsonNodeRecord* target = find_or_create_node(node_, path);
  if (!target) return false;
  // Parsed into a detached node first, so a failed parse changes nothing.
  JsonNodeRecord* parsed = node_new_object();
  if (parse_json_into(parsed, text, options) != JSON_OK) {
    node_free(parsed);
    return false;
  }
  // Ownership of `parsed` passes to merge_nodes, which either links or frees every node in it.
  return merge_nodes(target, parsed, add_missing);
}
bool JsonNode::merge_json(std::string_view path, std::string_view text, int32_t options, bool add_missing) {
  return merge_json_w(u16(path), u16(text), options, add_missing);
}

bool JsonNode::copy_members(std::string_view path, const JsonNode& source) {
  // Members are deep-copied from an object source; keys the target already has are replaced.
  return adopt_copied_children(node_, u16(path), source, JSON_TYPE_OBJECT);
}

bool JsonNode::append_items(std::string_view path, const JsonNode& source) {
  return adopt_copied_children(node_, u16(path), source, JSON_TYPE_ARRAY);
}

bool JsonNode::swap(std::string_view path, const JsonNode& other) {
  // The path is only looked up here, so a missing path gives false instead of being created.
  JsonNodeRecord* a = find_node(node_, u16(path));
  JsonNodeRecord* b = other.get_node();
  if (!a || !b) return false;
  if (a == b) return true;
  // A document root can swap only with another root, and a non-root only with a non-root.
  if (a->root != b->root) return false;
  // Swapping a node with its own ancestor or descendant would make the tree contain itself, so the
  // swap is refused.
  if (is_ancestor(a, b) || is_ancestor(b, a)) return false;
  JsonNodeRecord* pa = a->parent;
  JsonNodeRecord* pb = b->parent;
  // Each node takes the other's key in its own parent: refuse when that
  // would give an object two members of the same name.
  if (pa != pb) {
    if (pa && pa->type == JSON_TYPE_OBJECT) {
      JsonNodeRecord* clash = object_find_member(pa, b->key);
      if (clash && clash != a) return false;
    }
    if (pb && pb->type == JSON_TYPE_OBJECT) {
      JsonNodeRecord* clash = object_find_member(pb, a->key);
      if (clash && clash != b) return false;
    }
  }
  // Key, type, value, text, children and key index all trade places while parent and root stay.
  // The effect is that the two nodes swap positions within their parents.
  std::swap(a->key, b->key);
  std::swap(a->type, b->type);
  std::swap(a->value, b->value);
  std::swap(a->text, b->text);
  std::swap(a->items, b->items);
  std::swap(a->slots, b->slots);
  // The moved children still point to their old holder, so they are re-parented.
  for (JsonNodeRecord* c : a->items) c->parent = a;
  for (JsonNodeRecord* c : b->items) c->parent = b;
  if (a->type == JSON_TYPE_OBJECT) object_reindex(a);
  if (b->type == JSON_TYPE_OBJECT) object_reindex(b);
  // Each parent's index is rebuilt because a member under it now carries a different key. A shared
  // parent is rebuilt only once.
  if (pa && pa->type == JSON_TYPE_OBJECT) object_reindex(pa);
  if (pb && pb != pa && pb->type == JSON_TYPE_OBJECT) object_reindex(pb);
  return true;
}

}  // namespace korvex
