#include "util/regex_matcher.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <utility>

#include "util/quote_macro.h"

namespace korvex {

namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The standard engine recurses about once per subject character a repeated
// group takes: a long subject overflows an ordinary thread's stack. Matching
// runs on a thread whose stack holds kMaxRegexSubject characters of the
// deepest patterns with room to spare (reserved address space; only what is
// touched is used). False when that thread cannot be made.
constexpr std::size_t kMatchStackBytes = 256u * 1024 * 1024;

template <class Work>
bool run_on_match_stack(Work& work) {
  struct Call {
    Work* work;
    std::exception_ptr error;
  } call{&work, nullptr};
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kMatchStackBytes);
  pthread_t thread;
  const int made = pthread_create(
      &thread, &attr,
      [](void* arg) -> void* {
        auto* c = static_cast<Call*>(arg);
        try {
          (*c->work)();
        } catch (...) {
          c->error = std::current_exception();
        }
        return nullptr;
      },
      &call);
  pthread_attr_destroy(&attr);
  if (made != 0) return false;
  pthread_join(thread, nullptr);
  if (call.error) std::rethrow_exception(call.error);
  return true;
}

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
  auto work = [&] {
    regex_ = std::make_shared<const std::regex>(pattern_, flags);
    for (auto it = std::sregex_iterator(subject_.begin(), subject_.end(), *regex_); it != std::sregex_iterator();
         ++it) {
      Match m;
      m.first_index = static_cast<std::size_t>(it->position(0));
      for (std::size_t g = 0; g < it->size(); ++g) m.groups.push_back((*it)[g].matched ? (*it)[g].str() : "");
      matches_.push_back(std::move(m));
      if (!global) break;
    }
  };
  try {
    // A subject beyond the limits is not matched at all, rather than risk
    // the stack.
    if (subject_.size() <= kMaxRegexSubject && run_on_match_stack(work)) return true;
  } catch (const std::regex_error&) {
    // An invalid pattern, or one too complex for the engine on this subject.
  } catch (const std::bad_alloc&) {
  }
  regex_.reset();
  matches_.clear();
  return false;
}

std::string RegexMatcher::replace(std::string_view replacement) const {
  if (!regex_) return {};
  auto flags = global_ ? std::regex_constants::format_default : std::regex_constants::format_first_only;
  std::string out;
  auto work = [&] { out = std::regex_replace(subject_, *regex_, std::string(replacement), flags); };
  try {
    if (!run_on_match_stack(work)) return {};
  } catch (const std::exception&) {
    return {};
  }
  return out;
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
