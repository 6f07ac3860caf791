#include "trading/alert_handling.h"

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>

#include "trading/exchange_reply.h"
#include "trading/okx_client.h"
#include "trading/pending_watcher.h"
#include "trading/run_log.h"
#include "trading/task_events.h"
#include "trading/trade_gate.h"
#include "trading/trading_core.h"
#include "trading/worker_pool.h"
#include "util/number_text.h"

namespace korvex {
namespace {

// Equal texts, in a time that does not depend on where they differ.
bool constant_time_equal(std::string_view a, std::string_view b) {
  const size_t n = a.size() > b.size() ? a.size() : b.size();
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned>(x ^ y);
  }
  return diff == 0;
}

struct FoundTask {
  size_t index = 0;
  std::shared_ptr<TaskRecord> task;
};

FoundTask find_task_record(std::string_view robot_id, std::string_view ticker) {
  const auto tasks = g_tasks.snapshot();
  for (size_t i = 0; i < tasks.size(); ++i) {
    bool match;
    {
      std::lock_guard lock(tasks[i]->mu);
      match = constant_time_equal(tasks[i]->password, robot_id) && tasks[i]->jiaoyi == ticker;
    }
    if (match) return {i + 1, tasks[i]};
  }
  return {};
}

std::string job_key(const AccountRecord* account, std::string_view instrument) {
  return std::to_string(reinterpret_cast<std::uintptr_t>(account)) + "|" + std::string(instrument);
}

// The accounts that follow a task, with their 1-based indexes now.
std::vector<TradeAccount> followers_of(const TaskRecord& task, std::string_view instrument) {
  std::string task_password;
  {
    std::lock_guard lock(task.mu);
    task_password = task.password;
  }
  std::vector<TradeAccount> out;
  const auto accounts = g_accounts.snapshot();
  for (size_t i = 0; i < accounts.size(); ++i) {
    const auto& record = accounts[i];
    bool follows;
    {
      std::lock_guard lock(record->mu);
      follows = (record->documentary == instrument && record->password == task_password) ||
                record->documentary == kFollowAllSignals;
    }
    if (follows) out.push_back(trade_account(record, i + 1));
  }
  return out;
}

// An alert that the close keeps from trading: one line per following account
// (one without an account when none follows), so that nothing answered 200
// disappears without a word.
void log_alert_not_traded(const TaskRecord& task, std::string_view action, std::string_view instrument) {
  const auto followers = followers_of(task, instrument);
  if (followers.empty()) {
    log_untraded_signal(TradeAccount{}, action, instrument);
    return;
  }
  for (const TradeAccount& account : followers) log_untraded_signal(account, action, instrument);
}

// The job of one alert for one account has started: the alert's action is
// now what the exchange was asked to do last for the task.
void record_traded_action(TaskRecord& task, uint64_t seq, const std::string& action) {
  if (!is_trade_action(action)) return;
  {
    std::lock_guard lock(task.mu);
    if (seq <= task.traded_seq) return;
    task.traded_seq = seq;
    task.traded_signal = action;
  }
  notify_task_changed(task);
}

}  // namespace

size_t find_task(std::string_view robot_id, std::string_view ticker) {
  return find_task_record(robot_id, ticker).index;
}

bool alert_selects_task(const std::string& body) {
  const AlertKey key = read_alert_key(body);
  return find_task_record(key.robot_id, key.ticker).task != nullptr;
}

std::string coin_to_contracts(std::string_view instId, std::string_view amount,
                              std::string_view price, std::string_view unit) {
  ExchangeReply reply(okx_convert_contract_coin(instId, amount, price, unit));
  return reply.text("data[0].sz");
}

namespace {

bool protection_blocks(const ParsedAlert& a, std::string_view signal) {
  return a.Protect == 1 && ((a.order_action == "long" && signal == "long") ||
                            (a.order_action == "short" && signal == "short"));
}

// Stores the alert in its task and, unless it is stopped by the add-position
// protection or addresses another exchange, logs it and posts its jobs.
// Called for a task's alerts one at a time, in the order they arrived.
void apply_alert(const std::shared_ptr<TaskRecord>& task_ptr, size_t task_index, const ParsedAlert& a) {
  TaskRecord& task = *task_ptr;
  std::string signal;
  {
    std::lock_guard lock(task.mu);
    task.trade_qty = a.trade_qty;
    task.order_action = a.order_action;
    task.order_price = a.order_price;
    task.exchange = a.exchange;
    task.jiaoyi = a.ticker;
    task.takeprofit = a.takeprofit;
    task.TakeProfitRatio = a.TakeProfitRatio;
    task.Stoplossratio = a.Stoplossratio;
    task.callbackSpread = a.callbackSpread;
    task.callbackRatio = a.callbackRatio;
    task.BillingRules = a.BillingRules;
    task.ordType = a.ordType;
    task.tdMode = a.tdMode;
    task.Protect = a.Protect;
    signal = task.signal;
  }

  if (protection_blocks(a, signal)) {
    append_log(0, "\r\n交易信号：" + log_value(a.order_action) + "\r\n加仓保护中");
    return;
  }

  {
    std::lock_guard lock(task.mu);
    task.trade_qty = without_dashes(a.trade_qty);
  }

  if (a.exchange != 0) return;

  const std::string contracts = a.contracts.value_or(std::string());
  {
    std::lock_guard lock(task.mu);
    task.trade_qty = contracts;
  }

  if (!trading_open()) {
    log_alert_not_traded(task, a.order_action, a.ticker);
    return;
  }

  append_log(0, "\r\n交易信号：" + log_value(a.order_action) + "\r\n交易币种：" + log_value(a.ticker) +
                    "\r\n交易数量：" + log_value(contracts) + "\r\n开仓价格：" + log_value(a.order_price));

  dispatch_signal(task_ptr, task_index, alert_fields_of(task));
}

}  // namespace

namespace {

void handle_task_alert(const FoundTask& found, ParsedAlert parsed);

// An alert whose task was deleted while it waited for its turn.
void log_task_gone(const ParsedAlert& alert) {
  append_log(0, "\r\n交易信号：" + log_value(alert.order_action) + "\r\n交易币种：" + log_value(alert.ticker) +
                    "\r\n任务已删除，交易信号未执行");
}

}  // namespace

void handle_webhook_signal(std::string body) { handle_alert(read_alert(body)); }

void handle_alert(ParsedAlert alert) {
  // Looked up again now, not taken from the intake: the alert may have
  // waited in its line while its task was deleted or the list reloaded.
  const FoundTask found = find_task_record(alert.robot_id, alert.ticker);
  if (!found.task) {
    if (alert.selected) log_task_gone(alert);
    return;
  }
  try {
    handle_task_alert(found, std::move(alert));
  } catch (const std::exception& e) {
    append_log(0, std::string("\r\n信号处理出错：") + log_value(e.what()));
  }
}

namespace {

// One alert of a task: its conversion runs without any lock; the task's
// later alerts wait in its line at the intake until this one is stored and
// dispatched.
void handle_task_alert(const FoundTask& found, ParsedAlert parsed) {
  TaskRecord& task = *found.task;
  // After the close no alert asks the exchange anything, not even for its
  // conversion.
  if (!trading_open() && parsed.exchange == 0) {
    log_alert_not_traded(task, parsed.order_action, parsed.ticker);
    return;
  }
  // An alert for another exchange, or one the add-position protection stops,
  // needs no conversion.
  std::string signal;
  {
    std::lock_guard lock(task.mu);
    signal = task.signal;
  }
  if (parsed.exchange == 0 && !protection_blocks(parsed, signal)) {
    const std::string qty = without_dashes(parsed.trade_qty);
    try {
      parsed.contracts = !qty.empty() ? coin_to_contracts(parsed.ticker, qty, parsed.order_price)
                                      : coin_to_contracts(parsed.ticker, parsed.trade_usdt, parsed.order_price, "usdt");
    } catch (const std::exception&) {
      parsed.contracts = std::string();  // logged and dispatched as a failed conversion
    }
  }
  apply_alert(found.task, found.index, parsed);
}

}  // namespace

size_t dispatch_signal(size_t task_index) {
  const auto task = g_tasks.at(task_index);
  if (!task) return 0;
  return dispatch_signal(task, task_index, alert_fields_of(*task));
}

size_t dispatch_signal(const std::shared_ptr<TaskRecord>& task, size_t task_index, const AlertFields& alert) {
  (void)task_index;
  const auto followers = followers_of(*task, alert.jiaoyi);
  if (followers.empty()) return 0;
  if (!trading_open()) {
    for (const TradeAccount& account : followers) log_untraded_signal(account, alert.order_action, alert.jiaoyi);
    return 0;
  }
  uint64_t seq = 0;
  {
    std::lock_guard lock(task->mu);
    seq = ++task->dispatch_seq;
    // The action saved until one of this alert's jobs starts: the one before.
    if (!task->traded_signal) task->traded_signal = task->signal;
  }
  const std::shared_ptr<KeyedWorkerPool> pool = trading_core().trade_pool();
  size_t posted_count = 0;
  for (const TradeAccount& account : followers) {
    auto not_run = [account, action = alert.order_action, instrument = alert.jiaoyi] {
      log_untraded_signal(account, action, instrument);
    };
    const bool posted = pool->post(
        job_key(account.record.get(), alert.jiaoyi),
        [account, task, alert, seq, not_run] {
          // A job that had not started when the close came never starts.
          if (!trading_open()) {
            not_run();
            return;
          }
          record_traded_action(*task, seq, alert.order_action);
          try {
            execute_trade_signal(account, task, alert);
          } catch (const std::exception& e) {
            append_account_log(account, std::string("\r\n交易出错：") + log_value(e.what()));
          }
        },
        not_run);
    if (posted) {
      ++posted_count;
    } else {
      not_run();
    }
  }
  // The next alert decides from this one as soon as its jobs are posted, not
  // when they end: alerts close together then trade as they would apart.
  if (posted_count > 0 && is_trade_action(alert.order_action)) {
    std::lock_guard lock(task->mu);
    task->signal = alert.order_action;
  }
  return posted_count;
}

}  // namespace korvex
