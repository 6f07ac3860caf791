/*
 * Keeps the orders awaiting their fill in one vector under its own mutex, giving each entry a
 * process-wide sequence number that the update calls look it up by. append stamps the entry's
 * times, lists it, wakes the watcher and then hands a copy to the installed row writer. Waking
 * works through a counter and a condition variable shared with the watcher.
 */
#include "trading/pending_orders.h"

#include <atomic>

#include "trading/run_log.h"
#include "util/clock.h"

namespace korvex {

namespace {

// Pre-incremented in append, so the first entry gets 1 and a seq of 0 never names a listed entry.
std::atomic<uint64_t> g_next_seq{0};

// Atomic so it can be installed or cleared while appends run; each append loads it once and uses
// that one writer.
std::atomic<PendingRowWriter*> g_row_writer{nullptr};

}  // namespace

void wake_watcher() {
  {
    std::lock_guard lock(g_wake_mu);
    // Raised under the mutex before the notify, so a waiter that compares counts sees the change
    // even if it was not yet waiting.
    ++g_wake_count;
  }
  g_wake_cv.notify_all();
}

void set_pending_row_writer(PendingRowWriter* writer) { g_row_writer.store(writer); }

TradeAccount pending_order_account(const PendingOrder& order) {
  TradeAccount account;
  account.index = static_cast<size_t>(order.account_index);
  account.record = order.account;
  return account;
}

std::string pending_order_label(const PendingOrder& order) {
  return "\r\n币种：" + log_value(order.instId) + (order.by_client_id ? "\r\n客户订单号：" : "\r\n订单：") +
         log_value(order.ordId);
}

// ---- The list ----

uint64_t PendingOrderList::append(PendingOrder order) {
  const uint64_t seq = order.seq = ++g_next_seq;
  // A resumed entry's grace starts now, not when a previous run queued it.
  order.grace_from_ms = current_time_ms();
  if (order.queued_ms == 0) order.queued_ms = order.grace_from_ms;
  PendingRowWriter* const writer = g_row_writer.load();
  // An entry that already has a row, such as one resumed from the store, is not written again.
  const bool store = order.stored_id == 0 && writer && writer->has_store();
  std::optional<PendingOrder> copy;
  // Copied before the move into items_, because the writer gets it only after the lock is
  // released.
  if (store) copy = order;
  {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(order));
  }
  wake_watcher();
  if (copy) writer->add(*copy);
  return seq;
}

size_t PendingOrderList::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

std::optional<PendingOrder> PendingOrderList::at(size_t index) const {
  std::lock_guard lock(mu_);
  if (index == 0 || index > items_.size()) return std::nullopt;
  return items_[index - 1];
}

bool PendingOrderList::remove(size_t index) {
  // Declared before the lock, so the removed entry is destroyed after the lock is released.
  PendingOrder gone;  // freed outside the lock
  std::lock_guard lock(mu_);
  if (index == 0 || index > items_.size()) return false;
  gone = std::move(items_[index - 1]);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index - 1));
  return true;
}

std::optional<PendingOrder> PendingOrderList::remove_seq(uint64_t seq) {
  std::lock_guard lock(mu_);
  for (auto it = items_.begin(); it != items_.end(); ++it) {
    if (it->seq != seq) continue;
    PendingOrder gone = std::move(*it);
    items_.erase(it);
    return gone;
  }
  return std::nullopt;
}

void PendingOrderList::set_stored_id(uint64_t seq, int64_t stored_id) {
  {
    std::lock_guard lock(mu_);
    for (PendingOrder& o : items_) {
      if (o.seq != seq) continue;
      // A zero id leaves any row id already noted.
      if (stored_id != 0) o.stored_id = stored_id;
    }
  }
}

std::optional<PendingOrder> PendingOrderList::find_seq(uint64_t seq) const {
  std::lock_guard lock(mu_);
  for (const PendingOrder& o : items_)
    if (o.seq == seq) return o;
  return std::nullopt;
}

void PendingOrderList::set_order_id(uint64_t seq, const std::string& ord_id) {
  std::lock_guard lock(mu_);
  for (PendingOrder& o : items_) {
    if (o.seq != seq) continue;
    o.ordId = ord_id;
    // From now on the entry is looked up by the exchange's order id, not by its client order id.
    o.by_client_id = false;
  }
}

void PendingOrderList::hand_over(uint64_t seq) {
  {
    std::lock_guard lock(mu_);
    for (PendingOrder& o : items_)
      if (o.seq == seq) o.placing = false;
  }
  wake_watcher();
}

void PendingOrderList::set_credited(uint64_t seq, bool protection_told) {
  std::lock_guard lock(mu_);
  for (PendingOrder& o : items_) {
    if (o.seq != seq) continue;
    o.credited = true;
    // Once the trader has been told, the flag stays set.
    o.protection_told = o.protection_told || protection_told;
  }
}

std::vector<PendingOrder> PendingOrderList::snapshot() const {
  std::lock_guard lock(mu_);
  return items_;
}

void PendingOrderList::clear() {
  // Declared before the lock, so the old entries are destroyed after the lock is released.
  std::vector<PendingOrder> gone;
  std::lock_guard lock(mu_);
  gone.swap(items_);
}

}  // namespace korvex
