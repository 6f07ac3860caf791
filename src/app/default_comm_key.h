// The communication key a new task page starts with: a build setting of six
// decimal digits, overridden at start-up by an environment setting. The key
// is the webhook's only credential, so traders are told to change it.
#pragma once

#include <string>
#include <string_view>

namespace korvex {

#ifndef KORVEX_DEFAULT_COMM_KEY
#define KORVEX_DEFAULT_COMM_KEY "518518"
#endif
inline constexpr std::string_view kBuiltInCommKey = KORVEX_DEFAULT_COMM_KEY;
inline constexpr const char* kDefaultCommKeySetting = "KORVEX_DEFAULT_COMM_KEY";

// The key the page starts with (read once at start-up by create_globals).
extern std::string g_default_comm_key;
// The setting's value when given and not empty, else the built-in key.
std::string choose_default_comm_key(const char* value);
std::string read_default_comm_key_setting();

}  // namespace korvex
