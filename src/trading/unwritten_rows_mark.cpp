#include "trading/unwritten_rows_mark.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

namespace korvex {

namespace {

constexpr char kRaised = '1';
constexpr char kLowered = '0';

// The lock orders the writes of two threads that change the mark at once, so
// the file ends as the state in memory does.
std::mutex g_mark_mu;
int g_mark_fd = -1;  // under g_mark_mu
std::atomic<bool> g_raised{false};

// Under g_mark_mu. The byte is in the file since the start: this overwrites
// it in the page cache and allocates nothing.
bool write_mark(int fd, bool raised) {
  const char byte = raised ? kRaised : kLowered;
  return ::pwrite(fd, &byte, 1, 0) == 1;
}

}  // namespace

std::filesystem::path unwritten_rows_mark_path(const std::filesystem::path& database) {
  std::filesystem::path mark = database;
  mark += ".unwritten";
  return mark;
}

bool place_unwritten_rows_mark(const std::filesystem::path& file) {
  std::lock_guard lock(g_mark_mu);
  if (g_mark_fd >= 0) ::close(g_mark_fd);
  g_mark_fd = -1;
  g_raised.store(false);
  if (file.empty()) return false;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  char byte = 0;
  const bool was_raised = ::pread(fd, &byte, 1, 0) == 1 && byte == kRaised;
  if (!write_mark(fd, false)) {
    ::close(fd);
    return was_raised;
  }
  g_mark_fd = fd;
  return was_raised;
}

void set_unwritten_rows_mark(bool unwritten) {
  if (g_raised.load(std::memory_order_acquire) == unwritten) return;
  std::lock_guard lock(g_mark_mu);
  if (g_raised.load() == unwritten) return;
  g_raised.store(unwritten, std::memory_order_release);
  if (g_mark_fd >= 0) write_mark(g_mark_fd, unwritten);
}

}  // namespace korvex
