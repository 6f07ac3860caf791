#include "trading/pending_watcher.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "trading/order_follow_up.h"
#include "trading/run_log.h"
#include "util/clock.h"
#include "util/time_helpers.h"

namespace korvex {

PendingOrderList g_pending_orders;

void PendingOrderList::append(PendingOrder order) {
  std::lock_guard lock(mu_);
  items_.push_back(std::move(order));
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
  PendingOrder gone;  // freed outside the lock
  std::lock_guard lock(mu_);
  if (index == 0 || index > items_.size()) return false;
  gone = std::move(items_[index - 1]);
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index - 1));
  return true;
}

std::vector<PendingOrder> PendingOrderList::snapshot() const {
  std::lock_guard lock(mu_);
  return items_;
}

void PendingOrderList::clear() {
  std::vector<PendingOrder> gone;
  std::lock_guard lock(mu_);
  gone.swap(items_);
}

namespace {

std::mutex g_watcher_mu;
std::thread g_watcher;                  // the newest watcher thread
std::atomic<unsigned> g_watcher_generation{0};

void report_drop(const PendingOrder& order, FollowUpResult result) {
  TradeAccount account;
  account.index = static_cast<size_t>(order.account_index);
  account.record = order.account;
  append_account_log(account, "\r\n币种：" + log_value(order.instId) + "\r\n订单：" + log_value(order.ordId) +
                                  (result == FollowUpResult::kCanceled ? "\r\n订单已撤销，不再跟踪"
                                                                       : "\r\n交易所查无此订单，不再跟踪"));
}

}  // namespace

void pending_order_watcher(const PendingFollowUp& follow_up,
                           const std::function<bool()>& keep_running) {
  for (;;) {
    if (g_receiving.load() != 1 || !keep_running() || sleeps_interrupted()) return;
    const size_t n = g_pending_orders.size();
    // Last entry first: removing entry i leaves the indexes still to visit
    // valid, and entries appended meanwhile lie beyond n (next pass).
    for (size_t i = n; i >= 1; --i) {
      if (!keep_running()) return;
      const std::optional<PendingOrder> order = g_pending_orders.at(i);
      if (!order) continue;
      const FollowUpResult result = follow_up(*order);
      if (result != FollowUpResult::kNotFilled) {
        g_pending_orders.remove(i);
        if (result != FollowUpResult::kHandled) report_drop(*order, result);
        if (!pause_ms(2000)) return;
      }
      if (!pause_ms(1000)) return;
    }
    if (!pause_ms(200)) return;
  }
}

void pending_order_watcher() {
  pending_order_watcher(follow_up_pending, [] { return true; });
}

void pending_order_watcher_entry() { pending_order_watcher(); }

void start_pending_order_watcher(PendingFollowUp follow_up) {
  if (!follow_up) follow_up = follow_up_pending;
  std::lock_guard lock(g_watcher_mu);
  const unsigned generation = ++g_watcher_generation;
  std::thread previous = std::move(g_watcher);
  g_watcher = std::thread([previous = std::move(previous), generation,
                           follow_up = std::move(follow_up)]() mutable {
    if (previous.joinable()) previous.join();
    pending_order_watcher(follow_up, [generation] { return g_watcher_generation.load() == generation; });
  });
}

void stop_pending_order_watcher() {
  std::thread watcher;
  {
    std::lock_guard lock(g_watcher_mu);
    ++g_watcher_generation;
    watcher = std::move(g_watcher);
  }
  if (watcher.joinable()) watcher.join();
}

void finish_pending_orders(std::chrono::milliseconds /*bound*/) {
  stop_pending_order_watcher();
  for (const PendingOrder& order : g_pending_orders.snapshot()) {
    TradeAccount account;
    account.index = static_cast<size_t>(order.account_index);
    account.record = order.account;
    append_account_log(account, "\r\n币种：" + log_value(order.instId) + "\r\n订单：" + log_value(order.ordId) +
                                    "\r\n程序关闭时订单仍未跟进完成，请在交易所核对");
  }
}

}  // namespace korvex
