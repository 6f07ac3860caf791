// Pieces the alert-road benchmarks share: the TradingView side of the
// listener, timing, the following accounts on the fakes, and the loopback
// host of the relays put in front of the fake exchange.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>  // before asio, which uses std::exchange without it
#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "support/fake_exchange.h"
#include "support/fake_robot.h"
#include "trading/alert_handling.h"
#include "trading/dingtalk.h"
#include "trading/records.h"
#include "trading/trading_core.h"

namespace korvex::bench {

namespace asio = boost::asio;

inline double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Ends the threads the road started (trade core, DingTalk notices) and
// gives back the program's exit code.
inline int end_road(int code) {
  trading_core().stop();
  trading_core().notifier().stop(std::chrono::seconds(3), kNoticeAnswerBound);
  return code;
}

// The port of an "http://127.0.0.1:PORT" address.
inline std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// A TCP connection to the listener on loopback; throws when there is none.
inline int connect_to_listener(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot connect to the listener");
  }
  return fd;
}

// The alert as TradingView posts it; `close` asks the listener to end the
// connection after its answer.
inline std::string alert_request(const std::string& body, bool close) {
  return std::string("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain; charset=utf-8\r\n") +
         (close ? "Connection: close\r\n" : "") + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         body;
}

inline void send_all(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("alert not sent");
    sent += static_cast<size_t>(n);
  }
}

// Reads the listener's answer (headers only, "Content-Length: 0") from the
// front of what `fd` brings, `pending` holding what came before it; what
// follows the answer stays in `pending`. Throws unless it is a 200.
inline void read_listener_answer(int fd, std::string& pending) {
  char buffer[1024];
  while (pending.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) throw std::runtime_error("no answer from the listener");
    pending.append(buffer, static_cast<size_t>(n));
  }
  const size_t end = pending.find("\r\n\r\n") + 4;
  if (pending.compare(0, 15, "HTTP/1.1 200 OK") != 0)
    throw std::runtime_error("unexpected answer: " + pending.substr(0, end));
  pending.erase(0, end);
}

inline void set_no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// One keep-alive connection to the listener, as TradingView's sender.
class AlertSender {
 public:
  explicit AlertSender(std::uint16_t port) : fd_(connect_to_listener(port)) { set_no_delay(fd_); }
  ~AlertSender() { ::close(fd_); }
  AlertSender(const AlertSender&) = delete;
  AlertSender& operator=(const AlertSender&) = delete;

  // Writes the alert, reads the answer and returns the moment just before
  // the alert's first byte.
  std::chrono::steady_clock::time_point send(const std::string& body) {
    const std::string request = alert_request(body, /*close=*/false);
    const auto start = std::chrono::steady_clock::now();
    send_all(fd_, request);
    read_listener_answer(fd_, pending_);
    return start;
  }

 private:
  int fd_;
  std::string pending_;
};

// A command line of "--name value" pairs: each name's value goes to the
// variable it names. False on a name not listed or a name without a value.
using OptionValue = std::variant<int*, double*, std::filesystem::path*>;
inline bool read_options(int argc, char** argv, const std::vector<std::pair<std::string_view, OptionValue>>& options) {
  for (int i = 1; i < argc; i += 2) {
    if (i + 1 >= argc) return false;
    const std::string_view name = argv[i];
    const char* value = argv[i + 1];
    bool known = false;
    for (const auto& [option, target] : options) {
      if (option != name) continue;
      known = true;
      if (auto* n = std::get_if<int*>(&target)) **n = std::atoi(value);
      if (auto* x = std::get_if<double*>(&target)) **x = std::atof(value);
      if (auto* p = std::get_if<std::filesystem::path*>(&target)) **p = value;
    }
    if (!known) return false;
  }
  return true;
}

// Following account number `i`, known to the fake exchange and the fake
// robot, its DingTalk robot registered; what it follows is the caller's.
inline std::shared_ptr<AccountRecord> follower_account(size_t i, fake::FakeExchange& exchange, fake::FakeRobot& robot) {
  auto account = std::make_shared<AccountRecord>();
  account->name = "bench-" + std::to_string(i);
  account->apikey = "key-" + std::to_string(i);
  account->PASSPHRASE = "pass-" + std::to_string(i);
  account->Skey = "secret-" + std::to_string(i);
  account->ddapi = "robot-" + std::to_string(i);
  exchange.add_account(account->apikey, account->Skey, account->PASSPHRASE);
  robot.add_token(account->ddapi);
  std::vector<std::string> keywords{std::string(kDingTalkKeyword)};
  account->robot_handle = register_dingtalk_robot(account->ddapi, keywords);
  return account;
}

// The loopback side of a relay to `upstream`: its acceptor and the thread
// that runs its handlers. The owner starts accepting, then calls run(); the
// owner declares it last, so the thread has stopped before the owner's other
// members go.
class RelayHost {
 public:
  explicit RelayHost(std::uint16_t upstream)
      : upstream(asio::ip::make_address("127.0.0.1"), upstream),
        acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
  ~RelayHost() {
    io.stop();
    if (thread_.joinable()) thread_.join();
  }
  void run() {
    thread_ = std::thread([this] { io.run(); });
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }

  // Accepts for good: each connection becomes a `Link` (made from the io
  // context and the accepted socket), `prepare` sees it at once and `start`
  // once its own connection to `upstream` is open; a failed one is shut.
  template <class Link, class Prepare, class Start>
  void accept(Prepare prepare, Start start) {
    acceptor.async_accept([this, prepare, start](boost::system::error_code ec, asio::ip::tcp::socket socket) {
      if (ec) return;
      auto link = std::make_shared<Link>(io, std::move(socket));
      prepare(*link);
      link->server.async_connect(upstream, [link, start](boost::system::error_code ec) {
        if (ec) return link->shut();
        link->client.set_option(asio::ip::tcp::no_delay(true));
        link->server.set_option(asio::ip::tcp::no_delay(true));
        start(link);
      });
      accept<Link>(prepare, start);
    });
  }

  asio::io_context io;
  asio::ip::tcp::endpoint upstream;
  asio::ip::tcp::acceptor acceptor;

 private:
  std::thread thread_;
};

// One relayed connection: the accepted client and its way to the exchange.
struct RelayLink {
  RelayLink(asio::io_context& io, asio::ip::tcp::socket accepted) : client(std::move(accepted)), server(io) {}
  asio::ip::tcp::socket client;
  asio::ip::tcp::socket server;
  void shut() {
    boost::system::error_code ec;
    client.close(ec);
    server.close(ec);
  }
};

}  // namespace korvex::bench
