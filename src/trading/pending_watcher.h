// The orders awaiting their fill (g_pending_orders) and their watcher: while
// signals are received, the watcher keeps following up the orders in the list
// until each is found filled.
//
// Queuing an entry wakes the watcher at once. Follow-ups run side by side on
// the watcher's own small pool, never on the thread that queued the entry, so
// a placement never waits for another order's follow-up; the follow-ups of
// one account in one instrument run one at a time. Pacing: an entry is
// looked up again 200 ms after its previous look-up while it is young, every
// second later on, and the look-ups of one account in one instrument stay
// within the exchange's limit (60 per 2 s); a walk runs from the last entry
// to the first and ends with a pause of up to 200 ms that a new entry or a
// finished follow-up cuts short. Every timed wait goes through the injected
// sleeper when a test installs one.
//
// An entry the exchange reports canceled is dropped with a run-log line.
// "Order does not exist" right after a placement is not final: the entry is
// dropped (with its line) only once it is older than a grace period and has
// been answered so on several look-ups; one looked up by its client order id
// (an open placement outcome) gets a longer bound.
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
// Starting the watcher loads the stored entries not yet in memory. Only one
// watcher runs: starting another first lets the previous one end and joins
// it.
//
// A follow-up that found the fill but could not read the position leaves its
// entry (credited: the fill is never counted again) to be followed up once
// more at the watcher's pace until the position is known; past
// kPositionUnknownBound it is given up with a line and a notice.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "trading/records.h"

namespace korvex {

struct ProtectionSettings;  // trading/order_follow_up.h

// An order placed whose fill has not been handled yet.
struct PendingOrder {
  std::string ordId;          // the order id; the client order id when mode is "1"
  std::string instId;
  int32_t account_index = 0;  // 1-based, when placed
  std::string mode;           // the follow-up mode it is followed up with: "", "1", "2"
  std::shared_ptr<AccountRecord> account;
  // The task whose alert placed the order: its fill is credited to it. Null
  // for an entry whose task is gone.
  std::shared_ptr<TaskRecord> task;
  // The protection of the alert that placed the order, copied at the
  // placement; null when not known (an entry stored before it was kept): its
  // follow-up then leaves the position's protective orders as they are.
  std::shared_ptr<const ProtectionSettings> protection;
  // The fill was found and credited to the task; the protection is still to
  // be placed (the position could not be read yet).
  bool credited = false;
  // True when ordId holds the client order id of a placement whose outcome the
  // exchange left open: it is looked up by that id until it is found.
  bool by_client_id = false;
  // When the entry was first queued (util/clock.h milliseconds), as stored.
  // Set by append when 0.
  int64_t queued_ms = 0;
  // When this run queued (or resumed) it: the grace a just-placed order gets
  // before "order does not exist" counts runs from here. Set by append.
  int64_t grace_from_ms = 0;
  // The row of the entry in the stored pending list, 0 when not stored.
  int64_t stored_id = 0;
  // Its row is being written: it is not followed up before that write has
  // been tried (for at most kRowWriteWait), so that a fill is not acted on
  // before a restart could find its entry.
  bool storing = false;
  // The entry's number in this process, given by append.
  uint64_t seq = 0;
};

// Pacing and bounds of the watcher.
// As many as the trade pool has, so the fills of one alert for ten accounts
// are followed up side by side, as they were placed.
inline constexpr int kPendingFollowUpThreads = 10;
inline constexpr int kOrderLookupsPerWindow = 60;
inline constexpr std::chrono::milliseconds kOrderLookupWindow{2000};
inline constexpr std::chrono::milliseconds kPendingPassPause{200};
inline constexpr std::chrono::milliseconds kYoungRevisit{200};
inline constexpr std::chrono::milliseconds kOldRevisit{1000};
inline constexpr std::chrono::milliseconds kYoungEntryAge{10000};
// How long a new entry waits for its row's write before it is followed up
// all the same.
inline constexpr std::chrono::milliseconds kRowWriteWait{1000};
// "Order does not exist" drops an entry only after both of these.
inline constexpr std::chrono::milliseconds kUnknownOrderGrace{5000};
inline constexpr int kUnknownOrderAnswers = 3;
// The same for an entry looked up by its client order id.
inline constexpr std::chrono::milliseconds kClientIdLookupBound{120000};
// A filled entry whose position stays unknown this long (from its first
// failed read) is given up: its position is named as not protected.
inline constexpr std::chrono::milliseconds kPositionUnknownBound{30000};
// A write that failed is tried again after this pause when no new job came.
inline constexpr std::chrono::milliseconds kStoreRetryPause{1000};

// The list of orders awaiting their fill; its own lock is held only while an
// entry is appended, read or removed. Indexes are 1-based.
class PendingOrderList {
 public:
  // Numbers the entry, stamps its queue time, stores it (when it has no row
  // yet) and wakes the watcher.
  void append(PendingOrder order);
  size_t size() const;
  std::optional<PendingOrder> at(size_t index) const;
  bool remove(size_t index);
  // Removes the entry numbered `seq`; nullopt when it is not in the list.
  std::optional<PendingOrder> remove_seq(uint64_t seq);
  // Notes the stored row of the entry numbered `seq` (when still listed)
  // once its write has been tried (0: it failed).
  void set_stored_id(uint64_t seq, int64_t stored_id);
  // Notes that the fill of the entry numbered `seq` has been credited.
  void set_credited(uint64_t seq);
  std::vector<PendingOrder> snapshot() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<PendingOrder> items_;
};

extern PendingOrderList g_pending_orders;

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

// What one follow-up gave (trading/order_follow_up.h).
enum class FollowUpResult;

using PendingFollowUp = std::function<FollowUpResult(const PendingOrder&)>;

// The loop on the calling thread (its follow-ups on a pool of its own):
// returns when receiving has stopped (g_receiving is not 1 at the start of a
// pass), when `keep_running` turns false (checked before every entry too) or
// when sleeps are interrupted, after the follow-ups under way have ended.
void pending_order_watcher(const PendingFollowUp& follow_up,
                           const std::function<bool()>& keep_running);
// The same with follow_up_pending, until receiving stops.
void pending_order_watcher();
// The watcher thread's entry: runs pending_order_watcher().
void pending_order_watcher_entry();

// Starts the watcher thread (follow_up_pending unless another is given) and
// has the stored entries that are not in memory loaded and queued. Returns at
// once; the new watcher begins its first pass after the previous one has
// ended.
void start_pending_order_watcher(PendingFollowUp follow_up = {});

// Asks the watcher to end after its current step and joins it.
void stop_pending_order_watcher();
// The same within a bound: the follow-ups still under way at `deadline` have
// their requests ended (their entries stay in the list).
void stop_pending_order_watcher(std::chrono::steady_clock::time_point deadline);

// At close: ends the watcher, then one last pass over the entries without
// pauses follows up what it can; both within `bound`, whatever the exchange
// does: a follow-up still under way at the bound has its requests ended.
// Every entry still left is named in the run log and stays stored for the
// next start. The store's queued writes are tried before it returns (for
// what is left of `bound`, at least 1 s).
void finish_pending_orders(std::chrono::milliseconds bound);
// The same with the follow-up given (tests).
void finish_pending_orders(std::chrono::milliseconds bound, const PendingFollowUp& follow_up);

}  // namespace korvex
