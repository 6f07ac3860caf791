// The account a trading step works for, and what the step tells the account's
// trader: its run-log entries and the notices to its robot.
//
// Every step takes a TradeAccount: the account's credentials copied once when
// the job started, so a row changed or deleted meanwhile cannot change the
// requests of a trade in flight. No lock is held during a request.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "trading/okx_client.h"
#include "trading/records.h"

namespace korvex {

// The account a trading step works for.
struct TradeAccount {
  size_t index = 0;                        // 1-based index in g_accounts when taken
  std::shared_ptr<AccountRecord> record;   // null when there is no such account
  OkxCredentials credentials;

  // The account's index now (rows may have moved since), for the run log.
  size_t log_index() const;
};

// Writes a run-log entry for the account: under its index now, or under its
// name when it was deleted meanwhile.
void append_account_log(const TradeAccount& account, std::string_view text);

// Snapshot of account `index` of g_accounts (an empty one when there is none).
TradeAccount trade_account(size_t index);
TradeAccount trade_account(std::shared_ptr<AccountRecord> record, size_t index);

// Sends "量化运行提醒：" + now + account name + text to the account's robot.
// The notice is queued on the program's DingTalk notifier; a robot never
// registered (handle 0) gets nothing. A notice the notifier cannot take
// (queue full, exiting) leaves a run-log entry.
void send_trade_notice(const TradeAccount& account, std::string_view text);
// Blocks (for at most 10 s) until every queued notice has been sent (tests).
void wait_trade_notices_idle();

}  // namespace korvex
