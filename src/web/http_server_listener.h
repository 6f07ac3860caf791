// The callbacks an HTTP server calls on its I/O threads, and the names they
// are given: the server's handle, the connection, where a connection was
// when it closed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "web/http_server_request.h"
#include "web/websocket_frame.h"

namespace korvex {

using HttpServerHandle = std::int64_t;

// Where a connection was when it closed, for `on_close`.
enum class SocketOperation { unknown = 0, accept = 1, connect = 2, send = 3, receive = 4, close = 5 };

// Callbacks of the servers. They run on a server's I/O thread and must not
// block; a result of 0 tells the server to carry on, any other result closes
// the connection (for `on_prepare_listen`: fails the start). Per request they
// come in this order: on_message_begin, on_request_line, on_header (each
// field), on_headers_complete, on_chunk_header / on_chunk_complete (chunked
// bodies), on_body (the whole body, when not empty), on_upgrade,
// on_message_complete; every write that completes gives on_send, and a
// connection ends with exactly one on_close.
struct HttpServerListener {
  // The bound socket, before it listens.
  std::function<int(HttpServerHandle, int native_socket)> on_prepare_listen;
  // A new connection, before anything is read from it.
  std::function<int(HttpServerHandle, ConnectionId, int native_socket)> on_accept;
  // The TLS handshake completed (plain HTTP: right after on_accept).
  std::function<int(HttpServerHandle, ConnectionId)> on_handshake;
  std::function<int(HttpServerHandle, ConnectionId)> on_message_begin;
  std::function<int(HttpServerHandle, ConnectionId, const std::string& method, const std::string& target)>
      on_request_line;
  std::function<int(HttpServerHandle, ConnectionId, const std::string& name, const std::string& value)> on_header;
  std::function<int(HttpServerHandle, ConnectionId)> on_headers_complete;
  std::function<int(HttpServerHandle, ConnectionId, std::uint64_t length)> on_chunk_header;
  std::function<int(HttpServerHandle, ConnectionId)> on_chunk_complete;
  std::function<int(HttpServerHandle, ConnectionId, const std::uint8_t*, std::size_t)> on_body;
  std::function<int(HttpServerHandle, ConnectionId, UpgradeType)> on_upgrade;
  // Bytes written to the peer.
  std::function<int(HttpServerHandle, ConnectionId, const std::uint8_t*, std::size_t)> on_send;
  // The connection closed; `error` is 0 for an orderly close.
  std::function<int(HttpServerHandle, ConnectionId, SocketOperation, int error)> on_close;
  // The server stopped: every connection is closed and its threads have ended.
  std::function<int(HttpServerHandle)> on_shutdown;
  // WebSocket frames of a connection upgraded to "websocket", once any of
  // these three is set (otherwise its bytes reach on_receive). The body comes
  // unmasked.
  std::function<int(HttpServerHandle, ConnectionId, const WsMessageState&)> on_ws_message_header;
  std::function<int(HttpServerHandle, ConnectionId, const std::uint8_t*, std::size_t)> on_ws_message_body;
  std::function<int(HttpServerHandle, ConnectionId)> on_ws_message_complete;
  // A complete request.
  std::function<int(HttpServerHandle, HttpRequest)> on_message_complete;
  // Raw bytes received on an upgraded connection; a non-zero result closes it.
  std::function<int(HttpServerHandle, ConnectionId, const std::uint8_t*, std::size_t)> on_receive;
  // A request that could not be parsed (malformed, header or body too large).
  // The connection is closed after the callback.
  std::function<int(HttpServerHandle, ConnectionId, int code, const std::string& text)> on_parse_error;
};

}  // namespace korvex
