// Named points where a test may have the process die at once, as a power cut
// or a SIGKILL would end it: KORVEX_CRASH_POINT=<name> in the environment
// makes the first pass through that point raise SIGKILL. Without the variable
// a point costs one environment look-up.
#pragma once

#include <string_view>

namespace korvex {

inline constexpr const char* kCrashPointVariable = "KORVEX_CRASH_POINT";

void crash_point(std::string_view name);

}  // namespace korvex
