// The server side of a connection's TLS handshake, as the reader a TLS
// connection starts with: bounded like a request head, it records the
// session the binding reports, then hands the connection to the reader
// that follows (the HTTP session). The encrypted stream itself is
// web/server_stream.h.
#pragma once

#include <memory>

#include "web/server_connection.h"

namespace korvex {

std::unique_ptr<ConnectionReader> make_tls_handshake(ServerConnection& connection,
                                                     std::unique_ptr<ConnectionReader> then);

}  // namespace korvex
