/*
 * Sends the two exchange set-up requests for one account and coin, position mode and then
 * leverage, and writes each reply's outcome to the run log under the account's log index.
 * account_setup_jobs builds one job per loaded account from a snapshot of g_accounts, numbering
 * them from 1, and start_account_setup moves each job into its own registered thread, which runs
 * configure_account_for_coin.
 */
#include "app/account_setup.h"

#include "trading/exchange_reply.h"
#include "trading/run_log.h"
#include "util/thread_helpers.h"

namespace korvex {

namespace {

// Writes the outcome of one set-up request for the job's account.
void log_outcome(const AccountSetupJob& job, const std::string& reply, const std::string& status,
                 std::string_view success, std::string_view failure) {
  const size_t index = job.account.log_index();
  ExchangeReply parsed(reply);
  if (!parsed.parsed()) {
    // Nothing came back that the exchange could have meant: say why.
    const bool transport = status.rfind("200", 0) != 0;
    append_log(index, std::string(failure) + (transport ? status : std::string(kLogReplyNotJson)));
    return;
  }
  // Code "0" is the exchange's success; any other code logs the failure prefix followed by the
  // exchange's msg.
  if (parsed.text("code") == "0") {
    append_log(index, success);
  } else {
    append_log(index, std::string(failure) + log_value(parsed.text("msg")));
  }
}

}  // namespace

void set_position_mode(const AccountSetupJob& job) {
  std::string status;
  const std::string reply = okx_set_position_mode("net_mode", job.account.credentials, &status);
  log_outcome(job, reply, status, kLogPositionModeSet, kLogPositionModeError);
}

void set_leverage(const AccountSetupJob& job) {
  std::string status;
  const std::string reply =
      okx_set_leverage(job.instrument, job.leverage, job.margin_mode, {}, job.account.credentials, &status);
  log_outcome(job, reply, status, kLogLeverageSet, kLogLeverageError);
}

void configure_account_for_coin(const AccountSetupJob& job) {
  // Leverage is sent whatever the position-mode reply was; each step writes its own log line.
  set_position_mode(job);
  set_leverage(job);
}

void configure_account_thread_entry(AccountSetupJob job) { configure_account_for_coin(job); }

std::vector<AccountSetupJob> account_setup_jobs(std::string_view instrument, std::string_view leverage,
                                                std::string_view margin_mode) {
  std::vector<AccountSetupJob> jobs;
  const auto accounts = g_accounts.snapshot();
  for (size_t i = 0; i < accounts.size(); ++i)
    jobs.push_back({trade_account(accounts[i], i + 1), std::string(instrument), std::string(leverage),
                    std::string(margin_mode)});
  return jobs;
}

size_t start_account_setup(std::vector<AccountSetupJob> jobs) {
  size_t started = 0;
  for (auto& job : jobs)
    if (start_registered_thread([job = std::move(job)]() mutable { configure_account_thread_entry(std::move(job)); }) != 0)
      ++started;
  return started;
}

}  // namespace korvex
