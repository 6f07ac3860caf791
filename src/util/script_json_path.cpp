/*
 * Turns a member-expression path such as ".a.b[0]['c']" into a list of steps and walks those steps
 * over a JSON node tree. parse_steps does the parsing; member_of resolves one step against an
 * object or an array, using array_index_of and object_key_of to read a step either way; evaluate
 * chains member_of and sorts the result into value, undefined or error.
 */
#include "util/script_json_path.h"

#include <charconv>

#include "util/text_codec.h"

namespace korvex::script_path {

// ".a.b[0]['c']" relative to a value; nullopt for what is no member expression.
std::optional<std::vector<Step>> parse_steps(std::string_view rest) {
  std::vector<Step> steps;
  std::size_t i = 0;
  // An empty `rest` yields no steps, which names the value itself. Each pass consumes one step, so
  // ".a[0]['c']" gives key a, index 0, key c.
  while (i < rest.size()) {
    Step step;
    if (rest[i] == '.') {
      std::size_t end = rest.find_first_of(".[", i + 1);
      if (end == std::string_view::npos) end = rest.size();
      std::string_view key = rest.substr(i + 1, end - i - 1);
      // A key runs up to the next '.' or '['. An empty key (".." or a trailing '.') or a key
      // holding ']' rejects the whole path.
      if (key.empty() || key.find(']') != std::string_view::npos) return std::nullopt;
      step.key = utf8_to_utf16(key);
      i = end;
    } else if (rest[i] == '[') {
      std::size_t close;
      if (i + 1 < rest.size() && (rest[i + 1] == '\'' || rest[i + 1] == '"')) {
        const char quote = rest[i + 1];
        std::size_t end = rest.find(quote, i + 2);
        // A quoted key ends at the next matching quote, which must be followed at once by ']';
        // ['c'] gives key c.
        if (end == std::string_view::npos || end + 1 >= rest.size() || rest[end + 1] != ']') return std::nullopt;
        step.key = utf8_to_utf16(rest.substr(i + 2, end - i - 2));
        close = end + 1;
      } else {
        close = rest.find(']', i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        std::string_view digits = rest.substr(i + 1, close - i - 1);
        int value = 0;
        auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // from_chars reads an optional '-' but no '+', and it reports overflow, so "[-1]", "[+1]",
        // "[1x]" and an index beyond int all reject the path.
        if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || value < 0)
          return std::nullopt;
        step.is_index = true;
        step.index = value;
      }
      i = close + 1;
    } else {
      return std::nullopt;
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

// The index a key names on an array ("3"), or -1.
int array_index_of(const Step& step) {
  if (step.is_index) return step.index;
  // Only canonical decimal keys count: "0" and "12" do, while "01", "" and keys of ten or more
  // digits do not. Nine digits keep the value below 10^9, inside int.
  if (step.key.empty() || step.key.size() > 9 || (step.key.size() > 1 && step.key[0] == u'0')) return -1;
  int value = 0;
  for (char16_t c : step.key) {
    if (c < u'0' || c > u'9') return -1;
    value = value * 10 + (c - u'0');
  }
  return value;
}

std::u16string object_key_of(const Step& step) {
  if (!step.is_index) return step.key;
  // An index step on an object reads the member named by its digits, so a[3] looks up member "3".
  std::string digits = std::to_string(step.index);
  return std::u16string(digits.begin(), digits.end());
}

JsonNodeRecord* member_of(JsonNodeRecord* node, const Step& step) {
  // Scalars and null have no members, so every step on them finds nothing.
  if (node->type == JSON_TYPE_OBJECT) return object_find_member(node, object_key_of(step));
  if (node->type == JSON_TYPE_ARRAY) {
    int idx = array_index_of(step);
    if (idx >= 0 && static_cast<std::size_t>(idx) < node->items.size()) return node->items[static_cast<std::size_t>(idx)];
  }
  return nullptr;
}

// Walks the first `count` steps as the script engine would: reading a member
// of null or of a missing member is an error, a missing last member undefined.
Found evaluate(JsonNodeRecord* root, const std::vector<Step>& steps, std::size_t count) {
  JsonNodeRecord* cur = root;
  for (std::size_t i = 0; i < count; ++i) {
    // Example: for "a.b" with a missing, step 0 leaves cur null and step 1 returns error; with
    // only b missing, the loop ends and the result is undefined. A `count` below the number of
    // steps stops the walk at an ancestor of the last member.
    if (!cur || cur->type == JSON_TYPE_NULL) return {Outcome::error, nullptr};
    cur = member_of(cur, steps[i]);
  }
  if (!cur) return {Outcome::undefined, nullptr};
  return {Outcome::value, cur};
}

}  // namespace korvex::script_path
