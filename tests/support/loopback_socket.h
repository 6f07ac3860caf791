// A plain blocking TCP client on 127.0.0.1 for tests that must see the exact
// bytes a server writes (and when it closes). Every read is bounded by a
// time-out so a server that stays silent fails the test instead of hanging it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvex::test {

class LoopbackSocket {
 public:
  // A `receive_buffer` above zero shrinks the socket's receive buffer, so a
  // peer that writes to a client that does not read is held back soon.
  explicit LoopbackSocket(std::uint16_t port, int receive_buffer = 0);
  ~LoopbackSocket();
  LoopbackSocket(const LoopbackSocket&) = delete;
  LoopbackSocket& operator=(const LoopbackSocket&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Waits until everything sent has reached the peer's socket (nothing is
  // left in this socket's send queue); false on error or time-out.
  bool wait_sent(std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // One HTTP response (head plus Content-Length bytes of body), or what came
  // before the peer closed or the time ran out.
  std::string read_response(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Exactly `count` bytes, or fewer on close / time-out.
  std::string read_exactly(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Everything until the peer closes; `closed` tells whether it did in time.
  std::string read_until_close(bool& closed, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  // Appends what arrives within the deadline; false on close, error or time-out.
  bool fill(std::chrono::steady_clock::time_point deadline);

  int fd_ = -1;
  bool peer_closed_ = false;
  std::string pending_;
};

// Posts `body` to the listener on `port` as TradingView posts an alert: the
// listener's answer, empty when the request could not be sent.
std::string post_alert(std::uint16_t port, std::string_view body);

}  // namespace korvex::test
