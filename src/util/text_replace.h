// Replacing parts of a text, as the alert template's placeholders are filled.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex {

// Replaces occurrences of `find` by `replacement`: at most `count` of them
// (every one when count <= 0), from the 1-based byte position `start` (0 or 1:
// from the start); ASCII letters match regardless of case unless
// `case_sensitive`. A match only begins at a character boundary; an empty
// `find` changes nothing.
std::string replace_substrings(std::string_view text, std::string_view find,
                               std::string_view replacement, int count = 0, int start = 0,
                               bool case_sensitive = false);
// The pairs applied one after the other, each to the result of the previous.
std::string replace_substrings(std::string_view text,
                               const std::vector<std::pair<std::string, std::string>>& pairs,
                               int count = 0, int start = 0, bool case_sensitive = false);

}  // namespace korvex
