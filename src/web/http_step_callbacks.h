// The listener's callbacks for the steps of one request: its head
// (on_message_begin, on_request_line, on_header, on_headers_complete) and
// its chunks (on_chunk_header, on_chunk_complete). Only the binding's
// complete surface uses them; the HTTP session calls in here only when one
// of them is set, so the road pays nothing for them.
#pragma once

#include <cstdint>
#include <functional>

#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/http_server_listener.h"

namespace korvex {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

bool wants_head_steps(const HttpServerListener& listener);
// The head's callbacks in order; false when one refused.
bool call_head_steps(const HttpServerListener& listener, HttpServerHandle handle, ConnectionId id,
                     const boost::beast::http::request<boost::beast::http::string_body>& head);

bool wants_chunk_steps(const HttpServerListener& listener);

// The chunk callbacks, hooked into a parser; a refusal ends the read with
// an error. Lives as long as the parser it is hooked into.
class ChunkSteps {
 public:
  void hook(RequestParser& parser, const HttpServerListener& listener, HttpServerHandle handle, ConnectionId id);

 private:
  std::function<void(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)> header_;
  std::function<std::size_t(std::uint64_t, boost::beast::string_view, boost::beast::error_code&)> body_;
};

}  // namespace korvex
