// The JSON parser: turns text into a node tree under a target node. It is
// lenient (apostrophe quotes, unquoted keys, optional and repeated commas in
// arrays, trailing commas) and never recurses: open containers wait on an
// explicit stack, so nesting is limited only by memory.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/json_node.h"

namespace korvex {

// Options.
inline constexpr int32_t JSON_DECODE_UNICODE = 1;  // decode \uXXXX in keys and strings
inline constexpr int32_t JSON_IGNORE_OUTSIDE = 2;  // skip characters outside the root container

// Result codes.
inline constexpr int32_t JSON_OK = 0;
inline constexpr int32_t JSON_ERR_TEXT = -2;       // no target, or an empty text
inline constexpr int32_t JSON_ERR_MEMORY = -3;
inline constexpr int32_t JSON_ERR_STRUCTURE = -4;  // a container or key where none is accepted
inline constexpr int32_t JSON_ERR_UNCLOSED = -5;   // the text ended with containers open
inline constexpr int32_t JSON_ERR_VALUE = -6;      // not a string, number, true, false or null
inline constexpr int32_t JSON_ERR_QUOTE = -7;      // the text ended inside quotes

// Parses `text` (up to its first zero unit) into `target`, replacing what
// it held. On failure the target is left null (for JSON_ERR_TEXT untouched)
// and `error_position` names the character where parsing stopped.
int32_t parse_json_into(JsonNodeRecord* target, std::u16string_view text, int32_t options = JSON_DECODE_UNICODE,
                        int32_t* error_position = nullptr);

// A strict RFC 8259 reading (double quotes only, no trailing or missing
// commas, nothing after the value but blanks). \u escapes are always decoded;
// duplicate keys keep the later value at the first key's place. Numbers keep
// their source text. Gives JSON_OK or the code of the first fault.
int32_t parse_json_strict(JsonNodeRecord* target, std::u16string_view text, int32_t* error_position = nullptr);

// Decodes the escapes of a key or string text, appending the result to `out`.
// `after_text_start` tells whether a character precedes `text` in the key or
// string it belongs to (a quote does); `previous` is that character.
void unescape_json_text(std::u16string& out, std::u16string_view text, int32_t options,
                        bool after_text_start = false, char16_t previous = 0);

// JSON_TYPE_INT64, JSON_TYPE_DOUBLE, or 0 when the text is no number.
int32_t is_json_number(std::u16string_view text);

}  // namespace korvex
