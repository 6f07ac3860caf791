// A small HTTP/1.1 server on 127.0.0.1 with an ephemeral port, the base of
// the fake exchange and the fake DingTalk robot. One thread serves every
// connection (asynchronously, so a connection held silent or slow does not
// stall the others); the handler runs on that thread. Every request is kept
// in a log for assertions. Stopped and joined by the destructor.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex::fake {

struct HttpRequestRecord {
  std::string method;  // "GET", "POST", ...
  std::string target;  // path with its query, exactly as received
  std::string path;    // target before "?"
  std::string query;   // target after "?" (empty when none)
  std::vector<std::pair<std::string, std::string>> headers;  // in received order
  std::string body;

  // First header of that name (case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  // Value of a query parameter, percent-decoded; empty when absent.
  std::string query_param(std::string_view key) const;
  bool has_query_param(std::string_view key) const;
};

struct HttpReply {
  enum class Action {
    respond,  // send status/body (after `delay`)
    silence,  // read the request, never answer, keep the connection open
    drop,     // read the request and close the connection without answering
    trickle,  // answer 200 with a long body sent one byte every `delay` (or 50 ms), never ending
  };
  Action action = Action::respond;
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::chrono::milliseconds delay{0};  // real time before answering
};

class FakeHttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequestRecord&)>;

  explicit FakeHttpServer(Handler handler);
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;

  std::vector<HttpRequestRecord> requests() const;
  size_t request_count() const;
  void clear_requests();
  // The requests logged so far, taken out of the log (which starts empty).
  std::vector<HttpRequestRecord> take_requests();
  // Waits (bounded) until at least `count` requests have been received.
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  // Closes every connection held silent or delayed.
  void release_held_connections();

  // Stops listening (a new connection is refused, as by a server that is
  // down; connections already open stay), or listens again on the same port.
  void set_refusing(bool refusing);

  // Called by the serving thread once the handler has run.
  void record_request(HttpRequestRecord request);

  struct Impl;

 private:

  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  mutable std::mutex log_mu_;
  mutable std::condition_variable log_cv_;
  std::vector<HttpRequestRecord> log_;
};

// Percent-decodes a query component ("+" stays "+").
std::string percent_decode(std::string_view text);

}  // namespace korvex::fake
