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
             {.take = QueueThread<int>::Take::kAll, .capacity = 1}) {}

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
  if (!db_.is_open() && !db_.open(database_, SqliteDb::OpenMode::ExistingReadWrite)) return;
  db_.checkpoint_passive();
}

}  // namespace korvex
