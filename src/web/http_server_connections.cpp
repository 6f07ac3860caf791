// The binding's operations on one connection: answers and other bytes
// queued for it, closing it, pausing its reading, and what it reports.
#include <algorithm>
#include <fstream>
#include <iterator>

#include "web/http_server.h"
#include "web/http_server_core.h"
#include "web/websocket_frame.h"

namespace korvex {

std::size_t HttpServerBinding::connection_count(HttpServerHandle server) {
  auto core = find(server);
  // Returns 0 both for a server with no connections and for an unknown handle.
  return core ? core->connection_count() : 0;
}

std::optional<ConnectionBacklog> HttpServerBinding::connection_backlog(HttpServerHandle server,
                                                                       ConnectionId connection) {
  // nullopt when either the server or the connection is not found.
  auto session = connection_of(find(server), connection);
  if (!session) return std::nullopt;
  return session->backlog();
}
// Builds the whole response as one string: a status line, the caller's headers verbatim, then a
// Content-Length that this method always adds from body.size(). With status 200, no reason and
// body "hi", the tail reads "Content-Length: 2\r\n\r\nhi". A Content-Length among the caller's
// headers would therefore appear twice.
bool HttpServerBinding::send_response(HttpServerHandle server, ConnectionId connection, int status,
                                      const std::string& reason, const std::vector<HeaderPair>& headers,
                                      std::string_view body) {
  // The core is kept, not only the session, because the status line needs its local_version.
  auto core = find(server);
  auto session = connection_of(core, connection);
  if (!session) return false;
  std::string bytes;
  bytes.reserve(64 + body.size());
  // A stored 10 selects HTTP/1.0; every other value gives HTTP/1.1.
  bytes += core->local_version.load(std::memory_order_relaxed) == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  // The status is cast to 16 bits, so 70000 prints as 4464.
  bytes += std::to_string(static_cast<std::uint16_t>(status));
  bytes += ' ';
  // An empty reason is replaced by reason_phrase(status).
  bytes += reason.empty() ? reason_phrase(status) : reason;
  bytes += "\r\n";
  for (const auto& h : headers) {
    bytes += h.name;
    bytes += ": ";
    bytes += h.value;
    bytes += "\r\n";
  }
  bytes += "Content-Length: ";
  bytes += std::to_string(body.size());
  bytes += "\r\n\r\n";
  bytes += body;
  // Returning true means the bytes were handed to the session's queue, not that they were sent.
  session->queue_write(std::move(bytes));
  return true;
}

bool HttpServerBinding::send(HttpServerHandle server, ConnectionId connection, const std::uint8_t* data,
                             std::size_t length) {
  auto session = connection_of(find(server), connection);
  if (!session) return false;
  // The caller's bytes are copied into a string, so its buffer may be reused once this returns.
  session->queue_write(std::string(reinterpret_cast<const char*>(data), length));
  return true;
}

bool HttpServerBinding::release_connection(HttpServerHandle server, ConnectionId connection) {
  auto session = connection_of(find(server), connection);
  if (!session) return false;
  // release closes the connection once its queued data is written, as close_connection below
  // relies on.
  session->release();
  return true;
}
bool HttpServerBinding::get_all_connection_ids(HttpServerHandle server, std::vector<ConnectionId>& ids) {
  auto core = find(server);
  if (!core) return false;
  // ids is overwritten, not appended to, and holds the ids in ascending order.
  ids = core->connection_ids();
  return true;
}
namespace {

void write_address(const boost::asio::ip::tcp::endpoint& endpoint, std::string& address, std::uint16_t& port) {
  address = endpoint.address().to_string();
  port = endpoint.port();
}

// `force`: at once, dropping what is unsent; otherwise once it is written.
void close_connection(ServerConnection& session, bool force) {
  if (force) {
    session.close_from_outside();
  } else {
    session.release();
  }
}

}  // namespace

bool HttpServerBinding::send_local_file(HttpServerHandle server, ConnectionId connection,
                                        const std::string& file_name, int status, const std::string& reason,
                                        const std::vector<HeaderPair>& headers) {
  // The whole file is read into memory and sent as one response through send_response. An empty
  // file gives Content-Length 0.
  std::ifstream file(file_name, std::ios::binary);
  if (!file) return false;
  std::string body((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // Reaching end of file sets eofbit and failbit, not badbit, so only a real read error fails
  // here.
  if (file.bad()) return false;
  return send_response(server, connection, status, reason, headers, body);
}

bool HttpServerBinding::send_chunk_data(HttpServerHandle server, ConnectionId connection, std::string_view data,
                                        const std::string& extensions) {
  auto session = connection_of(find(server), connection);
  if (!session) return false;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string size;
  // Writes the chunk size in lowercase hex, most significant digit first; the size.empty() test
  // makes 0 print as "0". For 300, 300&15=12 gives 'c', then 18&15=2 gives '2', then 1 gives '1',
  // which yields "12c".
  for (std::size_t n = data.size(); n > 0 || size.empty(); n >>= 4) size.insert(size.begin(), kHex[n & 15]);
  std::string bytes = size;
  // A ';' is added in front unless the extensions already start with one, giving for example
  // "12c;name=v".
  if (!extensions.empty()) bytes += (extensions.front() == ';' ? "" : ";") + extensions;
  bytes += "\r\n";
  bytes += data;
  // Empty data thus yields "0\r\n\r\n", the last chunk followed by the end of the empty trailer.
  bytes += "\r\n";  // after the last chunk: the end of the (empty) trailer
  session->queue_write(std::move(bytes));
  return true;
}

bool HttpServerBinding::send_part(HttpServerHandle server, ConnectionId connection, const std::uint8_t* data,
                                  std::size_t length, std::size_t offset) {
  // A null pointer is allowed only with length 0. offset is added to the pointer, so length counts
  // bytes from data + offset.
  if (!data && length > 0) return false;
  return send(server, connection, data ? data + offset : data, length);
}

bool HttpServerBinding::send_packets(HttpServerHandle server, ConnectionId connection,
                                     const std::vector<std::string_view>& packets) {
  auto session = connection_of(find(server), connection);
  if (!session) return false;
  std::string bytes;
  // The packets are joined into one queued write, in the order given.
  for (auto p : packets) bytes += p;
  session->queue_write(std::move(bytes));
  return true;
}

bool HttpServerBinding::send_ws_message(HttpServerHandle server, ConnectionId connection, bool final, int reserved,
                                        int opcode, const std::uint8_t* mask, std::string_view body) {
  auto session = connection_of(find(server), connection);
  if (!session) return false;
  // The frame bytes come from make_ws_frame and are queued like any other write.
  session->queue_write(make_ws_frame(final, reserved, opcode, mask, body));
  return true;
}

bool HttpServerBinding::get_ws_message_state(HttpServerHandle server, ConnectionId connection,
                                             WsMessageState& state) {
  auto session = connection_of(find(server), connection);
  // Returns false when the connection is unknown or when ws_state returns false.
  return session && session->ws_state(state);
}

bool HttpServerBinding::disconnect(HttpServerHandle server, ConnectionId connection, bool force) {
  auto session = connection_of(find(server), connection);
  if (!session) return false;
  close_connection(*session, force);
  return true;
}

bool HttpServerBinding::disconnect_long_connections(HttpServerHandle server, std::uint64_t period_ms, bool force) {
  auto core = find(server);
  if (!core) return false;
  // now is read once, so every session is measured against the same instant. sessions() returns a
  // snapshot, so the closing happens with no mutex held.
  const std::int64_t now = steady_ms();
  for (auto& s : core->sessions()) {
    // A period_ms of 0 closes every connection in the snapshot.
    if (static_cast<std::uint64_t>(now - s->connected_at_ms()) >= period_ms) close_connection(*s, force);
  }
  return true;
}

bool HttpServerBinding::disconnect_silence_connections(HttpServerHandle server, std::uint64_t period_ms,
                                                       bool force) {
  auto core = find(server);
  // Returns false when mark_silence is off, as get_silence_period does.
  if (!core || !core->mark_silence) return false;
  const std::int64_t now = steady_ms();
  for (auto& s : core->sessions()) {
    if (static_cast<std::uint64_t>(now - s->last_active_ms()) >= period_ms) close_connection(*s, force);
  }
  return true;
}

bool HttpServerBinding::pause_receive(HttpServerHandle server, ConnectionId connection, bool pause) {
  auto session = connection_of(find(server), connection);
  if (!session) return false;
  session->pause_receive(pause);
  return true;
}

bool HttpServerBinding::is_pause_receive(HttpServerHandle server, ConnectionId connection, bool& paused) {
  auto session = connection_of(find(server), connection);
  if (!session) return false;
  paused = session->paused();
  return true;
}

bool HttpServerBinding::start_http(HttpServerHandle server, ConnectionId connection) {
  auto session = connection_of(find(server), connection);
  return session && session->start_http();
}

bool HttpServerBinding::is_connected(HttpServerHandle server, ConnectionId connection) {
  return connection_of(find(server), connection) != nullptr;
}

bool HttpServerBinding::get_connect_period(HttpServerHandle server, ConnectionId connection,
                                           std::uint64_t& milliseconds) {
  auto session = connection_of(find(server), connection);
  if (!session) return false;
  // The connection's age in milliseconds, measured from connected_at_ms on the same steady clock.
  milliseconds = static_cast<std::uint64_t>(steady_ms() - session->connected_at_ms());
  return true;
}

bool HttpServerBinding::get_silence_period(HttpServerHandle server, ConnectionId connection,
                                           std::uint64_t& milliseconds) {
  auto core = find(server);
  if (!core || !core->mark_silence) return false;
  auto session = connection_of(core, connection);
  if (!session) return false;
  // A last_active_ms later than the steady_ms() reading would give a negative difference. It is
  // clamped to 0 instead of wrapping when cast to unsigned.
  milliseconds = static_cast<std::uint64_t>(std::max<std::int64_t>(0, steady_ms() - session->last_active_ms()));
  return true;
}

bool HttpServerBinding::get_pending_data_length(HttpServerHandle server, ConnectionId connection,
                                                std::size_t& length) {
  auto session = connection_of(find(server), connection);
  if (!session) return false;
  // The count comes from the session's unsent(), read at this moment.
  length = session->unsent();
  return true;
}

bool HttpServerBinding::get_remote_address(HttpServerHandle server, ConnectionId connection, std::string& address,
                                           std::uint16_t& port) {
  auto session = connection_of(find(server), connection);
  if (!session) return false;
  write_address(session->remote(), address, port);
  return true;
}

bool HttpServerBinding::get_local_address(HttpServerHandle server, ConnectionId connection, std::string& address,
                                          std::uint16_t& port) {
  auto session = connection_of(find(server), connection);
  if (!session) return false;
  write_address(session->local(), address, port);
  return true;
}

bool HttpServerBinding::set_connection_extra(HttpServerHandle server, ConnectionId connection,
                                             std::uintptr_t extra) {
  auto session = connection_of(find(server), connection);
  if (!session) return false;
  // extra is stored and returned as is; nothing here reads it.
  session->extra = extra;
  return true;
}

bool HttpServerBinding::get_connection_extra(HttpServerHandle server, ConnectionId connection,
                                             std::uintptr_t& extra) {
  auto session = connection_of(find(server), connection);
  if (!session) return false;
  extra = session->extra;
  return true;
}

int HttpServerBinding::get_parse_error_code(HttpServerHandle server, ConnectionId connection) {
  auto session = connection_of(find(server), connection);
  // An unknown server or connection also yields 0.
  return session ? session->parse_error.load() : 0;
}

}  // namespace korvex
