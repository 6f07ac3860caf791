// Limits of the process that the program sets for itself at start.
#pragma once

namespace korvex {

// Raises the open-file soft limit to the hard limit, so that the webhook's
// connections, the exchange requests and the database share the most
// descriptors the system grants. False when the limit could not be read or
// set (it stays as it was).
bool raise_open_file_limit();

}  // namespace korvex
