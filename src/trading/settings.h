// The endpoint settings: the exchange's and DingTalk's base URLs, constants
// that the environment may override once at start-up. An override is taken
// only when it is https, or plain http to this machine (loopback), so that
// keys and signed requests never go out in the clear.
#pragma once

#include <string>
#include <string_view>

namespace korvex {

inline constexpr const char* kOkxBaseUrlSetting = "KORVEX_OKX_BASE_URL";
inline constexpr const char* kDingtalkBaseUrlSetting = "KORVEX_DINGTALK_BASE_URL";
inline constexpr std::string_view kDefaultOkxBaseUrl = "https://www.okx.com";
inline constexpr std::string_view kDefaultDingtalkBaseUrl = "https://oapi.dingtalk.com";

// True for "https://host..." with a host, and for "http://" when the host is
// loopback: 127.0.0.0/8, localhost or [::1] (a port may follow).
bool base_url_allowed(std::string_view url);

// The base URL to use for a setting's value: `value` without trailing "/"
// when it is allowed, `default_url` when it is absent or empty. A refused
// value gives `default_url` and sets `refused` to true.
std::string choose_base_url(const char* value, std::string_view default_url, bool* refused = nullptr);

// Reads the setting `name` from the environment with choose_base_url; a
// refused value is written to the run log.
std::string read_base_url_setting(const char* name, std::string_view default_url);

}  // namespace korvex
