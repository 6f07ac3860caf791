// Where the pending list and the tasks' totals are kept between runs, and
// the one thread that writes them.
//
// The list outlives the program through the installed PendingOrderStore: an
// entry is stored (with the protection its order is to get) when it is
// queued and its row removed when the watcher removes it. One writer thread
// makes every write of the stored list and of the tasks' totals: a queue of
// jobs, each burst of jobs one transaction. So a fill's credit to its task
// and its entry's mark (or removal) reach the database together, and a crash
// at any moment leaves each fill counted exactly once. Neither a placement
// nor a follow-up waits for the database; a failed write leaves a run-log
// line, keeps its jobs for the next write and the entry stays in memory.
//
// The writer's ordering rules:
// - Jobs are written in the order they were queued; a failed write's jobs
//   go again ahead of everything queued after them.
// - A fill's credit queues its mark and its task's totals together, under
//   the lock the burst reads the totals under: a write never stores totals
//   holding a credit whose mark is not in it or in an earlier write.
// - A reload runs by itself, between two writes, but never splits one: a
//   burst takes every mark and totals queued, also those queued behind a
//   reload, and the reload reads what is committed after it.
// - A reload never brings back a row this store's writer added or loaded
//   (its entry is in memory, or gone with its removal queued or failed),
//   whatever the order of the row's writes and the reload.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trading/pending_orders.h"
#include "trading/records.h"

namespace korvex {

// A write that failed is tried again after this pause when no new job came.
inline constexpr std::chrono::milliseconds kStoreRetryPause{1000};

// One stored entry: the records are named by their database ids.
struct StoredPendingOrder {
  int64_t stored_id = 0;
  std::string ordId;
  std::string instId;
  std::string account_id;  // AccountRecord::id
  std::string task_id;     // TaskRecord::id, empty when none
  std::string mode;
  bool by_client_id = false;
  int64_t queued_ms = 0;
  std::shared_ptr<const ProtectionSettings> protection;  // null: not known
  bool credited = false;
};

// A task's totals as one write stores them, read under its lock.
struct StoredTaskTotals {
  std::string id;      // TaskRecord::id
  std::string jiaoyi;  // for the run log
  float profit = 0;
  float commission = 0;
  std::string signal;  // saved_signal()
};

// One step of a write, in the order the steps were queued.
struct StoreStep {
  enum class Kind {
    kAdd,       // inserts `row`; its id comes back in row.stored_id
    kCredit,    // marks the row `stored_id` (or the one added for `seq` in the same write) credited
    kRemove,    // deletes the row `stored_id` (or the one added for `seq` in the same write)
    kTotals,    // stores `totals`
  };
  Kind kind = Kind::kAdd;
  uint64_t seq = 0;  // the entry's number in this process
  int64_t stored_id = 0;
  StoredPendingOrder row;
  StoredTaskTotals totals;
  const TaskRecord* task = nullptr;  // kTotals: whose totals (for the writer's run log)
  bool fill = false;                 // kTotals: they hold a fill's credit queued since the last write
};

// Where the pending list and the totals are kept between runs (the app
// implements it over pexor.DB). Called from one thread at a time. A failure
// gives no value (or false), writes nothing and says why in `error`.
class PendingOrderStore {
 public:
  virtual ~PendingOrderStore() = default;
  // Applies every step in one transaction; all or nothing.
  virtual bool write(std::vector<StoreStep>& steps, std::string& error) = 0;
  virtual std::optional<std::vector<StoredPendingOrder>> load(std::string& error) = 0;
};

// Log texts of the totals' writes.
inline constexpr std::string_view kTotalsSaveFailed = "任务累计数据保存失败：";
inline constexpr std::string_view kTotalsSavedAgain = "任务累计数据已保存：";
inline constexpr std::string_view kTotalsRetryLater = "下次变动和程序关闭时再试";
inline constexpr std::string_view kTotalsNotSavedAtClose = "程序关闭，未能保存：数据库中的累计数据不含本次运行的这些变动";

// A new writer; it installs itself in the pending list as its row writer
// while it lives. The program's one is the trading core's
// (trading/trading_core.h), reached by pending_store_writer().
std::unique_ptr<PendingRowWriter> make_pending_store_writer();
PendingRowWriter& pending_store_writer();

// Installs the store (null: none). Returns after any write under way with
// the previous store has ended, so its owner may go. Jobs still waiting for
// the previous store are dropped.
void set_pending_order_store(std::shared_ptr<PendingOrderStore> store);
// Blocks until every write queued so far has been tried, for at most
// `bound`; true when none is left untried.
bool flush_pending_order_store(std::chrono::milliseconds bound = std::chrono::seconds(5));

// Has the task's totals written soon (any thread, never blocks on the
// database). Ignored while no store is installed.
void store_task_totals(const std::shared_ptr<TaskRecord>& task);
// The close's last write of the totals: `tasks` with every job still
// waiting, tried once more on the writer thread while the caller waits (for
// at most `bound`). A task whose totals fail again is named in the run log as
// not saved. True when everything was written.
bool store_final_write(const std::vector<std::shared_ptr<TaskRecord>>& tasks,
                       std::chrono::milliseconds bound = std::chrono::seconds(5));

// Credits the fill (fee and pnl as the exchange reports them) of the pending
// entry to `task` exactly once: an entry already credited (in this run or a
// previous one) adds nothing. The credit and the entry's mark travel in one
// write. False when nothing was added.
bool credit_pending_fill(const PendingOrder& entry, const std::shared_ptr<TaskRecord>& task, double fee,
                         double pnl);

// The watcher's side of the writer.
// Queues the removal of a removed entry's row.
void remove_stored_pending_order(const PendingOrder& order);
// Has the stored entries that are not in memory loaded and appended: the
// rows a previous run left (never one this run wrote or loaded).
void load_stored_pending_orders();

}  // namespace korvex
