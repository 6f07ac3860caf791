// The byte stream of one server connection: plain TCP, or TLS over it once
// `enable_tls` was called. A session reads and writes through it the same
// way either way; the time-outs and the socket stay on the TCP layer.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>

namespace korvex {

class ServerStream {
 public:
  using executor_type = boost::beast::tcp_stream::executor_type;
  using tls_stream = boost::asio::ssl::stream<boost::beast::tcp_stream&>;

  explicit ServerStream(boost::asio::ip::tcp::socket&& socket) : tcp_(std::move(socket)) {}

  // Keeps the context alive for as long as the connection may use it.
  void enable_tls(std::shared_ptr<boost::asio::ssl::context> context) {
    context_ = std::move(context);
    tls_.emplace(tcp_, *context_);
  }
  bool is_tls() const { return tls_.has_value(); }
  tls_stream& tls() { return *tls_; }

  executor_type get_executor() { return tcp_.get_executor(); }

  template <class MutableBuffers, class Handler>
  void async_read_some(const MutableBuffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_read_some(buffers, std::forward<Handler>(handler));
    } else {
      tcp_.async_read_some(buffers, std::forward<Handler>(handler));
    }
  }

  template <class ConstBuffers, class Handler>
  void async_write_some(const ConstBuffers& buffers, Handler&& handler) {
    if (tls_) {
      tls_->async_write_some(buffers, std::forward<Handler>(handler));
    } else {
      tcp_.async_write_some(buffers, std::forward<Handler>(handler));
    }
  }

  boost::asio::ip::tcp::socket& socket() { return tcp_.socket(); }
  template <class Duration>
  void expires_after(Duration d) {
    tcp_.expires_after(d);
  }
  void expires_never() { tcp_.expires_never(); }
  void close() { tcp_.close(); }

 private:
  boost::beast::tcp_stream tcp_;
  std::shared_ptr<boost::asio::ssl::context> context_;
  std::optional<tls_stream> tls_;
};

}  // namespace korvex
