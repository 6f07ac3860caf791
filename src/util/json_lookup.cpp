// JsonNode lookups and value getters: every one resolves its path with
// find_node and never changes the tree.
#include <cmath>

#include "util/json_node.h"
#include "util/json_path.h"

namespace korvex {

namespace {
// Each UTF-8 overload widens its path and keys with this and then calls the UTF-16 form.
std::u16string u16(std::string_view s) { return json_utf8_to_utf16(s); }
}  // namespace

// A path that finds nothing gives JSON_TYPE_NONE, which differs from a JSON null node.
int32_t JsonNode::get_type_w(std::u16string_view path) const { return node_type(find_node(node_, path)); }
int32_t JsonNode::get_type(std::string_view path) const { return get_type_w(u16(path)); }

JsonNode JsonNode::get_parent_w(std::u16string_view path) const {
  // A missing node, or one without a parent, gives a JsonNode that holds no node.
  return JsonNode(node_parent(find_node(node_, path)));
}
JsonNode JsonNode::get_parent(std::string_view path) const { return get_parent_w(u16(path)); }

// Scalars, null and missing paths count 0; arrays and objects count their items.
int32_t JsonNode::get_count_w(std::u16string_view path) const { return node_count(find_node(node_, path)); }
int32_t JsonNode::get_count(std::string_view path) const { return get_count_w(u16(path)); }

JsonNode JsonNode::get_member_w(std::u16string_view path, std::u16string_view key) const {
  // The member is looked up under the node found at path; a missing or non-object node gives an
  // empty JsonNode.
  return JsonNode(object_find_member(find_node(node_, path), key));
}
JsonNode JsonNode::get_member(std::string_view path, std::string_view key) const {
  return get_member_w(u16(path), u16(key));
}

std::u16string JsonNode::get_key_w(std::u16string_view path) const {
  JsonNodeRecord* n = find_node(node_, path);
  // Array items have their key cleared when they are appended, so they give the empty text as
  // well.
  return n ? n->key : std::u16string();
}
std::string JsonNode::get_key(std::string_view path) const { return json_utf16_to_utf8(get_key_w(u16(path))); }

JsonNode JsonNode::get_item_w(std::u16string_view path, int32_t index) const {
  JsonNodeRecord* n = find_node(node_, path);
  // Objects are indexed too, in member order, so index 0 of an object is its first member.
  if (!n || index < 0 || (n->type != JSON_TYPE_ARRAY && n->type != JSON_TYPE_OBJECT)) return JsonNode();
  if (size_t(index) >= n->items.size()) return JsonNode();
  return JsonNode(n->items[size_t(index)]);
}
JsonNode JsonNode::get_item(std::string_view path, int32_t index) const { return get_item_w(u16(path), index); }

bool JsonNode::exists_w(std::u16string_view path) const {
  // A path that parses to no steps reports false whatever find_node gives for it, as does a
  // JsonNode that holds no node.
  if (!node_ || parse_json_path(path).empty()) return false;
  return find_node(node_, path) != nullptr;
}
bool JsonNode::exists(std::string_view path) const { return exists_w(u16(path)); }

// ---- value getters ----------------------------------------------------------

std::u16string JsonNode::get_text_w(std::u16string_view path) const {
  // Numbers give their stored text, which is the parsed source text or the canonical one, and
  // booleans give "true" or "false"; arrays, objects and null give the empty text.
  const JsonNodeRecord* n = find_node(node_, path);
  if (!n) return {};
  switch (n->type) {
    case JSON_TYPE_STRING:
    case JSON_TYPE_DOUBLE:
    case JSON_TYPE_INT64:
    case JSON_TYPE_BOOL: return n->text;
    default: return {};
  }
}
std::string JsonNode::get_text(std::string_view path) const { return json_utf16_to_utf8(get_text_w(u16(path))); }

std::u16string JsonNode::get_value_text_w(std::u16string_view path) const {
  const JsonNodeRecord* n = find_node(node_, path);
  if (!n) return {};
  // Unlike get_text, strings give the empty text here, so only numbers and booleans have a value
  // text.
  switch (n->type) {
    case JSON_TYPE_DOUBLE:
    case JSON_TYPE_INT64:
    case JSON_TYPE_BOOL: return n->text;
    default: return {};
  }
}
std::string JsonNode::get_value_text(std::string_view path) const {
  return json_utf16_to_utf8(get_value_text_w(u16(path)));
}

bool JsonNode::is_true_w(std::u16string_view path) const {
  const JsonNodeRecord* n = find_node(node_, path);
  if (!n) return false;
  switch (n->type) {
    // Doubles within 1e-7 of zero count as false: 5e-8 is false and 0.001 is true. Strings are
    // never true.
    case JSON_TYPE_DOUBLE: return std::fabs(n->value.d) > 1e-7;
    case JSON_TYPE_INT64:
    case JSON_TYPE_BOOL: return n->value.i != 0;
    default: return false;
  }
}
bool JsonNode::is_true(std::string_view path) const { return is_true_w(u16(path)); }

double JsonNode::get_double_w(std::u16string_view path) const {
  const JsonNodeRecord* n = find_node(node_, path);
  if (!n) return 0.0;
  switch (n->type) {
    case JSON_TYPE_DOUBLE: return n->value.d;
    case JSON_TYPE_INT64: return double(n->value.i);
    case JSON_TYPE_BOOL: return n->value.i ? 1.0 : 0.0;
    // A string is read as a number through json_text_to_double; arrays, objects and null give 0.
    case JSON_TYPE_STRING: return json_text_to_double(n->text);
    default: return 0.0;
  }
}
double JsonNode::get_double(std::string_view path) const { return get_double_w(u16(path)); }

int64_t JsonNode::get_int64_w(std::u16string_view path) const {
  const JsonNodeRecord* n = find_node(node_, path);
  if (!n) return 0;
  switch (n->type) {
    // A double is turned into an integer by json_double_to_int64, the same helper that get_int
    // uses before it truncates.
    case JSON_TYPE_DOUBLE: return json_double_to_int64(n->value.d);
    case JSON_TYPE_INT64: return n->value.i;
    case JSON_TYPE_BOOL: return n->value.i ? 1 : 0;
    case JSON_TYPE_STRING: return json_text_to_int64(n->text);
    default: return 0;
  }
}
int64_t JsonNode::get_int64(std::string_view path) const { return get_int64_w(u16(path)); }

int32_t JsonNode::get_int_w(std::u16string_view path) const {
  const JsonNodeRecord* n = find_node(node_, path);
  if (!n) return 0;
  switch (n->type) {
    // The low 32 bits, as a 64-bit to 32-bit truncation gives them.
    case JSON_TYPE_DOUBLE: return int32_t(uint32_t(uint64_t(json_double_to_int64(n->value.d))));
    // An int64 of 5000000000 keeps only its low 32 bits, 0x2A05F200, and gives 705032704.
    case JSON_TYPE_INT64: return int32_t(uint32_t(uint64_t(n->value.i)));
    case JSON_TYPE_BOOL: return n->value.i ? 1 : 0;
    // Strings go through json_text_to_int rather than this truncation.
    case JSON_TYPE_STRING: return json_text_to_int(n->text);
    default: return 0;
  }
}
int32_t JsonNode::get_int(std::string_view path) const { return get_int_w(u16(path)); }

}  // namespace korvex
