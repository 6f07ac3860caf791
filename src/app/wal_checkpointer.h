// The checkpoints of pexor.DB's WAL, on a connection and a thread of their
// own, so that no write waits for one: SQLite's automatic checkpoint would
// run inside the commit that crosses its threshold, with its two disk syncs,
// and a placement queued behind that commit would wait for them.
//
// The program's connection reports the WAL's size after each commit; once it
// holds kCheckpointPages pages a passive checkpoint copies what it can into
// the database file without holding up any write. Only one that ends with
// nothing new in the WAL syncs the database file and lets the next write
// start the WAL again from its beginning, so while frames keep coming (a
// burst) it runs again every kCheckpointPause, until one finds the writes
// paused. (SQLite syncs a started WAL's new header on the writer: one small
// sync per WAL's worth of writes, where a checkpoint in the commit would sync
// the WAL and the database file with all they hold.) A checkpoint that fails
// (a full disk) leaves everything in the WAL; the next commit asks again.
#pragma once

#include <chrono>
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

  // From the WAL hook of the program's connection (never blocks): the WAL
  // holds `pages` pages.
  void wal_grew(int pages);
  // Blocks until the checkpoints asked so far have run, for at most `bound`.
  bool wait_idle(std::chrono::milliseconds bound);

 private:
  void checkpoint();

  const std::filesystem::path database_;
  // Only the queue's thread uses them.
  SqliteDb db_;          // opened at the first checkpoint
  int last_frames_ = 0;  // the WAL's frames when the last checkpoint began
  // Last: its thread ends first.
  QueueThread<int> queue_;
};

}  // namespace korvex
