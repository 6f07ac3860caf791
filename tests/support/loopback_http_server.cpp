/*
 * Implements LoopbackHttpServer. The constructor builds an optional TLS context from a
 * process-wide test PKI, binds a loopback socket on an ephemeral port, and starts an acceptor
 * thread. The acceptor numbers each accepted connection and gives it its own serving thread. That
 * thread performs the TLS handshake when needed, parses requests one after another from a
 * carry-over buffer, and plays what next_reply picks: a queued scripted reply first, else the
 * handler's reply, else 404. stop() tears down in order: acceptor joined, sockets shut down,
 * serving threads joined, connections freed.
 */
#include "support/loopback_http_server.h"

#include "support/test_ca.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

namespace korvex {

namespace {

// Casting to unsigned char before std::tolower keeps bytes above 127 out of undefined behaviour.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Only spaces and tabs are stripped, which is what header values after the colon need.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// ---- Certificates made at run time -------------------------------------------------

std::string write_temp_pem(const std::string& pem, const char* tag) {
  // The process id in the name keeps concurrent test processes apart; the same tag in one process
  // always maps to the same path.
  auto path = std::filesystem::temp_directory_path() /
              ("korvex-" + std::string(tag) + "-" + std::to_string(::getpid()) + ".pem");
  std::ofstream out(path, std::ios::binary);
  if (!(out << pem)) throw std::runtime_error("cannot write " + path.string());
  return path.string();
}

// Made once per test process; the files go when the process ends.
struct TestPki {
  // Members initialise in declaration order, so ca must stay above server (issued by it), and both
  // CAs above the paths written from them.
  test::TestCa ca{"Korvex Test CA"};
  test::TestCa::Leaf server = ca.issue("IP:127.0.0.1,DNS:localhost");
  test::TestCa other_ca{"Korvex Untrusted CA"};
  std::string ca_path = write_temp_pem(ca.pem, "test-ca");
  std::string other_ca_path = write_temp_pem(other_ca.pem, "untrusted-ca");

  ~TestPki() {
    std::error_code ec;
    std::filesystem::remove(ca_path, ec);
    std::filesystem::remove(other_ca_path, ec);
  }
};

TestPki& test_pki() {
  // A function-local static is built once, on first use, even with concurrent callers; its
  // destructor at process exit removes the PEM files.
  static TestPki pki;
  return pki;
}

}  // namespace

// ---- Requests and replies -------------------------------------------------------------

std::string RecordedRequest::header(std::string_view name) const {
  // Headers are searched in received order, so a repeated header yields its first value.
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return {};
}

bool RecordedRequest::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

ScriptedReply ScriptedReply::http(int status, std::string_view reason, std::string_view body,
                                  const std::vector<std::pair<std::string, std::string>>& headers) {
  ScriptedReply r;
  // Content-Length is always added after the caller's headers. For example, http(200, "OK", "{}")
  // gives "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}".
  r.raw = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
  for (const auto& [n, v] : headers) r.raw += n + ": " + v + "\r\n";
  r.raw += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  r.raw += body;
  return r;
}

// With announced_length larger than body_start, the client sees a short body; close_after makes
// serve end the connection right after sending it.
ScriptedReply ScriptedReply::cut_body(std::string_view body_start, std::size_t announced_length) {
  ScriptedReply r;
  r.raw = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
          std::to_string(announced_length) + "\r\n\r\n" + std::string(body_start);
  r.close_after = true;
  return r;
}

ScriptedReply ScriptedReply::raw_bytes(std::string raw, bool close_after) {
  ScriptedReply r;
  r.raw = std::move(raw);
  r.close_after = close_after;
  return r;
}

// trickle_from marks where at_once ends inside raw. For example, a 17-byte at_once goes out in one
// write, and raw[17] onward goes out one byte at a time.
ScriptedReply ScriptedReply::trickle(std::string at_once, std::string trickled, std::chrono::milliseconds interval) {
  ScriptedReply r;
  r.kind = Kind::trickle;
  r.trickle_from = at_once.size();
  r.raw = std::move(at_once) + std::move(trickled);
  r.byte_interval = interval;
  return r;
}

ScriptedReply ScriptedReply::silence() {
  ScriptedReply r;
  r.kind = Kind::silence;
  return r;
}

ScriptedReply ScriptedReply::close_connection() {
  ScriptedReply r;
  r.kind = Kind::close_without_answer;
  return r;
}

// ---- Server ---------------------------------------------------------------------------

struct LoopbackHttpServer::Connection {
  int fd = -1;
  SSL* ssl = nullptr;
  int number = 0;

  ~Connection() {
    if (ssl) SSL_free(ssl);
    if (fd >= 0) ::close(fd);
  }
  // Bytes read, 0 at the end of the stream or on an error.
  ssize_t read_some(char* buf, std::size_t len) {
    if (ssl) {
      int n = SSL_read(ssl, buf, static_cast<int>(len));
      return n > 0 ? n : 0;
    }
    ssize_t n;
    do n = ::recv(fd, buf, len, 0);
    while (n < 0 && errno == EINTR);
    return n > 0 ? n : 0;
  }
  // Loops because one send can take only part of the data; MSG_NOSIGNAL keeps a closed peer from
  // raising SIGPIPE on the plain path.
  bool write_all(std::string_view data) {
    while (!data.empty()) {
      ssize_t n;
      if (ssl) {
        n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
      } else {
        n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
      }
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
};

// Each failure path returns with listen_fd_ still -1, so ok() is false and no acceptor thread
// exists. A TLS setup failure returns before any socket is made.
LoopbackHttpServer::LoopbackHttpServer(Mode mode) : mode_(mode) {
  // OpenSSL writes to a socket the client already closed with plain write().
  ::signal(SIGPIPE, SIG_IGN);
  if (mode_ == Mode::tls) {
    TestPki& pki = test_pki();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate(ctx, pki.server.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, pki.server.key.get()) != 1) {
      if (ctx) SSL_CTX_free(ctx);
      return;
    }
    ssl_ctx_ = ctx;
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then reads back the one it picked.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(addr.sin_port);
  // The thread starts last, after listen_fd_ and port_ are set, so accept_loop sees a ready
  // socket.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  stop();
  if (ssl_ctx_) SSL_CTX_free(static_cast<SSL_CTX*>(ssl_ctx_));
}

std::string LoopbackHttpServer::base_url() const {
  return std::string(mode_ == Mode::tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

const std::string& LoopbackHttpServer::ca_file() { return test_pki().ca_path; }
const std::string& LoopbackHttpServer::untrusted_ca_file() { return test_pki().other_ca_path; }

// The kernel picks a free port for the bound socket. Once closed, nothing listens there, so a
// connection to it is refused.
std::uint16_t LoopbackHttpServer::unused_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // bound but never listening: connecting to it is refused
  return ntohs(addr.sin_port);
}

void LoopbackHttpServer::push_reply(ScriptedReply reply) {
  std::lock_guard lock(mu_);
  replies_.push_back(std::move(reply));
}

void LoopbackHttpServer::set_handler(Handler handler) {
  std::lock_guard lock(mu_);
  handler_ = std::move(handler);
}

std::vector<RecordedRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

// The request is logged before a reply is chosen, so requests() shows it even while a handler is
// still running.
ScriptedReply LoopbackHttpServer::next_reply(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(request);
    if (!replies_.empty()) {
      ScriptedReply r = std::move(replies_.front());
      replies_.pop_front();
      return r;
    }
    // The handler is copied under the lock and called outside it, so the handler may call
    // push_reply or requests() without deadlocking.
    handler = handler_;
  }
  if (handler) return handler(request);
  return ScriptedReply::http(404, "Not Found", "no scripted reply");
}

void LoopbackHttpServer::stop() {
  // exchange makes any later call, such as the destructor's after an explicit stop(), return at
  // once.
  if (stopping_.exchange(true)) return;
  // The acceptor is joined first, so no connection or thread can be added after threads_ is
  // swapped out below.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // shutdown rather than close wakes reads blocked in serving threads while each Connection
    // still owns its descriptor.
    for (auto& c : connections_) ::shutdown(c->fd, SHUT_RDWR);
    threads.swap(threads_);
  }
  // The threads are joined outside the lock because serve takes mu_ in next_reply.
  for (auto& t : threads) t.join();
  {
    std::lock_guard lock(mu_);
    // Dropping the last shared_ptrs here runs the Connection destructors, which free the SSL
    // objects and close the sockets.
    connections_.clear();
  }
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

void LoopbackHttpServer::accept_loop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout bounds how long stop() waits for the acceptor to notice stopping_.
    if (::poll(&p, 1, 20) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto conn = std::make_shared<Connection>();
    conn->fd = fd;
    // The number is taken before the stop check, so accepted_ also counts a connection closed
    // because the server is stopping.
    conn->number = ++accepted_;
    std::lock_guard lock(mu_);
    if (stopping_) break;  // `conn` closes the socket
    connections_.push_back(conn);
    // The thread keeps its own shared_ptr copy, so the Connection lives at least as long as serve
    // runs.
    threads_.emplace_back([this, conn] { serve(conn); });
  }
}

void LoopbackHttpServer::serve(std::shared_ptr<Connection> conn) {
  // A failed handshake clears this thread's OpenSSL error queue and ends the connection before any
  // request is recorded.
  if (ssl_ctx_) {
    conn->ssl = SSL_new(static_cast<SSL_CTX*>(ssl_ctx_));
    SSL_set_fd(conn->ssl, conn->fd);
    if (SSL_accept(conn->ssl) != 1) {
      ERR_clear_error();
      ::shutdown(conn->fd, SHUT_RDWR);
      return;
    }
  }
  // The buffer keeps bytes past the current request, so a second request already received on a
  // kept-alive connection is parsed in the next pass.
  std::string buffer;
  char chunk[16384];
  while (!stopping_) {
    // Head.
    std::size_t head_end;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = conn->read_some(chunk, sizeof chunk);
      if (n <= 0) goto done;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    {
      RecordedRequest req;
      req.connection = conn->number;
      // The head keeps the last header's CRLF, so the header loop below finds an end for every
      // line.
      const std::string head = buffer.substr(0, head_end + 2);
      std::size_t pos = head.find("\r\n");
      const std::string request_line = head.substr(0, pos);
      // For "GET /a?b=1 HTTP/1.1", sp1 is 3 and sp2 is 10, giving target "/a?b=1" and version
      // "HTTP/1.1".
      std::size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
      req.method = request_line.substr(0, sp1);
      // With fewer than two spaces, target and version stay empty; the method still gets the whole
      // line or its first word.
      if (sp1 != std::string::npos && sp2 > sp1) {
        req.target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
        req.version = request_line.substr(sp2 + 1);
      }
      std::size_t content_length = 0;
      for (pos += 2; pos < head.size();) {
        std::size_t eol = head.find("\r\n", pos);
        std::string line = head.substr(pos, eol - pos);
        pos = eol + 2;
        std::size_t colon = line.find(':');
        // A line without a colon is skipped and not recorded.
        if (colon == std::string::npos) continue;
        req.headers.emplace_back(line.substr(0, colon), trim(std::string_view(line).substr(colon + 1)));
        // The last Content-Length wins. A value with no leading digits reads as 0, and so does a
        // missing header, meaning no body.
        if (iequals(req.headers.back().first, "Content-Length"))
          content_length = std::strtoull(req.headers.back().second.c_str(), nullptr, 10);
      }
      // For example, head_end 40 and Content-Length 2 give total 46: the 40 head bytes, the 4-byte
      // blank line, then 2 body bytes.
      const std::size_t total = head_end + 4 + content_length;
      while (buffer.size() < total) {
        ssize_t n = conn->read_some(chunk, sizeof chunk);
        if (n <= 0) goto done;
        buffer.append(chunk, static_cast<std::size_t>(n));
      }
      // Only this request's bytes are taken out of the buffer; anything after total stays for the
      // next pass.
      req.raw = buffer.substr(0, total);
      req.body = buffer.substr(head_end + 4, content_length);
      buffer.erase(0, total);

      ScriptedReply reply = next_reply(req);
      // Breaking out reaches done, which shuts the socket without sending anything.
      if (reply.kind == ScriptedReply::Kind::close_without_answer) break;
      if (reply.kind == ScriptedReply::Kind::silence) {
        // Incoming bytes are read and thrown away until the client closes, a read fails, or
        // stop()'s shutdown makes the read return 0.
        while (!stopping_ && conn->read_some(chunk, sizeof chunk) > 0) {
        }
        break;
      }
      if (reply.kind == ScriptedReply::Kind::trickle) {
        const std::string_view all(reply.raw);
        // If the first part already fails, the byte loop never runs.
        bool client_left = !conn->write_all(all.substr(0, reply.trickle_from));
        for (std::size_t i = reply.trickle_from; i < all.size() && !client_left && !stopping_; ++i) {
          if (!conn->write_all(all.substr(i, 1))) break;
          // The pause ends early when the client sends, hangs up or the server stops.
          pollfd p{conn->fd, POLLIN, 0};
          // poll returns nonzero on incoming data, a hang-up, an error or a failed call, and each
          // of these ends the trickle; 0 means the interval simply passed.
          client_left = ::poll(&p, 1, static_cast<int>(reply.byte_interval.count())) != 0;
        }
        break;
      }
      // A normal reply keeps the connection open for the next request unless close_after is set or
      // the write fails.
      if (!conn->write_all(reply.raw) || reply.close_after) break;
    }
  }
done:
  // Only a shutdown happens here; the descriptor is closed by the Connection destructor once
  // stop() drops the last reference.
  if (conn->ssl) SSL_shutdown(conn->ssl);
  ::shutdown(conn->fd, SHUT_RDWR);
}

}  // namespace korvex
