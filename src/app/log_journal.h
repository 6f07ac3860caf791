// The run log's journal: every entry of the small log box is also appended to
// 日志/run.journal beside the daily files, by a plain write on the journal's
// own thread within a few milliseconds of the log call, so that a kill loses
// none of the day's record. Nothing syncs it: whoever logs (a trade among
// them) never waits for the disk, and a power cut may take the last seconds
// the system had not yet written out.
//
// The saves of the daily file (at midnight and at close) write the boxes as
// before and then discard the journal. A journal found at start-up was left
// by a run that did not end by a close: file_log_journal() appends its
// entries to the daily file as a save would have written them (newest first,
// then CR LF) and removes it.
//
// On disk each entry is "\x1e" + its length in bytes + "\n" + the entry, in
// the order written. A record torn by a failed write is cut off the file and
// written again whole; one torn by a crash, or left where the cut failed, is
// never filed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trading/run_log.h"
#include "util/queue_thread.h"
#include "util/time_helpers.h"

namespace korvex {

// program_folder/日志/run.journal
std::filesystem::path log_journal_path(const std::filesystem::path& program_folder);

// Records of a journal's bytes, in the order written.
std::vector<std::string> parse_log_journal(std::string_view bytes);
// One record as the journal holds it.
std::string journal_record(std::string_view entry);

struct JournalFiling {
  bool found = false;            // a journal with at least one entry was there
  bool ok = false;               // its entries reached the daily file (and it is gone)
  std::filesystem::path file;    // the daily file (of the journal's last write)
  std::string reason;            // why not, in the system's words
};

// Files a journal left behind into the daily file of the day it was last
// written; an empty journal is removed without a trace.
JournalFiling file_log_journal(const std::filesystem::path& program_folder);

class LogJournal : public LogSink {
 public:
  explicit LogJournal(std::filesystem::path program_folder);
  ~LogJournal() override;  // writes what is queued, then stops
  LogJournal(const LogJournal&) = delete;
  LogJournal& operator=(const LogJournal&) = delete;

  // Any thread: box 0's entries are queued for the file.
  void insert_entry(int box, const std::string& entry) override;
  // Writes what is queued now; false when the file could not be written
  // (`reason` says why).
  bool flush(std::string* reason = nullptr);
  // The daily file holds the entries: the journal is emptied (removed).
  void discard();
  // Flushes and stops the writer thread (no later entry is kept).
  void stop();
  const std::filesystem::path& path() const { return path_; }

 private:
  // Writes the records; those not written stay in `batch`.
  bool write_batch(std::vector<std::string>& batch, std::string* reason);
  bool write_locked(std::vector<std::string>& batch, std::string* reason);

  const std::filesystem::path folder_;
  const std::filesystem::path path_;
  // The file is touched only inside the queue's runs (and its holds): one
  // writer at a time, discard in between.
  int fd_ = -1;
  bool failing_ = false;  // the last write failed (reported once)
  std::string last_reason_;
  QueueThread<std::string> queue_;
};

}  // namespace korvex
