/*
 * Drives the exchange client send_http_request, the robot client send_com_http_request and the
 * transport perform_http_request beneath them. They run against loopback servers that answer from
 * scripted replies or a handler and record each request with its connection. The checks cover what
 * goes on the wire: request line, header order, defaults and the filtering of unsafe lines. They
 * also cover how replies come back (status text, raw bytes, charset, cookies, redirects), the
 * numbered failure statuses, reuse of one connection across calls and threads, and TLS
 * verification. The whole-exchange deadline and the exit interrupt shared by both clients are
 * tested last.
 */
#include "web/http_request.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/loopback_http_server.h"
#include "util/clock.h"
#include "web/com_http_request.h"
#include "web/http_transport.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;

// Keeps header names in the order the server received them, so tests can compare the order they
// were sent in.
std::vector<std::string> header_names(const RecordedRequest& r) {
  std::vector<std::string> names;
  for (const auto& [n, v] : r.headers) names.push_back(n);
  return names;
}

// Each test gets its own loopback server, and SetUp stops the test early if that server could not
// listen.
class HttpRequestTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ok()); }
  std::string url(std::string_view path) const { return server.base_url() + std::string(path); }

  LoopbackHttpServer server;
};

TEST_F(HttpRequestTest, SignedJsonPostGoesOutExactly) {
  server.push_reply(ScriptedReply::http(200, "OK", R"({"code":"0","data":[]})", {{"Content-Type", "application/json"}}));
  const std::string body = R"({"instId":"BTC-USDT-SWAP","sz":"1"})";
  const std::string headers =
      "OK-ACCESS-KEY: key\r\nOK-ACCESS-SIGN: c2ln\r\nOK-ACCESS-TIMESTAMP: 2024-01-02T03:04:05.678Z\r\n"
      "OK-ACCESS-PASSPHRASE: pass\r\nContent-Type: application/json";
  std::string status, response_headers, bytes;
  // The positional overload: method 1 is POST, the other arguments are passed empty, and the
  // status and raw body bytes go to the last two pointers.
  std::string text = send_http_request(url("/api/v5/trade/order"), 1, body, nullptr, nullptr, headers,
                                       &response_headers, false, {}, {}, {}, {}, {}, 0, nullptr, &status, &bytes);
  EXPECT_EQ(text, R"({"code":"0","data":[]})");
  // With a plain ASCII body, the returned text and the raw bytes are identical.
  EXPECT_EQ(bytes, text);
  EXPECT_EQ(status, "200 OK");
  // Unlike the robot client's, this response header text starts with the status line and ends with
  // the blank line that closes the head.
  EXPECT_EQ(response_headers.substr(0, 17), "HTTP/1.1 200 OK\r\n");
  EXPECT_EQ(response_headers.substr(response_headers.size() - 4), "\r\n\r\n");

  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const RecordedRequest& r = reqs[0];
  EXPECT_EQ(r.raw.substr(0, r.raw.find("\r\n")), "POST /api/v5/trade/order HTTP/1.1");
  EXPECT_EQ(r.body, body);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(body.size()));
  // Host carries the port because the server is not on the scheme's default port.
  EXPECT_EQ(r.header("Host"), "127.0.0.1:" + std::to_string(server.port()));
  std::vector<std::string> names = header_names(r);
  // Once Host and Content-Length are dropped, what remains must be the caller's lines in their
  // given order, followed by the client's defaults.
  std::erase_if(names, [](const std::string& n) { return n == "Host" || n == "Content-Length"; });
  EXPECT_EQ(names, (std::vector<std::string>{"OK-ACCESS-KEY", "OK-ACCESS-SIGN", "OK-ACCESS-TIMESTAMP",
                                             "OK-ACCESS-PASSPHRASE", "Content-Type", "User-Agent", "Accept",
                                             "Accept-Encoding", "Accept-Language", "Cache-Control"}));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "Mozilla/5.0 (compatible; MSIE 9.0; Windows NT 6.1; WOW64; Trident/5.0)");
  EXPECT_EQ(r.header("Accept"), "text/html, application/xhtml+xml, */*");
  // identity asks the server not to compress, so the body arrives as it was sent.
  EXPECT_EQ(r.header("Accept-Encoding"), "identity");
  EXPECT_EQ(r.header("Accept-Language"), "zh-cn");
  EXPECT_EQ(r.header("Cache-Control"), "no-cache");
}

TEST_F(HttpRequestTest, MethodsDefaultsAndHeaderBlockRules) {
  // Methods 8 and -1 fall outside the method numbers and go out as GET. Only POST gets a default
  // form content type, and a caller's own Content-Type replaces it. A keep-alive line is dropped
  // wherever it sits in the block, while Connection: close is kept.
  struct Case {
    int method;
    std::string headers;
    std::string request_line;
    std::string content_type;  // expected, empty: absent
    std::string connection;    // expected, empty: absent
  } cases[] = {
      {8, "", "GET /p HTTP/1.1", "", ""},
      {-1, "", "GET /p HTTP/1.1", "", ""},
      {1, "", "POST /p HTTP/1.1", "application/x-www-form-urlencoded", ""},
      {1, "content-type: text/plain", "POST /p HTTP/1.1", "text/plain", ""},
      {3, "Connection: keep-alive\r\nX-Trace: 1", "PUT /p HTTP/1.1", "", ""},
      {5, "X-Trace: 1\r\nConnection: keep-alive", "DELETE /p HTTP/1.1", "", ""},
      {0, "Connection: close", "GET /p HTTP/1.1", "", "close"},
  };
  for (const auto& c : cases) {
    server.push_reply(ScriptedReply::http(200, "OK", "x"));
    std::string status;
    send_http_request({.url = url("/p"), .method = c.method, .body = "", .headers = c.headers, .status_out = &status});
    EXPECT_EQ(status, "200 OK") << c.headers;
    const RecordedRequest r = server.requests().back();
    EXPECT_EQ(r.raw.substr(0, r.raw.find("\r\n")), c.request_line) << c.method;
    EXPECT_EQ(r.header("Content-Type"), c.content_type) << c.method << " " << c.headers;
    EXPECT_EQ(r.header("Connection"), c.connection) << c.headers;
    // No Expect header goes out on any method, so the server is never asked for a 100 Continue
    // before a body.
    EXPECT_FALSE(r.has_header("Expect"));
    if (c.headers.find("X-Trace") != std::string::npos) {
      EXPECT_EQ(r.header("X-Trace"), "1");
    }
    const auto names = header_names(r);
    EXPECT_EQ(std::count(names.begin(), names.end(), "content-type"), 0);  // lower-case name went out capitalised
  }
}

TEST_F(HttpRequestTest, UnsafeHeaderLinesAreDropped) {
  server.push_reply(ScriptedReply::http(200, "OK", "x"));
  // A bare CR inside a value and a line with an empty name are each dropped as a whole; the good
  // line before them still goes out.
  send_http_request({.url = url("/"), .headers = "X-Good: 1\r\nX-Bad: a\rInjected: b\r\n: empty-name"});
  // The NUL is added by concatenation because a string literal would end at it.
  const std::string with_nul = std::string("X-Good: 1\r\nX-Nul: a") + '\0' + "b";
  server.push_reply(ScriptedReply::http(200, "OK", "x"));
  send_http_request({.url = url("/"), .headers = with_nul});
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.header("X-Good"), "1");
    EXPECT_FALSE(r.has_header("X-Bad"));
    // Injected must not appear, which shows the bare CR was never turned into a line break.
    EXPECT_FALSE(r.has_header("Injected"));
    EXPECT_FALSE(r.has_header("X-Nul"));
    EXPECT_FALSE(r.has_header(""));
  }
}

TEST_F(HttpRequestTest, UrlWithoutPathAsksForRootAndDropsQuery) {
  server.push_reply(ScriptedReply::http(200, "OK", "a"));
  server.push_reply(ScriptedReply::http(200, "OK", "b"));
  server.push_reply(ScriptedReply::http(200, "OK", "c"));
  // A URL with no path asks for /, a query with no path is dropped with it, and a real path keeps
  // its query.
  send_http_request(server.base_url());
  send_http_request(server.base_url() + "?instId=BTC");
  send_http_request(server.base_url() + "/api/v5/market/ticker?instId=BTC-USDT");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].target, "/");
  EXPECT_EQ(reqs[1].target, "/");
  EXPECT_EQ(reqs[2].target, "/api/v5/market/ticker?instId=BTC-USDT");

  std::string status = "stale";
  // An ftp URL and text that is no URL both give status 701 and an empty result, overwriting the
  // old status.
  EXPECT_EQ(send_http_request({.url = "ftp://127.0.0.1/x", .status_out = &status}), "");
  EXPECT_EQ(status, "701 解析URL地址失败!");
  EXPECT_EQ(send_http_request({.url = "not a url", .status_out = &status}), "");
  EXPECT_EQ(status, "701 解析URL地址失败!");
}

TEST_F(HttpRequestTest, ErrorStatusesReturnTheirBody) {
  // 4xx and 5xx replies are not failures: their body is returned, and the status carries both code
  // and reason.
  server.push_reply(ScriptedReply::http(404, "Not Found", R"({"msg":"missing"})"));
  server.push_reply(ScriptedReply::http(500, "Internal Server Error", "boom"));
  std::string status;
  EXPECT_EQ(send_http_request({.url = url("/a"), .status_out = &status}), R"({"msg":"missing"})");
  EXPECT_EQ(status, "404 Not Found");
  EXPECT_EQ(send_http_request({.url = url("/b"), .status_out = &status}), "boom");
  EXPECT_EQ(status, "500 Internal Server Error");
}

TEST_F(HttpRequestTest, ResponseCookiesAreCollectedAndMerged) {
  // The lower-case set-cookie line is not collected, and any attributes after the first ; are
  // dropped.
  const std::vector<std::pair<std::string, std::string>> set = {
      {"Set-Cookie", "a=1; Path=/; HttpOnly"}, {"Set-Cookie", "b=2"}, {"set-cookie", "c=3"}};
  server.push_reply(ScriptedReply::http(200, "OK", "x", set));
  std::string cookies_out;
  send_http_request({.url = url("/"), .cookies_out = &cookies_out});
  EXPECT_EQ(cookies_out, "a=1; b=2");

  server.push_reply(ScriptedReply::http(200, "OK", "x", {{"Set-Cookie", "b=3; Path=/"}, {"Set-Cookie", "z=deleted"}}));
  // Merging puts the fresh b=3 first, removes z because its new value is deleted, and keeps k. The
  // given string is sent unchanged, then overwritten with the merge.
  std::string cookies = "b=0; z=9; k=7";
  cookies_out.clear();
  send_http_request({.url = url("/"), .cookies = &cookies, .cookies_out = &cookies_out});
  EXPECT_EQ(server.requests().back().header("Cookie"), "b=0; z=9; k=7");
  EXPECT_EQ(cookies_out, "b=3; k=7");
  EXPECT_EQ(cookies, "b=3; k=7");
}

TEST_F(HttpRequestTest, RedirectsFollowOnlyTheSameOrigin) {
  // Not followed when asked.
  server.push_reply(ScriptedReply::http(302, "Found", "moved", {{"Location", "/next"}}));
  std::string status, location;
  // With no_redirect set, the 3xx body, status and Location are handed back and no second request
  // is made.
  EXPECT_EQ(send_http_request({.url = url("/start"), .no_redirect = true, .location_out = &location,
                               .status_out = &status}),
            "moved");
  EXPECT_EQ(status, "302 Found");
  EXPECT_EQ(location, "/next");
  EXPECT_EQ(server.requests().size(), 1u);

  // Followed on the same origin, the signed headers going along; a POST becomes a GET.
  server.push_reply(ScriptedReply::http(302, "Found", "", {{"Location", "/final"}}));
  server.push_reply(ScriptedReply::http(200, "OK", "arrived"));
  // The 302 leads to a second request for /final: method 1 with body x=1 is resent as GET, and the
  // caller's header line goes along.
  EXPECT_EQ(send_http_request({.url = url("/start"), .method = 1, .body = "x=1", .headers = "OK-ACCESS-KEY: k",
                               .status_out = &status}),
            "arrived");
  EXPECT_EQ(status, "200 OK");
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2].method, "GET");
  EXPECT_EQ(reqs[2].target, "/final");
  EXPECT_EQ(reqs[2].header("OK-ACCESS-KEY"), "k");

  // Another port is another origin: the 3xx itself is the answer.
  LoopbackHttpServer elsewhere;
  // The handler would answer leaked if the redirect were followed; its empty request list shows no
  // request, and so no signed header, reached the other port.
  elsewhere.set_handler([](const RecordedRequest&) { return ScriptedReply::http(200, "OK", "leaked"); });
  server.push_reply(ScriptedReply::http(307, "Temporary Redirect", "stay", {{"Location", elsewhere.base_url() + "/x"}}));
  EXPECT_EQ(send_http_request({.url = url("/start"), .headers = "OK-ACCESS-KEY: k", .location_out = &location,
                               .status_out = &status}),
            "stay");
  EXPECT_EQ(status, "307 Temporary Redirect");
  EXPECT_EQ(location, elsewhere.base_url() + "/x");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(HttpRequestTest, BodyBytesCharsetAndZeroBytes) {
  // "价格" in GBK.
  const std::string gbk_page = "<html><head><meta charset=\"gbk\"></head><body>\xBC\xDB\xB8\xF1</body></html>";
  server.push_reply(ScriptedReply::http(200, "OK", gbk_page));
  std::string bytes;
  // The meta charset makes the client convert the GBK body to UTF-8 for the returned text, while
  // the raw bytes stay as received.
  EXPECT_EQ(send_http_request({.url = url("/"), .body_bytes_out = &bytes}),
            "<html><head><meta charset=\"gbk\"></head><body>价格</body></html>");
  EXPECT_EQ(bytes, gbk_page);

  const std::string with_zero = std::string("abc") + '\0' + "def";
  server.push_reply(ScriptedReply::http(200, "OK", with_zero));
  // The returned text stops at the first NUL, giving abc, while the raw bytes keep all seven.
  EXPECT_EQ(send_http_request({.url = url("/"), .body_bytes_out = &bytes}), "abc");
  EXPECT_EQ(bytes, with_zero);

  // body_bytes replaces body.
  server.push_reply(ScriptedReply::http(200, "OK", ""));
  send_http_request({.url = url("/"), .method = 1, .body = "text", .body_bytes = with_zero});
  EXPECT_EQ(server.requests().back().body, with_zero);
}

TEST_F(HttpRequestTest, FailuresGiveTheirStatusAndAnEmptyResult) {
  std::string status;
  // Nothing listens on that port, so connecting fails and the status is 711.
  EXPECT_EQ(send_http_request({.url = "http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unused_port()) + "/",
                               .status_out = &status, .timeout = 500ms}),
            "");
  EXPECT_EQ(status, "711 发送请求失败!");

  // The server accepts and never answers, so the 300 ms time-out ends the wait with 712. A
  // connection closed before any reply gives the same status.
  server.push_reply(ScriptedReply::silence());
  EXPECT_EQ(send_http_request({.url = url("/quiet"), .status_out = &status, .timeout = 300ms}), "");
  EXPECT_EQ(status, "712 服务器未响应!");

  server.push_reply(ScriptedReply::close_connection());
  EXPECT_EQ(send_http_request({.url = url("/dropped"), .status_out = &status, .timeout = 500ms}), "");
  EXPECT_EQ(status, "712 服务器未响应!");

  // The reply is cut off partway through its body. The status is 713 and the text is empty, yet
  // the raw bytes and response headers still hold what did arrive.
  server.push_reply(ScriptedReply::cut_body(R"({"code":"0","da)", 200));
  std::string bytes, headers;
  EXPECT_EQ(send_http_request({.url = url("/cut"), .response_headers_out = &headers, .status_out = &status,
                               .body_bytes_out = &bytes, .timeout = 500ms}),
            "");
  EXPECT_EQ(status, "713 读取数据失败!");
  EXPECT_EQ(bytes, R"({"code":"0","da)");
  EXPECT_EQ(headers.substr(0, 15), "HTTP/1.1 200 OK");
}

TEST_F(HttpRequestTest, ConsecutiveRequestsReuseOneConnection) {
  server.set_handler([](const RecordedRequest&) { return ScriptedReply::http(200, "OK", "{}"); });
  // i % 2 alternates GET and POST, so both methods share the kept connection.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(send_http_request(url("/r"), i % 2), "{}");
  EXPECT_EQ(server.accepted_connections(), 1);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  // The third request is recorded on connection 1, the only one accepted.
  EXPECT_EQ(reqs[2].connection, 1);
}

TEST_F(HttpRequestTest, RequestsFromOtherThreadsReuseTheSameConnection) {
  server.set_handler([](const RecordedRequest&) { return ScriptedReply::http(200, "OK", "{}"); });
  for (int i = 0; i < 3; ++i) {
    // Each worker is joined before the next starts. The calls therefore run one after another from
    // different threads, yet each still finds the connection the first one left.
    std::thread worker([&] { EXPECT_EQ(send_http_request(url("/t"), false), "{}"); });
    worker.join();
  }
  EXPECT_EQ(server.accepted_connections(), 1);
}

// A kept-alive connection that the server drops after reading a request: curl
// would quietly send the request again on a new connection. For a GET that is
// harmless; a POST (an order) must reach the server once and fail instead.
TEST_F(HttpRequestTest, DroppedReusedConnectionResendsOnlyReads) {
  std::string status;
  // A fresh server per method gives each pass its own kept connection. The second scripted reply
  // drops that connection after reading the request, and the third answers any resend.
  for (const std::string method : {"GET", "POST"}) {
    LoopbackHttpServer fresh;
    ASSERT_TRUE(fresh.ok());
    fresh.push_reply(ScriptedReply::http(200, "OK", "{}"));
    fresh.push_reply(ScriptedReply::close_connection());
    fresh.push_reply(ScriptedReply::http(200, "OK", "again"));
    TransportRequest req;
    req.url = fresh.base_url() + "/r";
    req.method = method;
    req.body = method == "POST" ? R"({"clOrdId":"a1"})" : "";
    // Short time-outs keep a failed POST from hanging the test.
    req.set_all_timeouts(500ms);
    ASSERT_EQ(perform_http_request(req).error, TransportError::none);
    TransportResponse second = perform_http_request(req);
    if (method == "GET") {
      EXPECT_EQ(second.error, TransportError::none);
      EXPECT_EQ(second.body, "again");
      // Three recorded requests: the dropped one plus its resend on a new connection.
      EXPECT_EQ(fresh.requests().size(), 3u);
    } else {
      EXPECT_EQ(second.error, TransportError::no_response) << second.error_detail;
      // The POST was recorded once, by the server that dropped it, and was never sent again.
      EXPECT_EQ(fresh.requests().size(), 2u);
    }
  }
}

TEST(HttpRequestTls, VerifiedWithTheGivenCaAndReused) {
  // TLS mode, with the certificate checked against the given CA file. Two requests reuse one
  // connection, so the handshake happens once.
  LoopbackHttpServer server(LoopbackHttpServer::Mode::tls);
  ASSERT_TRUE(server.ok());
  server.set_handler([](const RecordedRequest& r) { return ScriptedReply::http(200, "OK", r.target); });
  std::string status;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(send_http_request({.url = server.base_url() + "/secure",
                                 .status_out = &status,
                                 .timeout = 2000ms,
                                 .ca_file = LoopbackHttpServer::ca_file()}),
              "/secure");
    EXPECT_EQ(status, "200 OK");
  }
  EXPECT_EQ(server.accepted_connections(), 1);

  // A certificate that does not verify: nothing is sent.
  EXPECT_EQ(send_http_request({.url = server.base_url() + "/secure",
                               .status_out = &status,
                               .timeout = 2000ms,
                               .ca_file = LoopbackHttpServer::untrusted_ca_file()}),
            "");
  // Status 711, the same as a failed connect; the request count stays at the two earlier requests.
  EXPECT_EQ(status, "711 发送请求失败!");
  EXPECT_EQ(server.requests().size(), 2u);

  // The name must match too: "localhost" is in the certificate, another name is not.
  TransportRequest req;
  req.url = "https://localhost:" + std::to_string(server.port()) + "/n";
  req.ca_file = LoopbackHttpServer::ca_file();
  req.set_all_timeouts(2000ms);
  EXPECT_EQ(perform_http_request(req).error, TransportError::none);
}

TEST(HttpTransport, BodyCapAndHeaderFilter) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  server.push_reply(ScriptedReply::http(200, "OK", std::string(4096, 'x')));
  TransportRequest req;
  req.url = server.base_url() + "/big";
  // The 4096-byte body exceeds max_body_bytes of 1000, so reading fails, yet the status code
  // parsed from the head is still reported.
  req.max_body_bytes = 1000;
  req.set_all_timeouts(500ms);
  TransportResponse res = perform_http_request(req);
  EXPECT_EQ(res.error, TransportError::read_failed);
  EXPECT_EQ(res.status_code, 200);

  // An empty value is allowed. An empty name, a colon in the name, or CR, LF or NUL in the value
  // are not.
  EXPECT_TRUE(is_sendable_header("X-A", "v"));
  EXPECT_TRUE(is_sendable_header("X-A", ""));
  EXPECT_FALSE(is_sendable_header("", "v"));
  EXPECT_FALSE(is_sendable_header("X-A", "a\nb"));
  EXPECT_FALSE(is_sendable_header("X-A", "a\rb"));
  EXPECT_FALSE(is_sendable_header("X-A", std::string("a\0b", 3)));
  EXPECT_FALSE(is_sendable_header("X:A", "v"));

  server.push_reply(ScriptedReply::http(200, "OK", "fine"));
  req.url = server.base_url() + "/put";
  req.method = "PUT";
  req.body = "payload";
  // Unsendable pairs are filtered one by one: X-Empty goes out with an empty value, and X-Bad is
  // dropped without failing the request.
  req.headers = {{"X-Empty", ""}, {"X-Bad", "a\r\nInjected: 1"}};
  res = perform_http_request(req);
  EXPECT_EQ(res.error, TransportError::none);
  EXPECT_EQ(res.body, "fine");
  EXPECT_EQ(res.status_text, "OK");
  const RecordedRequest r = server.requests().back();
  EXPECT_EQ(r.method, "PUT");
  EXPECT_EQ(r.body, "payload");
  EXPECT_TRUE(r.has_header("X-Empty"));
  EXPECT_FALSE(r.has_header("X-Bad"));
  EXPECT_FALSE(r.has_header("Injected"));
  // The transport adds no Accept or Content-Type of its own; those defaults come from the clients
  // above it.
  EXPECT_FALSE(r.has_header("Accept"));
  EXPECT_FALSE(r.has_header("Content-Type"));
}

// The two clients over the transport, each giving its own failure: the
// exchange client its status text, the robot client an empty body with
// status 0 (reported here as "0").
struct ClientCall {
  const char* name;
  std::function<std::pair<std::string, std::string>(const std::string& url, std::chrono::milliseconds total)> call;
};

// Each entry returns body and status as strings, so one table of expected results covers both
// clients. The robot entry posts {} and turns its integer status into text.
const ClientCall kClients[] = {
    {"exchange",
     [](const std::string& url, std::chrono::milliseconds total) {
       std::string status;
       std::string body = send_http_request({.url = url, .status_out = &status, .total_timeout = total});
       return std::pair{body, status};
     }},
    {"robot",
     [](const std::string& url, std::chrono::milliseconds total) {
       int status = -1;
       ComHttpOptions o;
       o.method = 1;
       o.body = "{}";
       o.status_code_out = &status;
       o.total_timeout = total;
       const std::vector<uint8_t> body = send_com_http_request(url, o);
       return std::pair{std::string(body.begin(), body.end()), std::to_string(status)};
     }},
};

// The head declares exactly 2000 body bytes, so the reply is complete only once the last trickled
// byte arrives.
const std::string kSlowHead = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 2000\r\n\r\n";
const std::string kSlowBody(2000, 'x');

// A reply trickled one byte at a time makes progress in every phase (so no
// per-phase time-out ends it, and it would take 20 s or more): only the bound
// on the whole exchange does.
TEST(HttpTransportDeadline, ATrickledReplyEndsByTheWholeExchangesDeadline) {
  // A head still trickling when the deadline hits gives the exchange client 712; a head already
  // received with the body trickling gives 713.
  struct Row {
    const char* phase;
    std::string at_once, trickled;
    const char* exchange_status;
  } rows[] = {
      {"head", "", kSlowHead + kSlowBody, "712 服务器未响应!"},
      {"body", kSlowHead, kSlowBody, "713 读取数据失败!"},
  };
  for (const Row& row : rows) {
    for (const ClientCall& client : kClients) {
      SCOPED_TRACE(std::string(row.phase) + " / " + client.name);
      LoopbackHttpServer server;
      ASSERT_TRUE(server.ok());
      // 10 ms per trickled byte.
      server.push_reply(ScriptedReply::trickle(row.at_once, row.trickled, 10ms));
      const auto start = std::chrono::steady_clock::now();
      // A 300 ms bound on the whole exchange.
      const auto [body, status] = client.call(server.base_url() + "/slow", 300ms);
      // Far below what the trickle takes; generous for a loaded machine.
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
      EXPECT_EQ(body, "");
      EXPECT_EQ(status, client.name == std::string("exchange") ? row.exchange_status : "0");
    }
  }
  // The default: the longer of 30 s and the per-phase time-out.
  EXPECT_EQ(TransportRequest{}.total_timeout, 30s);
}

// At exit no new request goes out, not even over a warm connection, and a
// request in flight ends at once with its phase's failure.
TEST(HttpTransportDeadline, TheExitStartsNoRequestAndEndsTheOneInFlight) {
  // Clears the global interrupt on every way out of the test, an early ASSERT return included, so
  // later tests can send again.
  struct ResetInterrupt {
    ~ResetInterrupt() { reset_sleep_interrupt(); }
  } reset_after;
  for (const ClientCall& client : kClients) {
    SCOPED_TRACE(client.name);
    const bool exchange = client.name == std::string("exchange");
    // Each client pass starts with the interrupt cleared.
    reset_sleep_interrupt();
    LoopbackHttpServer server;
    ASSERT_TRUE(server.ok());
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> arrived;
    server.set_handler([&](const RecordedRequest& r) {
      std::lock_guard lock(mu);
      arrived.push_back(r.target);
      cv.notify_all();
      // /slow is answered with a head and body trickled byte by byte, so that request stays in
      // flight.
      return r.target == "/slow" ? ScriptedReply::trickle(kSlowHead, kSlowBody, 10ms)
                                 : ScriptedReply::http(200, "OK", "{}");
    });
    // Warms a kept connection first, so the next check shows the interrupt stops even a request
    // that could reuse it.
    ASSERT_EQ(client.call(server.base_url() + "/warm", 0ms).first, "{}");
    interrupt_all_sleeps();
    // Nothing leaves; the exchange client reports 711, the same status as a failed send.
    const auto [late_body, late_status] = client.call(server.base_url() + "/late", 0ms);
    EXPECT_EQ(late_body, "");
    EXPECT_EQ(late_status, exchange ? "711 发送请求失败!" : "0");
    reset_sleep_interrupt();

    auto in_flight = std::async(std::launch::async, [&] { return client.call(server.base_url() + "/slow", 0ms); });
    {
      std::unique_lock lock(mu);
      // Waiting until the handler has seen /slow makes sure the interrupt lands on a request
      // already in flight, not on one still to start.
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return arrived.size() == 2; }));
    }
    interrupt_all_sleeps();
    // The trickle would run far past 5 s, so finishing in time shows the interrupt ended it.
    ASSERT_EQ(in_flight.wait_for(5s), std::future_status::ready);
    const auto [body, status] = in_flight.get();
    EXPECT_EQ(body, "");
    // Whether the head had reached the client when the exit came decides the
    // phase that failed; either way the request ended without an answer.
    if (exchange) {
      EXPECT_TRUE(status == "712 服务器未响应!" || status == "713 读取数据失败!") << status;
    } else {
      EXPECT_EQ(status, "0");
    }
    std::lock_guard lock(mu);
    // /late is absent, so the request made after the interrupt never reached the server.
    EXPECT_EQ(arrived, (std::vector<std::string>{"/warm", "/slow"}));
  }
}

}  // namespace
}  // namespace korvex
