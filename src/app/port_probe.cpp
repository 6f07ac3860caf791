/*
 * Explains a failed listen in the system's words. listen_failure_reason repeats the bind on a
 * throwaway socket to get the error text. find_port_holder reads the port's socket inodes from the
 * proc TCP tables, then scans every process's descriptor links for one of them.
 * listen_failure_text joins the reason and the holder into one run-log line. The inodes are
 * ordered listening first, and that order decides which process is named when several hold sockets
 * on the port.
 */
#include "app/port_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

namespace korvex {
namespace {

std::string error_text(int error) {
  char buffer[256] = {};
  // The GNU form returns the text, which may not be the buffer.
  return ::strerror_r(error, buffer, sizeof buffer);
}

// Inodes of the sockets bound to `port` in one of /proc/net/tcp{,6}, the
// listening ones first.
void bound_socket_inodes(const std::filesystem::path& table, std::uint16_t port, std::vector<std::string>& listening,
                         std::vector<std::string>& other) {
  std::ifstream in(table);
  std::string line;
  std::getline(in, line);  // the header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    // A line with fewer than ten fields is skipped.
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    const size_t colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    unsigned long local_port = 0;
    try {
      // The port is the hex after the last colon: "…:1F90" gives 0x1F90 = 8080. A part that is not
      // hex makes stoul throw, and the line is skipped.
      local_port = std::stoul(local.substr(colon + 1), nullptr, 16);
    } catch (...) {
      continue;
    }
    // Inode "0" matches no descriptor link, so it is dropped. State "0A" is the kernel's code for
    // a listening socket.
    if (local_port != port || inode == "0") continue;
    (state == "0A" ? listening : other).push_back(inode);
  }
}

std::string read_comm(const std::filesystem::path& process) {
  std::ifstream in(process / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

}  // namespace

std::optional<PortHolder> find_port_holder(std::uint16_t port, const std::filesystem::path& proc) {
  std::vector<std::string> listening, other;
  bound_socket_inodes(proc / "net" / "tcp", port, listening, other);
  bound_socket_inodes(proc / "net" / "tcp6", port, listening, other);
  listening.insert(listening.end(), other.begin(), other.end());
  if (listening.empty()) return std::nullopt;
  std::vector<std::string> wanted;
  for (const auto& inode : listening) wanted.push_back("socket:[" + inode + "]");
  std::error_code ec;
  std::optional<PortHolder> found;
  // `best` is the index in `wanted` of the best match so far. Starting at the size means any match
  // counts, and each later match must have a lower index, so a listening socket beats any other
  // and tcp beats tcp6.
  size_t best = wanted.size();
  for (const auto& entry : std::filesystem::directory_iterator(proc, ec)) {
    const std::string pid = entry.path().filename().string();
    // Only all-digit entries are processes. A descriptor directory that cannot be read sets fd_ec
    // and yields no entries.
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code fd_ec;
    for (const auto& fd : std::filesystem::directory_iterator(entry.path() / "fd", fd_ec)) {
      std::error_code link_ec;
      const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
      if (link_ec) continue;
      for (size_t i = 0; i < best; ++i) {
        if (target != wanted[i]) continue;
        best = i;
        found = PortHolder{std::stol(pid), read_comm(entry.path())};
        break;
      }
      // Index 0 cannot be beaten, so the scan ends at once.
      if (best == 0) return found;
    }
  }
  return found;
}

std::string listen_failure_text(std::uint16_t port, const std::string& reason,
                                const std::optional<PortHolder>& holder) {
  const std::string p = std::to_string(port);
  std::string text = "\r\n端口" + p + "无法监听：" + reason;
  if (holder) {
    text += "；占用者：" + holder->name + "（进程号" + std::to_string(holder->pid) + "）。请关闭该程序，或让它释放端口" + p +
            "，再开始接收";
  } else if (reason == error_text(EADDRINUSE)) {
    text += "。请关闭占用端口" + p + "的程序，或让它释放该端口，再开始接收";
  }
  return text;
}

std::string listen_failure_reason(const std::string& address, std::uint16_t port) {
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(port);
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1) return "invalid address " + address;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return error_text(errno);
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  std::string reason;
  // listen runs only when bind succeeded. errno is read before close can change it.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 1) != 0)
    reason = error_text(errno);
  ::close(fd);
  // Empty when both calls succeeded. The socket is closed either way, so the probe frees the port
  // again.
  return reason;
}

}  // namespace korvex
