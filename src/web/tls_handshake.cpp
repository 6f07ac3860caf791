#include "web/tls_handshake.h"

#include <algorithm>

namespace korvex {

namespace {

namespace net = boost::asio;

class TlsHandshake final : public ConnectionReader {
 public:
  TlsHandshake(ServerConnection& connection, std::unique_ptr<ConnectionReader> then)
      : conn_(connection), then_(std::move(then)) {}

  void start() override {
    if (conn_.closed()) return;
    // A client that never completes its handshake holds a descriptor like
    // one that never sends its head.
    const HttpServerLimits& limits = conn_.limits();
    conn_.stream().expires_after(std::min(limits.idle_timeout, limits.header_timeout));
    conn_.stream().tls().async_handshake(
        net::ssl::stream_base::server,
        [self = conn_.shared_from_this(), this](boost::system::error_code ec) { done(ec); });
  }
  // Nothing is handed out or written before the handshake is done.
  void resume() override {}
  void unsent_dropped(std::size_t) override {}

 private:
  void done(boost::system::error_code ec) {
    if (conn_.closed()) return;
    if (ec) {
      conn_.close(SocketOperation::receive, ec.value());
      return;
    }
    conn_.touch();
    if (auto home = conn_.home().lock())
      conn_.set_tls_info(home->tls_session_info(conn_.stream().tls().native_handle()));
    // This reader is retired here; it stays alive until the connection goes.
    conn_.switch_reader(std::move(then_));
    conn_.ready();
  }

  ServerConnection& conn_;
  std::unique_ptr<ConnectionReader> then_;
};

}  // namespace

std::unique_ptr<ConnectionReader> make_tls_handshake(ServerConnection& connection,
                                                     std::unique_ptr<ConnectionReader> then) {
  return std::make_unique<TlsHandshake>(connection, std::move(then));
}

}  // namespace korvex
