#include "app/port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace korvex {
namespace {

std::string error_text(int error) {
  char buffer[256] = {};
  // The GNU form returns the text, which may not be the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

std::string listen_failure_reason(const std::string& address, std::uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) return "invalid address " + address;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error_text(errno);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  std::string reason;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 1) != 0)
    reason = error_text(errno);
  ::close(fd);
  return reason;
}

}  // namespace korvex
