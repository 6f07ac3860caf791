// The account and task records shared by the trading threads, the loaders and
// the windows, and the program-wide state that holds them.
//
// Records are held through shared_ptr: a thread keeps the record (never an
// array position), so a row deleted while a trade runs stays valid for that
// trade. Every record has its own lock (`mu`) that guards its fields. No two
// record locks are ever held together and no lock is held during a request
// or a wait.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvex {

// What an account that follows every task has in `documentary` (also the
// drop-down item that chooses it).
inline constexpr std::string_view kFollowAllSignals = "点我接收所有信号";

// One OKX account: a row of the `user` table (the columns keep their names).
struct AccountRecord {
  std::string apikey;         // the OKX API key
  std::string PASSPHRASE;     // the API key's passphrase
  std::string Skey;           // the API key's secret, which signs the requests
  std::string name;           // the trader's remark for the account (账号备注); names it in logs and notices
  std::string ddapi;          // the access token of the account's DingTalk robot
  int32_t robot_handle = 0;   // the robot's handle in the DingTalk registry; 0 while not registered
  std::string pnl_today;      // today's profit figure, as the home page shows it
  std::string pnl_yesterday;  // yesterday's profit figure
  std::string pnl_7days;      // the last seven days' profit figure
  // The followed task's instrument (its `jiaoyi`); kFollowAllSignals for every task; the released text
  // once the followed task is deleted; empty while nothing is chosen.
  std::string documentary;
  std::string password;  // the followed task's communication key (its `password`); empty when following all
  std::string id;        // the row's id in the `user` table

  mutable std::mutex mu;

  AccountRecord() = default;
  // A copy takes the fields under the source's lock and gets a lock of its own.
  AccountRecord(const AccountRecord& other);
  AccountRecord& operator=(const AccountRecord& other);
};

// One task: a row of the `transaction` table (the columns keep their names);
// the trade settings are those the task's last alert carried.
struct TaskRecord {
  std::string jiaoyi;        // the instrument traded, e.g. "BTC-USDT-SWAP" (the alert's ticker)
  std::string tdMode;        // the margin mode: "cross" or "isolated"
  std::string ordType;       // the order type: "market" or "limit"
  int32_t Protect = 0;       // 1: no second order in the direction already held (加仓保护); 2: allowed
  int32_t BillingRules = 0;  // 1: a close signal also opens the opposite position (开反手); 2: it only closes
  // The protective order: 0 none, 1 take-profit and stop-loss, 2 take-profit only, 3 stop-loss only,
  // 4 trailing by spread, 5 trailing by ratio.
  int32_t takeprofit = 0;
  float TakeProfitRatio = 0;  // the take-profit distance from the entry price as a factor: 1 + percent / 100
  float Stoplossratio = 0;    // the stop-loss distance from the entry price as a factor: 1 + percent / 100
  float callbackSpread = 0;   // the trailing stop's distance in price (USDT)
  float callbackRatio = 0;    // the trailing stop's distance as a fraction of the price (percent / 100)
  std::string password;       // the task's communication key (the alert's robot_id); with `jiaoyi` it names the task
  int32_t exchange = 0;       // the exchange the alert addresses: 0 for OKX
  std::string order_action;   // the last alert's action: "long", "short" or "flat"
  std::string signal;         // the action of the last alert dispatched (the `signal` column at load)
  std::string order_price;    // the last alert's price, as its text
  std::string trade_qty;      // the last alert's quantity: as sent, then in contracts once converted
  float profit = 0;           // the accumulated profit in USDT (累计盈亏)
  float commission = 0;       // the accumulated fees in USDT (累计手续费)
  std::string id;             // the row's id in the `transaction` table
  // The action of the last alert whose trade jobs started (what the exchange
  // was asked to do last), saved as the task's `signal`; nullopt while no
  // alert has been dispatched since the load, when `signal` is that action.
  // `signal` itself moves as soon as an alert's jobs are posted: the next
  // alert decides from it.
  std::optional<std::string> traded_signal;
  // Numbers the task's dispatched alerts, so that the jobs of an earlier
  // alert that start late never take back a later one's traded_signal.
  uint64_t dispatch_seq = 0;
  uint64_t traded_seq = 0;

  // Guards the fields above.
  mutable std::mutex mu;

  TaskRecord() = default;
  TaskRecord(const TaskRecord& other);
  TaskRecord& operator=(const TaskRecord& other);
};

// A 1-based array of shared records: index 0 means "none", row r of a list
// view shows record r + 1. Safe to use from any thread.
template <class Record>
class RecordArray {
 public:
  using Ptr = std::shared_ptr<Record>;

  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  // The record at a 1-based index, or null when there is none.
  Ptr at(size_t index) const {
    std::lock_guard lock(mu_);
    if (index == 0 || index > items_.size()) return nullptr;
    return items_[index - 1];
  }
  // Appends and returns the new record's 1-based index.
  size_t append(Ptr record) {
    std::lock_guard lock(mu_);
    items_.push_back(std::move(record));
    return items_.size();
  }
  bool remove(size_t index) {
    std::lock_guard lock(mu_);
    if (index == 0 || index > items_.size()) return false;
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index - 1));
    return true;
  }
  // The 1-based index of a record, 0 when it is no longer in the array.
  size_t index_of(const Record* record) const {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < items_.size(); ++i)
      if (items_[i].get() == record) return i + 1;
    return 0;
  }
  std::vector<Ptr> snapshot() const {
    std::lock_guard lock(mu_);
    return items_;
  }
  void clear() {
    std::vector<Ptr> gone;
    {
      std::lock_guard lock(mu_);
      gone.swap(items_);
    }
  }

 private:
  mutable std::mutex mu_;
  std::vector<Ptr> items_;
};

// The task's last action as it is saved and shown: that of its last alert
// whose jobs started. Call with the task's lock held.
inline const std::string& saved_signal(const TaskRecord& task) {
  return task.traded_signal ? *task.traded_signal : task.signal;
}

using AccountArray = RecordArray<AccountRecord>;
using TaskArray = RecordArray<TaskRecord>;

// The program's records, owned by the trading core (trading/trading_core.h).
extern AccountArray& g_accounts;
extern TaskArray& g_tasks;

// 1 while receiving; read by the pending-order watcher once per pass. The
// trading core's too.
extern std::atomic<int>& g_receiving;

// True in the simulated-trading build: every signed exchange request then
// carries "x-simulated-trading: 1". Set once at start-up.
extern bool g_simulated_trading;

}  // namespace korvex
