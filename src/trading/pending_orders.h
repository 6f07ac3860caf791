// The orders awaiting their fill (g_pending_orders). Appending an entry, or
// noting its stored row, wakes the watcher (trading/pending_watcher.h); an
// entry appended while a store is installed has its row written by the
// pending store's writer (trading/pending_store_writer.h), which installs
// itself here.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "trading/records.h"
#include "trading/trade_account.h"

namespace korvex {

struct ProtectionSettings;  // trading/order_protection.h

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
  // be placed (the position could not be read yet, or the protective order's
  // outcome is unknown).
  bool credited = false;
  // Its protective order's outcome was unknown and the trader was told:
  // further attempts say nothing more.
  bool protection_told = false;
  // Its stored row named a task that is gone: the fill is named, not
  // credited to another task.
  bool task_gone = false;
  // Loaded from a row the last run left: its end counts toward the start's
  // closing word (trading/resume_report.h).
  bool resumed = false;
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
  // Its placement is still under way: the placing thread follows it up (or
  // hands it over with hand_over), the watcher leaves it alone till then.
  bool placing = false;
  // The entry's number in this process, given by append.
  uint64_t seq = 0;
};

// The list of orders awaiting their fill; its own lock is held only while an
// entry is appended, read or removed. Indexes are 1-based.
class PendingOrderList {
 public:
  // Numbers the entry, stamps its queue time, stores it (when it has no row
  // yet) and wakes the watcher. Returns its number.
  uint64_t append(PendingOrder order);
  size_t size() const;
  std::optional<PendingOrder> at(size_t index) const;
  bool remove(size_t index);
  // Removes the entry numbered `seq`; nullopt when it is not in the list.
  std::optional<PendingOrder> remove_seq(uint64_t seq);
  std::optional<PendingOrder> find_seq(uint64_t seq) const;
  // Notes the stored row of the entry numbered `seq` (when still listed)
  // once its write has succeeded.
  void set_stored_id(uint64_t seq, int64_t stored_id);
  // The exchange's order id of a placed entry: it is looked up by it from now on.
  void set_order_id(uint64_t seq, const std::string& ord_id);
  // The placement of the entry numbered `seq` is done: the watcher takes it.
  void hand_over(uint64_t seq);
  // Notes that the fill of the entry numbered `seq` has been credited (and,
  // with `protection_told`, that the trader knows its protection is open).
  void set_credited(uint64_t seq, bool protection_told = false);
  std::vector<PendingOrder> snapshot() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<PendingOrder> items_;
};

// The program's list: the trading core's (trading/trading_core.h).
extern PendingOrderList& g_pending_orders;

// Wakes the watcher: a new entry, a finished follow-up or a stop. The
// counters let a waiter tell whether something happened since it looked.
// The trading core's (PendingWatcherThread, trading/pending_watcher.h).
extern std::mutex& g_wake_mu;
extern std::condition_variable& g_wake_cv;
extern uint64_t& g_wake_count;  // under g_wake_mu

void wake_watcher();

// Where an appended entry's row is written: the pending store's writer.
class PendingRowWriter {
 public:
  virtual ~PendingRowWriter() = default;
  // True while a store is installed: an entry appended then is stored.
  virtual bool has_store() = 0;
  // Queues the write of the entry's row.
  virtual void add(const PendingOrder& order) = 0;
};

// Installs the writer (null: none; entries appended meanwhile are not stored).
void set_pending_row_writer(PendingRowWriter* writer);

// The entry's account as its run-log lines name it.
TradeAccount pending_order_account(const PendingOrder& order);
// The lines naming the entry in the run log: its instrument and its order id
// (or client order id).
std::string pending_order_label(const PendingOrder& order);

}  // namespace korvex
