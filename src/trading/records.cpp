/*
 * Gives account and task records their copy operations. The copy constructor reads every field
 * under the source's lock. Assignment first copies the source into a temporary, then takes only
 * its own lock to fill its fields. A copy always gets its own freshly constructed mutex.
 */
#include "trading/records.h"

namespace korvex {

bool g_simulated_trading = false;

namespace {

// Copies every field but mu; a field added to AccountRecord that is not listed here keeps its
// default in every copy.
void copy_account_fields(AccountRecord& to, const AccountRecord& from) {
  to.apikey = from.apikey;
  to.PASSPHRASE = from.PASSPHRASE;
  to.Skey = from.Skey;
  to.name = from.name;
  to.ddapi = from.ddapi;
  to.robot_handle = from.robot_handle;
  to.pnl_today = from.pnl_today;
  to.pnl_yesterday = from.pnl_yesterday;
  to.pnl_7days = from.pnl_7days;
  to.documentary = from.documentary;
  to.password = from.password;
  to.id = from.id;
}

// Copies every field but mu, including dispatch_seq and traded_seq, so a copy keeps the numbering
// that keeps a late alert's jobs from taking back traded_signal.
void copy_task_fields(TaskRecord& to, const TaskRecord& from) {
  to.jiaoyi = from.jiaoyi;
  to.tdMode = from.tdMode;
  to.ordType = from.ordType;
  to.Protect = from.Protect;
  to.BillingRules = from.BillingRules;
  to.takeprofit = from.takeprofit;
  to.TakeProfitRatio = from.TakeProfitRatio;
  to.Stoplossratio = from.Stoplossratio;
  to.callbackSpread = from.callbackSpread;
  to.callbackRatio = from.callbackRatio;
  to.password = from.password;
  to.exchange = from.exchange;
  to.order_action = from.order_action;
  to.signal = from.signal;
  to.order_price = from.order_price;
  to.trade_qty = from.trade_qty;
  to.profit = from.profit;
  to.commission = from.commission;
  to.id = from.id;
  to.traded_signal = from.traded_signal;
  to.dispatch_seq = from.dispatch_seq;
  to.traded_seq = from.traded_seq;
}

}  // namespace

AccountRecord::AccountRecord(const AccountRecord& other) {
  std::lock_guard lock(other.mu);
  copy_account_fields(*this, other);
}

AccountRecord& AccountRecord::operator=(const AccountRecord& other) {
  if (this == &other) return *this;
  AccountRecord copy(other);  // never two record locks at once
  std::lock_guard lock(mu);
  copy_account_fields(*this, copy);
  return *this;
}

TaskRecord::TaskRecord(const TaskRecord& other) {
  std::lock_guard lock(other.mu);
  copy_task_fields(*this, other);
}

TaskRecord& TaskRecord::operator=(const TaskRecord& other) {
  if (this == &other) return *this;
  // As in AccountRecord's assignment, the temporary's copy releases other's lock before this
  // record's lock is taken.
  TaskRecord copy(other);
  std::lock_guard lock(mu);
  copy_task_fields(*this, copy);
  return *this;
}

}  // namespace korvex
