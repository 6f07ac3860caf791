#include "util/regex_matcher.h"

#include <algorithm>

#include "util/quote_macro.h"

namespace korvex {

namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool RegexMatcher::compile_and_execute(std::string_view pattern, std::string_view subject, bool case_sensitive,
                                       bool multiline, bool global, bool quote_macro) {
  regex_.reset();
  matches_.clear();
  pattern_ = quote_macro ? expand_quote_macro(pattern) : std::string(pattern);
  subject_ = std::string(subject);
  case_sensitive_ = case_sensitive;
  global_ = global;

  auto flags = std::regex::ECMAScript;
  if (!case_sensitive) flags |= std::regex::icase;
  if (multiline) flags |= std::regex::multiline;
  try {
    regex_ = std::make_shared<const std::regex>(pattern_, flags);
    for (auto it = std::sregex_iterator(subject_.begin(), subject_.end(), *regex_); it != std::sregex_iterator();
         ++it) {
      Match m;
      m.first_index = static_cast<std::size_t>(it->position(0));
      for (std::size_t g = 0; g < it->size(); ++g) m.groups.push_back((*it)[g].matched ? (*it)[g].str() : "");
      matches_.push_back(std::move(m));
      if (!global) break;
    }
  } catch (const std::regex_error&) {
    // An invalid pattern, or one too complex for the engine on this subject.
    regex_.reset();
    matches_.clear();
    return false;
  }
  return true;
}

std::string RegexMatcher::replace(std::string_view replacement) const {
  if (!regex_) return {};
  auto flags = global_ ? std::regex_constants::format_default : std::regex_constants::format_first_only;
  try {
    return std::regex_replace(subject_, *regex_, std::string(replacement), flags);
  } catch (const std::regex_error&) {
    return {};
  }
}

// A match's place is found again by searching its text from where the match
// began, with the expression's own case rule; the first hit at or after that
// point is the answer, as readers of this matcher have always seen it.
int RegexMatcher::locate(std::string_view text, std::size_t from) const {
  if (text.empty() || from > subject_.size()) return -2;
  std::string_view subject(subject_);
  auto it = case_sensitive_
                ? std::search(subject.begin() + static_cast<std::ptrdiff_t>(from), subject.end(), text.begin(),
                              text.end())
                : std::search(subject.begin() + static_cast<std::ptrdiff_t>(from), subject.end(), text.begin(),
                              text.end(), [](char a, char b) { return lower_ascii(a) == lower_ascii(b); });
  if (it == subject.end()) return -2;
  return static_cast<int>(it - subject.begin());
}

std::string RegexMatcher::match_text(int i, int* position, bool want_position) const {
  if (i < 1 || i > match_count()) return {};
  const Match& m = matches_[static_cast<std::size_t>(i - 1)];
  if (want_position && position) *position = locate(m.groups[0], m.first_index);
  return m.groups[0];
}

std::string RegexMatcher::submatch_text(int i, int j, int* position, bool want_position) const {
  if (i < 1 || i > match_count()) return {};
  const Match& m = matches_[static_cast<std::size_t>(i - 1)];
  if (j < 1 || static_cast<std::size_t>(j) >= m.groups.size()) return {};
  const std::string& text = m.groups[static_cast<std::size_t>(j)];
  if (want_position && position) *position = locate(text, m.first_index);
  return text;
}

int RegexMatcher::submatch_count() const {
  if (matches_.empty()) return 0;
  return static_cast<int>(matches_.front().groups.size() - 1);
}

}  // namespace korvex
