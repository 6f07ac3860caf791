#include "trading/webhook_listener.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "support/file_limit.h"
#include "support/loopback_socket.h"
#include "trading/records.h"
#include "trading/run_log.h"

using namespace korvex;
using korvex::test::open_descriptors;
using korvex::test::SoftFileLimit;
using namespace std::chrono_literals;
using korvex::test::LoopbackSocket;

namespace {

const char kAnswer[] = "HTTP/1.1 200 OK\r\nAccept: text/plain, text/html\r\nContent-Length: 0\r\n\r\n";

// Collects what alert handling receives; can hold the handler until released.
class AlertRecorder {
 public:
  AlertHandler handler() {
    return [this](std::string body) {
      std::unique_lock lock(mu_);
      entered_++;
      cv_.notify_all();
      cv_.wait(lock, [&] { return !blocked_; });
      bodies_.push_back(std::move(body));
      cv_.notify_all();
    };
  }
  void block() {
    std::lock_guard lock(mu_);
    blocked_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    blocked_ = false;
    cv_.notify_all();
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return entered_ >= n; });
  }
  std::vector<std::string> wait_bodies(std::size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [&] { return bodies_.size() >= n; });
    return bodies_;
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool blocked_ = false;
  int entered_ = 0;
  std::vector<std::string> bodies_;
};

WebhookListenerSettings loopback_settings() {
  WebhookListenerSettings s;
  s.address = "127.0.0.1";
  s.io_threads = 2;
  s.request_threads = 2;
  s.alert_threads = 2;
  s.alert_filter = nullptr;  // these tests post bodies that are not alerts
  return s;
}

class WebhookListenerTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(listener_.start_http_listener(0)); }
  std::uint16_t port() { return listener_.port(); }

  AlertRecorder alerts_;
  WebhookListener listener_{alerts_.handler(), loopback_settings()};
};

TEST_F(WebhookListenerTest, SplitBodyReachesAlertHandlingOnceAndWhole) {
  const std::vector<std::vector<std::string>> cases = {
      {"POST /hook HTTP/1.1\r\nHost: x\r\nContent-Length: 26\r\n\r\n{\"ticker\":", "\"BTC-USDT", "-SWAP\"}"},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", "a\r\n{\"ticker\":\r\n", "9\r\n\"BTC-USDT\r\n",
       "7\r\n-SWAP\"}\r\n", "0\r\n\r\n"},
  };
  for (const auto& pieces : cases) {
    LoopbackSocket client(port());
    ASSERT_TRUE(client.connected());
    for (const auto& piece : pieces) {
      // Each piece is in the listener's socket before the next is sent.
      ASSERT_TRUE(client.send(piece));
      ASSERT_TRUE(client.wait_sent()) << "a piece never left the client";
    }
    EXPECT_EQ(client.read_response(), kAnswer);
  }
  EXPECT_EQ(alerts_.wait_bodies(2),
            (std::vector<std::string>{"{\"ticker\":\"BTC-USDT-SWAP\"}", "{\"ticker\":\"BTC-USDT-SWAP\"}"}));
}

TEST_F(WebhookListenerTest, AnswersKeepAliveAndConnectionClose) {
  // Two POSTs sent at once on one keep-alive connection: two answers, two alerts.
  {
    LoopbackSocket client(port());
    client.send(
        "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nfirst"
        "POST / HTTP/1.1\r\nContent-Length: 6\r\n\r\nsecond");
    EXPECT_EQ(client.read_response(), kAnswer);
    EXPECT_EQ(client.read_response(), kAnswer);
    // Still open for a third one.
    client.send("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(client.read_response(), kAnswer);
  }
  auto bodies = alerts_.wait_bodies(3);
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"", "first", "second"}));

  // Requests that are not keep-alive are answered, then the connection is closed.
  for (const char* request : {"POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
                              "GET / HTTP/1.0\r\n\r\n", "GET /anything?q=1 HTTP/1.1\r\nConnection: close\r\n\r\n"}) {
    LoopbackSocket client(port());
    client.send(request);
    bool closed = false;
    EXPECT_EQ(client.read_until_close(closed), kAnswer) << request;
    EXPECT_TRUE(closed) << request;
  }
}

TEST_F(WebhookListenerTest, PostIsAnsweredWhileItsAlertIsStillBeingHandled) {
  alerts_.block();
  LoopbackSocket client(port());
  client.send("POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\nslow");
  ASSERT_TRUE(alerts_.wait_entered(1));
  EXPECT_EQ(client.read_response(), kAnswer);
  EXPECT_TRUE(alerts_.bodies().empty());
  alerts_.release();
  EXPECT_EQ(alerts_.wait_bodies(1), std::vector<std::string>{"slow"});
}

TEST_F(WebhookListenerTest, BodyTextIsUtf8EndingAtAZeroByte) {
  LoopbackSocket client(port());
  const std::string body = std::string("\xE4\xB8\xAD\xFF ok") + '\0' + "tail";
  client.send("POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(client.read_response(), kAnswer);
  EXPECT_EQ(alerts_.wait_bodies(1), std::vector<std::string>{"\xE4\xB8\xAD\xEF\xBF\xBD ok"});
}

TEST(WebhookListener, HandlersAnswerTableAndNoAnswerCases) {
  std::mutex mu;
  std::vector<std::string> gets, posts, errors;
  WebhookListener listener({}, loopback_settings());
  ASSERT_TRUE(listener.start_http_listener(
      0,
      [&](const std::string& a) {
        std::lock_guard lock(mu);
        gets.push_back(a);
        return std::string("pong");
      },
      [&](const std::string& b) {
        std::lock_guard lock(mu);
        posts.push_back(b);
        return std::string();
      },
      [&](const std::string& e) {
        std::lock_guard lock(mu);
        errors.push_back(e);
        return e;
      }));
  const std::uint16_t port = listener.port();

  // The GET argument is the decoded path without its first character; the
  // handler's result is the body.
  {
    LoopbackSocket client(port);
    client.send("GET /a%20b%e4%b8%ad+c%4?x=%41 HTTP/1.1\r\n\r\nGET / HTTP/1.1\r\n\r\n");
    const std::string pong = "HTTP/1.1 200 OK\r\nAccept: text/plain, text/html\r\nContent-Length: 4\r\n\r\npong";
    EXPECT_EQ(client.read_response(), pong);
    EXPECT_EQ(client.read_response(), pong);
  }

  // No answer: with Connection: close the connection is released without a
  // byte; kept alive, the next request's answer is the only one.
  const char* silent[] = {
      "HEAD / HTTP/1.1\r\n",
      "GET /favicon.ico HTTP/1.1\r\n",
      "GET /favicon.ico?v=2 HTTP/1.1\r\n",
      "post / HTTP/1.1\r\nContent-Length: 1\r\n",
      "get / HTTP/1.1\r\n",
      "OPTIONS / HTTP/1.1\r\n",
      "PUT / HTTP/1.1\r\nContent-Length: 1\r\n",
  };
  for (const char* head : silent) {
    const std::string body = std::string(head).find("Content-Length") != std::string::npos ? "x" : "";
    {
      LoopbackSocket client(port);
      client.send(std::string(head) + "Connection: close\r\n\r\n" + body);
      bool closed = false;
      EXPECT_EQ(client.read_until_close(closed), "") << head;
      EXPECT_TRUE(closed) << head;
    }
    {
      LoopbackSocket client(port);
      client.send(std::string(head) + "\r\n" + body + "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok");
      bool closed = false;
      EXPECT_EQ(client.read_until_close(closed), kAnswer) << head;
      EXPECT_TRUE(closed) << head;
    }
  }

  // A request that cannot be parsed reaches the error handler and its
  // connection is closed without an answer.
  {
    LoopbackSocket client(port);
    client.send("GET / HTTP/1.1\r\nBroken\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(client.read_until_close(closed), "");
    EXPECT_TRUE(closed);
  }

  std::lock_guard lock(mu);
  EXPECT_EQ(gets, (std::vector<std::string>{"a b\xE4\xB8\xAD+c@", ""}));
  EXPECT_EQ(posts, std::vector<std::string>(std::size(silent), "ok"));
  EXPECT_EQ(errors, std::vector<std::string>{"出现异常"});
}

TEST(WebhookListener, OversizedBodyNeverReachesAlertHandling) {
  AlertRecorder alerts;
  auto settings = loopback_settings();
  settings.limits.body_limit = 1024;
  std::mutex mu;
  std::vector<std::string> errors;
  WebhookListener listener(alerts.handler(), settings);
  ASSERT_TRUE(listener.start_http_listener(0, on_webhook_get,
                                           [&](const std::string& b) { return listener.on_webhook_post(b); },
                                           [&](const std::string& e) {
                                             std::lock_guard lock(mu);
                                             errors.push_back(e);
                                             return e;
                                           }));
  const std::string big(1025, 'x');
  for (const std::string& request :
       {"POST / HTTP/1.1\r\nContent-Length: 1025\r\n\r\n" + big,
        "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" + big.substr(0, 512) + "\r\n201\r\n" +
            big.substr(0, 513) + "\r\n0\r\n\r\n"}) {
    LoopbackSocket client(listener.port());
    client.send(request);
    bool closed = false;
    EXPECT_EQ(client.read_until_close(closed), "");
    EXPECT_TRUE(closed);
  }
  // Exactly at the limit is fine.
  LoopbackSocket client(listener.port());
  client.send("POST / HTTP/1.1\r\nContent-Length: 1024\r\n\r\n" + big.substr(0, 1024));
  EXPECT_EQ(client.read_response(), kAnswer);
  EXPECT_EQ(alerts.wait_bodies(1), std::vector<std::string>{big.substr(0, 1024)});
  std::lock_guard lock(mu);
  EXPECT_EQ(errors, (std::vector<std::string>{"出现异常", "出现异常"}));
}

TEST(WebhookListener, IdleConnectionIsClosed) {
  auto settings = loopback_settings();
  settings.limits.idle_timeout = 50ms;
  WebhookListener listener({}, settings);
  ASSERT_TRUE(listener.start_http_listener(0));
  LoopbackSocket client(listener.port());
  client.send("POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(client.read_response(), kAnswer);
  bool closed = false;
  client.read_until_close(closed);
  EXPECT_TRUE(closed);
}

TEST(WebhookListener, FullAlertQueueLogsAndDropsTheAlert) {
  auto log = std::make_shared<MemoryLogSink>();
  set_log_sink(log);
  AlertRecorder alerts;
  auto settings = loopback_settings();
  settings.alert_threads = 1;
  settings.alert_queue_limit = 1;
  WebhookListener listener(alerts.handler(), settings);
  ASSERT_TRUE(listener.start_http_listener(0));
  alerts.block();
  LoopbackSocket client(listener.port());
  client.send("POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\na");
  EXPECT_EQ(client.read_response(), kAnswer);
  ASSERT_TRUE(alerts.wait_entered(1));
  for (const char* body : {"b", "c"}) {
    client.send(std::string("POST / HTTP/1.1\r\nContent-Length: 1\r\n\r\n") + body);
    EXPECT_EQ(client.read_response(), kAnswer);  // answered all the same
  }
  alerts.release();
  EXPECT_EQ(alerts.wait_bodies(2), (std::vector<std::string>{"a", "b"}));
  listener.stop_http_listener();
  EXPECT_EQ(alerts.bodies(), (std::vector<std::string>{"a", "b"}));
  const auto entries = log->entries(0);
  set_log_sink(nullptr);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("[初始信息]==>\r\n信号队列已满，已丢弃1条信号"), std::string::npos) << entries[0];
}

TEST(WebhookListener, BusyPortFailsAndStopStartWorkOnTheSameObjects) {
  AlertRecorder alerts;
  WebhookListener first(alerts.handler(), loopback_settings());
  ASSERT_TRUE(first.start_http_listener(0));
  const std::uint16_t port = first.port();
  EXPECT_FALSE(first.start_http_listener(port));  // running already

  WebhookListener second(alerts.handler(), loopback_settings());
  EXPECT_FALSE(second.start_http_listener(port));
  EXPECT_FALSE(second.is_listening());
  EXPECT_EQ(second.port(), 0);

  // A connection open across the stop is closed by it.
  LoopbackSocket open(port);
  ASSERT_TRUE(open.connected());
  first.stop_http_listener();
  bool closed = false;
  open.read_until_close(closed);
  EXPECT_TRUE(closed);
  EXPECT_FALSE(LoopbackSocket(port).connected());
  first.stop_http_listener();  // stopping twice is harmless

  // The port is free again: the object that failed can take it, and the
  // stopped one starts again on another port.
  ASSERT_TRUE(second.start_http_listener(port));
  ASSERT_TRUE(first.start_http_listener(0));
  for (std::uint16_t p : {port, first.port()}) {
    LoopbackSocket client(p);
    client.send("POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi");
    EXPECT_EQ(client.read_response(), kAnswer);
  }
  EXPECT_EQ(alerts.wait_bodies(2), (std::vector<std::string>{"hi", "hi"}));
}

TEST(WebhookListener, UpgradedConnectionEchoesRawBytes) {
  WebhookListener listener({}, loopback_settings());
  ASSERT_TRUE(listener.start_http_listener(0));
  LoopbackSocket client(listener.port());
  client.send("GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: raw\r\n\r\nhello");
  EXPECT_EQ(client.read_exactly(5), "hello");
  client.send("POST / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(client.read_exactly(19), "POST / HTTP/1.1\r\n\r\n");
}

namespace intake_limits {

std::string post(const std::string& body) {
  return "POST / HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string alert_for(const std::string& key) {
  return R"({"robot_id":")" + key + R"(","ticker":"BTC-USDT-SWAP","order_action":"long"})";
}

// A client socket with small buffers of its own, so that what it cannot
// send is what the server holds.
int small_buffer_client(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int size = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class TaskForAlerts : public ::testing::Test {
 protected:
  void SetUp() override {
    auto task = std::make_shared<TaskRecord>();
    task->jiaoyi = "BTC-USDT-SWAP";
    task->password = "task-key";
    g_tasks.append(task);
    set_log_sink(log_);
  }
  void TearDown() override {
    g_tasks.clear();
    set_log_sink(nullptr);
  }
  std::shared_ptr<MemoryLogSink> log_ = std::make_shared<MemoryLogSink>();
};

TEST_F(TaskForAlerts, JunkPostsDoNotCrowdOutARealAlert) {
  AlertRecorder alerts;
  auto settings = loopback_settings();
  settings.alert_filter = alert_selects_task;
  settings.alert_threads = 1;
  settings.alert_queue_limit = 2;
  WebhookListener listener(alerts.handler(), settings);
  ASSERT_TRUE(listener.start_http_listener(0));
  alerts.block();
  LoopbackSocket client(listener.port());
  const std::string junk[] = {"", "not json", alert_for("wrong-key"), R"({"robot_id":"task-key"})",
                              R"({"robot_id":"task-key","ticker":"btc-usdt-swap"})"};
  for (int round = 0; round < 40; ++round) {
    for (const std::string& body : junk) {
      client.send(post(body));
      EXPECT_EQ(client.read_response(), kAnswer);
    }
  }
  client.send(post(alert_for("task-key")));
  EXPECT_EQ(client.read_response(), kAnswer);
  alerts.release();
  EXPECT_EQ(alerts.wait_bodies(1), std::vector<std::string>{alert_for("task-key")});
  listener.stop_http_listener();
  EXPECT_EQ(alerts.bodies().size(), 1u);
  EXPECT_EQ(log_->all_text(0).find("信号队列已满"), std::string::npos) << log_->all_text(0);
}

// The program's intake reads each body once: the handler gets the alert as
// read, and a body whose alert selects no task never reaches it.
TEST_F(TaskForAlerts, TheProgramsIntakeHandsOnTheAlertAsRead) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ParsedAlert> read;
  WebhookListener listener(ParsedAlertIntake([&](ParsedAlert alert) {
                             std::lock_guard lock(mu);
                             read.push_back(std::move(alert));
                             cv.notify_all();
                           }),
                           loopback_settings());
  ASSERT_TRUE(listener.start_http_listener(0));
  LoopbackSocket client(listener.port());
  const std::string real =
      R"({"robot_id":"task-key","ticker":"BTC-USDT-SWAP","order_action":"short","trade_qty":"0.5","takeprofit":"3"})";
  for (const std::string& body : {alert_for("wrong-key"), std::string("not json"), real}) {
    client.send(post(body));
    EXPECT_EQ(client.read_response(), kAnswer);
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return !read.empty(); }));
  }
  listener.stop_http_listener();
  listener.finish_alerts();
  std::lock_guard lock(mu);
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].ticker, "BTC-USDT-SWAP");
  EXPECT_EQ(read[0].order_action, "short");
  EXPECT_EQ(read[0].trade_qty, "0.5");
  EXPECT_EQ(read[0].takeprofit, 3);
  EXPECT_EQ(read[0].body_bytes, real.size());
}

// A bound in bytes below the largest request the listener takes still lets
// a line hold one such request (else a task flooded with large bodies could
// never trade again), and no more.
TEST_F(TaskForAlerts, ALineHoldsOneRequestOfTheLargestSizeWhateverTheBoundAndNoMore) {
  AlertRecorder alerts;
  auto settings = loopback_settings();
  settings.alert_threads = 1;
  settings.alert_queue_bytes = 100;
  settings.limits.body_limit = 10 * 1024;
  WebhookListener listener(alerts.handler(), settings);
  ASSERT_TRUE(listener.start_http_listener(0));
  alerts.block();
  LoopbackSocket client(listener.port());
  client.send(post("first"));
  EXPECT_EQ(client.read_response(), kAnswer);
  ASSERT_TRUE(alerts.wait_entered(1));  // out of the queue
  const std::string largest(settings.limits.body_limit - 1, 'x');
  for (const std::string& body : {largest + "1", largest + "2"}) {
    client.send(post(body));
    EXPECT_EQ(client.read_response(), kAnswer);
  }
  alerts.release();
  EXPECT_EQ(alerts.wait_bodies(2), (std::vector<std::string>{"first", largest + "1"}));
  listener.stop_http_listener();
  listener.finish_alerts();
  EXPECT_EQ(alerts.bodies().size(), 2u);
  EXPECT_NE(log_->all_text(0).find("[初始信息]==>\r\n信号队列已满，已丢弃1条信号"), std::string::npos);
}

TEST_F(TaskForAlerts, AnAlertSentWhileTheListenerStartsIsNotLost) {
  for (int start = 0; start < 20; ++start) {
    SCOPED_TRACE(start);
    std::uint16_t port = 0;
    {
      WebhookListener probe({}, loopback_settings());
      ASSERT_TRUE(probe.start_http_listener(0));
      port = probe.port();
    }
    AlertRecorder alerts;
    WebhookListener listener(alerts.handler(), loopback_settings());
    std::string answer;
    std::thread sender([&] {
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < deadline) {
        LoopbackSocket client(port);
        if (!client.connected()) continue;
        client.send(post("early"));
        answer = client.read_response();
        return;
      }
    });
    const bool started = listener.start_http_listener(port);
    sender.join();
    if (!started) continue;  // the port was taken meanwhile
    EXPECT_EQ(answer, kAnswer);
    EXPECT_EQ(alerts.wait_bodies(1), std::vector<std::string>{"early"});
  }
  EXPECT_EQ(log_->all_text(0).find("信号队列已满"), std::string::npos) << log_->all_text(0);
}

// In the tests of the cap only the cap may close a connection within their
// waits: the listener's own time-outs, which close idle connections too, are
// set far beyond them.
constexpr std::chrono::milliseconds kOwnTimeOuts = 120s;

TEST(WebhookIntake, IdleConnectionsAboveTheCapGiveWayToARealAlert) {
  AlertRecorder alerts;
  auto settings = loopback_settings();
  settings.limits.max_connections = 40;
  settings.limits.header_timeout = kOwnTimeOuts;
  settings.limits.idle_timeout = kOwnTimeOuts;
  WebhookListener listener(alerts.handler(), settings);
  ASSERT_TRUE(listener.start_http_listener(0));
  // Few descriptors left: the idle connections alone would use them up.
  SoftFileLimit limit(open_descriptors() + 130);
  std::vector<std::unique_ptr<LoopbackSocket>> idle;
  for (int i = 0; i < 70; ++i) {
    idle.push_back(std::make_unique<LoopbackSocket>(listener.port()));
    ASSERT_TRUE(idle.back()->connected());
  }
  LoopbackSocket client(listener.port());
  ASSERT_TRUE(client.connected());
  client.send(post("real"));
  EXPECT_EQ(client.read_response(20s), kAnswer);
  EXPECT_EQ(alerts.wait_bodies(1), std::vector<std::string>{"real"});
  // The cap held: every connection above it is closed, the last perhaps
  // only after the real alert's answer. Which ones is not asked: connections
  // made in the same millisecond are equally idle, and a loaded machine
  // starts their sessions in any order.
  const std::size_t above_cap = idle.size() + 1 - settings.limits.max_connections;
  std::vector<bool> closed(idle.size(), false);
  std::size_t closed_count = 0;
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (closed_count < above_cap && std::chrono::steady_clock::now() < until) {
    for (std::size_t i = 0; i < idle.size(); ++i) {
      if (closed[i]) continue;
      bool now_closed = false;
      idle[i]->read_until_close(now_closed, 10ms);
      if (now_closed) {
        closed[i] = true;
        ++closed_count;
      }
    }
  }
  EXPECT_GE(closed_count, above_cap) << "the cap stayed exceeded for 20 s, while the listener's own time-outs ("
                                     << kOwnTimeOuts.count() << " ms) could close none";
}

// The process's open sockets: both ends of every loopback connection, and
// the listener's own.
std::size_t open_sockets() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const std::filesystem::path target = std::filesystem::read_symlink(entry.path(), ec);
    if (!ec && target.string().rfind("socket:", 0) == 0) ++n;
  }
  return n;
}

// Pipelines requests on `fd` without ever reading an answer, until the
// listener stops reading them (its answers back up) and nothing more is taken
// for half a second: the connection then holds requests unread. False when
// that never happens.
bool pipeline_until_unread(int fd) {
  std::string stream;
  for (int i = 0; i < 200; ++i) stream += post("junk");
  std::size_t at = 0;  // requests stay whole across partial sends
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    const ssize_t n = ::send(fd, stream.data() + at, stream.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      at = (at + static_cast<std::size_t>(n)) % stream.size();
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 500) == 0) return true;
  }
  return false;
}

// Every idle connection at the cap holds requests the listener has not read
// (their client pipelines and never reads the answers, so the listener
// stopped reading it). The cap holds all the same: a connection over it
// closes one of them, and the real alert on it is answered and handled. The
// listener's server runs as in the program (requests read as they come).
TEST_F(TaskForAlerts, TheCapHoldsWhenEveryIdleConnectionHoldsRequestsUnread) {
#ifdef __SANITIZE_THREAD__
  // Under the race detector the listener works through the pipelined
  // requests so slowly that a connection still busy with one looks stopped;
  // a busy connection is no candidate, so what this checks cannot be set up.
  // The other builds run it.
  GTEST_SKIP() << "not set up reliably under ThreadSanitizer";
#endif
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ParsedAlert> read;
  WebhookListenerSettings settings;
  settings.address = "127.0.0.1";
  settings.limits.max_connections = 4;
  settings.limits.header_timeout = kOwnTimeOuts;
  settings.limits.idle_timeout = kOwnTimeOuts;
  WebhookListener listener(ParsedAlertIntake([&](ParsedAlert alert) {
                             std::lock_guard lock(mu);
                             read.push_back(std::move(alert));
                             cv.notify_all();
                           }),
                           settings);
  ASSERT_TRUE(listener.start_http_listener(0));
  const std::size_t sockets_before = open_sockets();
  std::vector<int> stuck;
  for (std::size_t i = 0; i < settings.limits.max_connections; ++i) {
    stuck.push_back(small_buffer_client(listener.port()));
    ASSERT_GE(stuck.back(), 0);
    ASSERT_TRUE(pipeline_until_unread(stuck.back())) << "the listener never stopped reading connection " << i;
  }

  LoopbackSocket client(listener.port());
  ASSERT_TRUE(client.connected());
  client.send(post(alert_for("task-key")));
  EXPECT_EQ(client.read_response(20s), kAnswer);
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 20s, [&] { return !read.empty(); })) << "the real alert was never handled";
  }
  // The cap held: the listener closed one of its connections. A slow
  // listener may have been still at work on a connection the loop above took
  // for stuck, and then closes one without a request unread; that close
  // never reaches a client that does not read (its end waits behind the
  // answers left unread). So it is seen where the cap is kept, in the
  // process's sockets: the clients' five and the listener's four at most.
  const std::size_t allowed = sockets_before + stuck.size() + 1 + settings.limits.max_connections;
  const auto until = std::chrono::steady_clock::now() + 20s;
  std::size_t held = open_sockets();
  while (held > allowed && std::chrono::steady_clock::now() < until) {
    std::this_thread::yield();
    held = open_sockets();
  }
  const std::size_t over = held - std::min(held, allowed);
  for (const int fd : stuck) ::close(fd);
  EXPECT_EQ(over, 0u) << "the cap stayed exceeded for 20 s, while the listener's own time-outs ("
                      << kOwnTimeOuts.count() << " ms) could close none: it holds " << over
                      << " connection(s) more than its cap of " << settings.limits.max_connections;
}

TEST(WebhookIntake, ARequestHeadMustArriveInTime) {
  auto settings = loopback_settings();
  settings.limits.header_timeout = 100ms;  // the idle time-out stays at 60 s
  WebhookListener listener({}, settings);
  ASSERT_TRUE(listener.start_http_listener(0));
  for (const char* start : {"", "POST / HTTP/1.1\r\nHost: x\r\n"}) {
    LoopbackSocket client(listener.port());
    client.send(start);
    bool closed = false;
    client.read_until_close(closed, 5s);
    EXPECT_TRUE(closed) << start;
  }
}

TEST(WebhookIntake, AnUpgradedConnectionThatNeverReadsStaysBoundedAndIsClosed) {
  auto settings = loopback_settings();
  settings.limits.idle_timeout = 2s;
  WebhookListener listener({}, settings);
  ASSERT_TRUE(listener.start_http_listener(0));
  const int fd = small_buffer_client(listener.port());
  ASSERT_GE(fd, 0);
  const std::string upgrade = "GET / HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: raw\r\n\r\n";
  ASSERT_EQ(::send(fd, upgrade.data(), upgrade.size(), MSG_NOSIGNAL), static_cast<ssize_t>(upgrade.size()));
  // Send without ever reading, until the server stops taking bytes for a second.
  const std::string chunk(64 * 1024, 'r');
  constexpr std::size_t kGiveUp = 64u * 1024 * 1024;
  std::size_t sent = 0;
  while (sent < kGiveUp) {
    const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 1000) == 0) break;  // nothing taken for a second
  }
  // What the server holds is bounded by the kernel's buffers, not by what
  // the client sends.
  EXPECT_LT(sent, 24u * 1024 * 1024);
  // The echo that is never read ends the connection after the idle time-out:
  // the server hangs up while the client still has not read a byte.
  pollfd p{fd, POLLRDHUP, 0};
  const bool closed = ::poll(&p, 1, 10000) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  ::close(fd);
  EXPECT_TRUE(closed);
}

}  // namespace intake_limits

}  // namespace
