/*
 * Kills the process with SIGKILL when the named point matches the crash-point environment
 * variable.
 */
#include "util/crash_point.h"

#include <csignal>
#include <cstdlib>

namespace korvex {

void crash_point(std::string_view name) {
  const char* wanted = std::getenv(kCrashPointVariable);
  if (wanted == nullptr || name != wanted) return;
  std::raise(SIGKILL);
}

}  // namespace korvex
