/*
 * Builds the per-trade account snapshot and routes what a trade reports about it. Run-log entries
 * go under the account's current index, or under its name once the row is gone. Notices are queued
 * to the account's DingTalk robot. The name and robot handle are read under the record's lock,
 * which is released before any log write or post.
 */
#include "trading/trade_account.h"

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "trading/dingtalk.h"
#include "trading/run_log.h"
#include "util/clock.h"

namespace korvex {

namespace {

void log_for(const TradeAccount& account, std::string_view text) { append_account_log(account, text); }

}  // namespace

size_t TradeAccount::log_index() const {
  // Without a record there is nothing to look up, so the index taken at snapshot time is used.
  if (!record) return index;
  return g_accounts.index_of(record.get());
}

void append_account_log(const TradeAccount& account, std::string_view text) {
  if (!account.record) {
    append_log(account.index, text);
    return;
  }
  // index_of returns 0 when the record is no longer in g_accounts, so 0 means the row was deleted.
  // Any other value is the 1-based index now, which may differ from account.index if rows moved.
  if (const size_t index = g_accounts.index_of(account.record.get()); index != 0) {
    append_log(index, text);
    return;
  }
  // Deleted while its trade ran: the entry still names the account.
  std::string name;
  {
    std::lock_guard lock(account.record->mu);
    name = account.record->name;
  }
  append_log_named(name, text);
}

TradeAccount trade_account(std::shared_ptr<AccountRecord> record, size_t index) {
  TradeAccount account;
  account.index = index;
  if (record) account.credentials = okx_credentials_of(*record);
  account.record = std::move(record);
  return account;
}

TradeAccount trade_account(size_t index) { return trade_account(g_accounts.at(index), index); }

// ---- Notices ----

void wait_trade_notices_idle() { dingtalk_notifier().wait_idle(std::chrono::seconds(10)); }

void send_trade_notice(const TradeAccount& account, std::string_view text) {
  if (!account.record) return;
  std::string name;
  int32_t handle = 0;
  {
    std::lock_guard lock(account.record->mu);
    name = account.record->name;
    handle = account.record->robot_handle;
  }
  // A robot that was never registered gets nothing.
  if (handle == 0) return;
  std::string content = "量化运行提醒：\r\n" + datetime_text(current_clock().now()) + "\r\n账号备注：" +
                        name + "\r\n" + std::string(text) + "\r\n";
  // Queued: a slow robot never delays the trade that reports to it.
  if (!dingtalk_post_text(handle, std::move(content)))
    log_for(account, "\r\n钉钉通知队列已满或已停止，本条通知未发送");
}

}  // namespace korvex
