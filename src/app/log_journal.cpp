#include "app/log_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <utility>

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
    // One cut short where later places were written ends in the gap of its
    // missing bytes: every entry the program logs ends with a line break.
    const bool whole = end != std::string_view::npos &&
                       (end == bytes.size() || bytes[end] == '\x1e' || inside >= end) &&
                       (length == 0 || bytes[end - 1] != '\0');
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

struct LogJournal::File {
  File(int descriptor, uint64_t first) : fd(descriptor), base(first) {}
  ~File() { ::close(fd); }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  const int fd;
  const uint64_t base;  // where the generation's first place is: the size the file had
};

namespace {

// Writes `bytes` at `offset`; false with `error` set when the disk refused
// some of it.
bool write_at(int fd, std::string_view bytes, uint64_t offset, int* error) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = n < 0 ? errno : ENOSPC;
      return false;
    }
    done += static_cast<size_t>(n);
  }
  return true;
}

std::string refused_text(const std::filesystem::path& path, const std::string& reason) {
  return "\r\n运行日志无法即时写入磁盘：" + path.string() + "：" + reason +
         "（日志框中的记录照常保留，磁盘可写后补写）";
}

std::string written_again_text(const std::filesystem::path& path) {
  return "\r\n运行日志已恢复写入磁盘：" + path.string() + "（无法写入期间的记录已补写）";
}

}  // namespace

LogJournal::LogJournal(std::filesystem::path program_folder)
    : folder_(std::move(program_folder)), path_(log_journal_path(folder_)) {
  retry_ = std::thread([this] { retry_loop(); });
}

LogJournal::~LogJournal() { stop(); }

std::shared_ptr<LogJournal::File> LogJournal::open_file(std::string* reason) const {
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  std::error_code is_ec;
  if (!std::filesystem::is_directory(path_.parent_path(), is_ec)) {
    *reason = errno_text(ec ? ec.value() : is_ec ? is_ec.value() : ENOTDIR);
    return nullptr;
  }
  const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    *reason = errno_text(errno);
    return nullptr;
  }
  // What is there already (a journal the start could not file) stays ahead.
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *reason = errno_text(errno);
    ::close(fd);
    return nullptr;
  }
  return std::make_shared<File>(fd, static_cast<uint64_t>(st.st_size));
}

uint64_t LogJournal::place(const std::string& entry) {
  std::string bytes = journal_record(entry);
  std::lock_guard lock(mu_);
  const uint64_t seq = next_seq_++;
  const uint64_t at = end_;
  end_ += bytes.size();
  unwritten_.emplace(seq, Record{at, std::move(bytes)});
  return seq;
}

void LogJournal::refused_locked(const std::string& reason) {
  if (refusing_) return;
  refusing_ = true;
  reason_ = reason;
  wake_ = true;
  cv_.notify_all();
}

void LogJournal::write(uint64_t placed) {
  std::shared_ptr<File> file;
  std::string bytes;
  uint64_t at = 0;
  {
    std::unique_lock lock(mu_);
    auto it = unwritten_.find(placed);
    if (it == unwritten_.end()) return;  // discarded meanwhile
    if (!file_ && !refusing_) {
      // The file's first write (of the run, or since the day's save): the
      // caller opens it. Two callers may both open it; the first one's stays.
      const uint64_t generation = generation_;
      lock.unlock();
      std::string reason;
      std::shared_ptr<File> opened = open_file(&reason);
      lock.lock();
      if (opened && generation == generation_ && !file_) file_ = std::move(opened);
      it = unwritten_.find(placed);
      if (it == unwritten_.end()) return;
      if (!file_) {
        it->second.claimed = false;
        refused_locked(reason);
        return;
      }
    }
    if (!file_) {
      // Refused already: the journal's thread writes it when it can.
      it->second.claimed = false;
      return;
    }
    file = file_;
    bytes = it->second.bytes;
    at = it->second.at;
  }
  int error = 0;
  const bool written = write_at(file->fd, bytes, file->base + at, &error);
  std::lock_guard lock(mu_);
  auto it = unwritten_.find(placed);
  if (written) {
    if (it != unwritten_.end()) unwritten_.erase(it);
    // The disk takes writes again: what it refused need not wait for the pause.
    if (refusing_) {
      wake_ = true;
      cv_.notify_all();
    }
    return;
  }
  if (it != unwritten_.end()) it->second.claimed = false;
  refused_locked(errno_text(error));
}

bool LogJournal::write_refused(std::string* reason) {
  std::shared_ptr<File> file;
  std::vector<std::pair<uint64_t, Record>> batch;
  {
    std::unique_lock lock(mu_);
    if (!file_) {
      const uint64_t generation = generation_;
      lock.unlock();
      std::shared_ptr<File> opened = open_file(reason);
      lock.lock();
      if (!opened && !file_) return false;
      if (opened && generation == generation_ && !file_) file_ = std::move(opened);
      if (!file_) return false;  // discarded meanwhile: the next pass opens the new one
    }
    file = file_;
    for (auto& [seq, record] : unwritten_) {
      if (record.claimed) continue;
      record.claimed = true;
      batch.emplace_back(seq, record);
    }
  }
  // Places next to each other go in one write, in the order logged.
  size_t written = 0;
  int error = 0;
  for (size_t first = 0; first < batch.size() && error == 0;) {
    size_t last = first + 1;
    std::string bytes = batch[first].second.bytes;
    while (last < batch.size() &&
           batch[last].second.at == batch[last - 1].second.at + batch[last - 1].second.bytes.size())
      bytes += batch[last++].second.bytes;
    if (write_at(file->fd, bytes, file->base + batch[first].second.at, &error)) written = last;
    first = last;
  }
  if (error != 0) *reason = errno_text(error);
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < batch.size(); ++i) {
    auto it = unwritten_.find(batch[i].first);
    if (it == unwritten_.end()) continue;
    if (i < written) {
      unwritten_.erase(it);
    } else {
      it->second.claimed = false;
    }
  }
  return error == 0;
}

void LogJournal::retry_loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    // A refused write is tried again after a pause, not in a loop, unless
    // a later entry got through meanwhile.
    if (refusing_ && named_) {
      cv_.wait_for(lock, kJournalRetryPause, [this] { return stopping_ || wake_; });
    } else {
      cv_.wait(lock, [this] { return stopping_ || wake_; });
    }
    if (stopping_) return;
    wake_ = false;
    if (!refusing_) continue;
    if (!named_) {
      // Named here, on the journal's own thread: no log call waits for it,
      // and its own entry waits with the others.
      named_ = true;
      const std::string line = refused_text(path_, reason_);
      lock.unlock();
      append_log(0, line);
      lock.lock();
      continue;
    }
    lock.unlock();
    std::string reason;
    const bool written = write_refused(&reason);
    lock.lock();
    if (!written) {
      reason_ = reason;
      continue;
    }
    // Whole again once no entry waits for this thread; one a caller still
    // writes makes a spell of its own if refused.
    bool waiting = false;
    for (const auto& [seq, record] : unwritten_) waiting = waiting || !record.claimed;
    if (waiting) continue;
    refusing_ = false;
    named_ = false;
    lock.unlock();
    append_log(0, written_again_text(path_));
    lock.lock();
  }
}

void LogJournal::discard() {
  {
    std::lock_guard lock(mu_);
    ++generation_;
    unwritten_.clear();
    end_ = 0;
    file_.reset();
  }
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

void LogJournal::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  if (retry_.joinable()) retry_.join();
  std::string reason;
  write_refused(&reason);
}

std::shared_ptr<LogJournal> install_log_journal(const std::filesystem::path& program_folder) {
  std::signal(SIGXFSZ, SIG_IGN);
  // A journal left behind: the last run ended without a close (a kill, a
  // crash, a power cut). Its entries go into their day's file first.
  const JournalFiling filed = file_log_journal(program_folder);
  auto journal = std::make_shared<LogJournal>(program_folder);
  set_log_journal(journal);
  if (!filed.found) return journal;
  if (filed.ok) {
    append_log(0, "\r\n上次运行未正常关闭，其运行日志已补存到" + filed.file.string());
  } else {
    append_log(0, "\r\n上次运行未正常关闭，其运行日志未能补存到" + filed.file.string() + "：" + filed.reason +
                      "（仍保留在" + journal->path().string() + "）");
  }
  return journal;
}

}  // namespace korvex
