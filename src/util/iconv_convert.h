// The conversion loop shared by the code-page codecs and the HTTP client's
// charset decoding, so that both recover from bad input the same way.
#pragma once

#include <iconv.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

namespace korvex {

// Converts all of `in` with `cd` (already reset), appending to `out`, and
// ends with the converter's closing shift sequence, if any. At a sequence the
// converter cannot take, `skip(rest, out)` appends a stand-in and returns how
// many bytes of `rest` (at least 1) to pass over; conversion then resumes in
// the initial state.
template <class Skip>
void iconv_convert(iconv_t cd, std::string_view in, std::string& out, Skip&& skip) {
  char* src = const_cast<char*>(in.data());
  size_t src_left = in.size();
  char buf[1024];
  while (src_left > 0) {
    char* dst = buf;
    size_t dst_left = sizeof buf;
    const size_t rc = iconv(cd, &src, &src_left, &dst, &dst_left);
    out.append(buf, static_cast<size_t>(dst - buf));
    if (rc != static_cast<size_t>(-1)) break;
    if (errno == E2BIG) continue;
    const size_t n = skip(std::string_view(src, src_left), out);
    src += n;
    src_left -= n;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char* dst = buf;
  size_t dst_left = sizeof buf;
  iconv(cd, nullptr, nullptr, &dst, &dst_left);
  out.append(buf, static_cast<size_t>(dst - buf));
}

}  // namespace korvex
