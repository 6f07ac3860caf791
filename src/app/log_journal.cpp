#include "app/log_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <optional>
#include <utility>
#include <sstream>

#include "app/daily_log.h"
#include "util/clock.h"

namespace korvex {
namespace {

constexpr std::chrono::milliseconds kJournalRetryPause{500};

std::string errno_text(int error) {
  char buffer[256] = {};
  return ::strerror_r(error, buffer, sizeof buffer);
}

}  // namespace

std::filesystem::path log_journal_path(const std::filesystem::path& program_folder) {
  return program_folder / "日志" / "run.journal";
}

std::string journal_record(std::string_view entry) {
  std::string record = "\x1e" + std::to_string(entry.size()) + "\n";
  record += entry;
  return record;
}

namespace {

// A record's header at `at` ("\x1e", its length in digits, "\n"): where its
// entry starts and how long it says it is.
std::optional<std::pair<size_t, size_t>> record_header(std::string_view bytes, size_t at) {
  if (at >= bytes.size() || bytes[at] != '\x1e') return std::nullopt;
  const size_t end = bytes.find('\n', at + 1);
  if (end == std::string_view::npos || end == at + 1 || end - at > 20) return std::nullopt;
  size_t length = 0;
  for (size_t i = at + 1; i < end; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return std::nullopt;
    length = length * 10 + static_cast<size_t>(bytes[i] - '0');
  }
  return std::pair{end + 1, length};
}

// The first record header that starts at or after `from` and before
// `before`; `before` if none.
size_t next_record(std::string_view bytes, size_t from, size_t before = std::string_view::npos) {
  before = std::min(before, bytes.size());
  for (size_t at = bytes.find('\x1e', from); at < before; at = bytes.find('\x1e', at + 1))
    if (record_header(bytes, at)) return at;
  return before;
}

}  // namespace

std::vector<std::string> parse_log_journal(std::string_view bytes) {
  std::vector<std::string> entries;
  size_t at = next_record(bytes, 0);
  while (at < bytes.size()) {
    const auto [body, length] = *record_header(bytes, at);
    // A torn record (cut by a failed write or a crash) is followed by the
    // next record's start inside the length it announces. A whole one ends
    // where the bytes end or the next record starts; an entry may itself
    // hold the separator, so only a record that ends elsewhere and has a
    // record start inside is torn.
    const size_t end = length <= bytes.size() - body ? body + length : std::string_view::npos;
    const size_t inside = next_record(bytes, body, end);
    const bool whole = end != std::string_view::npos &&
                       (end == bytes.size() || bytes[end] == '\x1e' || inside >= end);
    if (whole) {
      entries.emplace_back(bytes.substr(body, length));
      at = next_record(bytes, end);
    } else {
      // Never filed: resume at the record that follows it.
      at = inside;
    }
  }
  return entries;
}

JournalFiling file_log_journal(const std::filesystem::path& program_folder) {
  JournalFiling result;
  const std::filesystem::path path = log_journal_path(program_folder);
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return result;
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  in.close();
  const std::vector<std::string> entries = parse_log_journal(bytes.str());
  if (entries.empty()) {
    std::filesystem::remove(path, ec);
    return result;
  }
  result.found = true;
  // The day of the last entry: the file a close at that moment would have had.
  struct stat st {};
  DateTime when = current_clock().now();
  if (::stat(path.c_str(), &st) == 0) when = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
  std::string text;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) text += *it;
  const DailyLogSave saved = save_daily_log(program_folder, text, when);
  result.file = saved.file;
  result.ok = saved.ok;
  result.reason = saved.reason;
  if (saved.ok) std::filesystem::remove(path, ec);
  return result;
}

LogJournal::LogJournal(std::filesystem::path program_folder)
    : folder_(std::move(program_folder)),
      path_(log_journal_path(folder_)),
      // Written as soon as logged; what comes in during a write goes in
      // the next one, in one go. Records a failed write left wait for the
      // next entry or the pause, so a full disk is not retried in a loop.
      queue_([this](std::vector<std::string>& batch) { write_batch(batch, nullptr); },
             {.take = QueueThread<std::string>::Take::kAll, .retry_pause = kJournalRetryPause}) {}

LogJournal::~LogJournal() { stop(); }

void LogJournal::insert_entry(int box, const std::string& entry) {
  if (box != 0) return;
  queue_.post(journal_record(entry));
}

bool LogJournal::flush(std::string* reason) {
  bool ok = true;
  std::string why;
  const size_t written = queue_.run_here([&](std::vector<std::string>& batch) { ok = write_batch(batch, &why); });
  if (written == 0) {
    // Nothing new: the state of the last write.
    return queue_.hold_runs([&] {
      if (reason) *reason = last_reason_;
      return !failing_;
    });
  }
  if (reason) *reason = why;
  return ok;
}

bool LogJournal::write_batch(std::vector<std::string>& batch, std::string* reason) {
  std::string why;
  const bool ok = write_locked(batch, &why);
  if (reason) *reason = why;
  last_reason_ = why;
  // What was not written stays in the batch: kept for the next try, ahead
  // of what came meanwhile.
  if (ok) batch.clear();
  const bool report = !ok && !failing_;
  failing_ = !ok;
  // Reported once per failing spell; the boxes and the daily file still
  // hold the entries.
  if (report) append_log(0, "\r\n运行日志无法即时写入磁盘：" + path_.string() + "：" + why);
  return ok;
}

bool LogJournal::write_locked(std::vector<std::string>& batch, std::string* reason) {
  if (fd_ < 0) {
    if (!ensure_directory(path_.parent_path().string())) {
      *reason = path_.parent_path().string() + "不是可用的文件夹";
      return false;
    }
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      *reason = errno_text(errno);
      return false;
    }
  }
  // O_APPEND: the batch goes where the file ends now.
  struct stat st {};
  const bool sized = ::fstat(fd_, &st) == 0;
  std::string bytes;
  for (const auto& record : batch) bytes += record;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      *reason = errno_text(errno);
      // Records that reached the file whole stay and leave the batch; a
      // torn one is cut off, so the retry writes it once, whole. Should the
      // cut fail, the reader skips the torn piece.
      size_t whole = 0;
      size_t records = 0;
      while (records < batch.size() && whole + batch[records].size() <= done) whole += batch[records++].size();
      batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(records));
      if (whole < done && sized) {
        while (::ftruncate(fd_, st.st_size + static_cast<off_t>(whole)) != 0 && errno == EINTR) {
        }
      }
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

void LogJournal::discard() {
  queue_.hold_runs([&] {
    queue_.clear();
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  });
}

void LogJournal::stop() {
  // No write is under way while the intake closes: what it returns is all
  // that is left, in order.
  std::optional<std::vector<std::string>> rest;
  queue_.hold_runs([&] { rest = queue_.close(std::chrono::milliseconds(0)); });
  if (!rest) return;
  queue_.join();
  queue_.hold_runs([&] {
    if (!rest->empty()) write_batch(*rest, nullptr);
    if (fd_ >= 0) {
      ::close(fd_);
      fd_ = -1;
    }
  });
}

}  // namespace korvex
