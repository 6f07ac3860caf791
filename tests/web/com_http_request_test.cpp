/*
 * Checks the robot-side HTTP client against a loopback server that plays scripted replies and
 * records each request. com_http_header_lines is tested on its own for the header list it builds
 * from the URL, a method number, the caller's header block and two flags. send_com_http_request is
 * then run end to end through ComHttpOptions, whose pointer fields receive the status code,
 * response headers and cookies. Failures are checked to give an empty byte vector and status 0.
 */
#include "web/com_http_request.h"

#include <gtest/gtest.h>

#include "support/loopback_http_server.h"

namespace korvex {
namespace {

using Lines = std::vector<std::pair<std::string, std::string>>;

TEST(ComHttpHeaders, DefaultsFollowTheCallersLines) {
  const std::string url = "http://127.0.0.1:1/robot/send?access_token=t";
  // The caller's lines come first and the fixed defaults follow; the request URL itself goes back
  // out as Referer.
  EXPECT_EQ(com_http_header_lines(url, 1, "Content-Type:application/json;charset=UTF-8", true, true),
            (Lines{{"Content-Type", "application/json;charset=UTF-8"},
                   {"Accept", "*/*"},
                   {"Referer", url},
                   {"Accept-Language", "zh-cn"},
                   {"User-Agent", "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)"}}));
  // Method 0 with no caller lines gets the four defaults and nothing else.
  EXPECT_EQ(com_http_header_lines(url, 0, "", true, true),
            (Lines{{"Accept", "*/*"},
                   {"Referer", url},
                   {"Accept-Language", "zh-cn"},
                   {"User-Agent", "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)"}}));
  // A method outside the table is GET: no form content type.
  EXPECT_EQ(com_http_header_lines(url, 9, "", true, true).size(), 4u);
  // With method 1 and no caller Content-Type, the form content type is appended after the defaults
  // rather than placed first.
  EXPECT_EQ(com_http_header_lines(url, 1, "", true, true).back(),
            (std::pair<std::string, std::string>{"Content-Type", "application/x-www-form-urlencoded"}));
}

TEST(ComHttpHeaders, KeepAliveLinesAreDroppedOthersKept) {
  // The keep-alive line is recognised despite the space before the colon and the two after it, and
  // values are trimmed. The flags false, true add no default lines but capitalise each name part.
  EXPECT_EQ(com_http_header_lines("u", 0, "a: 1\r\nConnection :  keep-alive\r\nx-y: 2", false, true),
            (Lines{{"A", "1"}, {"X-Y", "2"}}));
  // With both flags false, names keep their case and a Connection: close line is passed through.
  EXPECT_EQ(com_http_header_lines("u", 0, "a: 1\r\nConnection: close", false, false),
            (Lines{{"a", "1"}, {"Connection", "close"}}));
}

TEST(ComHttpRequest, ReturnsBodyStatusHeadersAndCookies) {
  LoopbackHttpServer server;
  ASSERT_TRUE(server.ok());
  // The body holds a NUL byte, so it must come back as three bytes, not cut at the zero.
  server.push_reply(ScriptedReply::http(404, "Not Found", std::string("a\0b", 3),
                                        {{"Set-Cookie", "sid=1; Path=/"}, {"Set-Cookie", "lang=zh"}}));
  int status = -1;
  std::string headers_out, cookies_out;
  ComHttpOptions o;
  o.method = 1;
  o.body = "{\"k\":\"量化\"}";
  o.headers = "Content-Type:application/json;charset=UTF-8";
  o.status_code_out = &status;
  o.response_headers_out = &headers_out;
  o.cookies_out = &cookies_out;
  const auto body = send_com_http_request(server.base_url() + "/robot/send?access_token=t", o);
  EXPECT_EQ(std::string(body.begin(), body.end()), std::string("a\0b", 3));
  EXPECT_EQ(status, 404);
  EXPECT_NE(headers_out.find("Set-Cookie: lang=zh"), std::string::npos);
  // The response header text keeps the header lines but not the status line.
  EXPECT_EQ(headers_out.find("HTTP/1.1"), std::string::npos);
  // Only the name=value part of each Set-Cookie survives, joined with "; " in arrival order.
  EXPECT_EQ(cookies_out, "sid=1; lang=zh");

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "{\"k\":\"量化\"}");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json;charset=UTF-8");
  EXPECT_FALSE(requests[0].has_header("Connection"));
}

TEST(ComHttpRequest, GivenCookiesAreSentAndMerged) {
  LoopbackHttpServer server;
  server.push_reply(ScriptedReply::http(200, "OK", "x", {{"Set-Cookie", "a=deleted"}, {"Set-Cookie", "c=3"}}));
  // The "Cookie: " prefix on the given string is stripped before sending, as the first check below
  // shows.
  std::string cookies = "Cookie: a=1; b=2";
  std::string cookies_out;
  ComHttpOptions o;
  o.cookies = &cookies;
  o.cookies_out = &cookies_out;
  send_com_http_request(server.base_url() + "/", o);
  EXPECT_EQ(server.requests().at(0).header("Cookie"), "a=1; b=2");
  // a=deleted removes a from the merged set, c is added, and b is carried over from the given
  // cookies.
  EXPECT_EQ(cookies_out.find("a="), std::string::npos);
  EXPECT_NE(cookies_out.find("c=3"), std::string::npos);
  EXPECT_NE(cookies_out.find("b=2"), std::string::npos);
  // The given cookie string is overwritten with the merged result.
  EXPECT_EQ(cookies, cookies_out);
}

TEST(ComHttpRequest, FailureGivesNoBodyAndStatusZero) {
  LoopbackHttpServer server;
  server.push_reply(ScriptedReply::close_connection());
  int status = -1;
  ComHttpOptions o;
  o.status_code_out = &status;
  EXPECT_TRUE(send_com_http_request(server.base_url() + "/", o).empty());
  EXPECT_EQ(status, 0);
  // Reset so the second call is seen to write 0 itself.
  status = -1;
  EXPECT_TRUE(send_com_http_request("http://127.0.0.1:" + std::to_string(LoopbackHttpServer::unused_port()) + "/", o).empty());
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace korvex
