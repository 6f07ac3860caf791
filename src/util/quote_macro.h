// Scripts cannot write a double quote inside a string literal, so the
// patterns and markers they pass spell it "#引号".
#pragma once

#include <string>
#include <string_view>

namespace korvex {

// `text` with every "#引号" replaced by a double quote.
inline std::string expand_quote_macro(std::string_view text) {
  static constexpr std::string_view kMacro = "#引号";
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = text.find(kMacro, pos);
    if (hit == std::string_view::npos) break;
    out.append(text.substr(pos, hit - pos));
    out += '"';
    pos = hit + kMacro.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace korvex
