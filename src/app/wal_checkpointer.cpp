#include "app/wal_checkpointer.h"

#include <utility>
#include <vector>

namespace korvex {

WalCheckpointer::WalCheckpointer(std::filesystem::path database)
    : database_(std::move(database)),
      queue_([this](std::vector<int>& asked) {
        asked.clear();
        checkpoint();
      },
             {.take = QueueThread<int>::Take::kAll, .capacity = 1, .gather = kCheckpointPause}) {}

WalCheckpointer::~WalCheckpointer() {
  queue_.close(std::chrono::milliseconds(0));
  queue_.join();
}

void WalCheckpointer::wal_grew(int pages) {
  // One asked is enough: a full queue refuses the rest.
  if (pages >= kCheckpointPages) queue_.post(pages);
}

bool WalCheckpointer::wait_idle(std::chrono::milliseconds bound) { return queue_.wait_idle(bound); }

void WalCheckpointer::checkpoint() {
  if (!db_.is_open()) {
    if (!db_.open(database_, SqliteDb::OpenMode::ExistingReadWrite)) return;
    // A connection finds the file in WAL mode (and so a WAL to copy) only
    // once it has read it.
    if (db_.prepare("SELECT count(*) FROM sqlite_master").step() != SqliteStatement::Step::Row) {
      db_.close();
      return;
    }
  }
  // Frames came since the last one began: once more after the pause, until
  // one begins with nothing new. One that failed waits for the next commit.
  const int frames = db_.checkpoint_passive();
  if (frames < 0) return;
  if (frames != last_frames_) queue_.post(frames);
  last_frames_ = frames;
}

}  // namespace korvex
