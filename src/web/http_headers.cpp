/*
 * Splits, searches, trims and rewrites CR LF header blocks and "; "-joined cookie texts as plain
 * byte strings, keeping no state between calls. split_text underlies most of the rest:
 * normalize_header_names, get_header_value and merge_cookies each split their input into lines or
 * items, work on the pieces and join them again. merge_cookies chains cookie_name,
 * cookie_list_has_name and remove_duplicate_items, which relies on split_text or split_characters
 * and on find_list_item. Case-insensitive matching covers ASCII letters only.
 */
#include "web/http_headers.h"

#include <algorithm>

#include "util/quote_macro.h"

namespace korvex {

using http_detail::find_ignore_case;
using http_detail::split_text;
using http_detail::trim_spaces;

namespace http_detail {

std::vector<std::string> split_text(std::string_view text, std::string_view separator) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  // An empty separator would never move pos forward, so the whole text comes back as one item.
  if (separator.empty()) {
    items.emplace_back(text);
    return items;
  }
  std::size_t pos = 0;
  // Each round takes the text up to the next separator and jumps past it; a separator at the very
  // end leaves pos equal to the size, so no empty last item is made. Example: "a;;b;" split at ";"
  // gives "a", "", "b".
  while (pos < text.size()) {
    std::size_t hit = text.find(separator, pos);
    if (hit == std::string_view::npos) {
      items.emplace_back(text.substr(pos));
      break;
    }
    items.emplace_back(text.substr(pos, hit - pos));
    pos = hit + separator.size();
  }
  return items;
}

static char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::size_t find_ignore_case(std::string_view text, std::string_view needle, std::size_t from) {
  // A start past the end finds nothing; a start equal to the size still lets an empty needle match
  // there.
  if (from > text.size()) return std::string_view::npos;
  if (needle.empty()) return from;
  auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(), needle.begin(),
                        needle.end(), [](char a, char b) { return lower_ascii(a) == lower_ascii(b); });
  if (it == text.end()) return std::string_view::npos;
  return static_cast<std::size_t>(it - text.begin());
}

// Only the space character is trimmed, not tabs or line breaks; a text of spaces alone gives an
// empty string.
std::string trim_spaces(std::string_view text) {
  std::size_t b = text.find_first_not_of(' ');
  if (b == std::string_view::npos) return {};
  std::size_t e = text.find_last_not_of(' ');
  return std::string(text.substr(b, e - b + 1));
}

bool wants_default_header(const DefaultHeader& header, std::string_view block, int method) {
  if (header.post_only && method != 1) return false;
  // The probe may match anywhere in the block, value text included, and in any letter case it
  // counts as present.
  return find_ignore_case(block, header.probe) == std::string_view::npos;
}

}  // namespace http_detail

std::string capitalize_first_letter(std::string_view text) {
  std::string out(text);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Example: "x-forwarded-for: a\r\nbad line\r\naccept: b\r\n" becomes "X-Forwarded-For:
// a\r\nAccept: b"; the line without a colon goes, and the final CR LF goes because split_text
// yields no empty item after it.
std::string normalize_header_names(std::string_view block) {
  std::string out;
  bool first = true;
  for (const std::string& line : split_text(block, "\r\n")) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view name(line.data(), colon);
    std::string new_name;
    if (name.find('-') != std::string_view::npos) {
      // Two dashes in a row keep their empty part, so the name keeps its length.
      std::size_t pos = 0;
      while (true) {
        std::size_t dash = name.find('-', pos);
        // When no dash remains, substr with npos takes the rest of the name as the last part.
        new_name += capitalize_first_letter(name.substr(pos, dash == std::string_view::npos ? dash : dash - pos));
        if (dash == std::string_view::npos) break;
        new_name += '-';
        pos = dash + 1;
      }
    } else {
      new_name = capitalize_first_letter(name);
    }
    if (!first) out += "\r\n";
    first = false;
    out += new_name;
    out.append(line, colon, std::string::npos);
  }
  return out;
}

std::string text_between(std::string_view text, std::string_view left, std::string_view right, int start,
                         bool ignore_case) {
  const std::string l = expand_quote_macro(left);
  const std::string r = expand_quote_macro(right);
  auto find = [&](std::string_view needle, std::size_t from) {
    return ignore_case ? find_ignore_case(text, needle, from) : text.find(needle, from);
  };
  // start is 1-based, and 1, 0 or a negative value all begin at the first byte. Example: text
  // "a=1;b=2;", left "b=", right ";" finds "b=" at byte 4, searches ";" from byte 6 and gives "2".
  std::size_t from = start > 1 ? static_cast<std::size_t>(start - 1) : 0;
  if (from > text.size()) return {};
  std::size_t lpos = find(l, from);
  if (lpos == std::string_view::npos) return {};
  std::size_t inner = lpos + l.size();
  std::size_t rpos = find(r, inner);
  if (rpos == std::string_view::npos) return {};
  return std::string(text.substr(inner, rpos - inner));
}

std::string cookie_name(std::string_view item) {
  std::size_t eq = item.find('=');
  return trim_spaces(eq == std::string_view::npos ? item : item.substr(0, eq));
}

bool cookie_list_has_name(const std::vector<std::string>& list, std::string_view name) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& item) { return cookie_name(item) == name; });
}

int find_list_item(const std::vector<std::string>& list, std::string_view text) {
  for (std::size_t i = 0; i < list.size(); ++i)
    if (list[i] == text) return static_cast<int>(i + 1);
  return -1;
}

int split_characters(std::string_view text, std::vector<std::string>& list) {
  list.clear();
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 1;
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      len = 2;
    } else if (c >= 0xC0) {
      // A UTF-8 lead byte takes its continuation bytes with it.
      len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
      std::size_t j = 1;
      while (j < len && i + j < text.size() && (static_cast<unsigned char>(text[i + j]) & 0xC0) == 0x80) ++j;
      len = j;
    }
    list.emplace_back(text.substr(i, len));
    i += len;
  }
  return static_cast<int>(list.size());
}

// First occurrences win and keep their order, each item checked against those kept by a linear
// scan. Example: "a;b;a" at ";" gives "a;b".
std::string remove_duplicate_items(std::string_view text, std::string_view separator, bool split_at_separator) {
  std::vector<std::string> items;
  if (split_at_separator)
    items = split_text(text, separator);
  else
    split_characters(text, items);
  std::vector<std::string> kept;
  std::string out;
  for (auto& item : items) {
    if (find_list_item(kept, item) != -1) continue;
    out += item;
    out += separator;
    kept.push_back(std::move(item));
  }
  if (!kept.empty()) out.resize(out.size() - separator.size());
  return out;
}

static void trim_cookie_text(std::string& text) {
  text = trim_spaces(text);
  // A trailing ";" gains a space so that split_text sees a whole "; " at the end and no last item
  // keeps the ";": "a=1; b=2;" splits into "a=1" and "b=2".
  if (!text.empty() && text.back() == ';') text += ' ';
}

std::string merge_cookies(std::string& old, std::string& fresh) {
  trim_cookie_text(old);
  trim_cookie_text(fresh);
  std::vector<std::string> old_items = split_text(old, "; ");
  std::vector<std::string> items = split_text(fresh, "; ");
  // Example: old "a=1; b=2" and fresh "b=3; c=deleted" give "b=3", "c=deleted", then "a=1" because
  // "b" is already named; "c=deleted" is skipped below and the result is "b=3; a=1".
  for (auto& item : old_items)
    if (!cookie_list_has_name(items, cookie_name(item))) items.push_back(std::move(item));
  static constexpr std::string_view kDeleted = "=deleted";
  old.clear();
  for (const auto& item : items) {
    if (item.size() >= kDeleted.size() && std::string_view(item).substr(item.size() - kDeleted.size()) == kDeleted)
      continue;
    old += item;
    old += "; ";
  }
  old.resize(old.size() >= 2 ? old.size() - 2 : 0);
  old = remove_duplicate_items(old, "; ", true);
  return old;
}

// The first line whose start matches name decides: if it lacks name followed by ": ", the result
// is empty and later lines are not looked at. rfind takes the last marker, so the line "A: x A: y"
// gives "y" for name "A".
std::string get_header_value(std::string_view block, std::string_view name) {
  for (const std::string& line : split_text(block, "\r\n")) {
    if (std::string_view(line).substr(0, name.size()) != name) continue;
    std::string marker = std::string(name) + ": ";
    std::size_t at = line.rfind(marker);
    if (at == std::string::npos) return {};
    return line.substr(at + marker.size());
  }
  return {};
}

}  // namespace korvex
