/*
 * A client-side loopback TCP socket for tests that drive a server with hand-written bytes. The
 * constructor connects at once and leaves fd_ at -1 on failure, which every method then reports as
 * false or empty output. All reads go through fill(), which appends the result of one recv to
 * pending_ before a deadline and sets peer_closed_ at end of stream. read_response, read_exactly
 * and read_until_close take their answer out of pending_, so bytes beyond one response stay for
 * the next call. post_alert sends one POST and reads one response.
 */
#include "loopback_socket.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace korvex::test {

// A receive_buffer of 0 or less keeps the system default size.
LoopbackSocket::LoopbackSocket(std::uint16_t port, int receive_buffer) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Before connecting, so that the window offered to the peer is small too.
  if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

LoopbackSocket::~LoopbackSocket() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops over partial sends and retries on EINTR; it returns false on any other send error or when
// the socket never connected.
bool LoopbackSocket::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return fd_ >= 0;
}

// Spins with sched_yield rather than sleeping, so it returns soon after the send queue empties, at
// the cost of a busy CPU until the deadline.
bool LoopbackSocket::wait_sent(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int unsent = 0;
    // SIOCOUTQ reports the bytes still in this socket's send queue; a failed ioctl counts as not
    // sent.
    if (fd_ < 0 || ::ioctl(fd_, SIOCOUTQ, &unsent) != 0) return false;
    if (unsent == 0) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::sched_yield();
  }
}

// Returns true only when new bytes were appended. Once the peer has closed, every later call
// returns false at once.
bool LoopbackSocket::fill(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || peer_closed_) return false;
  for (;;) {
    // The remaining time is truncated to milliseconds, so less than 1 ms left counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[16384];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Both an orderly close (0) and a read error mark the peer as closed.
    if (n <= 0) {
      peer_closed_ = true;
      return false;
    }
    pending_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
}

std::string LoopbackSocket::read_response(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto head_end = pending_.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      std::size_t length = 0;
      auto pos = pending_.find("Content-Length: ");
      // The header is matched only in this exact case and spacing; a response without it is taken
      // as head-only. For example, head_end 30 with "Content-Length: 5" gives total 39.
      if (pos != std::string::npos && pos < head_end) length = std::strtoul(pending_.c_str() + pos + 16, nullptr, 10);
      std::size_t total = head_end + 4 + length;
      if (pending_.size() >= total) {
        std::string out = pending_.substr(0, total);
        pending_.erase(0, total);
        return out;
      }
    }
    // On timeout or close, whatever is buffered comes back, which may be a partial response or
    // empty.
    if (!fill(deadline)) {
      std::string out;
      out.swap(pending_);
      return out;
    }
  }
}

// Returns fewer than count bytes when the deadline passes or the peer closes first.
std::string LoopbackSocket::read_exactly(std::size_t count, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (pending_.size() < count && fill(deadline)) {
  }
  std::string out = pending_.substr(0, count);
  pending_.erase(0, out.size());
  return out;
}

// closed tells a real end of stream apart from a timeout; the bytes come back either way.
std::string LoopbackSocket::read_until_close(bool& closed, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (fill(deadline)) {
  }
  closed = peer_closed_;
  std::string out;
  out.swap(pending_);
  return out;
}

// Returns an empty string when the connection or the send fails; otherwise it returns the first
// response, read with read_response's default timeout.
std::string post_alert(std::uint16_t port, std::string_view body) {
  LoopbackSocket tradingview(port);
  if (!tradingview.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + std::string(body)))
    return {};
  return tradingview.read_response();
}

}  // namespace korvex::test
