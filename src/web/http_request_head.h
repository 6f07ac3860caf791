// The head of a request as the server parsed it: what `HttpRequest`'s
// accessors read. The session moves it out of the parser (no copy) into the
// request's hold, whose pointer is this head.
#pragma once

#include <boost/beast/http/fields.hpp>

namespace korvex {

struct RequestHead {
  boost::beast::http::fields fields;
  unsigned version = 11;
};

}  // namespace korvex
