#include "web/http_server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "support/loopback_socket.h"

using namespace korvex;
using namespace std::chrono_literals;
using korvex::test::LoopbackSocket;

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

  // Waits (bounded) for the n-th request and takes it.
  HttpRequest take_request() {
    std::unique_lock lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 5s, [&] { return !requests_.empty(); }));
    if (requests_.empty()) return {};
    HttpRequest r = std::move(requests_.front());
    requests_.erase(requests_.begin());
    return r;
  }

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
  // The connection is gone, so the id names nothing any more.
  for (int i = 0; i < 500 && server_.send_response(handle_, r.connection_id, 200, "", {}, ""); ++i) {
    std::this_thread::sleep_for(1ms);
  }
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
