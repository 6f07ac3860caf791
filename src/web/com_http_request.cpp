#include "web/com_http_request.h"

namespace korvex {

std::vector<uint8_t> send_com_http_request(std::string_view, ComHttpOptions options) {
  if (options.status_code_out != nullptr) *options.status_code_out = 0;
  return {};
}

std::vector<std::pair<std::string, std::string>> com_http_header_lines(std::string_view, int, std::string_view, bool,
                                                                       bool) {
  return {};
}

}  // namespace korvex
