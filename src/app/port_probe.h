// Why a TCP port cannot be listened on, in the operating system's words.
#pragma once

#include <cstdint>
#include <string>

namespace korvex {

// Tries to bind `address`:`port` the way the webhook listener does and
// returns the system's reason for a failure ("Address already in use",
// "Permission denied", ...); empty when the bind works now.
std::string listen_failure_reason(const std::string& address, std::uint16_t port);

}  // namespace korvex
