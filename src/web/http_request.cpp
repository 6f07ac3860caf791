/*
 * Turns one request description into a single exchange over the shared transport and reduces the
 * reply to text. send_http_request checks the URL with request_url, builds the header block with
 * build_http_request_header_block, splits that block back into name and value pairs for the
 * TransportRequest and calls perform_http_request. From the response it fills the optional outputs
 * (status, head, Set-Cookie items, optionally merged into the caller's cookies, and Location) and
 * returns the body cut at its first NUL, decoded to UTF-8 when an HTML meta tag names a character
 * set. The positional overload only packs its arguments into HttpRequestArgs.
 */
#include "web/http_request.h"

#include <iconv.h>

#include <algorithm>

#include <vector>

#include "util/iconv_convert.h"
#include "util/regex_matcher.h"
#include "web/http_headers.h"
#include "web/http_transport.h"

namespace korvex {

namespace {

using http_detail::find_ignore_case;
using http_detail::split_text;
using http_detail::trim_spaces;

using http_detail::DefaultHeader;
using http_detail::wants_default_header;

// Entries are appended in this order. Every probe but Content-Type includes the space after the
// colon, so "Accept:text/html" written without a space is not seen as an Accept header, while
// "Content-Type:x" is.
constexpr DefaultHeader kDefaultHeaders[] = {
    {"User-Agent: ", "User-Agent: Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0)\r\n", false},
    {"Accept: ", "Accept: text/html, application/xhtml+xml, */*\r\n", false},
    {"Accept-Encoding: ", "Accept-Encoding: identity\r\n", false},
    {"Accept-Language: ", "Accept-Language: zh-cn\r\n", false},
    {"Content-Type:", "Content-Type: application/x-www-form-urlencoded\r\n", true},
    {"Cache-Control: ", "Cache-Control: no-cache\r\n", false},
};

void remove_all(std::string& text, std::string_view what) {
  std::size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) text.erase(pos, what.size());
}

// A URL without a path asks for "/" and leaves its query behind, as the
// exchange client always has. Empty when the URL is not http or https.
std::string request_url(std::string_view url) {
  std::size_t sep = url.find("://");
  if (sep == std::string_view::npos) return {};
  std::string scheme(url.substr(0, sep));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return {};
  std::size_t authority_end = url.find_first_of("/?#", sep + 3);
  if (authority_end == sep + 3 || sep + 3 >= url.size()) return {};
  if (authority_end == std::string_view::npos || url[authority_end] != '/')
    return std::string(url.substr(0, authority_end)) + "/";
  return std::string(url);
}

// Unlike trim_spaces, trims tabs as well as spaces.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// none maps to an empty text; send_http_request handles read_failed itself and never passes it
// here.
std::string_view error_text(TransportError e) {
  switch (e) {
    case TransportError::invalid_url:
      return kHttpErrorBadUrl;
    case TransportError::setup_failed:
      return kHttpErrorOpenRequest;
    case TransportError::send_failed:
      return kHttpErrorSend;
    case TransportError::no_response:
      return kHttpErrorNoResponse;
    case TransportError::read_failed:
      return kHttpErrorRead;
    case TransportError::none:
      break;
  }
  return {};
}

}  // namespace

std::string_view http_method_verb(int method) {
  static constexpr std::string_view kVerbs[] = {"GET", "POST", "HEAD", "PUT", "OPTIONS", "DELETE", "TRACE", "CONNECT"};
  if (method < 0 || method > 7) return "GET";
  return kVerbs[method];
}

std::string build_http_request_header_block(std::string_view headers, int method, bool complete_headers,
                                            bool normalize_names, std::string_view cookies) {
  std::string block(headers);
  // The caller's last line gets its CR LF so appended defaults start on their own line; an empty
  // block stays empty.
  if (!block.empty()) block += "\r\n";
  if (complete_headers) {
    for (const auto& d : kDefaultHeaders) {
      if (wants_default_header(d, block, method)) block += d.line;
    }
  }
  if (normalize_names) block = normalize_header_names(block);
  // get_header_value matches the name case-sensitively and the value must be exactly "keep-alive";
  // the find first spares the split when the word is absent.
  if (block.find("Connection") != std::string::npos && get_header_value(block, "Connection") == "keep-alive") {
    remove_all(block, "Connection: keep-alive\r\n");
    // The normalised block has no CR LF after its last line.
    constexpr std::string_view kLast = "Connection: keep-alive";
    if (block.size() >= kLast.size() && std::string_view(block).substr(block.size() - kLast.size()) == kLast &&
        (block.size() == kLast.size() || block[block.size() - kLast.size() - 1] == '\n'))
      block.resize(block.size() - kLast.size());
  }
  // A Cookie line already in the block, in any case, wins over cookies; cookies carrying their own
  // "Cookie:" are appended as they are. An empty line this may leave is dropped when
  // send_http_request splits the block, as it has no colon.
  if (find_ignore_case(block, "Cookie:") == std::string::npos && !cookies.empty()) {
    if (find_ignore_case(cookies, "Cookie:") != std::string::npos)
      block += "\r\n" + std::string(cookies) + "\r\n";
    else
      block += "\r\nCookie: " + std::string(cookies) + "\r\n";
  }
  return block;
}

bool decode_charset_to_utf8(std::string_view bytes, const std::string& charset, std::string& out) {
  iconv_t cd = iconv_open("UTF-8", charset.c_str());
  // iconv_open returns (iconv_t)-1 for a pair it cannot convert, the only case that gives false.
  if (cd == reinterpret_cast<iconv_t>(-1)) return false;
  out.clear();
  // An invalid or cut sequence: substitute and go on after its first byte.
  iconv_convert(cd, bytes, out, [](std::string_view, std::string& text) {
    text += "\xEF\xBF\xBD";
    return std::size_t{1};
  });
  iconv_close(cd);
  return true;
}

std::string send_http_request(const HttpRequestArgs& a) {
  auto fail = [&](std::string_view text) {
    if (a.status_out) *a.status_out = std::string(text);
    return std::string();
  };

  const std::string url = request_url(a.url);
  if (url.empty()) return fail(kHttpErrorBadUrl);

  TransportRequest req;
  req.method = std::string(http_method_verb(a.method));
  req.url = url;
  // Example: timeout 0 ms and timeout_seconds 5 give 5000 ms for every phase; both unset give
  // 30000 ms.
  const auto t = a.timeout.count() > 0        ? a.timeout
                 : a.timeout_seconds > 0 ? std::chrono::milliseconds(a.timeout_seconds * 1000LL)
                                         : std::chrono::milliseconds(30000);
  req.set_all_timeouts(t);
  // With t of 60000 ms the total bound is at least 60000 ms, so a long per-phase limit is not cut
  // short by the total default.
  req.total_timeout = a.total_timeout.count() > 0 ? a.total_timeout : std::max(kDefaultTotalTimeout, t);
  req.proxy = std::string(a.proxy);
  // Server credentials are passed only when user and password are both non-empty; proxy
  // credentials also need a proxy.
  if (!a.auth_user.empty() && !a.auth_password.empty()) {
    req.server_user = std::string(a.auth_user);
    req.server_password = std::string(a.auth_password);
  }
  if (!a.proxy.empty() && !a.proxy_user.empty() && !a.proxy_password.empty()) {
    req.proxy_user = std::string(a.proxy_user);
    req.proxy_password = std::string(a.proxy_password);
  }
  req.redirects = a.no_redirect ? RedirectPolicy::none : RedirectPolicy::same_origin;
  req.ca_file = a.ca_file;

  const std::string cookies = a.cookies ? *a.cookies : std::string();
  const std::string block =
      build_http_request_header_block(a.headers, a.method, a.complete_headers, a.normalize_names, cookies);
  for (const std::string& line : split_text(block, "\r\n")) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // The value starts after the first colon, so "Host: h:8080" keeps "h:8080".
    std::string name(trim_blanks(std::string_view(line).substr(0, colon)));
    std::string value(trim_blanks(std::string_view(line).substr(colon + 1)));
    req.headers.emplace_back(std::move(name), std::move(value));
  }
  req.body = std::string(a.body_bytes.empty() ? a.body : a.body_bytes);

  TransportResponse res = perform_http_request(req);
  // A read failure still has a head: it is reported below and only the body is withheld at the
  // end.
  if (res.error != TransportError::none && res.error != TransportError::read_failed)
    return fail(error_text(res.error));

  // The response head.
  const std::string& head = res.raw_headers;
  if (a.response_headers_out) *a.response_headers_out = head;
  if (a.status_out) {
    if (res.error == TransportError::read_failed) {
      *a.status_out = std::string(kHttpErrorRead);
    } else if (head.size() >= 10) {
      std::size_t eol = head.find("\r\n", 9);
      *a.status_out = head.substr(9, eol == std::string::npos ? std::string::npos : eol - 9);
    } else {
      a.status_out->clear();
    }
  }
  std::string local_cookies_out;
  // Appending starts from whatever the caller's cookies_out holds; without one, a local string
  // still collects cookies for the merge.
  std::string& cookies_out = a.cookies_out ? *a.cookies_out : local_cookies_out;
  if (a.location_out) a.location_out->clear();
  for (const std::string& line : split_text(head, "\r\n")) {
    std::size_t sep = line.find(": ");
    // Only lines whose name is exactly "Set-Cookie", letter case included, are read.
    if (sep != std::string::npos && line.compare(0, sep, "Set-Cookie") == 0) {
      std::string cookie;
      if (line.find(';') != std::string::npos) {
        // Keeps only name=value: "Set-Cookie: sid=1; Path=/" gives "sid=1". Without a ";" every
        // "Set-Cookie:" in any case is erased, 11 bytes each, and the rest trimmed.
        cookie = trim_spaces(text_between(line, "Set-Cookie:", ";"));
      } else {
        std::string rest = line;
        std::size_t at;
        while ((at = find_ignore_case(rest, "Set-Cookie:")) != std::string::npos) rest.erase(at, 11);
        cookie = trim_spaces(rest);
      }
      cookies_out += cookie + "; ";
    }
    // Matched without case; with several Location lines the last one wins.
    if (a.location_out && line.size() >= 10 && find_ignore_case(std::string_view(line).substr(0, 10), "Location: ") == 0)
      *a.location_out = line.substr(10);
  }
  if (cookies_out.size() >= 2 && cookies_out.compare(cookies_out.size() - 2, 2, "; ") == 0)
    cookies_out.resize(cookies_out.size() - 2);
  // merge_cookies writes the merged text into *a.cookies and returns it, so cookies and
  // cookies_out end up with the same text; with empty caller cookies cookies_out keeps only what
  // the response set.
  if (a.merge_response_cookies && a.cookies && !a.cookies->empty()) cookies_out = merge_cookies(*a.cookies, cookies_out);

  // The raw bytes are handed over even when reading failed.
  if (a.body_bytes_out) *a.body_bytes_out = res.body;
  // A body cut short is no answer: callers must not parse half a reply.
  if (res.error == TransportError::read_failed) return {};

  std::string text = res.body.substr(0, res.body.find('\0'));
  // Only an HTML head can declare a character set; JSON replies skip the
  // expression entirely.
  const std::string_view sniff = std::string_view(text).substr(0, 1024);
  std::string charset;
  if (find_ignore_case(sniff, "<meta") != std::string_view::npos) {
    RegexMatcher matcher;
    // The lazy ".+?" takes the first charset= after "<meta", and "[^\w]?" skips one quote: <meta
    // charset="gbk"> yields "gbk".
    if (matcher.compile_and_execute(R"(<meta.+?charset=[^\w]?([-\w]+))", sniff)) charset = matcher.submatch_text(1, 1);
  }
  if (!charset.empty()) {
    std::string decoded;
    // The whole body is decoded, not the NUL-cut text; a character set iconv does not know leaves
    // the undecoded text in place.
    if (decode_charset_to_utf8(res.body, charset, decoded)) text = decoded.substr(0, decoded.find('\0'));
  }
  return text;
}

std::string send_http_request(std::string_view url, int method, std::string_view body, std::string* cookies,
                              std::string* cookies_out, std::string_view headers, std::string* response_headers_out,
                              bool no_redirect, std::string_view auth_user, std::string_view auth_password,
                              std::string_view proxy, std::string_view proxy_user, std::string_view proxy_password,
                              int timeout_seconds, std::string* location_out, std::string* status_out,
                              std::string* body_bytes_out, bool merge_response_cookies, bool complete_headers,
                              std::string_view body_bytes, bool normalize_names) {
  // timeout, total_timeout and ca_file keep their defaults, so this form always times by
  // timeout_seconds and uses no CA file.
  HttpRequestArgs a;
  a.url = url;
  a.method = method;
  a.body = body;
  a.cookies = cookies;
  a.cookies_out = cookies_out;
  a.headers = headers;
  a.response_headers_out = response_headers_out;
  a.no_redirect = no_redirect;
  a.auth_user = auth_user;
  a.auth_password = auth_password;
  a.proxy = proxy;
  a.proxy_user = proxy_user;
  a.proxy_password = proxy_password;
  a.timeout_seconds = timeout_seconds;
  a.location_out = location_out;
  a.status_out = status_out;
  a.body_bytes_out = body_bytes_out;
  a.merge_response_cookies = merge_response_cookies;
  a.complete_headers = complete_headers;
  a.body_bytes = body_bytes;
  a.normalize_names = normalize_names;
  return send_http_request(a);
}

}  // namespace korvex
