/*
 * Builds a JsonNodeRecord tree under a caller's target node from UTF-16 text, in a lenient mode
 * and a strict mode. In the lenient path, LenientParser::run walks the text once and opens
 * containers itself. It hands each other non-blank character to a scanner chosen by the innermost
 * open container, and that scanner consumes one whole array item or object member, classifies it
 * and attaches it. The strict path, StrictParser, alternates between reading one value and reading
 * the separators or closings after it. Both keep open containers on an explicit stack instead of
 * recursing, clear the target on failure and report where parsing stopped.
 */
#include "util/json_parser.h"

#include <new>
#include <vector>

namespace korvex {

namespace {

// States of an open container: waiting for a member name, waiting for a value, or just past a
// nested container, where one comma may be consumed.
constexpr int kExpectKey = 1;
constexpr int kExpectValue = 2;
constexpr int kAfterValue = 3;

// Only these four count as blanks between tokens; other control characters are token text.
inline bool is_blank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }
// Lenient text may use either quote, but a quoted run ends only at the same quote that opened it.
inline bool is_quote(char16_t c) { return c == u'"' || c == u'\''; }

// The -1 result lets the lenient path leave an escape as text and the strict path reject it.
inline int hex_value(char16_t c) {
  if (c >= u'0' && c <= u'9') return c - u'0';
  if (c >= u'a' && c <= u'f') return c - u'a' + 10;
  if (c >= u'A' && c <= u'F') return c - u'A' + 10;
  return -1;
}

// A classified scalar value, ready to be stored.
struct Scalar {
  int32_t type = JSON_TYPE_NULL;
  double d = 0;
  // Also holds booleans as 0 or 1.
  int64_t i = 0;
  // A view into the parsed text, so it is valid only while that text is.
  std::u16string_view number_text;  // numbers keep their source text
  std::u16string str;
};

// Single-use parse state. key_start_ and key_len_ carry a member name from scan_in_object to
// open_container when that member's value is a container.
class LenientParser {
 public:
  LenientParser(JsonNodeRecord* target, std::u16string_view text, int32_t options)
      : target_(target), s_(text), n_(text.size()), options_(options) {}

  // Visits positions up to and including n_, where at() yields zero, which is skipped. A scanner
  // leaves i on the last character it used, usually the ',' or closing bracket, and the loop's ++i
  // steps past it. Example: in [1,2] the array scanner stops on ',' after reading 1, and the next
  // pass starts at 2.
  int32_t run(int32_t* error_position) {
    stack_.reserve(64);
    node_clear(target_);
    size_t i = 0;
    int32_t code = JSON_OK;
    for (; i <= n_; ++i) {
      char16_t c = at(i);
      if (c == 0 || is_blank(c)) continue;
      if (c == u'{') code = open_container(i, true);
      else if (c == u'[') code = open_container(i, false);
      else code = scan_token(i);
      if (code != JSON_OK) break;
    }
    // Containers still open at the end make the text unclosed; the reported position is one past
    // the text.
    if (code == JSON_OK && !stack_.empty()) {
      code = JSON_ERR_UNCLOSED;
      error_pos_ = n_ + 1;
    }
    if (code != JSON_OK) {
      node_clear(target_);
      if (error_position) *error_position = int32_t(error_pos_);
      return code;
    }
    // A top-level scalar is written only now, because pending_scalar_ is dropped if a container
    // opens after it.
    if (pending_scalar_) store_scalar_into(target_, whole_);
    return JSON_OK;
  }

 private:
  struct Entry {
    JsonNodeRecord* node;
    int state;
  };

  // Reading at or past n_ yields zero, so lookaheads such as at(i + 1) need no bounds check.
  char16_t at(size_t i) const { return i < n_ ? s_[i] : u'\0'; }

  // Records where parsing stopped and passes the code through, so callers can write return
  // fail(...).
  int32_t fail(int32_t code, size_t position) {
    error_pos_ = position;
    return code;
  }

  // The pending key's text, unescaped.
  std::u16string pending_key() {
    std::u16string key;
    // Empty when no key is pending or the key was quoted empty.
    if (key_start_ >= 0 && key_len_ > 0) {
      size_t start = size_t(key_start_);
      // Clamped because an escape skip can count past the end of the text.
      size_t len = start >= n_ ? 0 : std::min(key_len_, n_ - start);
      unescape_json_text(key, s_.substr(start, len), options_);
    }
    return key;
  }

  // At top level the target itself becomes the container, and it is remade only when its type
  // differs. A second top-level container of the same kind therefore reuses the target and adds to
  // what the first one built.
  int32_t open_container(size_t i, bool object) {
    if (stack_.empty()) {
      if (pending_scalar_) {
        // The target logically holds the top-level scalar, not a container.
        node_clear(target_);
        pending_scalar_ = false;
      }
      if (object) {
        if (target_->type != JSON_TYPE_OBJECT) node_make_object(target_);
      } else {
        if (target_->type != JSON_TYPE_ARRAY) node_make_array(target_);
      }
      stack_.push_back({target_, object ? kExpectKey : kExpectValue});
      return JSON_OK;
    }
    Entry top = stack_.back();
    // A container is accepted only where a value is due. For example, { { fails because the outer
    // object is waiting for a key.
    if (top.state != kExpectValue) return fail(JSON_ERR_STRUCTURE, i);
    JsonNodeRecord* child = nullptr;
    if (top.node->type == JSON_TYPE_ARRAY) {
      child = object ? node_new_object() : node_new_array();
      array_append_item(top.node, child);
    } else {
      if (key_start_ < 0) return fail(JSON_ERR_STRUCTURE, i);
      // An array value needs a key with characters, while an object value may take a quoted empty
      // key.
      if (!object && key_len_ == 0) return fail(JSON_ERR_STRUCTURE, i);
      std::u16string key = pending_key();
      child = object ? node_new_object() : node_new_array();
      object_set_member(top.node, key, child);
    }
    // The parent keeps kExpectValue; closing this child moves the parent to kAfterValue.
    stack_.push_back({child, object ? kExpectKey : kExpectValue});
    return JSON_OK;
  }

  int32_t scan_token(size_t& i) {
    if (stack_.empty()) return scan_outside(i);
    if (stack_.back().node->type == JSON_TYPE_ARRAY) return scan_in_array(i);
    return scan_in_object(i);
  }

  // A character outside any container makes the whole text one scalar. The
  // text is classified once; re-applying it for every later character would
  // make a long top-level value quadratic.
  int32_t scan_outside(size_t) {
    // With JSON_IGNORE_OUTSIDE such characters are skipped, so text around the root container is
    // ignored.
    if (options_ & JSON_IGNORE_OUTSIDE) return JSON_OK;
    if (!whole_done_) {
      whole_done_ = true;
      // Classifies the whole text from position 0, containers included. For example, [1] x fails
      // as JSON_ERR_VALUE at position 0.
      whole_code_ = classify(0, n_, whole_);
    }
    if (whole_code_ != JSON_OK) return fail(whole_code_, 0);
    pending_scalar_ = true;
    return JSON_OK;
  }

  // Reads one item from i and stops on the ',' or ']' that ends it, or at the end of the text;
  // quotes and backslash escapes hide those characters. An empty item is skipped, so [1,,2] and
  // [1,] give two items and one item.
  int32_t scan_in_array(size_t& i) {
    Entry& top = stack_.back();
    // Kept in a local because top dangles once a ']' pops the stack.
    JsonNodeRecord* array = top.node;
    // kAfterValue is set only when a nested container closes; a comma right after it is consumed
    // here.
    if (top.state == kAfterValue) {
      top.state = kExpectValue;
      if (at(i) == u',') return JSON_OK;
    }
    size_t vstart = i;
    size_t count = 0;
    char16_t quote = 0;
    while (i < n_) {
      char16_t c = s_[i];
      if (!quote && is_blank(c)) {
        ++i;
        // Leading blanks move the item start; blanks after the first counted character are skipped
        // but not counted.
        if (count == 0) vstart = i;
        continue;
      }
      if (is_quote(c)) {
        if (!quote) quote = c;
        else if (c == quote) quote = 0;
        ++i;
        ++count;
        continue;
      }
      if (c == u'\\') {
        size_t step = at(i + 1) == u'u' ? 6 : 2;
        i += step;
        count += step;
        continue;
      }
      if (!quote) {
        if (c == u'{' || c == u'[') {
          // A container may only start an item; after other characters, as in [a{, it fails at the
          // item start.
          if (count == 0) return open_container(i, c == u'{');
          return fail(JSON_ERR_VALUE, vstart);
        }
        if (c == u']') {
          // ']' closes the array before the pending item is appended to the kept pointer; i stays
          // on ']' so run steps past it.
          stack_.pop_back();
          if (!stack_.empty()) stack_.back().state = kAfterValue;
          if (count == 0) return JSON_OK;
          break;
        }
        if (c == u',') break;
      }
      ++i;
      ++count;
    }
    // Text that ends inside quotes reports the item start.
    if (quote) return fail(JSON_ERR_QUOTE, vstart);
    if (count == 0) return JSON_OK;
    Scalar v;
    int32_t code = classify(vstart, count, v);
    if (code != JSON_OK) return code;
    array_append_item(array, make_node(v));
    return JSON_OK;
  }

  // Reads one member: an optional quoted or bare key, ':', and a scalar value, ending on ',', '}'
  // or the end of the text. A container value is handed to open_container with the key left
  // pending.
  int32_t scan_in_object(size_t& i) {
    Entry& top = stack_.back();
    JsonNodeRecord* object = top.node;
    // Without a comma the next member is read directly, so {a:{} b:1} gives two members.
    if (top.state == kAfterValue) {
      top.state = kExpectKey;
      if (at(i) == u',') return JSON_OK;
    }
    if (top.state != kExpectKey) return fail(JSON_ERR_STRUCTURE, i);
    // The key start later moves past leading blanks and past an opening quote.
    key_start_ = ptrdiff_t(i);
    key_len_ = 0;
    size_t vstart = 0;
    size_t count = 0;
    bool key_quoted = false;
    bool reading_key = true;
    bool closed_into_parent = false;
    char16_t quote = 0;
    while (i < n_) {
      char16_t c = s_[i];
      if (!quote && is_blank(c)) {
        ++i;
        if (reading_key && key_len_ == 0) key_start_ = ptrdiff_t(i);
        if (!reading_key && count == 0) vstart = i;
        continue;
      }
      if (is_quote(c) && !quote) {
        quote = c;
        ++i;
        if (reading_key) {
          // A quote after bare key characters, as in {ab"c":1}, is a structure error.
          if (key_len_ != 0) return fail(JSON_ERR_STRUCTURE, i);
          key_start_ = ptrdiff_t(i);
        } else {
          ++count;
        }
        continue;
      }
      if (quote && c == quote) {
        quote = 0;
        ++i;
        // After a closing key quote only blanks and ':' may follow; for example, {"a"b:1} fails at
        // b.
        if (reading_key) key_quoted = true;
        else ++count;
        continue;
      }
      if (c == u'\\') {
        size_t step = at(i + 1) == u'u' ? 6 : 2;
        i += step;
        // Escapes count fully toward the key or value length, so the later substring covers them.
        if (reading_key) key_len_ += step;
        else count += step;
        continue;
      }
      if (!quote) {
        if (c == u':' && reading_key) {
          // An empty bare key fails, but "" is allowed. The kExpectValue state set below lets a
          // following container be accepted.
          if (key_len_ == 0 && !key_quoted) return fail(JSON_ERR_STRUCTURE, i);
          ++i;
          vstart = i;
          count = 0;
          stack_.back().state = kExpectValue;
          reading_key = false;
          continue;
        }
        if (c == u'{' || c == u'[') {
          if (count == 0) return open_container(i, c == u'{');
          return fail(JSON_ERR_VALUE, vstart);
        }
        if (c == u'}') {
          stack_.pop_back();
          if (!stack_.empty()) {
            stack_.back().state = kAfterValue;
            closed_into_parent = true;
          }
          // An empty member, as in {} or the trailing comma of {a:1,}, stores nothing.
          if (key_len_ == 0 && !key_quoted) return JSON_OK;
          break;
        }
        if (c == u',') break;
      }
      if (reading_key && key_quoted) return fail(JSON_ERR_STRUCTURE, i);
      ++i;
      if (reading_key) ++key_len_;
      else ++count;
    }
    // A key with no value, as in {a} or {a:,}, fails at the value start.
    if (key_len_ != 0 && count == 0) return fail(JSON_ERR_VALUE, vstart);
    if (quote) return fail(JSON_ERR_QUOTE, key_len_ != 0 ? size_t(key_start_) : vstart);
    // After ',' or at the end of the text the object waits for its next key. When '}' closed it
    // into a parent, the parent's kAfterValue must stand.
    if (!closed_into_parent && !stack_.empty() && stack_.back().node == object)
      stack_.back().state = kExpectKey;
    Scalar v;
    int32_t code = classify(vstart, count, v);
    if (code != JSON_OK) return code;
    std::u16string key = pending_key();
    object_set_member(object, key, make_node(v));
    // Cleared so open_container sees no pending key until the next member sets one.
    key_start_ = -1;
    key_len_ = 0;
    return JSON_OK;
  }

  // Classifies `count` characters from `start` (clamped to the text).
  int32_t classify(size_t start, size_t count, Scalar& out) {
    // Clamping keeps escape skips that ran past the end from reading outside the text.
    if (start > n_) start = n_;
    if (count > n_ - start) count = n_ - start;
    std::u16string_view v = s_.substr(start, count);
    if (!v.empty() && is_quote(v[0])) {
      if (v.size() < 2 || v.back() != v[0]) return fail(JSON_ERR_VALUE, start);
      out.type = JSON_TYPE_STRING;
      out.str.clear();
      // The opening quote is passed as the preceding character, so a string starting with \n gets
      // CR LF.
      unescape_json_text(out.str, v.substr(1, v.size() - 2), options_, true, v[0]);
      return JSON_OK;
    }
    if (v == u"null") {
      out.type = JSON_TYPE_NULL;
      return JSON_OK;
    }
    if (v == u"true" || v == u"false") {
      out.type = JSON_TYPE_BOOL;
      out.i = v[0] == u't' ? 1 : 0;
      return JSON_OK;
    }
    // Numbers keep their source text next to the converted value.
    int32_t kind = is_json_number(v);
    if (kind == JSON_TYPE_DOUBLE) {
      out.type = JSON_TYPE_DOUBLE;
      out.d = json_text_to_double(v);
    } else if (kind == JSON_TYPE_INT64) {
      out.type = JSON_TYPE_INT64;
      out.i = json_text_to_int64(v);
    } else {
      return fail(JSON_ERR_VALUE, start);
    }
    out.number_text = v;
    return JSON_OK;
  }

  // The string is moved out of v, so v's text is empty afterwards.
  static JsonNodeRecord* make_node(Scalar& v) {
    switch (v.type) {
      case JSON_TYPE_BOOL: return node_new_bool(v.i != 0);
      case JSON_TYPE_DOUBLE: return node_new_double(v.d, v.number_text);
      case JSON_TYPE_INT64: return node_new_int64(v.i, v.number_text);
      case JSON_TYPE_STRING: {
        auto* n = node_alloc();
        n->type = JSON_TYPE_STRING;
        n->text = std::move(v.str);
        return n;
      }
      // Null, the only other type classify produces, gets a plain node_alloc().
      default: return node_alloc();
    }
  }

  // Writes into the existing target instead of allocating a node.
  static void store_scalar_into(JsonNodeRecord* node, const Scalar& v) {
    switch (v.type) {
      case JSON_TYPE_BOOL: node_set_bool(node, v.i != 0); break;
      case JSON_TYPE_DOUBLE: node_set_double(node, v.d, v.number_text); break;
      case JSON_TYPE_INT64: node_set_int64(node, v.i, v.number_text); break;
      case JSON_TYPE_STRING: node_set_string(node, v.str); break;
      default: node_set_null(node); break;
    }
  }

  JsonNodeRecord* target_;
  std::u16string_view s_;
  size_t n_;
  int32_t options_;
  std::vector<Entry> stack_;
  // -1 while no key is pending.
  ptrdiff_t key_start_ = -1;
  size_t key_len_ = 0;
  size_t error_pos_ = 0;
  // Cache of the whole-text classification, so scan_outside classifies the text at most once.
  bool whole_done_ = false;
  int32_t whole_code_ = JSON_OK;
  bool pending_scalar_ = false;
  Scalar whole_;
};

}  // namespace

// Copies the runs between backslashes in bulk and decodes each escape. base marks where this
// call's output starts, so earlier contents of out are never taken as the preceding character.
void unescape_json_text(std::u16string& out, std::u16string_view in, int32_t options, bool after_text_start,
                        char16_t previous) {
  const size_t base = out.size();
  out.reserve(base + in.size());
  size_t r = 0;
  while (r < in.size()) {
    // Copy the run up to the next backslash in one go.
    size_t next = in.find(u'\\', r);
    if (next == std::u16string_view::npos) {
      out.append(in.substr(r));
      break;
    }
    out.append(in.substr(r, next - r));
    r = next;
    // A backslash at the very end is kept as is.
    if (r + 1 >= in.size()) {
      out.push_back(u'\\');
      ++r;
      continue;
    }
    char16_t e = in[r + 1];
    switch (e) {
      case u'\\':
      case u'/':
      case u'"': out.push_back(e); r += 2; break;
      case u'b': out.push_back(u'\b'); r += 2; break;
      case u't': out.push_back(u'\t'); r += 2; break;
      case u'r': out.push_back(u'\r'); r += 2; break;
      case u'f': out.push_back(u'\f'); r += 2; break;
      case u'n': {
        // \n is stored as CR LF unless a CR already precedes it or nothing precedes it. Inside a
        // quoted string, \n gives CR LF, while a key that begins with \n gives LF alone.
        bool has_prev = out.size() > base || after_text_start;
        char16_t prev = out.size() > base ? out.back() : previous;
        if (has_prev && prev != u'\r') out.push_back(u'\r');
        out.push_back(u'\n');
        r += 2;
        break;
      }
      case u'u': {
        int unit = -1;
        if ((options & JSON_DECODE_UNICODE) && r + 5 < in.size()) {
          int h0 = hex_value(in[r + 2]), h1 = hex_value(in[r + 3]);
          int h2 = hex_value(in[r + 4]), h3 = hex_value(in[r + 5]);
          if (h0 >= 0 && h1 >= 0 && h2 >= 0 && h3 >= 0) unit = (h0 << 12) | (h1 << 8) | (h2 << 4) | h3;
        }
        if (unit < 0) {
          // Not decoded: the six characters stay as they are.
          out.push_back(u'\\');
          ++r;
        } else {
          if (unit != 0) out.push_back(char16_t(unit));
          r += 6;
        }
        break;
      }
      // Other escapes, such as \', keep the backslash, and the next pass copies the escaped
      // character.
      default:
        out.push_back(u'\\');
        ++r;
        break;
    }
  }
}

int32_t is_json_number(std::u16string_view text) {
  bool first = true, dot = false, exp = false, sign = false, dbl = false;
  for (char16_t c : text) {
    if (c == 0) break;
    if (c <= 32) continue;
    if (first) {
      first = false;
      if (c == u'.') dot = dbl = true;
      else if (!(c == u'+' || c == u'-' || (c >= u'0' && c <= u'9'))) return 0;
      continue;
    }
    if (c >= u'0' && c <= u'9') continue;
    if (c == u'.') {
      if (dot) return 0;
      dot = dbl = true;
    } else if (c == u'e' || c == u'E') {
      if (exp) return 0;
      exp = dbl = true;
    } else if (c == u'+' || c == u'-') {
      if (sign) return 0;
      sign = dbl = true;
    } else {
      return 0;
    }
  }
  // Empty or blank-only text is no number.
  if (first) return 0;
  return dbl ? JSON_TYPE_DOUBLE : JSON_TYPE_INT64;
}

int32_t parse_json_into(JsonNodeRecord* target, std::u16string_view text, int32_t options,
                        int32_t* error_position) {
  if (error_position) *error_position = 0;
  if (!target) return JSON_ERR_TEXT;
  // Only the text before the first zero unit is parsed; an empty remainder returns JSON_ERR_TEXT
  // with the target untouched.
  size_t zero = text.find(u'\0');
  if (zero != std::u16string_view::npos) text = text.substr(0, zero);
  if (text.empty()) return JSON_ERR_TEXT;
  try {
    LenientParser parser(target, text, options);
    return parser.run(error_position);
  } catch (const std::bad_alloc&) {
    node_clear(target);
    return JSON_ERR_MEMORY;
  }
}

namespace {

// Single-use; i_ is the read position shared by all readers and is also the reported error
// position.
class StrictParser {
 public:
  StrictParser(JsonNodeRecord* target, std::u16string_view text) : target_(target), s_(text), n_(text.size()) {}

  int32_t run(int32_t* error_position) {
    node_clear(target_);
    int32_t code = parse();
    if (code != JSON_OK) {
      node_clear(target_);
      if (error_position) *error_position = int32_t(i_);
    }
    return code;
  }

 private:
  char16_t at(size_t i) const { return i < n_ ? s_[i] : u'\0'; }
  void skip_ws() {
    while (i_ < n_ && is_blank(s_[i_])) ++i_;
  }

  // Attaches a new value: the target itself for the top level.
  JsonNodeRecord* place(int32_t type) {
    // A top-level scalar returns the target that run has just cleared, and the caller sets its
    // value afterwards.
    if (stack_.empty()) {
      if (type == JSON_TYPE_OBJECT) node_make_object(target_);
      else if (type == JSON_TYPE_ARRAY) node_make_array(target_);
      return target_;
    }
    // Nested values are attached before they are filled; in an object the key is the last one
    // read_key stored in key_.
    JsonNodeRecord* n = node_alloc();
    n->type = type;
    JsonNodeRecord* top = stack_.back();
    if (top->type == JSON_TYPE_ARRAY) array_append_item(top, n);
    else object_set_member(top, key_, n);
    return n;
  }

  int32_t read_string(std::u16string& out) {
    // at the opening quote
    ++i_;
    out.clear();
    for (;;) {
      if (i_ >= n_) return JSON_ERR_QUOTE;
      char16_t c = s_[i_];
      if (c == u'"') {
        ++i_;
        return JSON_OK;
      }
      // Raw control characters below 0x20 are rejected; they must be escaped.
      if (c < 0x20) return JSON_ERR_VALUE;
      if (c != u'\\') {
        out.push_back(c);
        ++i_;
        continue;
      }
      char16_t e = at(i_ + 1);
      switch (e) {
        case u'"': case u'\\': case u'/': out.push_back(e); break;
        case u'b': out.push_back(u'\b'); break;
        case u'f': out.push_back(u'\f'); break;
        case u'n': out.push_back(u'\n'); break;
        case u'r': out.push_back(u'\r'); break;
        case u't': out.push_back(u'\t'); break;
        case u'u': {
          if (i_ + 5 >= n_) return JSON_ERR_VALUE;
          int unit = 0;
          for (size_t k = 2; k < 6; ++k) {
            int h = hex_value(s_[i_ + k]);
            if (h < 0) return JSON_ERR_VALUE;
            unit = unit * 16 + h;
          }
          out.push_back(char16_t(unit));
          i_ += 6;
          continue;
        }
        default: return JSON_ERR_VALUE;
      }
      i_ += 2;
    }
  }

  // Follows the JSON number grammar: no leading '+', and a leading 0 ends the integer part, so 01
  // fails later at the 1. At least one digit must follow '.' and the exponent letter.
  int32_t read_number() {
    size_t start = i_;
    bool integral = true;
    if (at(i_) == u'-') ++i_;
    if (at(i_) == u'0') {
      ++i_;
    } else if (at(i_) >= u'1' && at(i_) <= u'9') {
      while (at(i_) >= u'0' && at(i_) <= u'9') ++i_;
    } else {
      return JSON_ERR_VALUE;
    }
    if (at(i_) == u'.') {
      integral = false;
      ++i_;
      if (!(at(i_) >= u'0' && at(i_) <= u'9')) return JSON_ERR_VALUE;
      while (at(i_) >= u'0' && at(i_) <= u'9') ++i_;
    }
    if (at(i_) == u'e' || at(i_) == u'E') {
      integral = false;
      ++i_;
      if (at(i_) == u'+' || at(i_) == u'-') ++i_;
      if (!(at(i_) >= u'0' && at(i_) <= u'9')) return JSON_ERR_VALUE;
      while (at(i_) >= u'0' && at(i_) <= u'9') ++i_;
    }
    std::u16string_view text = s_.substr(start, i_ - start);
    // Integers of up to 18 characters, sign included, always fit int64. Longer ones, such as a
    // 19-digit integer, are stored as double.
    if (integral && text.size() <= 18) {
      JsonNodeRecord* n = place(JSON_TYPE_INT64);
      node_set_int64(n, json_text_to_int64(text), text);
    } else {
      JsonNodeRecord* n = place(JSON_TYPE_DOUBLE);
      node_set_double(n, json_text_to_double(text), text);
    }
    return JSON_OK;
  }

  // Matches a prefix only; a following letter, as in truex, is rejected afterwards by the
  // separator loop in parse.
  int32_t read_literal() {
    static constexpr std::u16string_view kTrue = u"true", kFalse = u"false", kNull = u"null";
    std::u16string_view rest = s_.substr(i_);
    if (rest.substr(0, 4) == kTrue) {
      node_set_bool(place(JSON_TYPE_BOOL), true);
      i_ += 4;
    } else if (rest.substr(0, 5) == kFalse) {
      node_set_bool(place(JSON_TYPE_BOOL), false);
      i_ += 5;
    } else if (rest.substr(0, 4) == kNull) {
      place(JSON_TYPE_NULL);
      i_ += 4;
    } else {
      return JSON_ERR_VALUE;
    }
    return JSON_OK;
  }

  // Reads a member name and its colon.
  int32_t read_key() {
    // Returns JSON_ERR_UNCLOSED when the text ends where a key or colon is due and
    // JSON_ERR_STRUCTURE for any other character, so {"a":1,} fails.
    skip_ws();
    if (at(i_) != u'"') return i_ >= n_ ? JSON_ERR_UNCLOSED : JSON_ERR_STRUCTURE;
    int32_t code = read_string(key_);
    if (code != JSON_OK) return code;
    skip_ws();
    if (at(i_) != u':') return i_ >= n_ ? JSON_ERR_UNCLOSED : JSON_ERR_STRUCTURE;
    ++i_;
    return JSON_OK;
  }

  // Alternates two phases. The first reads one value, where opening a non-empty object also reads
  // its first key. The second consumes closings and at most one comma. An empty container falls
  // through to the second phase like a scalar.
  int32_t parse() {
    int32_t code = JSON_OK;
    for (;;) {
      // A value.
      skip_ws();
      // Empty or blank text gives JSON_ERR_TEXT; text ending where a value is due inside a
      // container gives JSON_ERR_UNCLOSED.
      if (i_ >= n_) return stack_.empty() ? JSON_ERR_TEXT : JSON_ERR_UNCLOSED;
      char16_t c = s_[i_];
      if (c == u'{' || c == u'[') {
        JsonNodeRecord* n = place(c == u'{' ? JSON_TYPE_OBJECT : JSON_TYPE_ARRAY);
        stack_.push_back(n);
        ++i_;
        skip_ws();
        if (at(i_) == (c == u'{' ? u'}' : u']')) {
          ++i_;
          stack_.pop_back();
        } else if (c == u'{') {
          if ((code = read_key()) != JSON_OK) return code;
          continue;
        } else {
          continue;
        }
      } else if (c == u'"') {
        std::u16string str;
        if ((code = read_string(str)) != JSON_OK) return code;
        node_set_string(place(JSON_TYPE_STRING), str);
      } else if (c == u'-' || (c >= u'0' && c <= u'9')) {
        if ((code = read_number()) != JSON_OK) return code;
      } else {
        if ((code = read_literal()) != JSON_OK) return code;
      }
      // After a value: separators and closings.
      for (;;) {
        skip_ws();
        // Once the root closes, only blanks may follow; for example, [1] 2 fails at the 2.
        if (stack_.empty()) return i_ >= n_ ? JSON_OK : JSON_ERR_VALUE;
        if (i_ >= n_) return JSON_ERR_UNCLOSED;
        JsonNodeRecord* top = stack_.back();
        char16_t d = s_[i_];
        bool is_object = top->type == JSON_TYPE_OBJECT;
        // Closers must match the innermost container, so [1} fails as a structure error.
        if (d == (is_object ? u'}' : u']')) {
          ++i_;
          stack_.pop_back();
          continue;
        }
        if (d != u',') return JSON_ERR_STRUCTURE;
        ++i_;
        // An array comma needs a value next, so [1,] fails on ']' in read_literal.
        if (is_object && (code = read_key()) != JSON_OK) return code;
        break;
      }
    }
  }

  JsonNodeRecord* target_;
  std::u16string_view s_;
  size_t n_;
  size_t i_ = 0;
  std::vector<JsonNodeRecord*> stack_;
  std::u16string key_;
};

}  // namespace

// Unlike parse_json_into, this does not cut the text at a zero unit. Empty text reaches the
// parser, which clears the target and returns JSON_ERR_TEXT.
int32_t parse_json_strict(JsonNodeRecord* target, std::u16string_view text, int32_t* error_position) {
  if (error_position) *error_position = 0;
  if (!target) return JSON_ERR_TEXT;
  try {
    StrictParser parser(target, text);
    return parser.run(error_position);
  } catch (const std::bad_alloc&) {
    node_clear(target);
    return JSON_ERR_MEMORY;
  }
}

}  // namespace korvex
