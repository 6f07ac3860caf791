// The checkpoints of pexor.DB's WAL, on a connection and a thread of their
// own, so that no write waits for one: SQLite's automatic checkpoint would
// run inside the commit that crosses its threshold, with its two disk syncs,
// and a placement queued behind that commit would wait for them.
//
// The program's connection reports the WAL's size after each commit; once it
// holds kCheckpointPages pages a passive checkpoint copies what it can into
// the database file without holding up any write, and the next write after a
// complete one starts the WAL again from its beginning. A checkpoint that
// fails (a full disk) leaves everything in the WAL and is tried again at the
// next commit that finds the WAL over the threshold.
#pragma once

#include <filesystem>
#include <memory>

#include "app/sqlite_db.h"
#include "util/queue_thread.h"

namespace korvex {

// SQLite's own default threshold (about 4 MB of WAL).
inline constexpr int kCheckpointPages = 1000;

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
  SqliteDb db_;  // opened at the first checkpoint; only the queue's thread uses it
  // Last: its thread ends first.
  QueueThread<int> queue_;
};

}  // namespace korvex
