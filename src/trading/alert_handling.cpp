#include "trading/alert_handling.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>

#include "trading/exchange_reply.h"
#include "trading/okx_client.h"
#include "trading/pending_watcher.h"
#include "trading/run_log.h"
#include "trading/worker_pool.h"
#include "util/number_text.h"

namespace korvex {
namespace {

std::mutex g_pool_mu;
std::shared_ptr<KeyedWorkerPool> g_trade_pool;

std::shared_ptr<KeyedWorkerPool> trade_pool() {
  std::lock_guard lock(g_pool_mu);
  if (!g_trade_pool) g_trade_pool = std::make_shared<KeyedWorkerPool>(KeyedWorkerPool::kMaxThreads);
  return g_trade_pool;
}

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

// "To number, truncated toward zero", kept inside the 32-bit range.
int32_t number_truncated(std::string_view text) {
  const double v = text_to_double(text);
  if (std::isnan(v)) return 0;
  if (v >= static_cast<double>(std::numeric_limits<int32_t>::max()))
    return std::numeric_limits<int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<int32_t>::min()))
    return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

float number_as_float(std::string_view text) { return static_cast<float>(text_to_double(text)); }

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

bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

bool match_at(std::string_view text, size_t pos, std::string_view find, bool case_sensitive) {
  if (text.size() - pos < find.size()) return false;
  for (size_t k = 0; k < find.size(); ++k) {
    const auto a = static_cast<unsigned char>(text[pos + k]);
    const auto b = static_cast<unsigned char>(find[k]);
    if (a == b) continue;
    if (case_sensitive || !is_ascii_letter(a) || (a | 0x20) != (b | 0x20)) return false;
  }
  return true;
}

}  // namespace

size_t find_task(std::string_view robot_id, std::string_view ticker) {
  return find_task_record(robot_id, ticker).index;
}

std::string okx_convert_contract_coin(std::string_view instId, std::string_view amount,
                                      std::string_view price, std::string_view unit) {
  return okx_public_get("/api/v5/public/convert-contract-coin",
                        OkxParams{{"instId", std::string(instId)},
                                  {"px", std::string(price)},
                                  {"sz", std::string(amount)},
                                  {"unit", std::string(unit)}});
}

std::string coin_to_contracts(std::string_view instId, std::string_view amount,
                              std::string_view price, std::string_view unit) {
  ExchangeReply reply(okx_convert_contract_coin(instId, amount, price, unit));
  return reply.text("data[0].sz");
}

void handle_webhook_signal(std::string body) {
  ExchangeReply alert(body);
  const std::string robot_id = alert.text("robot_id");
  const std::string ticker = alert.text("ticker");
  const FoundTask found = find_task_record(robot_id, ticker);
  if (!found.task) return;
  TaskRecord& task = *found.task;

  // One alert of a task at a time, from storing its fields until its jobs
  // are posted; the fields lock itself is only held to copy or store.
  std::lock_guard alert_lock(task.alert_lock);

  std::string trade_qty = alert.text("trade_qty");
  std::string trade_usdt;
  if (trade_qty.empty()) trade_usdt = alert.text("trade_usdt");
  const std::string order_action = alert.text("order_action");
  const std::string order_price = alert.text("order_price");
  const int32_t exchange = text_to_int(alert.text("exchange"));
  const int32_t protect = text_to_int(alert.text("Protect"));
  std::string signal;
  {
    std::lock_guard lock(task.mu);
    task.trade_qty = trade_qty;
    task.order_action = order_action;
    task.order_price = order_price;
    task.exchange = exchange;
    task.jiaoyi = ticker;
    task.takeprofit = number_truncated(alert.text("takeprofit"));
    task.TakeProfitRatio = number_as_float(alert.text("TakeProfitRatio"));
    task.Stoplossratio = number_as_float(alert.text("Stoplossratio"));
    task.callbackSpread = number_as_float(alert.text("callbackSpread"));
    task.callbackRatio = number_as_float(alert.text("callbackRatio"));
    task.BillingRules = number_truncated(alert.text("BillingRules"));
    task.ordType = alert.text("ordType");
    task.tdMode = alert.text("tdMode");
    task.Protect = protect;
    signal = task.signal;
  }

  if (protect == 1 && ((order_action == "long" && signal == "long") ||
                       (order_action == "short" && signal == "short"))) {
    append_log(0, "\r\n交易信号：" + order_action + "\r\n加仓保护中");
    return;
  }

  if (trade_qty.find('-') != std::string::npos) {
    trade_qty = replace_substrings(trade_qty, "-", "");
    std::lock_guard lock(task.mu);
    task.trade_qty = trade_qty;
  }

  if (exchange != 0) return;

  const std::string contracts = !trade_qty.empty()
                                    ? coin_to_contracts(ticker, trade_qty, order_price)
                                    : coin_to_contracts(ticker, trade_usdt, order_price, "usdt");
  {
    std::lock_guard lock(task.mu);
    task.trade_qty = contracts;
  }

  append_log(0, "\r\n交易信号：" + order_action + "\r\n交易币种：" + ticker + "\r\n交易数量：" +
                    contracts + "\r\n开仓价格：" + order_price);

  dispatch_signal(found.task, found.index, alert_fields_of(task));
}

void dispatch_signal(size_t task_index) {
  const auto task = g_tasks.at(task_index);
  if (!task) return;
  dispatch_signal(task, task_index, alert_fields_of(*task));
}

void dispatch_signal(const std::shared_ptr<TaskRecord>& task, size_t task_index,
                     const AlertFields& alert) {
  (void)task_index;
  std::string task_password;
  {
    std::lock_guard lock(task->mu);
    task_password = task->password;
  }
  const auto accounts = g_accounts.snapshot();
  std::shared_ptr<KeyedWorkerPool> pool;
  for (size_t i = 0; i < accounts.size(); ++i) {
    const auto& record = accounts[i];
    bool follows;
    {
      std::lock_guard lock(record->mu);
      follows = (record->documentary == alert.jiaoyi && record->password == task_password) ||
                record->documentary == kFollowAllSignals;
    }
    if (!follows) continue;
    if (!pool) pool = trade_pool();
    TradeAccount account = trade_account(record, i + 1);
    const bool posted = pool->post(job_key(record.get(), alert.jiaoyi),
                                   [account = std::move(account), task, alert] {
                                     try {
                                       execute_trade_signal(account, *task, alert);
                                     } catch (const std::exception& e) {
                                       append_log(account.log_index(),
                                                  std::string("\r\n交易出错：") + e.what());
                                     }
                                   });
    if (!posted) append_log(i + 1, "\r\n程序正在退出，交易信号未执行：" + alert.order_action);
  }
}

void wait_trade_jobs_idle() {
  std::shared_ptr<KeyedWorkerPool> pool;
  {
    std::lock_guard lock(g_pool_mu);
    pool = g_trade_pool;
  }
  if (pool) pool->wait_idle();
}

void stop_trading_core() {
  std::shared_ptr<KeyedWorkerPool> pool;
  {
    std::lock_guard lock(g_pool_mu);
    pool.swap(g_trade_pool);
  }
  stop_pending_order_watcher();
  if (pool) pool->stop();
}

std::string replace_substrings(std::string_view text, std::string_view find,
                               std::string_view replacement, int count, int start,
                               bool case_sensitive) {
  if (find.empty()) return std::string(text);
  size_t pos = start > 1 ? static_cast<size_t>(start - 1) : 0;
  if (pos > text.size()) return std::string(text);
  std::string out(text.substr(0, pos));
  int done = 0;
  while (pos < text.size()) {
    const bool may = count <= 0 || done < count;
    // A match begins on a character, never inside a UTF-8 sequence.
    const bool boundary = (static_cast<unsigned char>(text[pos]) & 0xC0) != 0x80;
    if (may && boundary && match_at(text, pos, find, case_sensitive)) {
      out += replacement;
      pos += find.size();
      ++done;
    } else {
      out += text[pos++];
    }
  }
  return out;
}

std::string replace_substrings(std::string_view text,
                               const std::vector<std::pair<std::string, std::string>>& pairs,
                               int count, int start, bool case_sensitive) {
  std::string out(text);
  for (const auto& [find, replacement] : pairs)
    out = replace_substrings(out, find, replacement, count, start, case_sensitive);
  return out;
}

}  // namespace korvex
