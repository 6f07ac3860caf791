// The endpoint settings: the exchange's and DingTalk's base URLs, constants
// that the environment may override once at start-up. An override is taken
// only when it is https, or plain http to this machine (loopback), so that
// keys and signed requests never go out in the clear.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace korvex {

inline constexpr const char* kOkxBaseUrlSetting = "KORVEX_OKX_BASE_URL";
inline constexpr const char* kDingtalkBaseUrlSetting = "KORVEX_DINGTALK_BASE_URL";
inline constexpr std::string_view kDefaultOkxBaseUrl = "https://www.okx.com";
inline constexpr std::string_view kDefaultDingtalkBaseUrl = "https://oapi.dingtalk.com";

// The exchange's REST base URL (scheme and host, no trailing slash), set once
// at start-up before any thread reads it.
extern std::string g_okx_base_url;

// DingTalk's robot endpoint (scheme and host, no trailing slash), a setting
// read once at start-up like the exchange's.
extern std::string g_dingtalk_base_url;

// True for "https://host..." with a host, and for "http://" when the host is
// loopback: 127.0.0.0/8, localhost or [::1] (a port may follow).
bool base_url_allowed(std::string_view url);

// The base URL to use for a setting's value: `value` without trailing "/"
// when it is allowed, `default_url` when it is absent or empty. A refused
// value gives `default_url` and sets `refused` to true.
std::string choose_base_url(const char* value, std::string_view default_url, bool* refused = nullptr);

// Reads the setting `name` from the environment with choose_base_url. A
// refused value gives nullopt and writes refused_base_url_message(name) to
// the run log: a mistyped test or demo address must never fall back to the
// live exchange.
std::optional<std::string> read_base_url_setting(const char* name, std::string_view default_url);

// The message that names a refused setting (never its value, which may hold
// a password).
std::string refused_base_url_message(const char* name);

}  // namespace korvex
