/*
 * Raises the open-file soft limit to the hard limit, skipping setrlimit when they already match.
 */
#include "util/process_limits.h"

#include <sys/resource.h>

namespace korvex {

bool raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur == limit.rlim_max) return true;
  limit.rlim_cur = limit.rlim_max;
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

}  // namespace korvex
