// The run log's journal: every entry of the small log box is also written to
// 日志/run.journal beside the daily files before its log call returns, so
// that a kill loses none of the day's record however busy the machine is.
// Nothing syncs it: whoever logs (a trade among them) waits for one write
// into the system's cache, never for the disk, and a power cut may take the
// last seconds the system had not yet written out.
//
// No log call waits for another one's write: each entry is given its place
// in the file under the run log's lock (so the file keeps the boxes' order)
// and written there by its own caller once the lock is released. An entry
// the disk refuses (full, over the file-size limit, 日志 not a folder, the
// folder read-only) stays in memory and is written in its place when the
// disk takes it again: the journal's own thread tries every half second, at
// once when a later entry gets through. The run log names such a spell once
// when it begins and once when every entry it kept is in the file; the boxes
// hold every entry meanwhile.
//
// The saves of the daily file (at midnight and at close) write the boxes as
// before and then discard the journal. A journal found at start-up was left
// by a run that did not end by a close: file_log_journal() appends its
// entries to the daily file as a save would have written them (newest first,
// then CR LF) and removes it.
//
// On disk each entry is "\x1e" + its length in bytes + "\n" + the entry, in
// the order logged. A place not written yet is a gap of zero bytes; a record
// cut short (a failed write, a kill in the middle of one) ends in such a gap
// or where the file ends, until it is written again whole. The reader skips
// both, and a record torn by a crash.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "trading/run_log.h"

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

class LogJournal : public LogJournalSink {
 public:
  explicit LogJournal(std::filesystem::path program_folder);
  ~LogJournal() override;  // stop()
  LogJournal(const LogJournal&) = delete;
  LogJournal& operator=(const LogJournal&) = delete;

  uint64_t place(const std::string& entry) override;
  void write(uint64_t placed) override;
  // The daily file holds the entries: the journal is emptied (removed), and
  // what the disk refused so far is dropped.
  void discard();
  // Ends the journal's thread after one last try at what the disk refused,
  // for the next start to file. Entries logged later are written by their
  // callers only.
  void stop();
  const std::filesystem::path& path() const { return path_; }

 private:
  struct File;
  struct Record {
    uint64_t at = 0;  // from the first place of the file's generation
    std::string bytes;
    bool claimed = true;  // a thread is writing it: its caller, or the retry
  };

  std::shared_ptr<File> open_file(std::string* reason) const;
  // Writes what the disk refused so far; false when it still refuses.
  bool write_refused(std::string* reason);
  // Under mu_: a refused write; the journal's thread names a new spell.
  void refused_locked(const std::string& reason);
  void retry_loop();

  const std::filesystem::path folder_;
  const std::filesystem::path path_;
  std::mutex mu_;  // memory only: no disk work under it
  std::condition_variable cv_;
  uint64_t generation_ = 0;     // a new one for each discard()
  std::shared_ptr<File> file_;  // null: not open (yet, or refused)
  uint64_t next_seq_ = 1;
  uint64_t end_ = 0;                      // the next entry's place
  std::map<uint64_t, Record> unwritten_;  // by sequence: placed, not yet in the file
  bool refusing_ = false;                 // a spell of refused writes, until every entry is in
  bool named_ = false;                    // the spell's first line is logged
  std::string reason_;
  bool wake_ = false;  // the thread has a line to log, or the disk takes writes again
  bool stopping_ = false;
  std::thread retry_;
};

// The program's start: files what the last run's journal holds (logging
// what became of it) and installs a new journal as the run log's. A write
// over the process's file-size limit then fails as a full disk's does
// instead of ending the program.
std::shared_ptr<LogJournal> install_log_journal(const std::filesystem::path& program_folder);

}  // namespace korvex
