// The HTTP client that carries every exchange request: one complete HTTP or
// HTTPS exchange that returns the response body as a text (empty when the
// exchange failed). Runs over the shared transport (web/http_transport.h):
// HTTP/1.1, verified TLS, connections reused per thread, same-origin
// redirects only, no proxy from the environment.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace korvex {

// Verbs by method index; an index outside 0 to 7 gives "GET".
std::string_view http_method_verb(int method);

// Error texts written to `status_out`.
inline constexpr std::string_view kHttpErrorBadUrl = "701 解析URL地址失败!";
inline constexpr std::string_view kHttpErrorOpenRequest = "704 创建WinHttp请求失败!";
inline constexpr std::string_view kHttpErrorSend = "711 发送请求失败!";
inline constexpr std::string_view kHttpErrorNoResponse = "712 服务器未响应!";
inline constexpr std::string_view kHttpErrorRead = "713 读取数据失败!";

// Every argument of the call. Pointers are the out- and in/out-arguments;
// null means "not given".
struct HttpRequestArgs {
  std::string_view url{};
  int method = 0;
  std::string_view body{};
  std::string* cookies = nullptr;      // in/out
  std::string* cookies_out = nullptr;  // in/out: response cookies appended
  std::string_view headers{};            // extra lines separated by CR LF
  std::string* response_headers_out = nullptr;
  bool no_redirect = false;
  std::string_view auth_user{};
  std::string_view auth_password{};
  std::string_view proxy{};  // "host:port"
  std::string_view proxy_user{};
  std::string_view proxy_password{};
  int timeout_seconds = 0;  // below 1: 30 seconds
  std::string* location_out = nullptr;
  std::string* status_out = nullptr;  // "200 OK", or one of the error texts
  std::string* body_bytes_out = nullptr;
  bool merge_response_cookies = true;
  bool complete_headers = true;
  std::string_view body_bytes{};  // sent instead of `body` when not empty
  bool normalize_names = true;

  // Finer time-out than `timeout_seconds` allows (used when above zero), and
  // a CA bundle replacing the system store; both for tests against loopback
  // servers.
  std::chrono::milliseconds timeout{0};
  std::string ca_file{};
  // The whole exchange, redirects included, even while bytes keep coming:
  // this when above zero, else 30 s or the per-phase time-out when longer.
  std::chrono::milliseconds total_timeout{0};
};

std::string send_http_request(const HttpRequestArgs& args);

// The positional form: `url` is required, every other argument optional.
std::string send_http_request(std::string_view url, int method = 0, std::string_view body = {},
                              std::string* cookies = nullptr, std::string* cookies_out = nullptr,
                              std::string_view headers = {}, std::string* response_headers_out = nullptr,
                              bool no_redirect = false, std::string_view auth_user = {},
                              std::string_view auth_password = {}, std::string_view proxy = {},
                              std::string_view proxy_user = {}, std::string_view proxy_password = {},
                              int timeout_seconds = 0, std::string* location_out = nullptr,
                              std::string* status_out = nullptr, std::string* body_bytes_out = nullptr,
                              bool merge_response_cookies = true, bool complete_headers = true,
                              std::string_view body_bytes = {}, bool normalize_names = true);

// The request header block exactly as the call builds it (defaults added,
// names normalised, keep-alive removed, cookies appended).
std::string build_http_request_header_block(std::string_view headers, int method, bool complete_headers,
                                            bool normalize_names, std::string_view cookies);

// Decodes `bytes` from the named character set into UTF-8; false when the
// character set is unknown. Undecodable bytes become U+FFFD.
bool decode_charset_to_utf8(std::string_view bytes, const std::string& charset, std::string& out);

}  // namespace korvex
