// The reading of HTTP requests on a connection: read a request, hand it to
// on_message_complete, and read the next one once it is released (by then
// its answer is queued), each read bounded by a time-out. A request that
// upgrades the connection hands it to web/upgraded_session.h.
#pragma once

#include <memory>

#include "web/server_connection.h"

namespace korvex {

// The reader a connection starts with.
std::unique_ptr<ConnectionReader> make_http_session(ServerConnection& connection);

}  // namespace korvex
