/*
 * Validates and stores a new API account, and checks every account's key against the exchange.
 * add_api_account tests the name against both the loaded accounts and the database, then runs
 * first_failed_account_check, then the insert. The key check copies each account's name and
 * credentials under its lock, and one registered thread sends a signed positions request per
 * account in turn, turning each reply into a verdict with classify_key_reply and into a run-log
 * line with key_check_line.
 */
#include "app/api_account.h"

#include <utility>

#include "trading/exchange_reply.h"
#include "trading/run_log.h"

namespace korvex {

std::string_view first_failed_account_check(const NewAccount& form, bool name_taken) {
  if (name_taken) return kAccountNameTakenText;
  if (form.name.empty()) return kAccountNameRequiredText;
  if (form.apikey.empty()) return kApikeyRequiredText;
  if (form.passphrase.empty()) return kPassphraseRequiredText;
  if (form.skey.empty()) return kSkeyRequiredText;
  // The empty view means every check passed; callers test empty() rather than compare texts.
  return {};
}

AddAccountOutcome add_api_account(Store& store, const NewAccount& form) {
  // A row stored but not loaded yet (a reload still running) counts too: the
  // loader takes only the first row of a name, so a second row would never
  // be loaded.
  const bool taken = account_name_loaded(form.name) == 1 || store.account_name_stored(form.name);
  if (std::string_view failed = first_failed_account_check(form, taken); !failed.empty())
    return {std::string(failed), false};
  InsertResult inserted = store.insert_account(form);
  if (!inserted.ok) return {std::move(inserted.error_message), false};
  return {std::string(kAccountAddedText), true};
}

KeyCheckVerdict classify_key_reply(std::string_view reply, int http_status) {
  // A busy or failing exchange says nothing about the key: calling it wrong
  // would have the trader delete a key that works.
  if (http_status == 429 || http_status >= 500) return {KeyCheckResult::failed, {}};
  const ExchangeReply parsed(reply);
  const std::string code = parsed.parsed() ? parsed.text("code") : std::string();
  // A reply that did not parse or carries no code is treated like no answer: failed, not wrong.
  if (code.empty()) return {KeyCheckResult::failed, {}};
  if (code == "0") return {KeyCheckResult::correct, {}};
  // The busy codes are tested only after "0", so "50011" gives failed with no reason, while a code
  // outside the list, such as "50111", falls through to wrong with the msg.
  for (std::string_view busy : kKeyCheckBusyCodes)
    if (code == busy) return {KeyCheckResult::failed, {}};
  return {KeyCheckResult::wrong, parsed.text("msg")};
}

std::string key_check_line(std::string_view name, const KeyCheckVerdict& verdict) {
  std::string line(name);
  switch (verdict.result) {
    case KeyCheckResult::correct:
      line += kKeyCorrectText;
      break;
    case KeyCheckResult::wrong:
      line += kKeyWrongText;
      // The full-width colon is added only when the exchange gave a reason.
      if (!verdict.reason.empty()) line += "：" + verdict.reason;
      break;
    case KeyCheckResult::failed:
      line += kKeyCheckFailedText;
      break;
  }
  return line;
}

KeyCheckResult test_account_key(std::string_view apikey, std::string_view passphrase,
                                std::string_view skey, std::string_view name) {
  const OkxCredentials credentials{std::string(apikey), std::string(passphrase), std::string(skey)};
  int http_status = 0;
  // Only the reply's code, msg and HTTP status are used; the positions themselves are not read.
  const std::string reply = okx_get_positions("", credentials, &http_status);
  const KeyCheckVerdict verdict = classify_key_reply(reply, http_status);
  // Log index 0 puts the line under the general heading rather than under one account's.
  append_log(0, key_check_line(name, verdict));
  return verdict.result;
}

std::vector<AccountKeys> snapshot_account_keys(const AccountArray& accounts) {
  std::vector<AccountKeys> keys;
  for (const auto& account : accounts.snapshot()) {
    // The account's lock is held only while its fields are copied, so a concurrent edit cannot
    // yield a mixed set of credentials.
    std::lock_guard lock(account->mu);
    keys.push_back({account->name, {account->apikey, account->PASSPHRASE, account->Skey}});
  }
  return keys;
}

void test_all_accounts(const std::vector<AccountKeys>& accounts) {
  for (const AccountKeys& account : accounts)
    test_account_key(account.credentials.apikey, account.credentials.PASSPHRASE, account.credentials.Skey,
                     account.name);
}

void test_accounts_thread(const std::vector<AccountKeys>& accounts) { test_all_accounts(accounts); }

ThreadId start_key_check(const AccountArray& accounts) {
  // The lambda owns the copied keys, so they stay alive on the thread after start_key_check
  // returns.
  return start_registered_thread([keys = snapshot_account_keys(accounts)] { test_accounts_thread(keys); });
}

}  // namespace korvex
