/*
 * Replaces occurrences of a byte string in a text. It scans left to right from a 1-based start and
 * copies every byte that does not begin a match. The pair form feeds each pair the result of the
 * previous pair. match_at does each comparison, folding case only for ASCII letters.
 */
#include "util/text_replace.h"

namespace korvex {
namespace {

bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

bool match_at(std::string_view text, size_t pos, std::string_view find, bool case_sensitive) {
  // The caller keeps pos below text.size(), so the subtraction cannot wrap; a find longer than the
  // rest of the text never matches.
  if (text.size() - pos < find.size()) return false;
  for (size_t k = 0; k < find.size(); ++k) {
    const auto a = static_cast<unsigned char>(text[pos + k]);
    const auto b = static_cast<unsigned char>(find[k]);
    if (a == b) continue;
    if (case_sensitive || !is_ascii_letter(a) || (a | 0x20) != (b | 0x20)) return false;
  }
  return true;
}

}  // namespace

std::string replace_substrings(std::string_view text, std::string_view find,
                               std::string_view replacement, int count, int start,
                               bool case_sensitive) {
  if (find.empty()) return std::string(text);
  // start 5 gives byte index 4; the four bytes before it are copied unchanged.
  size_t pos = start > 1 ? static_cast<size_t>(start - 1) : 0;
  if (pos > text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  int done = 0;
  while (pos < text.size()) {
    const bool may = count <= 0 || done < count;
    // A match begins on a character, never inside a UTF-8 sequence.
    const bool boundary = (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
    if (may && boundary && match_at(text, pos, find, case_sensitive)) {
      out += replacement;
      // Scanning resumes after the match, so matches never overlap: "aaa" with find "aa" gives one
      // replacement followed by the last "a".
      pos += find.size();
      ++done;
    } else {
      out += text[pos++];
    }
  }
  return out;
}

std::string replace_substrings(std::string_view text,
                               const std::vector<std::pair<std::string, std::string>>& pairs,
                               int count, int start, bool case_sensitive) {
  std::string out(text);
  for (const auto& [find, replacement] : pairs)
    out = replace_substrings(out, find, replacement, count, start, case_sensitive);
  return out;
}

}  // namespace korvex
