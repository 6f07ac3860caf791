/*
 * Builds a TransportRequest from a URL and ComHttpOptions and runs it through
 * perform_http_request. It hands back the body bytes, and passes the status, the response head and
 * its cookies through the option out-pointers. com_http_header_lines prepares the caller's header
 * text: it appends missing default headers, normalises names and splits the text into name-value
 * pairs. response_cookies reads the Set-Cookie lines of the returned head, which
 * send_com_http_request may then merge with the cookies that were sent.
 */
#include "web/com_http_request.h"

#include <algorithm>

#include "util/text_codec.h"
#include "web/http_headers.h"
#include "web/http_request.h"
#include "web/http_transport.h"

namespace korvex {

namespace {

using http_detail::find_ignore_case;
using http_detail::split_text;
using http_detail::trim_spaces;

using http_detail::DefaultHeader;
using http_detail::wants_default_header;

// Each line is appended after CR LF; the Referer line gets the URL.
constexpr DefaultHeader kDefaultHeaders[] = {
    {"Accept:", "Accept: */*", false},
    {"Referer:", "Referer: ", false},
    {"Accept-Language:", "Accept-Language: zh-cn", false},
    {"User-Agent:", "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)", false},
    {"Content-Type:", "Content-Type: application/x-www-form-urlencoded", true},
};

// Used when timeout_seconds is below 1 but not -1.
constexpr int kDefaultTimeoutSeconds = 15;

// Name and value of one header line: the text before and after the first
// colon, trimmed of spaces; both empty without a colon.
std::pair<std::string, std::string> split_header_line(std::string_view line) {
  // Only the first colon splits, so "Host: a:8080" gives name "Host" and value "a:8080".
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return {};
  return {trim_spaces(line.substr(0, colon)), trim_spaces(line.substr(colon + 1))};
}

void remove_all_ignore_case(std::string& text, std::string_view what) {
  size_t pos = 0;
  while ((pos = find_ignore_case(text, what, pos)) != std::string::npos) text.erase(pos, what.size());
}

// The cookies of the Set-Cookie lines of a response head, "a=1; b=2".
std::string response_cookies(std::string_view head) {
  std::string out;
  for (const std::string& line : split_text(head, "\r\n")) {
    // The name must be exactly "Set-Cookie" before ": "; other spellings are not read.
    if (text_left_of(line, ": ") != "Set-Cookie") continue;
    std::string cookie;
    if (line.find(';') != std::string::npos) {
      // Only the part up to the first semicolon is kept: "Set-Cookie: a=1; Path=/" gives "a=1".
      cookie = trim_spaces(text_between(line, "Set-Cookie:", ";"));
    } else {
      std::string rest = line;
      remove_all_ignore_case(rest, "Set-Cookie:");
      cookie = trim_spaces(rest);
    }
    out += cookie + "; ";
  }
  if (out.size() >= 2 && out.compare(out.size() - 2, 2, "; ") == 0) out.resize(out.size() - 2);
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> com_http_header_lines(std::string_view url, int method,
                                                                       std::string_view headers,
                                                                       bool complete_headers, bool normalize_names) {
  if (method < 0 || method > 7) method = 0;
  std::string text(headers);
  if (complete_headers) {
    for (const auto& d : kDefaultHeaders) {
      if (!wants_default_header(d, text, method)) continue;
      text += "\r\n";
      text += d.line;
      // The Referer default line ends with a space, so the URL follows it directly.
      if (d.probe == "Referer:") text += url;
    }
  }
  if (normalize_names) text = normalize_header_names(text);

  std::vector<std::pair<std::string, std::string>> lines;
  // Without any CR LF the whole text is a single line and becomes at most one pair.
  if (text.find("\r\n") == std::string::npos) {
    auto line = split_header_line(text);
    if (!line.first.empty()) lines.push_back(std::move(line));
    return lines;
  }
  for (const std::string& raw : split_text(text, "\r\n")) {
    if (raw.empty()) continue;
    auto line = split_header_line(raw);
    if (line.first.empty()) continue;
    if (line.first == "Connection" && line.second == "keep-alive") continue;
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<uint8_t> send_com_http_request(std::string_view url, ComHttpOptions o) {
  // Out values are reset first, so every early return leaves status 0 and empty headers.
  if (o.status_code_out != nullptr) *o.status_code_out = 0;
  if (o.response_headers_out != nullptr) o.response_headers_out->clear();
  const int method = (o.method < 0 || o.method > 7) ? 0 : o.method;

  TransportRequest req;
  req.method = std::string(http_method_verb(method));
  req.url = std::string(url);
  if (o.timeout_seconds != -1) {
    const int seconds = o.timeout_seconds >= 1 ? o.timeout_seconds : kDefaultTimeoutSeconds;
    req.set_all_timeouts(std::chrono::seconds(seconds));
  }
  // A zero or negative total time-out falls back to the larger of kDefaultTotalTimeout and the
  // receive time-out set just above.
  req.total_timeout = o.total_timeout.count() > 0 ? o.total_timeout
                                                  : std::max(kDefaultTotalTimeout, req.receive_timeout);
  req.proxy = o.proxy;
  req.redirects = o.no_redirect ? RedirectPolicy::none : RedirectPolicy::same_origin;
  // Credentials go to the transport's own options; a Basic header made here
  // would also travel to the target host.
  if (!o.proxy.empty() && !o.auth_user.empty()) {
    // Credentials are handed over only when a proxy is set; auth_target 1 chooses the proxy, any
    // other value the server.
    if (o.auth_target == 1) {
      req.proxy_user = o.auth_user;
      req.proxy_password = o.auth_password;
    } else {
      req.server_user = o.auth_user;
      req.server_password = o.auth_password;
    }
  }
  if (o.cookies != nullptr) {
    // The removal edits the caller's string, and the Cookie header is added even when the text is
    // empty.
    if (!o.cookies->empty() && find_ignore_case(*o.cookies, "Cookie:") != std::string::npos)
      remove_all_ignore_case(*o.cookies, "Cookie:");
    req.headers.emplace_back("Cookie", *o.cookies);
  }
  for (auto& line : com_http_header_lines(url, method, o.headers, o.complete_headers, o.normalize_names))
    req.headers.push_back(std::move(line));
  for (const auto& [name, value] : req.headers) {
    // A single refused header stops the exchange before anything is sent, returning an empty body.
    if (!is_sendable_header(name, value)) return {};
  }
  req.body = o.body_bytes.empty() ? o.body : std::string(o.body_bytes.begin(), o.body_bytes.end());

  const TransportResponse res = perform_http_request(req);
  if (res.error != TransportError::none) {
    if (o.cookies_out != nullptr) o.cookies_out->clear();
    return {};
  }

  // The head without its status line and closing blank line.
  std::string head = res.raw_headers;
  const size_t first_break = head.find("\r\n");
  // A status line, CR LF, "A: 1", CR LF, CR LF becomes just "A: 1"; a head without any CR LF
  // becomes empty.
  head = first_break == std::string::npos ? std::string() : head.substr(first_break + 2);
  while (head.size() >= 2 && head.compare(head.size() - 2, 2, "\r\n") == 0) head.resize(head.size() - 2);
  if (o.response_headers_out != nullptr) *o.response_headers_out = head;
  if (o.status_code_out != nullptr) *o.status_code_out = res.status_code;

  std::string fresh = response_cookies(head);
  // With merging on, the cookies sent are combined with the new ones and the result goes to
  // cookies_out; *o.cookies itself is not rewritten here.
  if (o.merge_response_cookies && o.cookies != nullptr) fresh = merge_cookies(*o.cookies, fresh);
  if (o.cookies_out != nullptr) *o.cookies_out = fresh;
  return std::vector<uint8_t>(res.body.begin(), res.body.end());
}

}  // namespace korvex
