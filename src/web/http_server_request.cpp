// The accessors of a request the server handed over.
#include <charconv>

#include <boost/beast/core/string.hpp>

#include "web/http_request_head.h"
#include "web/http_server_request.h"

namespace korvex {

namespace {

namespace http = boost::beast::http;

// The hold is an aliasing pointer whose stored address is the request's RequestHead, so this cast
// reads it back; a request without a hold gives null, which every accessor below turns into an
// empty result.
const RequestHead* head_of(const HttpRequest& request) { return static_cast<const RequestHead*>(request.hold.get()); }

// Only spaces and tabs are stripped, from both ends: " a=b\t" becomes "a=b".
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Every name=value pair of the Cookie headers, in order.
std::vector<HeaderPair> parse_cookies(const RequestHead& head) {
  std::vector<HeaderPair> cookies;
  auto range = head.fields.equal_range(http::field::cookie);
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view rest(it->value().data(), it->value().size());
    // Each pass takes one ';'-separated item. For "a=1; b ; =x;;c= 2" this gives (a,1), (b,""),
    // ("",x) and (c,2); the empty item between ";;" is skipped.
    while (!rest.empty()) {
      auto end = rest.find(';');
      std::string_view item = trim(rest.substr(0, end));
      // When no ';' is left, rest becomes empty so the loop ends after this item; it is advanced
      // before the empty check so that `continue` cannot loop forever.
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
      if (item.empty()) continue;
      auto eq = item.find('=');
      if (eq == std::string_view::npos) {
        cookies.push_back({std::string(item), {}});
      } else {
        // Name and value are trimmed separately and quotes are left in place, so `c = "v"` yields
        // the value "\"v\"" with its quotes.
        cookies.push_back({std::string(trim(item.substr(0, eq))), std::string(trim(item.substr(eq + 1)))});
      }
    }
  }
  return cookies;
}

// field is indexed by the UrlField values 0 to 6, and set holds bit n for each field that
// split_target filled.
struct UrlParts {
  std::string_view field[7];
  unsigned set = 0;
};

// Splits a request target: origin form "/p?q#f", absolute form
// "scheme://user@host:port/p?q#f", authority form "host:port".
UrlParts split_target(std::string_view t) {
  UrlParts parts;
  auto put = [&](UrlField f, std::string_view v) {
    parts.field[static_cast<int>(f)] = v;
    parts.set |= 1u << static_cast<int>(f);
  };
  std::string_view authority;
  bool has_authority = false;
  if (auto scheme = t.find("://"); !t.empty() && t.front() != '/' && scheme != std::string_view::npos) {
    put(UrlField::schema, t.substr(0, scheme));
    t.remove_prefix(scheme + 3);
    auto end = t.find_first_of("/?#");
    authority = t.substr(0, end);
    t = end == std::string_view::npos ? std::string_view() : t.substr(end);
    has_authority = true;
  } else if (!t.empty() && t.front() != '/' && t != "*") {
    authority = t;
    t = {};
    has_authority = true;
  }
  if (has_authority) {
    // The last '@' separates the user info, so an '@' inside the user info stays there.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      put(UrlField::user_info, authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    auto colon = authority.rfind(':');
    // A colon followed by ']' lies inside an IPv6 literal: "[::1]:8080" gives port "8080" and host
    // "[::1]", while "[::1]" alone gets no port.
    if (colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
      put(UrlField::port, authority.substr(colon + 1));
      authority = authority.substr(0, colon);
    }
    put(UrlField::host, authority);
  }
  // The fragment is cut off before the query, so "/p?q#f?g" gives fragment "f?g", query "q" and
  // path "/p".
  auto hash = t.find('#');
  if (hash != std::string_view::npos) {
    put(UrlField::fragment, t.substr(hash + 1));
    t = t.substr(0, hash);
  }
  auto question = t.find('?');
  if (question != std::string_view::npos) {
    put(UrlField::query, t.substr(question + 1));
    t = t.substr(0, question);
  }
  if (!t.empty()) put(UrlField::path, t);
  return parts;
}

}  // namespace

HttpVersion HttpRequest::version() const {
  const RequestHead* head = head_of(*this);
  // Any version other than 10, and a request without a head, are both reported as 1.1.
  return head && head->version == 10 ? HttpVersion::v1_0 : HttpVersion::v1_1;
}

std::string HttpRequest::header(std::string_view name) const {
  const RequestHead* head = head_of(*this);
  if (!head) return {};
  auto it = head->fields.find(boost::beast::string_view(name.data(), name.size()));
  return it == head->fields.end() ? std::string() : std::string(it->value());
}

std::vector<std::string> HttpRequest::headers(std::string_view name) const {
  std::vector<std::string> values;
  const RequestHead* head = head_of(*this);
  if (!head) return values;
  auto range = head->fields.equal_range(boost::beast::string_view(name.data(), name.size()));
  for (auto it = range.first; it != range.second; ++it) values.emplace_back(it->value());
  return values;
}

std::vector<HeaderPair> HttpRequest::all_headers() const {
  std::vector<HeaderPair> pairs;
  const RequestHead* head = head_of(*this);
  if (!head) return pairs;
  for (const auto& f : head->fields) pairs.push_back({std::string(f.name_string()), std::string(f.value())});
  return pairs;
}

std::vector<std::string> HttpRequest::header_names() const {
  std::vector<std::string> names;
  const RequestHead* head = head_of(*this);
  if (!head) return names;
  for (const auto& f : head->fields) {
    std::string name(f.name_string());
    bool seen = false;
    // Names are compared in any letter case and the first spelling seen is kept; this linear scan
    // for each field makes the method quadratic in the number of fields.
    for (const auto& n : names) seen = seen || boost::beast::iequals(n, name);
    if (!seen) names.push_back(std::move(name));
  }
  return names;
}

std::string HttpRequest::cookie(std::string_view name) const {
  const RequestHead* head = head_of(*this);
  if (!head) return {};
  // Cookie names must match exactly, letter case included, and the first match wins; the Cookie
  // headers are parsed again on every call.
  for (auto& c : parse_cookies(*head)) {
    if (c.name == name) return std::move(c.value);
  }
  return {};
}

std::vector<HeaderPair> HttpRequest::all_cookies() const {
  const RequestHead* head = head_of(*this);
  return head ? parse_cookies(*head) : std::vector<HeaderPair>();
}

std::string HttpRequest::host() const { return header("Host"); }

std::uint64_t HttpRequest::content_length() const {
  std::string text = header("Content-Length");
  std::uint64_t n = 0;
  // from_chars stops at the first non-digit, so "12abc" gives 12; a value that is absent, has a
  // leading space, or overflows leaves n at 0.
  std::from_chars(text.data(), text.data() + text.size(), n);
  return n;
}

std::string HttpRequest::content_type() const { return header("Content-Type"); }
std::string HttpRequest::content_encoding() const { return header("Content-Encoding"); }
std::string HttpRequest::transfer_encoding() const { return header("Transfer-Encoding"); }

UpgradeType HttpRequest::upgrade_type() const {
  if (!upgrade) return UpgradeType::none;
  // The method must be exactly "CONNECT", and only a request flagged as an upgrade is checked at
  // all.
  if (method == "CONNECT") return UpgradeType::http_tunnel;
  return boost::beast::iequals(header("Upgrade"), "websocket") ? UpgradeType::web_socket : UpgradeType::unknown;
}

std::string HttpRequest::url_field(UrlField field) const {
  const int i = static_cast<int>(field);
  // This range check matches the seven slots of UrlParts::field.
  if (i < 0 || i > 6) return {};
  return std::string(split_target(target).field[i]);
}

// The target is split again on each call; for "/p?q" the path (3) and query (4) bits give 24.
unsigned HttpRequest::url_field_set() const { return split_target(target).set; }

}  // namespace korvex
