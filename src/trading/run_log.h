// The run log: one entry per event, written from any thread into the main
// window's two log boxes (through a sink), newest first.
//
// Entry: date-time text + "\r\n[" + account name + "]==>" + text + "\r\n\r\n";
// the name of index 0 is "初始信息".
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// "%d年%d月%d日" followed by "%d时%d分%d秒", with the trailing parts that are 0
// left out (midnight gives the date alone). Local time of the process (TZ).
std::string datetime_text(std::chrono::system_clock::time_point t);

// One entry as the boxes show it.
std::string format_log_entry(std::chrono::system_clock::time_point t, std::string_view name,
                             std::string_view text);

// Writes one entry for the account at the 1-based index of g_accounts (0 for
// no account) into both boxes. Safe from any thread; must not be called while
// holding that account's lock. An index with no account is written under the
// index itself as its name.
void append_log(size_t account_index, std::string_view text);

// Writes one entry under `name` (an account that may no longer be in
// g_accounts keeps the name it had).
void append_log_named(std::string_view name, std::string_view text);

// A value from outside (an alert, an exchange reply) as a log entry shows
// it: CR and LF become the two characters "\r" and "\n", so a crafted value
// cannot forge entries or lines. The system's own texts keep their breaks.
std::string log_value(std::string_view value);

// Where the entries go: box 0 is the small log box, 1 the large one; each
// entry is inserted at position 0 (newest first). Called under the run log's
// own lock, so a sink must not write to the run log itself.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void insert_entry(int box, const std::string& entry) = 0;
};

// A null sink drops the entries.
void set_log_sink(std::shared_ptr<LogSink> sink);
std::shared_ptr<LogSink> log_sink();

// A second receiver of the small box's entries: the journal that keeps them
// on disk (app/log_journal.h). An entry is handed over in two steps, so that
// no log call waits for another one's disk write: place() under the run
// log's lock, in the boxes' order, which must neither block, touch the disk
// nor log; then write(), on the same thread once that lock is released and
// before the log call returns.
class LogJournalSink {
 public:
  virtual ~LogJournalSink() = default;
  virtual uint64_t place(const std::string& entry) = 0;
  virtual void write(uint64_t placed) = 0;
};

// Null: none.
void set_log_journal(std::shared_ptr<LogJournalSink> journal);

// Keeps the entries in memory (tests; the start-up phase before the window).
class MemoryLogSink : public LogSink {
 public:
  void insert_entry(int box, const std::string& entry) override;
  std::vector<std::string> entries(int box) const;  // newest first
  std::string all_text(int box) const;              // the box's text, newest first

 private:
  mutable std::mutex mu_;
  std::deque<std::string> boxes_[2];
};

}  // namespace korvex
