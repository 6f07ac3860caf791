// Runs a regular expression (ECMAScript syntax) over a text and keeps the
// matches so that they and their groups can be read afterwards. Match and
// group numbers count from 1; positions count bytes of the subject from 0.
#pragma once

#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// The longest subject a matcher takes; a longer one fails the match (the
// engine's recursion could otherwise overflow the stack).
inline constexpr std::size_t kMaxRegexSubject = 64 * 1024;

class RegexMatcher {
 public:
  RegexMatcher() = default;

  // Compiles `pattern` and collects its matches in `subject` (every match
  // when `global`, else the first). With `quote_macro`, "#引号" in the
  // pattern stands for a double quote. False for an invalid pattern, or a
  // subject beyond kMaxRegexSubject; the matcher then reads as empty.
  bool compile_and_execute(std::string_view pattern, std::string_view subject, bool case_sensitive = false,
                           bool multiline = true, bool global = true, bool quote_macro = false);

  // A copy sharing the compiled expression.
  RegexMatcher clone() const { return *this; }

  // The pattern of the last run; empty before the first.
  std::string get_pattern() const { return pattern_; }

  // The subject with the matches replaced ($1, $&, $$ as in ECMAScript);
  // only the first match unless the run was global. Empty without a valid run.
  std::string replace(std::string_view replacement) const;

  int match_count() const { return static_cast<int>(matches_.size()); }

  // Text of match `i`; with `want_position`, `position` receives its place
  // (-2 when it cannot be found).
  std::string match_text(int i, int* position = nullptr, bool want_position = false) const;

  // Text of group `j` of match `i` (empty when either does not exist).
  std::string submatch_text(int i, int j, int* position = nullptr, bool want_position = false) const;

  // Number of groups of the first match; 0 without a match.
  int submatch_count() const;

 private:
  struct Match {
    std::size_t first_index = 0;
    std::vector<std::string> groups;  // [0] is the whole match
  };

  int locate(std::string_view text, std::size_t from) const;

  std::shared_ptr<const std::regex> regex_;
  std::string pattern_;
  std::string subject_;
  bool case_sensitive_ = false;
  bool global_ = true;
  std::vector<Match> matches_;
};

}  // namespace korvex
