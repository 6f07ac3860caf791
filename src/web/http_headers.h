// Text operations on request header blocks and cookie texts shared by the two
// HTTP clients. A header block is "Name: value" lines joined by CR LF; a cookie
// text is name=value items joined by "; ". Positions count bytes from 1.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// Drops lines without a colon and raises the first letter of every
// dash-separated part of each name; the rest of each line is kept as it is.
// The lines are joined by CR LF with none at the end.
std::string normalize_header_names(std::string_view block);

// Upper-cases the first character when it is an ASCII lower-case letter.
std::string capitalize_first_letter(std::string_view text);

// The text between the first `left` found from `start` (1-based) and the next
// `right` after it; empty when either marker is absent. "#引号" in a marker
// stands for a double quote.
std::string text_between(std::string_view text, std::string_view left, std::string_view right,
                         int start = 1, bool ignore_case = false);

// Merges the cookies a response set (`fresh`) into those that were sent
// (`old`): the response's items first, then the old items whose names it did
// not mention; items whose value is "deleted" vanish; repeats are dropped.
// Both arguments are left trimmed; `old` receives the result, which is also
// returned.
std::string merge_cookies(std::string& old, std::string& fresh);

// The text before the first "=" (the whole item without one), trimmed of spaces.
std::string cookie_name(std::string_view item);

bool cookie_list_has_name(const std::vector<std::string>& list, std::string_view name);

// The items of `text` (split at `separator`, or into characters when
// `split_at_separator` is false) without repeats, joined by `separator`.
std::string remove_duplicate_items(std::string_view text, std::string_view separator,
                                   bool split_at_separator);

// One item per character: a whole UTF-8 sequence, a CR LF pair, or any other
// single byte. Returns the number of items.
int split_characters(std::string_view text, std::vector<std::string>& list);

// 1-based index of the first item equal to `text`, -1 when none.
int find_list_item(const std::vector<std::string>& list, std::string_view text);

// The value of the first line of `block` that begins with `name`
// (case-sensitive): the text after the last `name` + ": " in that line.
std::string get_header_value(std::string_view block, std::string_view name);

namespace http_detail {

// Splits at `separator`: no item for an empty text, none after a trailing
// separator, an empty item between two separators in a row.
std::vector<std::string> split_text(std::string_view text, std::string_view separator);

// Case-insensitive (ASCII) search; npos when absent.
std::size_t find_ignore_case(std::string_view text, std::string_view needle, std::size_t from = 0);

// Removes spaces at both ends.
std::string trim_spaces(std::string_view text);

// A header a client adds to a block that lacks it: `probe` is looked for
// case-insensitively; `line` is the text each client adds in its own way.
struct DefaultHeader {
  std::string_view probe;
  std::string_view line;
  bool post_only;
};

// Whether `header` is missing from `block` and belongs to a request of
// `method` (1 is POST).
bool wants_default_header(const DefaultHeader& header, std::string_view block, int method);

}  // namespace http_detail

}  // namespace korvex
