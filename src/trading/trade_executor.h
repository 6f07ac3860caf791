// The trade executor: turns one alert into exchange orders for one account,
// from the alert's action, the task's last action before the alert and the
// task's settings. The task's last action is recorded when the alert's jobs
// are posted (alert handling), not by the jobs; the action saved for the task
// when one of them starts. After the close (trading/trade_gate.h) a job stops
// before its next step that places or cancels, with a run-log line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "trading/order_protection.h"
#include "trading/records.h"
#include "trading/trade_account.h"

namespace korvex {

// The alert fields a job decides from, copied when its alert was dispatched,
// so every account of one alert trades from the same values even when a later
// alert of the task has replaced them meanwhile.
struct AlertFields {
  std::string order_action;  // A
  std::string signal;        // L: the task's last action before this alert
  std::string ordType;       // T
  std::string tdMode;
  int32_t BillingRules = 0;  // R
  std::string jiaoyi;
  std::string order_price;
  std::string trade_qty;
  // The alert's protection: every order it places carries this copy.
  std::shared_ptr<const ProtectionSettings> protection;
};

// The alert fields of a task as they stand now (under the task's lock).
AlertFields alert_fields_of(const TaskRecord& task);

// "long", "short" or "flat": the actions the decision table trades on.
bool is_trade_action(std::string_view action);

// Runs one alert for one account: the decision table. The task is not
// changed; the fills of the orders placed are credited to it and protected
// with its settings.
void execute_trade_signal(const TradeAccount& account, const std::shared_ptr<TaskRecord>& task,
                          const AlertFields& alert);

// The same with the account and task at these 1-based indexes and the task's
// fields as they stand when called.
void execute_trade_signal(size_t account_index, size_t task_index);
void trade_worker_entry(size_t account_index, size_t task_index);

// "Zx" + account index + 13-digit millisecond timestamp of now; never the
// same timestamp twice within the process (one millisecond on when needed).
std::string make_close_client_id(size_t account_index);

// The exchange's code for a close without a position to close.
inline constexpr std::string_view kNoPositionCode = "51023";

// Closes the account's whole position in the instrument for `task` (the
// close's fill is credited to it) and follows the close up. The instrument's
// algo orders are cancelled only once the position is known to be gone: by
// the follow-up of the close found filled, or when the exchange reports no
// position. A close refused or left open keeps them: a close whose outcome
// the reply leaves open is looked up by its client order id; one still open
// or not found is written to the run log, noticed and handed to the watcher.
// True when the position is known to be gone: the close was found filled, or
// there was no position to close.
bool close_position_checked(const TradeAccount& account, std::string_view instrument,
                            std::string_view margin_mode, const std::shared_ptr<TaskRecord>& task = nullptr);

}  // namespace korvex
