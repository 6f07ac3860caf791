// The server's callbacks and its connection operations, over a live server
// on 127.0.0.1, port 0, driven by a raw socket that sees the exact bytes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include "support/loopback_socket.h"
#include "support/take_first.h"
#include "web/http_server.h"

using namespace korvex;
using namespace std::chrono_literals;
using korvex::test::LoopbackSocket;

namespace {

// Records every callback as one line per connection; the server answers each
// request with "200 ok" and releases the connection, except upgrades (101,
// kept open) and requests to "/hold" (kept for the test to answer).
class ServerOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    auto log = [this](ConnectionId c, std::string line) {
      std::lock_guard lock(mu_);
      events_[c].push_back(std::move(line));
      cv_.notify_all();
      return 0;
    };
    // The accept callback logs "accept" only for a positive descriptor, so any other value shows
    // up as "bad fd" and breaks every expected row.
    server_.set_on_accept([=, this](HttpServerHandle, ConnectionId c, int fd) { return log(c, fd > 0 ? "accept" : "bad fd"); });
    server_.set_on_handshake([=, this](HttpServerHandle, ConnectionId c) { return log(c, "handshake"); });
    server_.set_on_message_begin([=, this](HttpServerHandle, ConnectionId c) { return log(c, "begin"); });
    server_.set_on_request_line([=, this](HttpServerHandle, ConnectionId c, const std::string& m, const std::string& t) {
      log(c, "line " + m + " " + t);
      // Returning 1 here refuses the request. The "a callback refuses" row expects only an orderly
      // close after the request line: no headers, no parse error.
      return t == "/refuse" ? 1 : 0;
    });
    server_.set_on_header([=, this](HttpServerHandle, ConnectionId c, const std::string& n, const std::string& v) {
      return log(c, "header " + n + "=" + v);
    });
    server_.set_on_headers_complete([=, this](HttpServerHandle, ConnectionId c) { return log(c, "headers"); });
    // One line per chunk size, including the closing 0, so the chunked row expects "chunk 3",
    // "chunk 2" and "chunk 0", each followed by "chunk done".
    server_.set_on_chunk_header(
        [=, this](HttpServerHandle, ConnectionId c, std::uint64_t n) { return log(c, "chunk " + std::to_string(n)); });
    server_.set_on_chunk_complete([=, this](HttpServerHandle, ConnectionId c) { return log(c, "chunk done"); });
    // One line per call, so the chunked row's single "body abcde" means the two chunks reach this
    // callback in one call after all chunk events.
    server_.set_on_body([=, this](HttpServerHandle, ConnectionId c, const std::uint8_t* d, std::size_t n) {
      return log(c, "body " + std::string(reinterpret_cast<const char*>(d), n));
    });
    server_.set_on_upgrade(
        [=, this](HttpServerHandle, ConnectionId c, UpgradeType t) { return log(c, "upgrade " + std::to_string(int(t))); });
    server_.set_on_send([=, this](HttpServerHandle, ConnectionId c, const std::uint8_t*, std::size_t n) {
      return log(c, "send " + std::to_string(n));
    });
    // The operation is logged as an integer plus " error" for a non-zero code; kClosed and
    // kClosedOnRead are the two forms the tests expect.
    server_.set_on_close([=, this](HttpServerHandle, ConnectionId c, SocketOperation op, int error) {
      return log(c, "close " + std::to_string(int(op)) + (error != 0 ? " error" : ""));
    });
    // Shutdown carries no connection id, so it is counted apart from events_; the stop test
    // expects exactly one after stop().
    server_.set_on_shutdown([this](HttpServerHandle) {
      std::lock_guard lock(mu_);
      ++shutdowns_;
      cv_.notify_all();
      return 0;
    });
    // Reads the state back through the server from inside the callback. If that call fails or
    // reports another opcode, the line gets " unreadable", so the expected ws lines also prove the
    // state is already readable here.
    server_.set_on_ws_message_header([=, this](HttpServerHandle s, ConnectionId c, const WsMessageState& st) {
      WsMessageState seen;
      const bool readable = server_.get_ws_message_state(s, c, seen) && seen.opcode == st.opcode;
      return log(c, "ws header " + std::to_string(st.opcode) + " " + std::to_string(st.body_length) +
                        (st.final ? " fin" : "") + (readable ? "" : " unreadable"));
    });
    server_.set_on_ws_message_body([=, this](HttpServerHandle, ConnectionId c, const std::uint8_t* d, std::size_t n) {
      return log(c, "ws body " + std::string(reinterpret_cast<const char*>(d), n));
    });
    server_.set_on_ws_message_complete([=, this](HttpServerHandle, ConnectionId c) { return log(c, "ws done"); });
    // Calls back into the server from the callback; a code that differs from the one passed in is
    // logged as "code lost" instead of "parse error".
    server_.set_on_parse_error([=, this](HttpServerHandle s, ConnectionId c, int code, const std::string&) {
      return log(c, server_.get_parse_error_code(s, c) == code ? "parse error" : "parse error, code lost");
    });
    // An upgrade is answered 101 and left open for frames. A "/hold" request is stored unanswered
    // for the test, without being released. Any other request gets the 200 "ok" answer and is
    // released, which the rows see as kSent then kClosed.
    server_.set_on_message_complete([=, this](HttpServerHandle s, HttpRequest r) {
      log(r.connection_id, "complete");
      if (r.upgrade) {
        // An empty reason phrase gives the standard one; the WebSocket test checks the "Switching
        // Protocols" line it produces.
        server_.send_response(s, r.connection_id, 101, "", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, "");
      } else if (r.path == "/hold") {
        std::lock_guard lock(mu_);
        held_.push_back(std::move(r));
        cv_.notify_all();
      } else {
        server_.send_response(s, r.connection_id, 200, "", {}, "ok");
        server_.release_connection(s, r.connection_id);
      }
      return 0;
    });
    // A positive handle is required before any other call. Port 0 makes the system pick a free
    // port, which get_listen_address then stores in port_; the returned address is not used.
    handle_ = server_.create();
    ASSERT_GT(handle_, 0);
    server_.set_worker_thread_count(handle_, 2);
    ASSERT_TRUE(server_.start(handle_, "127.0.0.1", 0));
    std::string address;
    ASSERT_TRUE(server_.get_listen_address(handle_, address, port_));
  }

  // The callbacks reach the members below: no callback may run once they go.
  void TearDown() override { server_.destroy(handle_); }

  // Waits (bounded) until `done` holds over the recorded events.
  template <class Pred>
  bool wait_until(Pred done) {
    // The predicate runs with mu_ held, so predicates may read events_ directly. The call gives
    // false if it is still unmet after 5 s.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return done(); });
  }
  // The id of the n-th accepted connection (0-based), waiting for it.
  ConnectionId accepted(std::size_t n) {
    // events_ is a map keyed by id, so begin plus n is the n-th smallest id. That matches accept
    // order only while ids grow with each accept. On timeout this returns 0 after a failed
    // expectation.
    EXPECT_TRUE(wait_until([&] { return events_.size() > n; }));
    std::lock_guard lock(mu_);
    if (events_.size() <= n) return 0;
    return std::next(events_.begin(), static_cast<long>(n))->first;
  }
  // Returns a copy taken under the lock, so callers compare it while callbacks keep appending.
  // operator[] inserts an empty log for an unseen id, which also raises the size accepted()
  // counts.
  std::vector<std::string> events_of(ConnectionId c) {
    std::lock_guard lock(mu_);
    return events_[c];
  }
  // Closed means the last logged event starts with "close" (rfind at 0 is a prefix test); nothing
  // is expected after it.
  bool closed(ConnectionId c) {
    return wait_until([&] {
      auto& e = events_[c];
      return !e.empty() && e.back().rfind("close", 0) == 0;
    });
  }
  // Shares mu_ and cv_ with the message-complete callback, which pushes to held_ and notifies
  // under that lock.
  HttpRequest take_held() { return test::take_first(mu_, cv_, held_); }

  // Declared before the state its callbacks touch, so it is destroyed after them. The callbacks
  // therefore have to be stopped by TearDown's destroy(), not by member destruction.
  HttpServerBinding server_;
  HttpServerHandle handle_ = 0;
  std::uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  // One ordered log per connection, written only by callbacks under mu_; its key order is what
  // accepted() relies on.
  std::map<ConnectionId, std::vector<std::string>> events_;
  std::vector<HttpRequest> held_;
  int shutdowns_ = 0;
};

// Exactly what send_response(…, 200, "", {}, "ok") writes: the standard phrase, one Content-Length
// header of 2, then the body.
const std::string kAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
// 17 + 19 + 2 + 2 = 40 bytes, so "send 40": the whole answer reaches on_send in one call.
const std::string kSent = "send " + std::to_string(kAnswer.size());
const std::string kClosed = "close 5";             // an orderly close
const std::string kClosedOnRead = "close 4 error";  // a failed read

// Each row's list is the full log of one connection. A head that fails to parse logs no "begin"
// and ends in a failed-read close, while a refused request line ends in an orderly close.
TEST_F(ServerOperations, CallbacksComeInOrderForEachKindOfConnection) {
  struct Row {
    const char* what;
    std::string request;  // empty: the client closes without a request
    std::vector<std::string> events;
  } rows[] = {
      {"one request with a body",
       "POST /a?x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nxyz",
       {"accept", "handshake", "begin", "line POST /a?x", "header Host=h", "header Content-Length=3", "headers",
        "body xyz", "complete", kSent, kClosed}},
      {"a chunked body",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",
       {"accept", "handshake", "begin", "line POST /", "header Transfer-Encoding=chunked", "headers", "chunk 3",
        "chunk done", "chunk 2", "chunk done", "chunk 0", "chunk done", "body abcde", "complete", kSent, kClosed}},
      {"no body", "GET / HTTP/1.1\r\n\r\n",
       {"accept", "handshake", "begin", "line GET /", "headers", "complete", kSent, kClosed}},
      {"a callback refuses", "GET /refuse HTTP/1.1\r\n\r\n",
       {"accept", "handshake", "begin", "line GET /refuse", kClosed}},
      {"a head that does not parse", "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
       {"accept", "handshake", "parse error", kClosedOnRead}},
      {"the client leaves at once", "", {"accept", "handshake", kClosed}},
  };
  // Logs persist across rows, so each row's connection is the n-th accepted one; n counts the rows
  // already done.
  std::size_t n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    {
      // The client is closed at the end of this block. In the "leaves at once" row that close is
      // what produces kClosed; in every other row the server has closed first.
      LoopbackSocket client(port_);
      ASSERT_TRUE(client.connected());
      if (!row.request.empty()) {
        client.send(row.request);
        bool peer_closed = false;
        client.read_until_close(peer_closed);
        EXPECT_TRUE(peer_closed);
      }
    }
    // The previous row's connection is already closed, so this row's connection is the next one
    // accepted.
    ConnectionId c = accepted(n++);
    ASSERT_TRUE(closed(c));
    EXPECT_EQ(events_of(c), row.events);
  }
}

TEST_F(ServerOperations, CountsAddressesExtraValuesAndDisconnects) {
  LoopbackSocket a(port_), b(port_), c(port_);
  // The three ids in accept order, later compared with get_all_connection_ids.
  ConnectionId ids[] = {accepted(0), accepted(1), accepted(2)};
  // The count is polled, since no callback marks when it changes.
  ASSERT_TRUE(wait_until([&] { return server_.connection_count(handle_) == 3; }));
  // Every connection has started (its handshake reported) before any is
  // closed: a connection closed before its start reports no handshake.
  ASSERT_TRUE(wait_until([&] {
    for (ConnectionId id : ids) {
      const auto& e = events_[id];
      if (e.size() < 2 || e[1] != "handshake") return false;
    }
    return true;
  })) << "a connection never reported its handshake";
  std::vector<ConnectionId> all;
  ASSERT_TRUE(server_.get_all_connection_ids(handle_, all));
  // The ids come back in ascending order, the same order accepted() gave.
  EXPECT_EQ(all, std::vector<ConnectionId>(std::begin(ids), std::end(ids)));

  std::string address;
  std::uint16_t port = 0;
  // The local end is the listening port. The remote end is the client's own ephemeral port, so it
  // differs.
  ASSERT_TRUE(server_.get_local_address(handle_, ids[0], address, port));
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_EQ(port, port_);
  ASSERT_TRUE(server_.get_remote_address(handle_, ids[0], address, port));
  EXPECT_EQ(address, "127.0.0.1");
  EXPECT_NE(port, port_);

  // Both outputs start at a non-zero value, so reading back 0 proves the getter wrote them. A new
  // connection's extra is 0.
  std::uintptr_t extra = 1;
  ASSERT_TRUE(server_.get_connection_extra(handle_, ids[1], extra));
  EXPECT_EQ(extra, 0u);
  ASSERT_TRUE(server_.set_connection_extra(handle_, ids[1], 0xfeed));
  ASSERT_TRUE(server_.get_connection_extra(handle_, ids[1], extra));
  EXPECT_EQ(extra, 0xfeedu);

  std::uint64_t period = 0;
  std::size_t pending = 1;
  // The period values are not checked, only that the calls succeed while silence is marked.
  EXPECT_TRUE(server_.get_connect_period(handle_, ids[0], period));
  EXPECT_TRUE(server_.get_silence_period(handle_, ids[0], period));
  EXPECT_TRUE(server_.get_pending_data_length(handle_, ids[0], pending));
  EXPECT_EQ(pending, 0u);
  ASSERT_TRUE(server_.set_mark_silence(handle_, false));
  EXPECT_FALSE(server_.get_silence_period(handle_, ids[0], period));
  EXPECT_FALSE(server_.disconnect_silence_connections(handle_, 0));
  ASSERT_TRUE(server_.set_mark_silence(handle_, true));

  // One by id, then every connection older than 0 ms.
  ASSERT_TRUE(server_.disconnect(handle_, ids[1]));
  ASSERT_TRUE(closed(ids[1]));
  bool peer_closed = false;
  b.read_until_close(peer_closed);
  EXPECT_TRUE(peer_closed);
  // Once closed, the id names nothing: is_connected, set_connection_extra and a second disconnect
  // all fail, while ids[0] is untouched.
  EXPECT_FALSE(server_.is_connected(handle_, ids[1]));
  EXPECT_FALSE(server_.set_connection_extra(handle_, ids[1], 1));
  EXPECT_FALSE(server_.disconnect(handle_, ids[1]));
  EXPECT_TRUE(server_.is_connected(handle_, ids[0]));
  EXPECT_EQ(server_.connection_count(handle_), 2u);

  // With a period of 0 ms, every remaining connection counts as silent, so ids[0] and ids[2] both
  // close.
  ASSERT_TRUE(server_.disconnect_silence_connections(handle_, 0));
  ASSERT_TRUE(closed(ids[0]) && closed(ids[2]));
  EXPECT_EQ(server_.connection_count(handle_), 0u);
  ASSERT_TRUE(server_.get_all_connection_ids(handle_, all));
  EXPECT_TRUE(all.empty());
  // ids[2] never sent a byte, so its whole log is accept, handshake and an orderly close.
  EXPECT_EQ(events_of(ids[2]), (std::vector<std::string>{"accept", "handshake", kClosed}));

  LoopbackSocket d(port_);
  // The three closed connections keep their logs, so the new one is the fourth key.
  ConnectionId last = accepted(3);
  ASSERT_TRUE(server_.disconnect_long_connections(handle_, 0));
  ASSERT_TRUE(closed(last));
}

// Each row queues something on a held request's connection and names the
// exact bytes the client reads.
TEST_F(ServerOperations, AnswerOperationsWriteTheseBytes) {
  // The port in the name keeps concurrently running fixtures from writing one file.
  const auto file = std::filesystem::temp_directory_path() / ("korvex_send_file_" + std::to_string(port_));
  // 9 bytes, which is where the row's "Content-Length: 9" comes from.
  std::ofstream(file, std::ios::binary) << "file body";
  struct Row {
    const char* what;
    std::function<bool(HttpServerBinding&, HttpServerHandle, ConnectionId)> send;
    std::string bytes;
  } rows[] = {
      {"raw bytes, part of a buffer, several buffers",
       [](HttpServerBinding& s, HttpServerHandle h, ConnectionId c) {
         const std::uint8_t data[] = {'x', 'a', 'b', 'y'};
         // send_part(data, 2, 1) sends the 2 bytes from offset 1, "ab". The empty packet adds
         // nothing, giving "x" + "ab" + "123".
         return s.send(h, c, data, 1) && s.send_part(h, c, data, 2, 1) && s.send_packets(h, c, {"1", "", "23"});
       },
       "xab123"},
      {"chunks with an extension, then the last",
       [](HttpServerBinding& s, HttpServerHandle h, ConnectionId c) {
         // 17 bytes is hex 11 in the chunk line, with the extension after ';'. Empty data writes
         // the closing "0\r\n\r\n".
         return s.send_chunk_data(h, c, std::string(17, 'z'), "n=1") && s.send_chunk_data(h, c, "");
       },
       "11;n=1\r\n" + std::string(17, 'z') + "\r\n0\r\n\r\n"},
      {"a local file",
       [&](HttpServerBinding& s, HttpServerHandle h, ConnectionId c) {
         // A path that does not exist fails and writes nothing, since the bytes read begin with
         // the 201 answer. Status 201 with an empty phrase gives "Created".
         return !s.send_local_file(h, c, file.string() + ".missing", 200, "", {}) &&
                s.send_local_file(h, c, file.string(), 201, "", {{"A", "1"}});
       },
       "HTTP/1.1 201 Created\r\nA: 1\r\nContent-Length: 9\r\n\r\nfile body"},
      {"the status line of version 1.0",
       [](HttpServerBinding& s, HttpServerHandle h, ConnectionId c) {
         bool ok = s.set_local_version(h, HttpVersion::v1_0) && s.send_response(h, c, 204, "", {}, "");
         // The version goes back to 1.1 even if the send failed, so later rows and tests see 1.1
         // lines.
         return s.set_local_version(h, HttpVersion::v1_1) && ok;
       },
       "HTTP/1.0 204 No Content\r\nContent-Length: 0\r\n\r\n"},
      {"a WebSocket frame, unmasked and masked",
       [](HttpServerBinding& s, HttpServerHandle h, ConnectionId c) {
         const std::uint8_t mask[] = {1, 2, 3, 4};
         // First frame: 0x81 is FIN plus opcode 1, then length 2, unmasked. Second frame: no FIN,
         // the 4 shows as 0x40 and opcode 2, so 0x42. Then 0x82 is the mask bit plus length 2, the
         // mask, and 'a'^1 = 0x60, 'b'^2 = 0x60.
         return s.send_ws_message(h, c, true, 0, 1, nullptr, "hi") &&
                s.send_ws_message(h, c, false, 4, 2, mask, "ab");
       },
       std::string("\x81\x02hi\x42\x82\x01\x02\x03\x04\x60\x60", 12)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    LoopbackSocket client(port_);
    // "/hold" leaves the answer to the row, and the connection stays open until released below.
    client.send("GET /hold HTTP/1.1\r\n\r\n");
    HttpRequest r = take_held();
    ASSERT_TRUE(row.send(server_, handle_, r.connection_id));
    EXPECT_EQ(client.read_exactly(row.bytes.size()), row.bytes);
    ASSERT_TRUE(server_.release_connection(handle_, r.connection_id));
  }
  std::filesystem::remove(file);
}

TEST_F(ServerOperations, WebSocketMessagesAfterAnUpgrade) {
  LoopbackSocket client(port_);
  client.send(
      "GET /chat HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
      "dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  // 34 is the length of the status line with its CRLF.
  EXPECT_EQ(client.read_response().substr(0, 34), "HTTP/1.1 101 Switching Protocols\r\n");
  ConnectionId c = accepted(0);

  // Two masked frames from the client, the second split across writes.
  auto masked = [](std::uint8_t first, std::string body) {
    const std::uint8_t mask[] = {0x37, 0xfa, 0x21, 0x3d};
    // 0x80 sets the mask bit. The 3-byte bodies fit the 7-bit length, so each frame is 2 + 4 + 3 =
    // 9 bytes.
    std::string frame{static_cast<char>(first), static_cast<char>(0x80 | body.size())};
    frame.append(reinterpret_cast<const char*>(mask), 4);
    for (std::size_t i = 0; i < body.size(); ++i) frame += static_cast<char>(body[i] ^ mask[i % 4]);
    return frame;
  };
  // 0x01 opens a text message without FIN; 0x80 is FIN on a continuation frame (opcode 0).
  std::string frames = masked(0x01, "Hel") + masked(0x80, "lo!");
  // Reads events_ unlocked, so it is only called inside wait_until's predicate or under the lock
  // below.
  auto ws_events = [&] {
    std::vector<std::string> ws;
    for (auto& e : events_[c]) {
      if (e.rfind("ws ", 0) == 0) ws.push_back(e);
    }
    return ws;
  };
  // 9 bytes of the first frame, then 2 + 4 header bytes and 1 body byte of the second: 16.
  client.send(frames.substr(0, 16));  // the first frame, the head of the second and one byte of its body
  // Five lines so far: header, "Hel", done, the second header, then body "l".
  ASSERT_TRUE(wait_until([&] { return ws_events().size() == 5; }));
  client.send(frames.substr(16));
  // The remaining "o!" arrives as its own body call, then done: seven lines.
  ASSERT_TRUE(wait_until([&] { return ws_events().size() == 7; }));
  WsMessageState state;
  ASSERT_TRUE(server_.get_ws_message_state(handle_, c, state));
  EXPECT_TRUE(state.final);
  EXPECT_EQ(state.opcode, 0);
  EXPECT_EQ(state.body_length, 3u);
  EXPECT_EQ(state.body_remain, 0u);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(ws_events(), (std::vector<std::string>{"ws header 1 3", "ws body Hel", "ws done", "ws header 0 3 fin",
                                                     "ws body l", "ws body o!", "ws done"}));
    auto& e = events_[c];
    auto upgrade = std::find(e.begin(), e.end(), "upgrade 1");
    ASSERT_NE(upgrade, e.end());
    // The upgrade is reported immediately before the request completes.
    EXPECT_EQ(*(upgrade + 1), "complete");
  }

  ASSERT_TRUE(server_.send_ws_message(handle_, c, true, 0, 1, nullptr, "back"));
  // Server frames go out unmasked: 0x81, length 4, then the payload.
  EXPECT_EQ(client.read_exactly(6), "\x81\x04" "back");
}

TEST_F(ServerOperations, PauseReceiveAndHttpStartedByHand) {
  LoopbackSocket client(port_);
  ConnectionId c = accepted(0);
  bool paused = false;
  ASSERT_TRUE(server_.pause_receive(handle_, c, true));
  ASSERT_TRUE(server_.is_pause_receive(handle_, c, paused));
  EXPECT_TRUE(paused);
  client.send("GET / HTTP/1.1\r\n\r\n");
  // While paused, the request waits in the socket.
  {
    std::unique_lock lock(mu_);
    // Only accept and handshake may be logged within 50 ms; the predicate reads events_ under the
    // lock.
    EXPECT_FALSE(cv_.wait_for(lock, 50ms, [&] { return events_[c].size() > 2; }));
  }
  EXPECT_EQ(events_of(c), (std::vector<std::string>{"accept", "handshake"}));
  ASSERT_TRUE(server_.pause_receive(handle_, c, false));
  // Resuming hands over the waiting request, which the fixture answers with kAnswer.
  EXPECT_EQ(client.read_response(), kAnswer);

  // Auto start off: a new connection reads nothing until start_http.
  ASSERT_TRUE(server_.set_http_auto_start(handle_, false));
  EXPECT_FALSE(server_.is_http_auto_start(handle_));
  LoopbackSocket manual(port_);
  ConnectionId m = accepted(1);
  manual.send("GET / HTTP/1.1\r\n\r\n");
  {
    std::unique_lock lock(mu_);
    EXPECT_FALSE(cv_.wait_for(lock, 50ms, [&] { return events_[m].size() > 2; }));
  }
  // Starting once begins reading the waiting request; a second start on the same connection fails.
  ASSERT_TRUE(server_.start_http(handle_, m));
  EXPECT_FALSE(server_.start_http(handle_, m));  // started already
  EXPECT_EQ(manual.read_response(), kAnswer);
}

TEST_F(ServerOperations, SettingsStopWaitAndStartAgain) {
  EXPECT_FALSE(server_.is_secure(handle_));
  EXPECT_EQ(server_.get_worker_thread_count(handle_), 2u);
  EXPECT_EQ(server_.get_max_connection_count(handle_), default_connection_cap());
  ASSERT_TRUE(server_.set_max_connection_count(handle_, 7));
  EXPECT_EQ(server_.get_max_connection_count(handle_), 7u);
  ASSERT_TRUE(server_.set_send_policy(handle_, SendPolicy::direct));
  EXPECT_EQ(server_.get_send_policy(handle_), SendPolicy::direct);
  // Kept and given back as set.
  struct Stored {
    bool (HttpServerBinding::*set)(HttpServerHandle, unsigned);
    unsigned (HttpServerBinding::*get)(HttpServerHandle);
  } stored[] = {
      {&HttpServerBinding::set_free_socket_obj_lock_time, &HttpServerBinding::get_free_socket_obj_lock_time},
      {&HttpServerBinding::set_free_socket_obj_pool, &HttpServerBinding::get_free_socket_obj_pool},
      {&HttpServerBinding::set_free_buffer_obj_pool, &HttpServerBinding::get_free_buffer_obj_pool},
      {&HttpServerBinding::set_free_socket_obj_hold, &HttpServerBinding::get_free_socket_obj_hold},
      {&HttpServerBinding::set_free_buffer_obj_hold, &HttpServerBinding::get_free_buffer_obj_hold},
      {&HttpServerBinding::set_release_delay, &HttpServerBinding::get_release_delay},
  };
  unsigned value = 100;
  // The setters get 101 to 106 in order and the getters must return the same sequence, so a getter
  // reading another field's value fails.
  for (const auto& s : stored) ASSERT_TRUE((server_.*s.set)(handle_, ++value));
  value = 100;
  for (const auto& s : stored) EXPECT_EQ((server_.*s.get)(handle_), ++value);
  ASSERT_TRUE(server_.set_on_send_sync_policy(handle_, 2));
  EXPECT_EQ(server_.get_on_send_sync_policy(handle_), 2);

  EXPECT_TRUE(server_.has_started(handle_));
  EXPECT_EQ(server_.get_state(handle_), ServerState::started);
  // With a zero timeout, wait() returns false while the server runs and true once it has stopped.
  EXPECT_FALSE(server_.wait(handle_, 0));
  LoopbackSocket open(port_);
  ConnectionId c = accepted(0);
  ASSERT_TRUE(server_.stop(handle_));
  EXPECT_TRUE(server_.wait(handle_, 0));
  EXPECT_FALSE(server_.has_started(handle_));
  EXPECT_EQ(server_.get_state(handle_), ServerState::stopped);
  // stop() has already closed the open connection in order and called shutdown once by the time it
  // returns.
  EXPECT_EQ(events_of(c).back(), kClosed);
  {
    std::lock_guard lock(mu_);
    EXPECT_EQ(shutdowns_, 1);
  }
  // A second stop fails and records illegal_state with a non-empty description.
  EXPECT_FALSE(server_.stop(handle_));
  EXPECT_EQ(server_.get_last_error(handle_), ServerError::illegal_state);
  EXPECT_FALSE(server_.get_last_error_desc(handle_).empty());

  // The same server serves again.
  ASSERT_TRUE(server_.start(handle_, "127.0.0.1", 0));
  std::string address;
  ASSERT_TRUE(server_.get_listen_address(handle_, address, port_));
  LoopbackSocket again(port_);
  again.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(again.read_response(), kAnswer);
}

TEST(HttpServerPrepareListen, ARefusalFailsTheStart) {
  HttpServerBinding server;
  int seen_fd = -1;
  // The callback gets the listening descriptor; returning 1 fails start() with socket_prepare.
  server.set_on_prepare_listen([&](HttpServerHandle, int fd) {
    seen_fd = fd;
    return 1;
  });
  auto h = server.create();
  EXPECT_FALSE(server.start(h, "127.0.0.1", 0));
  EXPECT_GT(seen_fd, 0);
  EXPECT_EQ(server.get_last_error(h), ServerError::socket_prepare);
  EXPECT_FALSE(server.has_started(h));
  // Callbacks can be replaced after create(); the next start uses the new one.
  server.set_on_prepare_listen([](HttpServerHandle, int) { return 0; });
  EXPECT_TRUE(server.start(h, "127.0.0.1", 0));
}

TEST(HttpRequestAccessors, HeadCookiesAndUrlFields) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<HttpRequest> got;
  HttpServerBinding server;  // goes first, before what its callback reaches
  server.set_on_message_complete([&](HttpServerHandle, HttpRequest r) {
    std::lock_guard lock(mu);
    got = std::move(r);
    cv.notify_all();
    return 0;
  });
  auto h = server.create();
  ASSERT_TRUE(server.start(h, "127.0.0.1", 0));
  std::string address;
  std::uint16_t port = 0;
  ASSERT_TRUE(server.get_listen_address(h, address, port));
  LoopbackSocket client(port);
  // An absolute-form target with user info, port and fragment. The headers include X-Two and
  // x-two, and Cookie twice.
  client.send(
      "POST http://u:p@example.com:8080/a/b?q=1#frag HTTP/1.0\r\nHost: example.com\r\nX-Two: 1\r\n"
      "Cookie: a=1; b = two\r\nx-two: 2\r\nCookie: c=3\r\nContent-Type: text/plain\r\n"
      "Content-Encoding: gzip\r\nContent-Length: 2\r\n\r\nhi");
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return got.has_value(); }));
  const HttpRequest& r = *got;
  EXPECT_EQ(r.version(), HttpVersion::v1_0);
  EXPECT_EQ(r.host(), "example.com");
  // Name lookup ignores case and gives the first value; headers() gives every value in arrival
  // order.
  EXPECT_EQ(r.header("x-TWO"), "1");
  EXPECT_EQ(r.headers("X-Two"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(r.header("Absent"), "");
  // Eight header lines, six distinct names once case is ignored.
  EXPECT_EQ(r.header_names().size(), 6u);  // X-Two and Cookie once each
  EXPECT_EQ(r.all_headers().size(), 8u);
  // Spaces around '=' are trimmed, and cookies from both Cookie headers count: three in all.
  EXPECT_EQ(r.cookie("b"), "two");
  EXPECT_EQ(r.cookie("c"), "3");
  EXPECT_EQ(r.cookie("z"), "");
  EXPECT_EQ(r.all_cookies().size(), 3u);
  EXPECT_EQ(r.content_length(), 2u);
  EXPECT_EQ(r.content_type(), "text/plain");
  EXPECT_EQ(r.content_encoding(), "gzip");
  EXPECT_EQ(r.transfer_encoding(), "");
  EXPECT_EQ(r.upgrade_type(), UpgradeType::none);
  const std::pair<UrlField, const char*> fields[] = {
      {UrlField::schema, "http"}, {UrlField::host, "example.com"}, {UrlField::port, "8080"},
      {UrlField::path, "/a/b"},   {UrlField::query, "q=1"},        {UrlField::fragment, "frag"},
      {UrlField::user_info, "u:p"},
  };
  for (auto [field, text] : fields) EXPECT_EQ(r.url_field(field), text) << int(field);
  // All seven fields listed above are present, so seven bits are set.
  EXPECT_EQ(r.url_field_set(), 0x7fu);
  HttpRequest origin;
  origin.target = "/only?x";
  // An origin-form target carries only a path and a query, so only two bits are set.
  EXPECT_EQ(origin.url_field_set(), (1u << 3) | (1u << 4));
  // A default-built request has no head, so lookups return the empty string.
  EXPECT_EQ(origin.header("Host"), "");  // no head: empty, never a crash
}

}  // namespace
