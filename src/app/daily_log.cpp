/*
 * Appends the log box's text to a per-day file and picks the folder it goes in. save_daily_log
 * builds the path from the local date, creates the 日志 folder, opens the file for append, writes
 * the text plus CR LF in a loop and syncs it, reporting the first failure as a reason string.
 * daily_log_text turns the box's LF line ends into CR LF before the save.
 */
#include "app/daily_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "util/clock.h"
#include "util/directory.h"

namespace korvex {

bool ensure_directory(std::string_view path) {
  create_directory_tree(path);
  return is_directory(path);
}

std::filesystem::path executable_folder() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  // When /proc/self/exe cannot be read, the current working directory is used instead.
  return ec ? std::filesystem::current_path(ec) : exe.parent_path();
}

std::filesystem::path daily_log_path(const std::filesystem::path& program_folder, DateTime now) {
  // Month and day have no leading zeros, so the third month's fifth day ends in _3_5.txt.
  return program_folder / "日志" / (format_datetime(now, "yyyy_M_d") + ".txt");
}

DailyLogSave save_daily_log(const std::filesystem::path& program_folder, std::string_view log_text) {
  return save_daily_log(program_folder, log_text, current_clock().now());
}

DailyLogSave save_daily_log(const std::filesystem::path& program_folder, std::string_view log_text, DateTime when) {
  DailyLogSave result;
  result.file = daily_log_path(program_folder, when);
  const std::filesystem::path folder = result.file.parent_path();
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // Tested with is_directory rather than ec: an existing folder is fine, and an existing
  // non-folder ends the save with "not a directory".
  if (!std::filesystem::is_directory(folder)) {
    result.reason = folder.string() + "：" + (ec ? ec.message() : std::string("not a directory"));
    return result;
  }
  const int fd = ::open(result.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    result.reason = std::generic_category().message(errno);
    return result;
  }
  std::string bytes(log_text);
  bytes += "\r\n";
  size_t done = 0;
  // write may take only part of the buffer; the loop resumes where it stopped and retries on
  // EINTR.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write returning 0 sets no errno, so ENOSPC's text is given as the reason.
      result.reason = std::generic_category().message(n < 0 ? errno : ENOSPC);
      break;
    }
    done += static_cast<size_t>(n);
  }
  // fsync runs only when every byte was written, so ok means the data was also flushed.
  if (done == bytes.size() && ::fsync(fd) != 0) result.reason = std::generic_category().message(errno);
  // close always runs; its error is kept only when nothing failed earlier.
  if (::close(fd) != 0 && result.reason.empty()) result.reason = std::generic_category().message(errno);
  result.ok = done == bytes.size() && result.reason.empty();
  return result;
}

std::string daily_log_failure_text(const DailyLogSave& save) {
  return "\r\n日志文件保存失败：" + save.file.string() + "：" + save.reason + "（日志框中的记录已保留）";
}

std::filesystem::path program_folder(const std::filesystem::path& database_folder) {
  return database_folder.empty() ? executable_folder() : database_folder;
}

std::string daily_log_text(std::string_view box_text) {
  std::string text;
  text.reserve(box_text.size());
  for (const char c : box_text) {
    // Each LF gets a CR before it, so the box text "a\nb" becomes "a\r\nb".
    if (c == '\n') text += '\r';
    text += c;
  }
  return text;
}

}  // namespace korvex
