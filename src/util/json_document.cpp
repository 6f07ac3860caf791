/*
 * Owns one JsonNodeRecord tree through node_ and frees it on release, move-assignment and
 * destruction. The load calls discard the old tree before parsing. The parse calls parse into
 * whatever root is already there, making an empty object root only when there is none. UTF-8 text
 * is widened to UTF-16 first, and all parsing goes through parse_json_into. JsonNode::parse_into
 * parses into the node that find_or_create_node gives for a path in any tree.
 */
#include "util/json_document.h"

#include <utility>

namespace korvex {

// The source is left with a null root, so its destructor's release frees nothing.
JsonDocument::JsonDocument(JsonDocument&& other) noexcept { node_ = std::exchange(other.node_, nullptr); }

JsonDocument& JsonDocument::operator=(JsonDocument&& other) noexcept {
  // Without this check a self-move would free the tree and then take back the null pointer it just
  // stored.
  if (this != &other) {
    clear_root();
    node_ = std::exchange(other.node_, nullptr);
  }
  return *this;
}

JsonDocument JsonDocument::clone() const {
  JsonDocument copy;
  if (node_) {
    copy.node_ = node_deep_copy(node_);
    // The copy's top node is new, so the root mark is set on it here.
    copy.node_->root = true;
  }
  return copy;
}

JsonNodeRecord* JsonDocument::make_root() {
  JsonNodeRecord* root = node_new_object();
  root->root = true;
  return root;
}

void JsonDocument::clear_root() {
  node_free(node_);
  node_ = nullptr;
}

bool JsonDocument::load_text() {
  // The no-text load replaces any tree with a new empty object.
  clear_root();
  node_ = make_root();
  return true;
}

bool JsonDocument::load_bytes(std::u16string_view text, int32_t options, int32_t* code, int32_t* error_position) {
  clear_root();
  // Clearing first leaves node_ null, so parse_bytes makes a fresh root to parse into.
  return parse_bytes(text, options, code, error_position);
}

bool JsonDocument::load_text(std::string_view text, int32_t options, int32_t* code, int32_t* error_position) {
  return load_bytes(json_utf8_to_utf16(text), options, code, error_position);
}

bool JsonDocument::parse_bytes(std::u16string_view text, int32_t options, int32_t* code, int32_t* error_position) {
  if (!node_) node_ = make_root();
  // The code is reported on failure as well; only JSON_OK counts as success.
  int32_t result = parse_json_into(node_, text, options, error_position);
  if (code) *code = result;
  return result == JSON_OK;
}

bool JsonDocument::parse_text(std::string_view text, int32_t options, int32_t* code, int32_t* error_position) {
  return parse_bytes(json_utf8_to_utf16(text), options, code, error_position);
}

bool JsonDocument::parse_utf8(std::string_view text, int32_t options, int32_t* code, int32_t* error_position) {
  return parse_bytes(json_utf8_to_utf16(text), options, code, error_position);
}

}  // namespace korvex

#include "util/json_path.h"

namespace korvex {

bool JsonNode::parse_into_w(std::u16string_view path, std::u16string_view text, int32_t options) {
  JsonNodeRecord* target = find_or_create_node(node_, path);
  // When there is no node for the path, this returns false without parsing.
  if (!target) return false;
  return parse_json_into(target, text, options) == JSON_OK;
}

bool JsonNode::parse_into(std::string_view path, std::string_view text, int32_t options) {
  return parse_into_w(json_utf8_to_utf16(path), json_utf8_to_utf16(text), options);
}

}  // namespace korvex
