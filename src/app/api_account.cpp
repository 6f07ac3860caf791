#include "app/api_account.h"

#include <utility>

#include "trading/exchange_reply.h"
#include "trading/run_log.h"

namespace korvex {

int account_name_stored(Store& store, std::string_view name) {
  return store.with_database([&](SqliteDb& db) {
    SqliteStatement query = db.prepare(R"(SELECT 1 AS "found" FROM "user" WHERE "name" = ? LIMIT 1)");
    query.bind(1, name);
    return query.step() == SqliteStatement::Step::Row ? 1 : 0;
  });
}

std::string_view first_failed_account_check(const NewAccount& form, bool name_taken) {
  if (name_taken) return kAccountNameTakenText;
  if (form.name.empty()) return kAccountNameRequiredText;
  if (form.apikey.empty()) return kApikeyRequiredText;
  if (form.passphrase.empty()) return kPassphraseRequiredText;
  if (form.skey.empty()) return kSkeyRequiredText;
  return {};
}

AddAccountOutcome add_api_account(Store& store, const NewAccount& form) {
  // A row stored but not loaded yet (a reload still running) counts too: the
  // loader takes only the first row of a name, so a second row would never
  // be loaded.
  const bool taken = account_name_loaded(form.name) == 1 || account_name_stored(store, form.name) == 1;
  if (std::string_view failed = first_failed_account_check(form, taken); !failed.empty())
    return {std::string(failed), false};
  InsertResult inserted = store.insert_account(form);
  if (!inserted.ok) return {std::move(inserted.error_message), false};
  return {std::string(kAccountAddedText), true};
}

KeyCheckResult classify_key_reply(std::string_view reply) {
  const ExchangeReply parsed(reply);
  const std::string code = parsed.parsed() ? parsed.text("code") : std::string();
  if (code.empty()) return KeyCheckResult::failed;
  return code == "0" ? KeyCheckResult::correct : KeyCheckResult::wrong;
}

std::string key_check_line(std::string_view name, KeyCheckResult result) {
  std::string line(name);
  switch (result) {
    case KeyCheckResult::correct:
      line += kKeyCorrectText;
      break;
    case KeyCheckResult::wrong:
      line += kKeyWrongText;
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
  const KeyCheckResult result = classify_key_reply(okx_get_positions("", credentials));
  append_log(0, key_check_line(name, result));
  return result;
}

std::vector<AccountKeys> snapshot_account_keys(const AccountArray& accounts) {
  std::vector<AccountKeys> keys;
  for (const auto& account : accounts.snapshot()) {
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
  return start_registered_thread([keys = snapshot_account_keys(accounts)] { test_accounts_thread(keys); });
}

}  // namespace korvex
