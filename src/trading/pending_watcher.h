// The orders awaiting their fill (g_pending_orders) and their watcher: while
// signals are received, one thread keeps following up the orders in the list
// until each is found filled.
//
// Pacing: 1 s after every entry, 2 s more after an entry is removed, 200 ms
// after every pass; every wait goes through the injected sleeper. An entry
// the exchange reports canceled (or does not know) is dropped with a run-log
// line. Only one watcher runs: starting another first lets the previous one
// end (it leaves its pass at the next entry) and joins it.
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
  // just-placed order gets before "order does not exist" counts.
  int64_t queued_ms = 0;
  // The row of the entry in the stored pending list, 0 when not stored.
  int64_t stored_id = 0;
};

// The list of orders awaiting their fill; its own lock is held only while an
// entry is appended, read or removed. Indexes are 1-based.
class PendingOrderList {
 public:
  void append(PendingOrder order);
  size_t size() const;
  std::optional<PendingOrder> at(size_t index) const;
  bool remove(size_t index);
  std::vector<PendingOrder> snapshot() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<PendingOrder> items_;
};

extern PendingOrderList g_pending_orders;

// What one follow-up gave (trading/order_follow_up.h).
enum class FollowUpResult;

using PendingFollowUp = std::function<FollowUpResult(const PendingOrder&)>;

// The loop on the calling thread: returns when receiving has stopped
// (g_receiving is not 1 at the start of a pass), when `keep_running` turns
// false (checked before every entry too) or when sleeps are interrupted.
void pending_order_watcher(const PendingFollowUp& follow_up,
                           const std::function<bool()>& keep_running);
// The same with follow_up_pending, until receiving stops.
void pending_order_watcher();
// The watcher thread's entry: runs pending_order_watcher().
void pending_order_watcher_entry();

// Starts the watcher thread (follow_up_pending unless another is given).
// Returns at once; the new watcher begins its first pass after the previous
// one has ended.
void start_pending_order_watcher(PendingFollowUp follow_up = {});

// Asks the watcher to end after its current step and joins it.
void stop_pending_order_watcher();

// At close: ends the watcher, then one last pass over the entries without
// pauses follows up what it can within `bound`; every entry still left is
// named in the run log (and stays stored for the next start).
void finish_pending_orders(std::chrono::milliseconds bound);

}  // namespace korvex
