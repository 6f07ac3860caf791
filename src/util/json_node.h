// The native JSON tree: typed nodes, objects that keep their member order,
// arrays, and the JsonNode handle through which every operation is reached.
//
// Texts inside the tree are UTF-16. The `_w` operations take and give
// std::u16string; the plain operations take and give the program's UTF-8
// text and convert at the boundary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/json_node_record.h"
#include "util/json_text_conversions.h"

namespace korvex {

// ---- Node making, clearing, freeing, copying ----------------------------
JsonNodeRecord* node_alloc();
JsonNodeRecord* node_new_object();
JsonNodeRecord* node_new_array();
JsonNodeRecord* node_new_bool(bool value);
JsonNodeRecord* node_new_string(std::u16string_view text);
JsonNodeRecord* node_new_int64(int64_t value, std::u16string_view text = {});
JsonNodeRecord* node_new_double(double value, std::u16string_view text = {});
// Frees the content; the node becomes null and keeps key, parent and place.
void node_clear(JsonNodeRecord* node);
// Frees the node and its whole subtree, without recursion. The caller must
// already have taken the node out of its parent (or it has none).
void node_free(JsonNodeRecord* node);
bool node_make_object(JsonNodeRecord* node);
bool node_make_array(JsonNodeRecord* node);
// A detached copy equal in content; numbers get a fresh text form.
JsonNodeRecord* node_deep_copy(const JsonNodeRecord* node);
int32_t node_type(const JsonNodeRecord* node);
int32_t node_count(const JsonNodeRecord* node);
JsonNodeRecord* node_parent(const JsonNodeRecord* node);

// In-place setters: clear the node, then store the value. False for no node.
bool node_set_null(JsonNodeRecord* node);
bool node_set_bool(JsonNodeRecord* node, bool value);
bool node_set_double(JsonNodeRecord* node, double value, std::u16string_view text = {});
bool node_set_int64(JsonNodeRecord* node, int64_t value, std::u16string_view text = {});
bool node_set_int(JsonNodeRecord* node, int32_t value);
bool node_set_string(JsonNodeRecord* node, std::u16string_view text);

// ---- Object members and array items ---------------------------------------
JsonNodeRecord* object_find_member(const JsonNodeRecord* object, std::u16string_view key);
// Position of the member in member order, or -1.
int32_t object_member_position(const JsonNodeRecord* object, std::u16string_view key);
// Links `node` under `key`: 0 added at the end, 1 replaced in place (the old
// member is handed back through `replaced` for the caller to free), -1 failed.
int32_t object_put_member(JsonNodeRecord* object, std::u16string_view key, JsonNodeRecord* node,
                          JsonNodeRecord** replaced);
// As object_put_member, but a new key goes to `position` of member order.
int32_t object_insert_member_at(JsonNodeRecord* object, int32_t position, std::u16string_view key,
                                JsonNodeRecord* node, JsonNodeRecord** replaced);
// Takes the member out of the object (the node is not freed).
bool object_unlink_member(JsonNodeRecord* object, std::u16string_view key);
// Retypes a non-object target, stores the node, frees a replaced member.
bool object_set_member(JsonNodeRecord* target, std::u16string_view key, JsonNodeRecord* node);
bool object_insert_member(JsonNodeRecord* target, int32_t position, std::u16string_view key,
                          JsonNodeRecord* node);
bool object_remove_member(JsonNodeRecord* target, std::u16string_view key);
bool array_append_item(JsonNodeRecord* target, JsonNodeRecord* node);
bool array_remove_item(JsonNodeRecord* target, int32_t index);
// Rebuilds an object's key index after its members were renamed or reordered.
void object_reindex(JsonNodeRecord* object);

class JsonNode;
// Gives a negative number when a belongs before b, positive when after.
using JsonNodeComparator = std::function<int32_t(JsonNodeRecord* a, JsonNodeRecord* b, int32_t user)>;

// A handle naming one node; it owns nothing and is copied freely. A handle
// is valid only as long as its node lives.
class JsonNode {
 public:
  JsonNode() = default;
  explicit JsonNode(JsonNodeRecord* node) : node_(node) {}

  // Handle basics.
  void release() {}
  JsonNode clone() const { return JsonNode(node_); }
  bool is_valid() const { return node_ != nullptr; }
  JsonNodeRecord* get_node() const { return node_; }
  void attach(JsonNodeRecord* node) { node_ = node; }

  // Serializer. `to_json` gives GBK bytes, `to_json_utf8` UTF-8.
  std::u16string to_json_w(std::u16string_view path = {}, bool pretty = false, bool escape = true,
                           int32_t initial_capacity = 0) const;
  std::string to_json(std::string_view path = {}, bool pretty = false, bool escape = true,
                      int32_t initial_capacity = 0) const;
  std::string to_json_utf8(std::string_view path = {}, bool pretty = false, bool escape = true,
                           int32_t initial_capacity = 0) const;

  // Lookups: never change the tree.
  int32_t get_type(std::string_view path = {}) const;
  int32_t get_type_w(std::u16string_view path = {}) const;
  JsonNode get_parent(std::string_view path = {}) const;
  JsonNode get_parent_w(std::u16string_view path = {}) const;
  int32_t get_count(std::string_view path = {}) const;
  int32_t get_count_w(std::u16string_view path = {}) const;
  JsonNode get_member(std::string_view path, std::string_view key) const;
  JsonNode get_member_w(std::u16string_view path, std::u16string_view key) const;
  std::u16string get_key_w(std::u16string_view path = {}) const;
  std::string get_key(std::string_view path = {}) const;

  // Member and item operations: the path is resolved with creation.
  bool remove_member_w(std::u16string_view path, std::u16string_view key);
  bool remove_member(std::string_view path, std::string_view key);
  bool remove_item(std::string_view path, int32_t index);
  bool remove_item_w(std::u16string_view path, int32_t index);
  void clear(std::string_view path = {});
  void clear_w(std::u16string_view path = {});
  // A new detached node of the type (0 to 6), owned by the caller; none else.
  JsonNodeRecord* create_node(int32_t type) const;
  JsonNode add_member(std::string_view path, std::string_view key, int32_t type = JSON_TYPE_NULL);
  JsonNode add_member_w(std::u16string_view path, std::u16string_view key, int32_t type = JSON_TYPE_NULL);
  bool set_member_copy(std::string_view path, std::string_view key, const JsonNode& source);
  bool set_member_copy_w(std::u16string_view path, std::u16string_view key, const JsonNode& source);
  JsonNode insert_member_w(std::u16string_view path, int32_t position, std::u16string_view key,
                           int32_t type = JSON_TYPE_NULL);
  JsonNode insert_member(std::string_view path, int32_t position, std::string_view key,
                         int32_t type = JSON_TYPE_NULL);
  bool set_member_copy2(std::string_view path, std::string_view key, const JsonNode& source);
  bool set_member_copy2_w(std::u16string_view path, std::u16string_view key, const JsonNode& source);
  JsonNode append_item(std::string_view path = {}, int32_t type = JSON_TYPE_NULL);
  JsonNode append_item_w(std::u16string_view path = {}, int32_t type = JSON_TYPE_NULL);

  // Item operations, path-level operations, setters and assignment.
  bool append_copy(std::string_view path, const JsonNode& source);
  bool append_copy_w(std::u16string_view path, const JsonNode& source);
  JsonNode insert_item(std::string_view path, int32_t position, int32_t type = JSON_TYPE_NULL);
  JsonNode insert_item_w(std::u16string_view path, int32_t position, int32_t type = JSON_TYPE_NULL);
  JsonNode get_item(std::string_view path, int32_t index) const;
  JsonNode get_item_w(std::u16string_view path, int32_t index) const;
  bool set_item_copy(std::string_view path, int32_t index, const JsonNode& source);
  bool set_item_copy_w(std::u16string_view path, int32_t index, const JsonNode& source);
  bool exists_w(std::u16string_view path = {}) const;
  bool exists(std::string_view path = {}) const;
  JsonNode at(std::string_view path = {});
  JsonNode at_w(std::u16string_view path = {});
  bool make_object(std::string_view path = {}, int32_t bucket_count = 0);
  bool make_object_w(std::u16string_view path = {}, int32_t bucket_count = 0);
  bool make_array(std::string_view path = {}, int32_t capacity = 0);
  bool make_array_w(std::u16string_view path = {}, int32_t capacity = 0);
  bool set_string(std::string_view path, std::string_view value);
  bool set_string_w(std::u16string_view path, std::u16string_view value);
  bool set_null_w(std::u16string_view path = {});
  bool set_null(std::string_view path = {});
  bool set_bool_w(std::u16string_view path, bool value);
  bool set_bool(std::string_view path, bool value);
  bool set_double_w(std::u16string_view path, double value);
  bool set_double(std::string_view path, double value);
  bool set_int64_w(std::u16string_view path, int64_t value);
  bool set_int64(std::string_view path, int64_t value);
  bool set_int_w(std::u16string_view path, int32_t value);
  bool set_int(std::string_view path, int32_t value);
  // Parses text into the node at the path (made when missing); true on success.
  bool parse_into(std::string_view path, std::string_view text, int32_t options = 1);
  bool parse_into_w(std::u16string_view path, std::u16string_view text, int32_t options = 1);
  bool assign(std::string_view path, const JsonNode& source);
  bool assign_w(std::u16string_view path, const JsonNode& source);

  // Value reading by path.
  std::string get_value_text(std::string_view path = {}) const;
  std::u16string get_value_text_w(std::u16string_view path = {}) const;
  std::string get_text(std::string_view path = {}) const;
  std::u16string get_text_w(std::u16string_view path = {}) const;
  bool is_true_w(std::u16string_view path = {}) const;
  bool is_true(std::string_view path = {}) const;
  double get_double_w(std::u16string_view path = {}) const;
  double get_double(std::string_view path = {}) const;
  int64_t get_int64_w(std::u16string_view path = {}) const;
  int64_t get_int64(std::string_view path = {}) const;
  int32_t get_int_w(std::u16string_view path = {}) const;
  int32_t get_int(std::string_view path = {}) const;

  // Keys, children, sorting, merging, swapping.
  int32_t get_keys_w(std::u16string_view path, std::vector<std::u16string>& out) const;
  int32_t get_keys(std::string_view path, std::vector<std::string>& out) const;
  int32_t get_children_w(std::u16string_view path, std::vector<JsonNode>& out) const;
  int32_t get_children(std::string_view path, std::vector<JsonNode>& out) const;
  bool sort_keys_w(std::u16string_view path = {}, int32_t descending = 0, bool case_insensitive = false);
  bool sort_keys(std::string_view path = {}, int32_t descending = 0, bool case_insensitive = false);
  void sort_w(std::u16string_view path, const JsonNodeComparator& compare, int32_t user = 0, int32_t unused = 0);
  void sort(std::string_view path, const JsonNodeComparator& compare, int32_t user = 0, int32_t unused = 0);
  bool merge_json_w(std::u16string_view path, std::u16string_view text, int32_t options = 1,
                    bool add_missing = false);
  bool merge_json(std::string_view path, std::string_view text, int32_t options = 1, bool add_missing = false);
  bool copy_members(std::string_view path, const JsonNode& source);
  bool append_items(std::string_view path, const JsonNode& source);
  bool swap(std::string_view path, const JsonNode& other);

 protected:
  JsonNodeRecord* node_ = nullptr;
};

}  // namespace korvex
