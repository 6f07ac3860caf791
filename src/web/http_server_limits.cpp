#include "web/http_server_limits.h"

#include <sys/resource.h>

namespace korvex {

std::size_t default_connection_cap() {
  // Descriptors kept for everything else: exchange and robot requests of
  // every trade thread, the database, the log file.
  constexpr rlim_t kReserve = 64;
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 100000;
  return limit.rlim_cur > kReserve + 16 ? static_cast<std::size_t>(limit.rlim_cur - kReserve) : 16;
}

}  // namespace korvex
