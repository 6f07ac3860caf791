// The limits of an HTTP server's connections (time-outs, sizes, the
// connection cap and the bounds of unsent bytes), and what a connection
// reports of its unsent answers.
#pragma once

#include <chrono>
#include <cstddef>

namespace korvex {

struct HttpServerLimits {
  std::size_t header_limit = 8 * 1024;
  std::size_t body_limit = 256 * 1024;
  // A connection with no complete read or write for this long is closed.
  std::chrono::milliseconds idle_timeout{60000};
  // A request head must be complete this long after the server began
  // waiting for it (at most idle_timeout), or its connection is closed.
  std::chrono::milliseconds header_timeout{10000};
  // Open connections; accepting one more closes the connection idle for the
  // longest first. 0: the open-file limit less a reserve for the rest of the
  // process (see default_connection_cap).
  std::size_t max_connections = 0;
  // An upgraded connection stops reading while more than this many echoed
  // bytes wait to be written; a peer that does not read them within
  // idle_timeout is disconnected.
  std::size_t raw_echo_limit = 64 * 1024;
  // The same for answers: a connection whose peer pipelines requests but
  // does not read the answers reads no further request while more than this
  // many answer bytes wait to be written, and is closed after idle_timeout.
  std::size_t unsent_answer_limit = 64 * 1024;
};

// What a connection holds of its answers (tests, diagnostics).
struct ConnectionBacklog {
  std::size_t peak_unsent_bytes = 0;  // the most bytes that ever waited to be written
  bool reading_paused = false;        // the next request waits until they drain
};

// The connection cap for the process's open-file soft limit: the limit less
// a reserve of descriptors for files, requests and the database, never
// below 16.
std::size_t default_connection_cap();

}  // namespace korvex
