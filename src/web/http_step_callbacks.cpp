/*
 * Runs the listener's optional per-request step callbacks: the head callbacks once the whole head
 * is parsed, and the chunk callbacks from inside the parser as chunks arrive. A nonzero return
 * from any callback is a refusal; the head steps report it as false, and the chunk steps end the
 * parser's read with operation_aborted.
 */
#include "web/http_step_callbacks.h"

#include <string>

#include <boost/asio/error.hpp>

namespace korvex {

bool wants_head_steps(const HttpServerListener& l) {
  return l.on_message_begin || l.on_request_line || l.on_header || l.on_headers_complete;
}

bool call_head_steps(const HttpServerListener& l, HttpServerHandle handle, ConnectionId id,
                     const boost::beast::http::request<boost::beast::http::string_body>& head) {
  // Each later step runs only while ok is still true, so the first refusal also skips
  // on_headers_complete.
  bool ok = !l.on_message_begin || l.on_message_begin(handle, id) == 0;
  ok = ok && (!l.on_request_line ||
              l.on_request_line(handle, id, std::string(head.method_string()), std::string(head.target())) == 0);
  if (ok && l.on_header) {
    for (const auto& field : head) {
      if (l.on_header(handle, id, std::string(field.name_string()), std::string(field.value())) != 0) {
        ok = false;
        break;
      }
    }
  }
  return ok && (!l.on_headers_complete || l.on_headers_complete(handle, id) == 0);
}

bool wants_chunk_steps(const HttpServerListener& l) { return l.on_chunk_header || l.on_chunk_complete; }

void ChunkSteps::hook(RequestParser& parser, const HttpServerListener& l, HttpServerHandle handle, ConnectionId id) {
  header_ = [&l, handle, id](std::uint64_t size, boost::beast::string_view, boost::beast::error_code& ec) {
    if ((l.on_chunk_header && l.on_chunk_header(handle, id, size) != 0) ||
        (size == 0 && l.on_chunk_complete && l.on_chunk_complete(handle, id) != 0)) {
      ec = boost::asio::error::operation_aborted;
    }
  };
  body_ = [&parser, &l, handle, id](std::uint64_t remain, boost::beast::string_view body,
                                    boost::beast::error_code& ec) -> std::size_t {
    // Once a chunk-body handler is set, the body is only filled here; returning body.size() marks
    // every byte consumed.
    parser.get().body().append(body.data(), body.size());
    // remain equal to this piece's size means the piece ends the chunk.
    if (remain == body.size() && l.on_chunk_complete && l.on_chunk_complete(handle, id) != 0) {
      ec = boost::asio::error::operation_aborted;
    }
    return body.size();
  };
  // The parser calls these stored functions later, so this object and the listener captured by
  // reference must outlive it.
  parser.on_chunk_header(header_);
  parser.on_chunk_body(body_);
}

}  // namespace korvex
