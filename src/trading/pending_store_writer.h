// Where the pending list, the tasks' totals and the protection standing on
// each position are kept between runs, and the one thread that writes them.
//
// The list outlives the program through the installed PendingOrderStore: a
// placement's entry is stored (with the protection its order is to get)
// before the order's request leaves, the exchange's order id is added once
// the answer comes, and its row is removed when the entry is removed. One
// writer thread makes every write of the stored list and of the tasks'
// totals: a queue of jobs, each burst of jobs one transaction, so the rows of
// a burst of placements share one commit. A fill's credit to its task and its
// entry's mark (or removal) reach the database together, and a crash at any
// moment leaves each fill counted exactly once. A placement waits for its
// row's commit (trading/row_commit_wait.h), however busy the writer is, for
// at most kRowCommitWait. Only while the database cannot take writes (held
// by another program, or the disk refusing them) does an order go without
// waiting. A follow-up never waits for the database.
//
// A spell in which the database cannot take writes is named twice in the
// run log: when it begins (with its reason) and when everything kept
// meanwhile is written (with the number of orders that left without their
// rows). In between the jobs are kept, in memory, and tried again with the
// next job or after kStoreRetryPause; the entries are followed up from
// memory.
//
// The writer's ordering rules:
// - Jobs are written in the order they were queued, but a placement's row
//   goes ahead of every other job (no job queued before it concerns its
//   entry); a failed write's jobs go again ahead of everything queued after
//   them.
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
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "trading/pending_orders.h"
#include "trading/records.h"
#include "trading/row_commit_wait.h"
#include "trading/standing_protection.h"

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
    kOrderId,   // sets row.ordId as the order id of the row `stored_id` (or of `seq`'s), looked up by it
    kStanding,  // stores `standing` (one per account and instrument)
  };
  Kind kind = Kind::kAdd;
  uint64_t seq = 0;  // the entry's number in this process
  int64_t stored_id = 0;
  StoredPendingOrder row;
  StoredTaskTotals totals;
  const TaskRecord* task = nullptr;  // kTotals: whose totals (for the writer's run log)
  bool fill = false;                 // kTotals: they hold a fill's credit queued since the last write
  StoredStanding standing;           // kStanding
};

// Where the pending list and the totals are kept between runs (the app
// implements it over pexor.DB). Called from one thread at a time. A failure
// gives no value (or false), writes nothing and says why in `error`.
class PendingOrderStore {
 public:
  virtual ~PendingOrderStore() = default;
  // Applies every step in one transaction; all or nothing. `held` is called
  // (on the calling thread) as soon as the database turns out to be held by
  // another program, before the write waits for it.
  virtual bool write(std::vector<StoreStep>& steps, std::string& error, const std::function<void()>& held) = 0;
  virtual std::optional<std::vector<StoredPendingOrder>> load(std::string& error) = 0;
  // The protection standing on each position, as the last writes left it
  // (trading/standing_protection.h); a store that keeps none has none.
  virtual std::optional<std::vector<StoredStanding>> load_standing(std::string& error) {
    (void)error;
    return std::vector<StoredStanding>{};
  }
};

// Log texts of a spell in which pexor.DB cannot take writes. It begins held
// by another program, or failing (the line ends with "\r\n原因：" and the
// reason; a full disk is named as such).
inline constexpr std::string_view kRowsWaitForDatabase =
    "pexor.DB被其他程序占用：订单照常发出，未跟进订单的记录在数据库可写后补写";
inline constexpr std::string_view kWritesFailing =
    "pexor.DB无法写入：订单照常发出，未跟进订单的记录和任务累计数据在可写入后补写";
// It ends: everything kept is written (the line goes on with the number of
// orders that left meanwhile without their rows).
inline constexpr std::string_view kRowsWrittenAgain = "pexor.DB已可写入：未跟进订单的记录已补写";
inline constexpr std::string_view kTotalsWrittenAgain = "，任务累计数据已保存";
// The close's last write failed too: the tasks it could not save, and why.
inline constexpr std::string_view kTotalsSaveFailed = "任务累计数据保存失败：";
inline constexpr std::string_view kTotalsNotSavedAtClose =
    "程序关闭，未能保存：数据库中的累计数据不含本次运行的这些变动";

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

// The placement's side of the writer.
// How long a placement waits at most for its row's commit: past it the order
// leaves and the run log names it.
inline constexpr std::chrono::milliseconds kRowCommitWait{3000};
// Waits until the row of the entry numbered `seq` (appended with `placing`)
// has been committed, or cannot be waited for.
RowCommit wait_row_committed(uint64_t seq, std::chrono::milliseconds bound = kRowCommitWait);
// Queues the write of `entry`'s order id (its ordId, from the exchange's answer).
void store_order_id(const PendingOrder& entry);

// The watcher's side of the writer.
// Queues the removal of a removed entry's row.
void remove_stored_pending_order(const PendingOrder& order);
// Has the stored entries that are not in memory loaded and appended: the
// rows a previous run left (never one this run wrote or loaded). The
// protection standing on each position is taken first, so that an entry's
// follow-up never replaces a newer order's protection; the entries count
// toward the start's closing word (trading/resume_report.h).
void load_stored_pending_orders();

// The follow-ups' side of the writer.
// Queues the write of the protection standing on a position, after every
// write queued before it (a removed entry's row never goes before the
// protection its follow-up left).
void store_standing_protection(const StoredStanding& standing);

}  // namespace korvex
