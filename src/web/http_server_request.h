// One complete request as the HTTP server hands it to on_message_complete,
// with the accessors that read its head (in http_server_request.cpp).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

struct HeaderPair {
  std::string name;
  std::string value;
};

using ConnectionId = std::uint64_t;

// What an upgraded connection switches to.
enum class UpgradeType { unknown = -1, none = 0, web_socket = 1, http_tunnel = 2 };

// Parts of a request target, as numbered by `url_field`; `url_field_set`
// has bit n set when field n is present.
enum class UrlField { schema = 0, host = 1, port = 2, path = 3, query = 4, fragment = 5, user_info = 6 };

// HTTP versions as major * 10 + minor.
enum class HttpVersion { v1_0 = 10, v1_1 = 11 };

// One complete request, as the session parsed it.
struct HttpRequest {
  ConnectionId connection_id = 0;
  std::string method;  // exactly as sent, letter case included
  std::string target;  // the request target as sent (path and query)
  std::string path;    // the URL's path, without query and fragment
  bool keep_alive = false;
  bool upgrade = false;  // the connection switches to raw bytes after this request
  std::string body;
  // Held while the request is being handled; the session goes on reading when
  // the last copy is released. It also carries the request's head, which the
  // accessors below read (they give empty results without it).
  std::shared_ptr<void> hold;

  HttpVersion version() const;
  // The first value of a header (names match in any letter case); empty when absent.
  std::string header(std::string_view name) const;
  // Every value of one header, in the order received.
  std::vector<std::string> headers(std::string_view name) const;
  std::vector<HeaderPair> all_headers() const;
  std::vector<std::string> header_names() const;
  // From the Cookie headers; empty when absent.
  std::string cookie(std::string_view name) const;
  std::vector<HeaderPair> all_cookies() const;
  std::string host() const;
  std::uint64_t content_length() const;  // 0 when absent
  std::string content_type() const;
  std::string content_encoding() const;
  std::string transfer_encoding() const;
  UpgradeType upgrade_type() const;
  // One part of the target; empty when the target lacks it.
  std::string url_field(UrlField field) const;
  unsigned url_field_set() const;
};

}  // namespace korvex
