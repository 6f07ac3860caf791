/*
 * After an upgrade, reads the connection's raw bytes in 16 KiB chunks. Each chunk goes either to
 * the listener's on_receive or, in frame mode, to a WsFrameReader whose callbacks forward to the
 * on_ws_message_* handlers. Reading stops while more than raw_echo_limit bytes are unsent and
 * restarts from unsent_dropped. Whenever may_read returns false, it is handed the step to repeat.
 * A non-zero handler result, or a frame error, closes the connection.
 */
#include "web/upgraded_session.h"

#include <array>
#include <optional>

#include "web/websocket_frame.h"

namespace korvex {

namespace {

namespace net = boost::asio;

class UpgradedSession final : public ConnectionReader {
 public:
  UpgradedSession(ServerConnection& connection, std::string leftover, bool web_socket_frames)
      : conn_(connection), listener_(connection.listener()), leftover_(std::move(leftover)) {
    if (web_socket_frames) start_frames();
  }

  void start() override { read_raw(); }
  // The upgrading request was released: what came in behind it goes first.
  void resume() override {
    // The leftover is moved out and cleared before delivery, so a later resume does not deliver it
    // again.
    if (!leftover_.empty()) {
      std::string bytes = std::move(leftover_);
      leftover_.clear();
      if (!on_raw(bytes.data(), bytes.size())) return;
    }
    read_raw_unless_backed_up();
  }
  void unsent_dropped(std::size_t unsent) override {
    // Only a session that paused itself restarts reading. The same limit decides both: with a
    // limit of 1000, 1200 unsent bytes pause reading and a drop to 1000 resumes it.
    if (backed_up_ && unsent <= conn_.limits().raw_echo_limit) {
      backed_up_ = false;
      read_raw();
    }
  }

 private:
  void start_frames() {
    frames_.emplace();
    // A handler that is not set counts as 0, so frames keep flowing without it.
    frames_->on_header = [this](const WsMessageState& state) {
      conn_.set_ws_state(state);
      return listener_.on_ws_message_header ? listener_.on_ws_message_header(conn_.handle(), conn_.id(), state) : 0;
    };
    frames_->on_body = [this](const std::uint8_t* data, std::size_t size) {
      conn_.count_down_ws_body(size);
      return listener_.on_ws_message_body ? listener_.on_ws_message_body(conn_.handle(), conn_.id(), data, size) : 0;
    };
    frames_->on_complete = [this] {
      return listener_.on_ws_message_complete ? listener_.on_ws_message_complete(conn_.handle(), conn_.id()) : 0;
    };
  }

  // The echo of a peer that sends but does not read would grow without
  // bound: reading waits while too much is unsent, and the pending write's
  // time-out disconnects a peer that never reads.
  void read_raw_unless_backed_up() {
    if (conn_.unsent() > conn_.limits().raw_echo_limit) {
      backed_up_ = true;
      return;
    }
    read_raw();
  }

  void read_raw() {
    if (!conn_.may_read([this] { read_raw(); })) return;
    conn_.stream().expires_after(conn_.limits().idle_timeout);
    // Capturing shared_from_this keeps the connection alive until the read handler has run.
    conn_.stream().async_read_some(
        net::buffer(buf_),
        [self = conn_.shared_from_this(), this](boost::system::error_code ec, std::size_t n) { on_read(ec, n); });
  }

  void on_read(boost::system::error_code ec, std::size_t n) {
    if (conn_.closed()) return;
    if (ec) {
      // A clean close by the peer closes without an error code; any other error is reported as a
      // receive failure.
      if (ec == net::error::eof) {
        conn_.close();
      } else {
        conn_.close(SocketOperation::receive, ec.value());
      }
      return;
    }
    conn_.touch();
    delivered(n);
  }

  // Bytes held back while receiving is paused wait in the buffer.
  void delivered(std::size_t n) {
    // While receiving is paused, the n bytes stay in buf_ and no new read is issued, so buf_ is
    // not overwritten before they are delivered.
    if (!conn_.may_read([this, n] { delivered(n); })) return;
    if (on_raw(buf_.data(), n)) read_raw_unless_backed_up();
  }

  // Returns false once it has closed the connection, so callers do not read again. In frame mode,
  // on_receive is never called.
  bool on_raw(const char* data, std::size_t n) {
    if (frames_) {
      if (!frames_->feed(reinterpret_cast<const std::uint8_t*>(data), n)) {
        conn_.close();
        return false;
      }
      return true;
    }
    if (listener_.on_receive &&
        listener_.on_receive(conn_.handle(), conn_.id(), reinterpret_cast<const std::uint8_t*>(data), n) != 0) {
      conn_.close();
      return false;
    }
    return true;
  }

  ServerConnection& conn_;
  const HttpServerListener& listener_;
  std::string leftover_;
  std::array<char, 16384> buf_{};
  std::optional<WsFrameReader> frames_;
  bool backed_up_ = false;
};

}  // namespace

std::unique_ptr<ConnectionReader> make_upgraded_session(ServerConnection& connection, std::string leftover,
                                                        bool web_socket_frames) {
  return std::make_unique<UpgradedSession>(connection, std::move(leftover), web_socket_frames);
}

}  // namespace korvex
