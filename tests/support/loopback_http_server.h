// A small HTTP/1.1 server on 127.0.0.1 (ephemeral port) for the tests of the
// HTTP clients and of everything built on them. Plain HTTP, or TLS with a
// certificate for 127.0.0.1/localhost signed by a CA made at run time (pass
// `ca_file()` to the client). It records every request as received and plays
// scripted replies, including silence, a dropped connection and a cut body;
// it also counts the TCP connections it accepted, so connection reuse can be
// checked.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace korvex {

struct RecordedRequest {
  std::string raw;  // head and body exactly as received
  std::string method;
  std::string target;  // request target as sent ("/api/v5/...?...")
  std::string version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed
  std::string body;
  int connection = 0;  // 1-based number of the connection that carried it

  // Value of the first header with that name (ASCII case-insensitive); empty when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
};

struct ScriptedReply {
  enum class Kind {
    respond,               // send `raw`; close afterwards when `close_after`
    silence,               // read the request, never answer (until the client or the server goes)
    close_without_answer,  // read the request, close the connection
    trickle,               // send `raw` one byte per `byte_interval`; stops when the client goes
  };
  Kind kind = Kind::respond;
  std::string raw;
  bool close_after = false;
  std::chrono::milliseconds byte_interval{0};
  std::size_t trickle_from = 0;  // bytes before this go out at once

  // "HTTP/1.1 <status> <reason>", the extra header lines, Content-Length, body.
  static ScriptedReply http(int status, std::string_view reason, std::string_view body,
                            const std::vector<std::pair<std::string, std::string>>& headers = {});
  // A head announcing `announced_length` body bytes, then only `body_start`, then the connection closes.
  static ScriptedReply cut_body(std::string_view body_start, std::size_t announced_length);
  static ScriptedReply raw_bytes(std::string raw, bool close_after = false);
  // `at_once`, then `trickled` byte by byte, one per `interval`: every phase
  // sees progress, none completes.
  static ScriptedReply trickle(std::string at_once, std::string trickled, std::chrono::milliseconds interval);
  static ScriptedReply silence();
  static ScriptedReply close_connection();
};

class LoopbackHttpServer {
 public:
  enum class Mode { plain, tls };
  using Handler = std::function<ScriptedReply(const RecordedRequest&)>;

  // Starts listening at once; `ok()` tells whether that worked.
  explicit LoopbackHttpServer(Mode mode = Mode::plain);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", no trailing slash.
  std::string base_url() const;

  // PEM file of the CA that signed this server's certificate (TLS mode).
  static const std::string& ca_file();
  // PEM file of a CA that signed nothing this server shows.
  static const std::string& untrusted_ca_file();
  // A loopback port with nothing listening on it.
  static std::uint16_t unused_port();

  // Replies are served in the order pushed; when none is queued the handler
  // answers, and without a handler the answer is 404.
  void push_reply(ScriptedReply reply);
  void set_handler(Handler handler);

  std::vector<RecordedRequest> requests() const;
  int accepted_connections() const { return accepted_.load(); }

  // Stops listening, closes every connection and joins every thread.
  void stop();

 private:
  struct Connection;
  void accept_loop();
  void serve(std::shared_ptr<Connection> conn);
  ScriptedReply next_reply(const RecordedRequest& request);

  Mode mode_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  void* ssl_ctx_ = nullptr;  // SSL_CTX*
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};

  mutable std::mutex mu_;
  std::deque<ScriptedReply> replies_;
  Handler handler_;
  std::vector<RecordedRequest> requests_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace korvex
