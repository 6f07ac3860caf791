// The checkpoints of pexor.DB's WAL, on a connection and a thread of their
// own, so that no write waits for one: SQLite's automatic checkpoint would
// run inside the commit that crosses its threshold, with its two disk syncs,
// and a placement queued behind that commit would wait for them.
//
// The program's connection reports each commit and the WAL's size; once it
// holds kCheckpointPages pages, a passive checkpoint copies the WAL into the
// database file between bursts, once no commit came for kCheckpointPause (a
// WAL four times that long goes after one pause whatever comes). It holds up
// no write; one that ends with no commit made meanwhile syncs the database
// file and lets the next write start the WAL again from its beginning, and
// one that does not is followed by another at the next pause. (SQLite syncs a
// started WAL's new header on the writer: one small sync per WAL's worth of
// writes, where a checkpoint in the commit would sync the WAL and the database
// file with all they hold.) A checkpoint that fails (a full disk) leaves
// everything in the WAL; the next commit asks again.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>

#include "app/sqlite_db.h"
#include "util/queue_thread.h"

namespace korvex {

// SQLite's own default threshold (about 4 MB of WAL).
inline constexpr int kCheckpointPages = 1000;
inline constexpr std::chrono::milliseconds kCheckpointPause{20};

class WalCheckpointer {
 public:
  explicit WalCheckpointer(std::filesystem::path database);
  // Waits for a checkpoint under way; drops one not started.
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // From the WAL hook of the program's connection (never blocks): a commit,
  // after which the WAL holds `pages` pages.
  void wal_grew(int pages);

 private:
  void checkpoint();

  const std::filesystem::path database_;
  SqliteDb db_;                             // opened at the first checkpoint; only the queue's thread uses it
  std::atomic<int64_t> last_commit_ns_{0};  // steady clock
  std::atomic<int> pages_{0};
  // Last: its thread ends first.
  QueueThread<int> queue_;
};

}  // namespace korvex
