// The one HTTP/1.1 transport under both HTTP clients (`send_http_request` for
// the exchange, `send_com_http_request` for DingTalk). A front-end builds its
// header lines and body the way its callers expect, hands them here as a
// `TransportRequest`, and maps the `TransportResponse` back to its own results
// (status texts, byte blocks, cookies).
//
//   TransportRequest req;
//   req.method = "POST";
//   req.url = "https://www.okx.com/api/v5/trade/order";
//   req.headers = {{"Content-Type", "application/json"}, {"OK-ACCESS-KEY", key}};
//   req.body = json;
//   req.set_all_timeouts(std::chrono::seconds(30));
//   TransportResponse res = perform_http_request(req);
//   if (res.error == TransportError::none) use(res.status_code, res.body);
//
// What the transport guarantees, whatever the front-end asks:
// - HTTP/1.1 only; headers go out exactly as given, in order, after Host (and
//   Content-Length when there is a body): curl adds no Accept, Expect or form
//   Content-Type of its own, and no Connection line.
// - A header whose name is empty or holds ':', CR, LF or NUL, or whose value
//   holds CR, LF or NUL, is dropped, never sent.
// - TLS peer and host-name verification are always on; `ca_file` only adds a
//   trust anchor bundle in place of the system one (tests).
// - No proxy from the environment: only `proxy` is used.
// - Redirects are followed only when the target has the same scheme, host and
//   port (the signed OK-ACCESS-* headers must never reach another host);
//   otherwise the 3xx answer itself is the result. RedirectPolicy::none never
//   follows.
// - The body is capped (`max_body_bytes`, 32 MiB by default); a larger body
//   fails with TransportError::read_failed.
// - Connections and TLS sessions are kept in a pool shared by all threads and
//   reused for the next request to the same host, whichever thread makes it.
// - The call blocks the calling thread; every phase is bounded by its
//   time-out and the whole exchange (redirects included) by `total_timeout`,
//   so a reply trickled byte by byte cannot hold it. A pending request ends
//   early (as a failure of its phase) once `interrupt_all_sleeps()` has been
//   called at program exit, and none starts after that.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace korvex {

enum class RedirectPolicy {
  same_origin,  // follow 3xx only to the same scheme, host and port
  none,         // never follow; the 3xx answer is the result
};

// Where an exchange failed; front-ends map these to their own statuses.
enum class TransportError {
  none,           // a complete response was received (any status code)
  invalid_url,    // the URL does not parse or is not http/https
  setup_failed,   // the transport could not be prepared (out of resources)
  send_failed,    // resolve, connect, TLS handshake or sending the request failed
  no_response,    // the request went out but no complete response head came back
  read_failed,    // the head arrived but the body was cut, timed out or exceeded the cap
};

// The bound on a whole exchange when the caller sets none.
inline constexpr std::chrono::milliseconds kDefaultTotalTimeout{30000};

struct TransportRequest {
  std::string method = "GET";  // sent verbatim: GET, POST, HEAD, PUT, DELETE, ...
  std::string url;             // absolute http:// or https:// URL
  // Header lines in sending order, name and value separately (no colon, no
  // CR LF). An empty value sends the header with an empty value.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent as it is when not empty (any method); HEAD never sends one

  // WinHTTP-style phase time-outs. Resolve and connect (with the TLS
  // handshake) share one budget: their sum. Send and receive bound the time
  // without progress while the request goes out and while the answer comes in.
  std::chrono::milliseconds resolve_timeout{30000};
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds send_timeout{30000};
  std::chrono::milliseconds receive_timeout{30000};
  void set_all_timeouts(std::chrono::milliseconds t) {
    resolve_timeout = connect_timeout = send_timeout = receive_timeout = t;
  }
  // From the call to the last byte of the answer, whatever progress is made.
  std::chrono::milliseconds total_timeout = kDefaultTotalTimeout;

  // Server login (Basic), used when `server_user` is not empty.
  std::string server_user;
  std::string server_password;

  // "host:port" of an HTTP proxy; empty means no proxy at all. HTTPS goes
  // through it as a CONNECT tunnel. Basic proxy login when `proxy_user` is
  // not empty.
  std::string proxy;
  std::string proxy_user;
  std::string proxy_password;

  // PEM file of trusted CAs replacing the system store (tests); empty: system store.
  std::string ca_file;

  RedirectPolicy redirects = RedirectPolicy::same_origin;
  std::size_t max_body_bytes = 32u * 1024u * 1024u;
};

struct TransportResponse {
  TransportError error = TransportError::none;
  int status_code = 0;      // 0 when no status line came back
  std::string status_text;  // reason phrase of the status line, e.g. "OK"
  // Head of the final response as received: status line and header lines,
  // each ending in CR LF, then the empty line ("HTTP/1.1 200 OK\r\nA: b\r\n\r\n").
  // Interim 1xx heads are not included.
  std::string raw_headers;
  std::string body;          // body bytes (what arrived before a read failure)
  std::string final_url;     // URL of the final response (after same-origin redirects)
  std::string error_detail;  // curl's explanation of a failure, for logs
};

// Performs one exchange; never throws.
TransportResponse perform_http_request(const TransportRequest& request);

// Whether a header line (name, value) may be sent.
bool is_sendable_header(const std::string& name, const std::string& value);

}  // namespace korvex
