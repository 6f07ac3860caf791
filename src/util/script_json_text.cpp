/*
 * Writes the texts a script engine would give for a JSON node: stringify builds compact JSON text,
 * string_form gives String(value), and js_number_text formats numbers for both. Strings are stored
 * as UTF-16 and leave here as UTF-8, with surrogate pairs joined. append_quoted applies the same
 * escape rules to string values and to object keys.
 */
#include "util/script_json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "util/json_node.h"
#include "util/text_codec.h"

namespace korvex {

namespace script_text {
namespace {

bool needs_unicode_escape(char16_t c) {
  return c <= 0x1f || (c >= 0x7f && c <= 0x9f) || c == 0xad || (c >= 0x600 && c <= 0x604) || c == 0x70f ||
         c == 0x17b4 || c == 0x17b5 || (c >= 0x200c && c <= 0x200f) || (c >= 0x2028 && c <= 0x202f) ||
         (c >= 0x2060 && c <= 0x206f) || c == 0xfeff || c >= 0xfff0;
}

void append_quoted(std::string& out, std::u16string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t c = text[i];
    switch (c) {
      case u'\b': out += "\\b"; continue;
      case u'\t': out += "\\t"; continue;
      case u'\n': out += "\\n"; continue;
      case u'\f': out += "\\f"; continue;
      case u'\r': out += "\\r"; continue;
      case u'"': out += "\\\""; continue;
      case u'\\': out += "\\\\"; continue;
      default: break;
    }
    if (needs_unicode_escape(c)) {
      out += "\\u";
      out += kHex[(c >> 12) & 0xF];
      out += kHex[(c >> 8) & 0xF];
      out += kHex[(c >> 4) & 0xF];
      out += kHex[c & 0xF];
    } else if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      append_utf8(out, 0x10000 + ((static_cast<char32_t>(c) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      append_utf8(out, 0xFFFD);  // an unpaired surrogate has no UTF-8 form
    } else {
      append_utf8(out, c);
    }
  }
  out += '"';
}

}  // namespace

double number_of(const JsonNodeRecord* n) {
  // Integers are read as doubles, so both number types share one formatting path.
  return n->type == JSON_TYPE_INT64 ? static_cast<double>(n->value.i) : n->value.d;
}

void stringify(const JsonNodeRecord* n, std::string& out) {
  switch (n->type) {
    case JSON_TYPE_BOOL:
      out += n->value.i ? "true" : "false";
      return;
    case JSON_TYPE_INT64:
    case JSON_TYPE_DOUBLE: {
      const double d = number_of(n);
      out += std::isfinite(d) ? js_number_text(d) : "null";
      return;
    }
    case JSON_TYPE_STRING:
      append_quoted(out, n->text);
      return;
    case JSON_TYPE_ARRAY: {
      out += '[';
      for (std::size_t i = 0; i < n->items.size(); ++i) {
        if (i) out += ',';
        stringify(n->items[i], out);
      }
      out += ']';
      return;
    }
    case JSON_TYPE_OBJECT: {
      out += '{';
      for (std::size_t i = 0; i < n->items.size(); ++i) {
        if (i) out += ',';
        append_quoted(out, n->items[i]->key);
        out += ':';
        stringify(n->items[i], out);
      }
      out += '}';
      return;
    }
    // Null and any other type write null.
    default:
      out += "null";
  }
}

// JavaScript's String(value); null inside an array joins as the empty text.
std::string string_form(const JsonNodeRecord* n) {
  switch (n->type) {
    case JSON_TYPE_NULL:
      return {};
    case JSON_TYPE_BOOL:
      return n->value.i ? "true" : "false";
    case JSON_TYPE_INT64:
    case JSON_TYPE_DOUBLE:
      return js_number_text(number_of(n));
    case JSON_TYPE_STRING:
      return utf16_to_utf8(n->text);
    case JSON_TYPE_OBJECT:
      return "[object Object]";
    // Array items join with commas and nested arrays flatten: [1,null,[2,3]] gives "1,,2,3".
    case JSON_TYPE_ARRAY: {
      std::string out;
      for (std::size_t i = 0; i < n->items.size(); ++i) {
        if (i) out += ',';
        out += string_form(n->items[i]);
      }
      return out;
    }
    default:
      return {};
  }
}

}  // namespace script_text

std::string js_number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  if (value == 0) return "0";
  std::string out;
  if (value < 0) {
    out += '-';
    value = -value;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back to the same double, in
  // the form "d.ddde+XX". The mantissa's digits without the point, together with the exponent,
  // then place the point by JavaScript's rules.
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(p - buf));
  const std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_pos + 1);
  // from_chars takes no leading '+', so it is removed before the exponent is read.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // value = 0.digits * 10^n
  // Examples: 100 prints as "1e+02", giving digits "1" and n = 3, so "100". 1.5 gives digits "15"
  // and n = 1, so "1.5". 0.001 gives n = -2, so "0.001". 1e-7 gives n = -6, outside the range, so
  // "1e-7". 1e21 gives n = 22, so "1e+21".
  if (k <= n && n <= 21) {
    out += digits;
    out.append(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, static_cast<std::size_t>(n));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-n), '0');
    out += digits;
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += n - 1 >= 0 ? '+' : '-';
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

}  // namespace korvex
