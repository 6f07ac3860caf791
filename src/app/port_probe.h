// Why a TCP port cannot be listened on, in the operating system's words, and
// which program holds it when the system tells.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace korvex {

// Tries to bind `address`:`port` the way the webhook listener does and
// returns the system's reason for a failure ("Address already in use",
// "Permission denied", ...); empty when the bind works now.
std::string listen_failure_reason(const std::string& address, std::uint16_t port);

struct PortHolder {
  long pid = 0;
  std::string name;  // the process's command name
};

// The process holding a TCP socket bound to `port` (listening first), found
// through `proc`'s net/tcp, net/tcp6 and every process's descriptors. None
// when no socket is bound there or its holder cannot be seen (a process of
// another user).
std::optional<PortHolder> find_port_holder(std::uint16_t port, const std::filesystem::path& proc = "/proc");

// The run-log text of a start whose listener failed: the reason, the holder
// when known, and what to do when the port is taken.
std::string listen_failure_text(std::uint16_t port, const std::string& reason,
                                const std::optional<PortHolder>& holder);

}  // namespace korvex
