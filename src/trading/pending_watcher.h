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
// entry is stored when it is queued and its row removed when the watcher
// removes it. The writes run on a thread of their own, so neither a
// placement nor a follow-up waits for the database; a failed write leaves a
// run-log line and the entry stays in memory. Starting the watcher loads the
// stored entries not yet in memory. Only one watcher runs: starting another
// first lets the previous one end and joins it.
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

// An order placed whose fill has not been handled yet.
struct PendingOrder {
  std::string ordId;          // the order id; the client order id when mode is "1"
  std::string instId;
  int32_t account_index = 0;  // 1-based, when placed
  std::string mode;           // the follow-up mode it is followed up with: "", "1", "2"
  std::shared_ptr<AccountRecord> account;
  // The task whose alert placed the order: its fill is credited to it and
  // protected with its settings. Null for an entry whose task is gone.
  std::shared_ptr<TaskRecord> task;
  // True when ordId holds the client order id of a placement whose outcome the
  // exchange left open: it is looked up by that id until it is found.
  bool by_client_id = false;
  // When the entry was queued (util/clock.h milliseconds), for the grace a
  // just-placed order gets before "order does not exist" counts. Set by
  // append when 0.
  int64_t queued_ms = 0;
  // The row of the entry in the stored pending list, 0 when not stored.
  int64_t stored_id = 0;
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
// "Order does not exist" drops an entry only after both of these.
inline constexpr std::chrono::milliseconds kUnknownOrderGrace{5000};
inline constexpr int kUnknownOrderAnswers = 3;
// The same for an entry looked up by its client order id.
inline constexpr std::chrono::milliseconds kClientIdLookupBound{120000};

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
  // Notes the stored row of the entry numbered `seq` (when still listed).
  void set_stored_id(uint64_t seq, int64_t stored_id);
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
};

// Where the pending list is kept between runs (the app implements it over
// pexor.DB). Called from one thread at a time. A failure gives no value (or
// false) and says why in `error`.
class PendingOrderStore {
 public:
  virtual ~PendingOrderStore() = default;
  virtual std::optional<int64_t> add(const StoredPendingOrder& entry, std::string& error) = 0;
  virtual bool remove(int64_t stored_id, std::string& error) = 0;
  virtual std::optional<std::vector<StoredPendingOrder>> load(std::string& error) = 0;
};

// Installs the store (null: none). Returns after any write under way with
// the previous store has ended, so its owner may go.
void set_pending_order_store(std::shared_ptr<PendingOrderStore> store);
// Blocks until every write queued so far has been tried, for at most
// `bound`; true when none is left.
bool flush_pending_order_store(std::chrono::milliseconds bound = std::chrono::seconds(5));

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
