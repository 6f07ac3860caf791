// Account set-up on the exchange: every save of the task editor sets each
// account to net position mode and sets the instrument's leverage with the
// page's margin mode, one thread per account, each outcome in the run log.
//
// A job carries a snapshot taken at save time (the account's credentials,
// the leverage text and the margin mode), so no thread reads a widget and a
// second save cannot change what a running job sends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "trading/okx_client.h"
#include "trading/trade_account.h"

namespace korvex {

inline constexpr std::string_view kLogPositionModeSet = "设置持仓模式成功";
inline constexpr std::string_view kLogPositionModeError = "设置持仓错误";
inline constexpr std::string_view kLogLeverageSet = "设置持仓杠杠成功";
inline constexpr std::string_view kLogLeverageError = "设置持仓杠杠错误";
// Follows an error prefix when the exchange answered something that is not JSON.
inline constexpr std::string_view kLogReplyNotJson = "交易所返回的数据无法解析";

struct AccountSetupJob {
  TradeAccount account;      // the record (for the log's name) and its credentials
  std::string instrument;    // coin + "-USDT-SWAP"
  std::string leverage;      // as typed on the page
  std::string margin_mode;   // "cross" or "isolated"
};

// Each sends its request and writes the outcome for the job's account.
void set_position_mode(const AccountSetupJob& job);
void set_leverage(const AccountSetupJob& job);
// Position mode, then leverage (also after a refused position mode).
void configure_account_for_coin(const AccountSetupJob& job);
// The body of a set-up thread.
void configure_account_thread_entry(AccountSetupJob job);

// One job per account of g_accounts, snapshots taken now.
std::vector<AccountSetupJob> account_setup_jobs(std::string_view instrument, std::string_view leverage,
                                                std::string_view margin_mode);
// Starts one registered thread per job; returns how many started.
size_t start_account_setup(std::vector<AccountSetupJob> jobs);

}  // namespace korvex
