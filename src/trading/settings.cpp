/*
 * Validates base-URL overrides read from the environment. A value's scheme is compared
 * case-insensitively. https needs only a non-empty host, while http is accepted only when
 * host_of's host is localhost, [::1] or a dotted IPv4 address starting with 127. choose_base_url
 * strips trailing slashes and falls back to the default for an absent value, and
 * read_base_url_setting turns a refusal into a logged message and nullopt.
 */
#include "trading/settings.h"

#include <cstdlib>

#include "trading/run_log.h"

namespace korvex {

std::string g_okx_base_url;
std::string g_dingtalk_base_url;

namespace {

// ASCII letters only; other bytes pass through unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool is_loopback_ipv4(std::string_view host) {
  int parts = 0;
  size_t i = 0;
  int first = -1;
  while (true) {
    size_t j = i;
    int value = 0;
    while (j < host.size() && host[j] >= '0' && host[j] <= '9' && j - i < 3) value = value * 10 + (host[j++] - '0');
    if (j == i || value > 255) return false;
    if (first < 0) first = value;
    ++parts;
    if (j == host.size()) break;
    if (host[j] != '.') return false;
    i = j + 1;
  }
  return parts == 4 && first == 127;
}

bool is_loopback_host(std::string_view host) {
  const std::string h = lower(host);
  // Brackets stay part of the host that host_of returns, so the IPv6 form is matched with them.
  return h == "localhost" || h == "[::1]" || is_loopback_ipv4(h);
}

// The host of "scheme://[userinfo@]host[:port][/...]"; empty when malformed.
std::string_view host_of(std::string_view rest) {
  const size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  // The last '@' splits off userinfo, so an '@' inside a password cannot set the host.
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return {};
    const std::string_view after = authority.substr(close + 1);
    // After the closing bracket only a port may follow; anything else makes the host empty.
    if (!after.empty() && after.front() != ':') return {};
    return authority.substr(0, close + 1);
  }
  // "example.com:8443" gives "example.com"; an authority starting with ':' gives an empty host.
  return authority.substr(0, authority.find(':'));
}

}  // namespace

bool base_url_allowed(std::string_view url) {
  const std::string l = lower(url.substr(0, 8));
  if (l.rfind("https://", 0) == 0) return !host_of(url.substr(8)).empty();
  if (l.rfind("http://", 0) == 0) {
    const std::string_view host = host_of(url.substr(7));
    return !host.empty() && is_loopback_host(host);
  }
  return false;
}

std::string choose_base_url(const char* value, std::string_view default_url, bool* refused) {
  if (refused) *refused = false;
  if (!value || !*value) return std::string(default_url);
  std::string url(value);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!base_url_allowed(url)) {
    if (refused) *refused = true;
    return std::string(default_url);
  }
  return url;
}

std::string refused_base_url_message(const char* name) {
  return "设置 " + std::string(name) + " 不是 https 地址（本机回环地址除外），程序未启动。请改正或删除该设置后重新启动。";
}

std::optional<std::string> read_base_url_setting(const char* name, std::string_view default_url) {
  bool refused = false;
  std::string url = choose_base_url(std::getenv(name), default_url, &refused);
  if (refused) {
    // The message names only the setting, never its value.
    append_log(0, "\r\n" + refused_base_url_message(name));
    return std::nullopt;
  }
  return url;
}

}  // namespace korvex
