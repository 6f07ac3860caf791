// JsonDocument: a JsonNode that owns its root and the whole tree under it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json_node.h"
#include "util/json_parser.h"

namespace korvex {

class JsonDocument : public JsonNode {
 public:
  JsonDocument() = default;
  ~JsonDocument() { release(); }
  JsonDocument(const JsonDocument&) = delete;
  JsonDocument& operator=(const JsonDocument&) = delete;
  JsonDocument(JsonDocument&& other) noexcept;
  JsonDocument& operator=(JsonDocument&& other) noexcept;

  // Frees the root and its tree; the document then has no root.
  void release() { clear_root(); }
  // A new document owning a deep copy of this one's tree.
  JsonDocument clone() const;

  // The load operations always start from a fresh root; without a text the
  // document holds an empty object. Options, result code and error position
  // are those of parse_json_into.
  bool load_text();
  bool load_text(std::string_view text, int32_t options = JSON_DECODE_UNICODE, int32_t* code = nullptr,
                 int32_t* error_position = nullptr);
  bool load_bytes(std::u16string_view text, int32_t options = JSON_DECODE_UNICODE, int32_t* code = nullptr,
                  int32_t* error_position = nullptr);
  void clear_root();
  // The parse operations keep the root node (making one when there is none)
  // and parse into it. A text that does not parse leaves the root null, so
  // every read gives the empty text or 0.
  bool parse_bytes(std::u16string_view text, int32_t options = JSON_DECODE_UNICODE, int32_t* code = nullptr,
                   int32_t* error_position = nullptr);
  bool parse_text(std::string_view text, int32_t options = JSON_DECODE_UNICODE, int32_t* code = nullptr,
                  int32_t* error_position = nullptr);
  bool parse_utf8(std::string_view text, int32_t options = JSON_DECODE_UNICODE, int32_t* code = nullptr,
                  int32_t* error_position = nullptr);

 private:
  static JsonNodeRecord* make_root();
};

}  // namespace korvex
