/*
 * Writes a node tree as UTF-16 JSON text without recursion. An explicit stack of frames, each
 * holding a container and the position of its next child, takes the place of the call stack, and
 * each loop turn either closes the top container or writes its next child. escape_text and
 * write_scalar handle keys and leaf values. The JsonNode methods find the node a path names and
 * convert the result to the caller's encoding.
 */
#include "util/json_serializer.h"

#include <vector>

#include "util/json_path.h"
#include "util/text_codec.h"

namespace korvex {

namespace {

const char16_t kHex[] = u"0123456789abcdef";

// Control characters without a short escape are written as \u00XX so the
// output is always valid JSON.
void escape_text(std::u16string& out, const std::u16string& text, bool is_key) {
  for (char16_t c : text) {
    switch (c) {
      case u'\\': out += u"\\\\"; break;
      case u'"': out += u"\\\""; break;
      // '/' is escaped only inside keys; string values keep it as it is.
      case u'/':
        if (is_key) out += u"\\/";
        else out.push_back(c);
        break;
      case u'\b': out += u"\\b"; break;
      case u'\t': out += u"\\t"; break;
      case u'\n': out += u"\\n"; break;
      case u'\f': out += u"\\f"; break;
      case u'\r': out += u"\\r"; break;
      default:
        if (c < 0x20) {
          out += u"\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xf]);
        } else {
          out.push_back(c);
        }
    }
  }
}

void write_scalar(std::u16string& out, const JsonNodeRecord* n, bool escape) {
  switch (n->type) {
    case JSON_TYPE_BOOL: out += n->value.i ? u"true" : u"false"; break;
    case JSON_TYPE_DOUBLE:
    case JSON_TYPE_INT64: out += n->text; break;
    case JSON_TYPE_STRING:
      out.push_back(u'"');
      if (escape) escape_text(out, n->text, false);
      else out += n->text;
      out.push_back(u'"');
      break;
    // Any type other than bool, number or string comes out as null.
    default: out += u"null"; break;
  }
}

void write_tabs(std::u16string& out, int depth) { out.append(size_t(depth), u'\t'); }

struct Frame {
  const JsonNodeRecord* node;
  size_t next;  // the next child to write
  int depth;    // the depth the children are written at
};

}  // namespace

std::u16string serialize_to_utf16(const JsonNodeRecord* node, bool pretty, bool escape, int32_t initial_capacity) {
  std::u16string out;
  if (!node) return out;
  out.reserve(size_t(initial_capacity > 0 ? initial_capacity : 1024));
  auto open = [&](const JsonNodeRecord* n, int depth, std::vector<Frame>& stack) {
    if (n->type == JSON_TYPE_OBJECT) {
      out.push_back(u'{');
      if (pretty) out += u"\r\n";
    } else {
      out.push_back(u'[');
    }
    // The frame's depth is one more than the opened node's: the level its children are indented
    // to.
    stack.push_back({n, 0, depth + 1});
  };
  std::vector<Frame> stack;
  // A lone scalar is written bare, with no frame.
  if (node->type != JSON_TYPE_OBJECT && node->type != JSON_TYPE_ARRAY) {
    write_scalar(out, node, escape);
    return out;
  }
  open(node, 0, stack);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const JsonNodeRecord* n = f.node;
    const bool object = n->type == JSON_TYPE_OBJECT;
    if (f.next > 0) {
      // The previous child is complete: separate it from the next one.
      if (f.next < n->items.size()) out.push_back(u',');
      // In pretty objects a line break follows every member, the last one too, so the closing
      // brace starts its own line.
      if (object && pretty) out += u"\r\n";
    }
    if (f.next >= n->items.size()) {
      int depth = f.depth - 1;
      stack.pop_back();
      if (object) {
        // Example: a pretty {"a":1} at the top gives "{\r\n\t"a":1\r\n}". The top-level brace gets
        // no tabs because its depth is 0.
        if (pretty && depth > 0) write_tabs(out, depth);
        out.push_back(u'}');
      } else {
        out.push_back(u']');
      }
      continue;
    }
    // next is advanced before open(), because open()'s push_back may move the stack and leave f
    // dangling.
    const JsonNodeRecord* child = n->items[f.next++];
    const int depth = f.depth;
    if (object) {
      if (pretty && depth > 0) write_tabs(out, depth);
      out.push_back(u'"');
      if (escape) escape_text(out, child->key, true);
      else out += child->key;
      out += u"\":";
    }
    if (child->type == JSON_TYPE_OBJECT || child->type == JSON_TYPE_ARRAY) {
      open(child, depth, stack);  // may invalidate f
    } else {
      write_scalar(out, child, escape);
    }
  }
  return out;
}

std::u16string JsonNode::to_json_w(std::u16string_view path, bool pretty, bool escape,
                                   int32_t initial_capacity) const {
  // A path that names no node gives the empty string.
  return serialize_to_utf16(find_node(node_, path), pretty, escape, initial_capacity);
}

std::string JsonNode::to_json(std::string_view path, bool pretty, bool escape, int32_t initial_capacity) const {
  // The path is read as UTF-8 and the text is converted by utf16_to_gbk; to_json_utf8 differs only
  // in giving UTF-8.
  return utf16_to_gbk(to_json_w(json_utf8_to_utf16(path), pretty, escape, initial_capacity));
}

std::string JsonNode::to_json_utf8(std::string_view path, bool pretty, bool escape,
                                   int32_t initial_capacity) const {
  return json_utf16_to_utf8(to_json_w(json_utf8_to_utf16(path), pretty, escape, initial_capacity));
}

}  // namespace korvex
