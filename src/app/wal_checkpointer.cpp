#include "app/wal_checkpointer.h"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

namespace korvex {

WalCheckpointer::WalCheckpointer(std::filesystem::path database)
    : database_(std::move(database)),
      queue_(
          [this](std::vector<int>& asked) {
            asked.clear();
            checkpoint();
          },
          {.take = QueueThread<int>::Take::kAll, .capacity = 1}) {}

WalCheckpointer::~WalCheckpointer() {
  queue_.close(std::chrono::milliseconds(0));
  queue_.join();
}

namespace {

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void WalCheckpointer::wal_grew(int pages) {
  last_commit_ns_.store(now_ns(), std::memory_order_relaxed);
  pages_.store(pages, std::memory_order_relaxed);
  // One asked is enough: a full queue refuses the rest.
  if (pages >= kCheckpointPages) queue_.post(pages);
}

void WalCheckpointer::checkpoint() {
  // Between bursts. The pause is this thread's own; a close waits for one
  // at most.
  const int64_t pause_ns = std::chrono::nanoseconds(kCheckpointPause).count();
  for (bool paused = false;; paused = true) {
    if (queue_.closing()) return;
    const int64_t quiet = now_ns() - last_commit_ns_.load(std::memory_order_relaxed);
    if (quiet >= pause_ns || (paused && pages_.load(std::memory_order_relaxed) >= 4 * kCheckpointPages)) break;
    std::this_thread::sleep_for(std::chrono::nanoseconds(pause_ns - std::max<int64_t>(quiet, 0)));
  }
  if (!db_.is_open()) {
    if (!db_.open(database_, SqliteDb::OpenMode::ExistingReadWrite)) return;
    // A connection finds the file in WAL mode (and so a WAL to copy) only
    // once it has read it.
    if (db_.prepare("SELECT count(*) FROM sqlite_master").step() != SqliteStatement::Step::Row) {
      db_.close();
      return;
    }
  }
  const int64_t began = now_ns();
  if (db_.checkpoint_passive() < 0) return;
  // A commit came while it copied: the WAL is not done with.
  if (last_commit_ns_.load(std::memory_order_relaxed) >= began) queue_.post(0);
}

}  // namespace korvex
