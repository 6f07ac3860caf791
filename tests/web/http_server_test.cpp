#include "web/http_server.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "support/file_limit.h"
#include "support/loopback_socket.h"
#include "support/take_first.h"
#include "web/server_connection.h"

using namespace korvex;
using namespace std::chrono_literals;
using korvex::test::LoopbackSocket;
using korvex::test::open_descriptors;
using korvex::test::SoftFileLimit;

TEST(ReasonPhrase, KnownCodesAndTheSystemsOwnPhrases) {
  struct Row {
    int code;
    const char* phrase;
  } rows[] = {
      {200, "OK"},
      {302, "Move temporarily"},
      {418, "***"},
      {600, "Unparseable Response Headers"},
      {103, "***"},
      {102, "Processing"},
      {226, "IM Used"},
      {306, "Switch Proxy"},
      {308, "Permanent Redirect"},
      {413, "Request Entity Too Large"},
      {414, "Request-URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {421, "Misdirected Request"},
      {425, "Unordered Collection"},
      {449, "Retry With"},
      {451, "Unavailable For Legal Reasons"},
      {509, "Bandwidth Limit Exceeded"},
      {511, "Network Authentication Required"},
      {427, "***"},
      {512, "***"},
      {0, "***"},
      {65536 + 200, "OK"},  // taken as a 16-bit number
  };
  for (const auto& row : rows) EXPECT_EQ(reason_phrase(row.code), row.phrase) << row.code;

  int known = 0;
  for (int code = 0; code < 1000; ++code) known += reason_phrase(code) != "***";
  EXPECT_EQ(known, 64);
}

// A server with recording callbacks on 127.0.0.1, port 0.
class HttpServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.set_on_message_complete([this](HttpServerHandle, HttpRequest request) {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(request));
      cv_.notify_all();
      return 0;
    });
    server_.set_on_parse_error([this](HttpServerHandle, ConnectionId, int, const std::string& text) {
      std::lock_guard lock(mu_);
      errors_.push_back(text);
      cv_.notify_all();
      return 0;
    });
    handle_ = server_.create();
    ASSERT_GT(handle_, 0);
    ASSERT_TRUE(server_.start(handle_, "127.0.0.1", 0));
    std::string address;
    ASSERT_TRUE(server_.get_listen_address(handle_, address, port_));
    EXPECT_EQ(address, "127.0.0.1");
    ASSERT_NE(port_, 0);
  }

  // Waits (bounded) for the next request and takes it.
  HttpRequest take_request() { return test::take_first(mu_, cv_, requests_); }

  HttpServerBinding server_;
  HttpServerHandle handle_ = 0;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HttpRequest> requests_;
  std::vector<std::string> errors_;
};

TEST_F(HttpServerFixture, RequestFieldsAnswerBytesAndRelease) {
  LoopbackSocket client(port_);
  ASSERT_TRUE(client.connected());
  client.send("PUT /a%20b/c?x=1#f HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz");
  HttpRequest r = take_request();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.target, "/a%20b/c?x=1#f");
  EXPECT_EQ(r.path, "/a%20b/c");
  EXPECT_TRUE(r.keep_alive);
  EXPECT_FALSE(r.upgrade);
  EXPECT_EQ(r.body, "xyz");

  ASSERT_TRUE(server_.send_response(handle_, r.connection_id, 302, "", {{"A", "1"}, {"B", "2"}}, "hi"));
  EXPECT_EQ(client.read_response(), "HTTP/1.1 302 Move temporarily\r\nA: 1\r\nB: 2\r\nContent-Length: 2\r\n\r\nhi");
  ASSERT_TRUE(server_.send_response(handle_, r.connection_id, 200, "Fine", {}, ""));
  ASSERT_TRUE(server_.release_connection(handle_, r.connection_id));
  bool closed = false;
  EXPECT_EQ(client.read_until_close(closed), "HTTP/1.1 200 Fine\r\nContent-Length: 0\r\n\r\n");
  EXPECT_TRUE(closed);
  r.hold.reset();
  // The connection is gone, so the id names nothing any more (once the
  // server has let go of the session the client saw close).
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (server_.send_response(handle_, r.connection_id, 200, "", {}, "") && std::chrono::steady_clock::now() < until)
    std::this_thread::yield();
  EXPECT_FALSE(server_.send_response(handle_, r.connection_id, 200, "", {}, ""));
}

TEST_F(HttpServerFixture, ExpectContinueGetsTheInterimAnswerBeforeTheBody) {
  LoopbackSocket client(port_);
  client.send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n");
  EXPECT_EQ(client.read_exactly(25), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("body");
  EXPECT_EQ(take_request().body, "body");
}

TEST_F(HttpServerFixture, NextRequestWaitsUntilTheHoldIsReleased) {
  LoopbackSocket client(port_);
  client.send("POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\naPOST / HTTP/1.1\r\nContent-Length: 1\r\n\r\nb");
  HttpRequest first = take_request();
  EXPECT_EQ(first.body, "a");
  {
    std::unique_lock lock(mu_);
    EXPECT_FALSE(cv_.wait_for(lock, 50ms, [&] { return !requests_.empty(); }));
  }
  first.hold.reset();
  EXPECT_EQ(take_request().body, "b");
}

TEST_F(HttpServerFixture, ParseErrorsReachTheCallbackAndCloseTheConnection) {
  const std::string cases[] = {
      "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
      "GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 262145\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
  };
  for (const auto& request : cases) {
    LoopbackSocket client(port_);
    client.send(request);
    bool closed = false;
    EXPECT_EQ(client.read_until_close(closed), "");
    EXPECT_TRUE(closed);
  }
  std::lock_guard lock(mu_);
  EXPECT_EQ(errors_.size(), 4u);
  EXPECT_TRUE(requests_.empty());
}

TEST_F(HttpServerFixture, DestroyClosesOpenConnectionsAndFreesThePort) {
  LoopbackSocket idle(port_);
  LoopbackSocket held(port_);
  held.send("GET / HTTP/1.1\r\n\r\n");
  HttpRequest r = take_request();
  server_.destroy(handle_);
  bool closed = false;
  idle.read_until_close(closed);
  EXPECT_TRUE(closed);
  held.read_until_close(closed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(server_.send_response(handle_, r.connection_id, 200, "", {}, ""));
  r.hold.reset();  // after the server is gone: harmless

  // The same binding makes a new server on the same port.
  handle_ = server_.create();
  ASSERT_TRUE(server_.start(handle_, "127.0.0.1", port_));
}

TEST(HttpServerBinding, BusyPortFailsTheStart) {
  HttpServerBinding first, second;
  auto a = first.create();
  ASSERT_TRUE(first.start(a, "127.0.0.1", 0));
  std::string address;
  std::uint16_t port = 0;
  ASSERT_TRUE(first.get_listen_address(a, address, port));
  auto b = second.create();
  EXPECT_FALSE(second.start(b, "127.0.0.1", port));
  EXPECT_FALSE(second.get_listen_address(b, address, port));
  EXPECT_FALSE(first.start(a, "127.0.0.1", 0));  // started already
  EXPECT_EQ(first.get_last_error(a), ServerError::illegal_state);
  EXPECT_EQ(second.get_last_error(b), ServerError::socket_bind);
  auto tls = first.create(true);  // HTTPS needs its context before it starts
  ASSERT_GT(tls, 0);
  EXPECT_FALSE(first.start(tls, "127.0.0.1", 0));
  EXPECT_EQ(first.get_last_error(tls), ServerError::ssl_env_not_ready);
  second.destroy(b);
  second.destroy(0);
}

namespace {

// Idle connections that reconnect as soon as the server closes them, the way
// a scanner keeps a listener at its connection cap. Loopback only; every
// thread ends by itself at the deadline, or earlier on stop().
class ReconnectingFlood {
 public:
  ReconnectingFlood(std::uint16_t port, int connections, int threads, std::chrono::milliseconds limit)
      : port_(port), deadline_(std::chrono::steady_clock::now() + limit) {
    for (int t = 0; t < threads; ++t) {
      const int mine = connections / threads + (t < connections % threads ? 1 : 0);
      threads_.emplace_back([this, mine] { run(mine); });
    }
  }
  ~ReconnectingFlood() { stop(); }

  void stop() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

  // Waits (bounded) until the server has closed `count` flood connections in all.
  bool wait_evictions(long count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return evictions_ >= count; });
  }
  long evictions() {
    std::lock_guard lock(mu_);
    return evictions_;
  }

 private:
  int connect_idle() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // A listener that stopped accepting must not hold the flood in connect().
    timeval bound{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port_);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void run(int count) {
    std::vector<int> fds(static_cast<std::size_t>(count), -1);
    std::vector<pollfd> polled;
    while (!stop_ && std::chrono::steady_clock::now() < deadline_) {
      polled.clear();
      for (int& fd : fds) {
        if (fd < 0) fd = connect_idle();
        if (fd >= 0) polled.push_back({fd, POLLIN, 0});
      }
      if (::poll(polled.data(), polled.size(), 20) <= 0) continue;
      long closed = 0;
      for (const pollfd& p : polled) {
        if (p.revents == 0) continue;
        char byte;
        const ssize_t n = ::recv(p.fd, &byte, 1, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EINTR))) continue;
        ::close(p.fd);
        *std::find(fds.begin(), fds.end(), p.fd) = -1;
        ++closed;
      }
      if (closed > 0) {
        std::lock_guard lock(mu_);
        evictions_ += closed;
        cv_.notify_all();
      }
    }
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }

  const std::uint16_t port_;
  const std::chrono::steady_clock::time_point deadline_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  long evictions_ = 0;
  std::vector<std::thread> threads_;
};

}  // namespace

// At the cap the longest idle connection goes, but not one whose request has
// arrived and waits unread: the idle one after it goes instead.
TEST(HttpServerCap, ARequestWaitingUnreadIsNotTheConnectionClosed) {
  HttpServerBinding server;
  std::mutex mu;
  std::vector<ConnectionId> accepted;
  server.set_on_accept([&](HttpServerHandle, ConnectionId id, int) {
    std::lock_guard lock(mu);
    accepted.push_back(id);
    return 0;
  });
  server.set_on_message_complete([&server](HttpServerHandle handle, HttpRequest request) {
    server.send_response(handle, request.connection_id, 200, "", {}, "ok");
    return 0;
  });
  const HttpServerHandle handle = server.create();
  HttpServerLimits limits;
  limits.max_connections = 2;
  ASSERT_TRUE(server.set_limits(handle, limits));
  // Requests stay unread until start_http: the one below waits in its socket.
  ASSERT_TRUE(server.set_http_auto_start(handle, false));
  ASSERT_TRUE(server.start(handle, "127.0.0.1", 0));
  std::string address;
  std::uint16_t port = 0;
  ASSERT_TRUE(server.get_listen_address(handle, address, port));
  auto accepted_count = [&](size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (accepted.size() >= n) return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::yield();
    }
  };

  LoopbackSocket with_request(port);
  ASSERT_TRUE(accepted_count(1));
  with_request.send("GET /real HTTP/1.1\r\nHost: x\r\n\r\n");
  // The connection with the request is the older one by the server's clock.
  for (const std::int64_t t0 = steady_ms(); steady_ms() < t0 + 2;) std::this_thread::yield();
  LoopbackSocket idle(port);
  ASSERT_TRUE(accepted_count(2));
  LoopbackSocket third(port);  // over the cap
  bool closed = false;
  EXPECT_EQ(idle.read_until_close(closed, 10s), "");
  EXPECT_TRUE(closed) << "the idle connection was not the one closed";
  ConnectionId first;
  {
    std::lock_guard lock(mu);
    first = accepted.at(0);
  }
  ASSERT_TRUE(server.start_http(handle, first));
  EXPECT_EQ(with_request.read_response(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  server.destroy(handle);
}

// Every connection the cap closes comes straight back: closing one session
// while another is torn down on its own I/O thread must neither stall the
// listener nor its stop.
TEST(HttpServerCap, AReconnectingFloodAtTheCapLeavesRoomForRealRequestsAndTheStop) {
  constexpr std::size_t kCap = 150;
  auto binding = std::make_unique<HttpServerBinding>();
  HttpServerBinding* server = binding.get();
  server->set_on_message_complete([server](HttpServerHandle handle, HttpRequest request) {
    server->send_response(handle, request.connection_id, 200, "", {}, "ok");
    return 0;
  });
  const HttpServerHandle handle = server->create();
  HttpServerLimits limits;
  limits.max_connections = kCap;
  ASSERT_TRUE(server->set_limits(handle, limits));
  ASSERT_TRUE(server->set_worker_thread_count(handle, 4));
  ASSERT_TRUE(server->start(handle, "127.0.0.1", 0));
  std::string address;
  std::uint16_t port = 0;
  ASSERT_TRUE(server->get_listen_address(handle, address, port));

  [&] {
    // Room for the flood and the server's side of it at the cap, little
    // more: a closed connection's descriptor is soon needed again.
    constexpr int kFlood = kCap + 40;
    SoftFileLimit limit(open_descriptors() + kCap + kFlood + 30);
    ReconnectingFlood flood(port, kFlood, 4, 60s);
    for (int round = 1; round <= 30; ++round) {
      SCOPED_TRACE(round);
      ASSERT_TRUE(flood.wait_evictions(round * 400L, 10s)) << flood.evictions() << " connections closed";
      // The flood and the server share this process's descriptors: while
      // the server's side of an evicted connection is not yet released, the
      // test's own socket may find none left, so it tries again briefly.
      std::unique_ptr<LoopbackSocket> client;
      const auto connect_by = std::chrono::steady_clock::now() + 5s;
      do {
        client = std::make_unique<LoopbackSocket>(port);
      } while (!client->connected() && std::chrono::steady_clock::now() < connect_by);
      ASSERT_TRUE(client->connected());
      client->send("GET /real HTTP/1.1\r\nHost: x\r\n\r\n");
      ASSERT_EQ(client->read_response(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  }();

  // The stop must come back; a server stuck on its own lock is left behind
  // (and leaked) so the failure is reported instead of hanging the run.
  auto stopped = std::make_shared<std::promise<void>>();
  auto done = stopped->get_future();
  std::thread stopper([server, handle, stopped] {
    server->destroy(handle);
    stopped->set_value();
  });
  if (done.wait_for(10s) != std::future_status::ready) {
    stopper.detach();
    (void)binding.release();
    FAIL() << "the server did not stop";
  }
  stopper.join();
}

// A client that pipelines many requests and never reads their answers.
class UnreadAnswers : public ::testing::Test {
 protected:
  static constexpr std::size_t kBody = 4096;
  // 4 MB of answers: far more than the socket buffers take.
  static constexpr int kRequests = 1000;

  void start(std::chrono::milliseconds idle_timeout) {
    server_.set_on_message_complete([this](HttpServerHandle handle, HttpRequest request) {
      server_.send_response(handle, request.connection_id, 200, "", {}, std::string(kBody, 'a'));
      std::lock_guard lock(mu_);
      connection_ = request.connection_id;
      ++answered_;
      cv_.notify_all();
      return 0;
    });
    handle_ = server_.create();
    limits_.idle_timeout = idle_timeout;
    ASSERT_TRUE(server_.set_limits(handle_, limits_));
    ASSERT_TRUE(server_.start(handle_, "127.0.0.1", 0));
    std::string address;
    ASSERT_TRUE(server_.get_listen_address(handle_, address, port_));
  }

  void pipeline(LoopbackSocket& client) {
    std::string all;
    for (int i = 0; i < kRequests; ++i) all += "GET /n HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_TRUE(client.send(all));
  }

  // Server state has no event to wait on: looks again at every answer and
  // every millisecond, within the bound.
  template <class Pred>
  bool wait_until(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds bound, Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      cv_.wait_for(lock, 1ms);
    }
    return true;
  }

  // Waits (bounded) until the server stops reading the connection or has
  // answered every request; the connection's backlog then.
  ConnectionBacklog backlog_once_settled() {
    std::unique_lock lock(mu_);
    std::optional<ConnectionBacklog> backlog;
    const bool settled = wait_until(lock, 10s, [&] {
      if (answered_ == 0) return false;
      backlog = server_.connection_backlog(handle_, connection_);
      return !backlog || backlog->reading_paused || answered_ == kRequests;
    });
    if (!settled || !backlog) {
      ADD_FAILURE() << "the connection neither paused nor was answered in full";
      return {};
    }
    return *backlog;
  }

  // The client pipelines every request without reading: the server pauses
  // its reading with no more than allowed waiting unsent.
  void pipeline_until_paused(LoopbackSocket& client) {
    pipeline(client);
    const ConnectionBacklog settled = backlog_once_settled();
    EXPECT_TRUE(settled.reading_paused);
    EXPECT_LE(settled.peak_unsent_bytes, allowed());
  }

  // What may wait unsent: the bound plus the one answer that crossed it.
  std::size_t allowed() const { return limits_.unsent_answer_limit + answer().size(); }
  static std::string answer() {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n" + std::string(kBody, 'a');
  }

  HttpServerBinding server_;
  HttpServerHandle handle_ = 0;
  HttpServerLimits limits_;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  ConnectionId connection_ = 0;
  int answered_ = 0;
};

TEST_F(UnreadAnswers, ReadingWaitsWhileTooMuchIsUnsentAndGoesOnOnceItDrains) {
  start(60s);
  LoopbackSocket client(port_, 4096);
  pipeline_until_paused(client);
  {
    std::lock_guard lock(mu_);
    EXPECT_LT(answered_, kRequests);
  }
  // The client reads at last: every answer comes, in order, none lost.
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_EQ(client.read_response(), answer()) << "answer " << i;
  }
  auto after = server_.connection_backlog(handle_, connection_);
  ASSERT_TRUE(after);
  EXPECT_LE(after->peak_unsent_bytes, allowed());
  EXPECT_FALSE(after->reading_paused);
}

TEST_F(UnreadAnswers, AClientThatNeverReadsIsClosedAtTheIdleTimeOut) {
  start(500ms);
  LoopbackSocket client(port_, 4096);
  pipeline_until_paused(client);
  // The server lets the connection go (the client may not see it: a close
  // waits behind the answers it does not read).
  std::unique_lock lock(mu_);
  EXPECT_TRUE(wait_until(lock, 10s, [&] { return !server_.connection_backlog(handle_, connection_); }));
}
