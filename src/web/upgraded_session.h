// The reading of a connection after a request upgraded it: raw bytes to
// on_receive, or WebSocket frames to the on_ws_message_* callbacks when any
// of them is set. Bytes that came in behind the upgrading request are
// delivered first.
#pragma once

#include <memory>
#include <string>

#include "web/server_connection.h"

namespace korvex {

// `leftover`: what was read past the upgrading request.
std::unique_ptr<ConnectionReader> make_upgraded_session(ServerConnection& connection, std::string leftover,
                                                        bool web_socket_frames);

}  // namespace korvex
