// The second HTTP client front-end over the shared transport, used for the
// DingTalk robot messages. It differs from send_http_request in its defaults
// (15 s time-outs, its own default headers), in returning the body as bytes
// with the numeric status, and in reporting no error text: a failed exchange
// returns an empty body and status 0.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex {

// Everything but the URL; the defaults are what a caller that gives nothing
// gets. Out-pointers left null are not written.
struct ComHttpOptions {
  // 0 GET, 1 POST, 2 HEAD, 3 PUT, 4 OPTIONS, 5 DELETE, 6 TRACE, 7 CONNECT;
  // anything else is GET.
  int method = 0;
  // Sent as UTF-8 bytes unchanged.
  std::string body;
  // Cookies to send; when non-null an (even empty) Cookie header is set, every
  // "Cookie:" inside the text is removed first, and with
  // merge_response_cookies the merged cookies are written back here.
  std::string* cookies = nullptr;
  // Cookies set by the response, "name=value" joined by "; ".
  std::string* cookies_out = nullptr;
  // Extra request header lines separated by CR LF.
  std::string headers;
  // All response headers, CR LF separated.
  std::string* response_headers_out = nullptr;
  // Numeric HTTP status; 0 when the exchange failed.
  int* status_code_out = nullptr;
  bool no_redirect = false;
  // Sent instead of `body` when not empty.
  std::vector<uint8_t> body_bytes;
  // Proxy "host:port"; empty: no proxy.
  std::string proxy;
  // -1: the transport's own time-outs; below 1: 15 s; else seconds.
  int timeout_seconds = 0;
  // The whole exchange, redirects included, even while bytes keep coming:
  // this when above zero, else 30 s or the per-phase time-out when longer.
  std::chrono::milliseconds total_timeout{0};
  // Login for the proxy (auth_target 1) or the server (0), used only together
  // with a proxy. Handed to the transport's authentication options, never
  // written into a header.
  std::string auth_user;
  std::string auth_password;
  int auth_target = 1;
  bool merge_response_cookies = true;
  // Add the default headers (Accept, Referer, Accept-Language, User-Agent, and
  // for POST the form Content-Type) that `headers` lacks.
  bool complete_headers = true;
  // Rewrite the header names ("content-type" -> "Content-Type").
  bool normalize_names = true;
};

// One synchronous exchange; returns the response body bytes (empty when the
// exchange failed or the response had no body). A non-2xx status is no
// failure. A header line whose value would hold a line break is refused.
std::vector<uint8_t> send_com_http_request(std::string_view url, ComHttpOptions options = {});

// The request header lines the exchange above sends for `headers`, in order,
// as (name, value) pairs: the caller's lines, the defaults appended as
// configured, names normalised, empty lines and "Connection: keep-alive"
// dropped.
std::vector<std::pair<std::string, std::string>> com_http_header_lines(std::string_view url, int method,
                                                                       std::string_view headers,
                                                                       bool complete_headers, bool normalize_names);

}  // namespace korvex
