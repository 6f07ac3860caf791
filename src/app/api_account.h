// Adding an OKX API account, and the check of every account's API key: the
// logic behind the API-account dialog and the "验证账号" button, without
// widgets.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/store.h"
#include "trading/okx_client.h"
#include "trading/records.h"
#include "util/thread_helpers.h"

namespace korvex {

// Texts of the submit, in the order of its checks.
inline constexpr std::string_view kAccountNameTakenText = "该用户备注已经添加过！";
inline constexpr std::string_view kAccountNameRequiredText = "用户备注必填";
inline constexpr std::string_view kApikeyRequiredText = "apikey必填";
inline constexpr std::string_view kPassphraseRequiredText = "PASSPHRASE必填";
inline constexpr std::string_view kSkeyRequiredText = "skey必填";
inline constexpr std::string_view kAccountAddedText = "添加成功";

// What the key check writes after the account's name.
inline constexpr std::string_view kKeyCorrectText = "==>API正确";
inline constexpr std::string_view kKeyWrongText = "==>API错误，请检查";
inline constexpr std::string_view kKeyCheckFailedText = "==>API验证失败，网络错误";

// The message of the first submit check that `form` (the dialog's five
// boxes, as typed) fails, or the empty text when it passes them all.
// `name_taken`: an account of that name is loaded or stored.
std::string_view first_failed_account_check(const NewAccount& form, bool name_taken);

struct AddAccountOutcome {
  std::string message;  // what the message box shows
  bool added = false;   // a row was stored: the accounts are to be reloaded
};

// The submit of the dialog: the checks in order, then the insert with the
// three secrets protected. Nothing is trimmed; nothing is stored when a
// check fails or the secrets cannot be protected.
AddAccountOutcome add_api_account(Store& store, const NewAccount& form);

enum class KeyCheckResult { correct, wrong, failed };

// The exchange's codes of a rate limit or a fault on its side: the key was
// not judged.
inline constexpr std::string_view kKeyCheckBusyCodes[] = {"50011", "50013", "50026"};

struct KeyCheckVerdict {
  KeyCheckResult result = KeyCheckResult::failed;
  std::string reason;  // a refused key: the exchange's msg

  bool operator==(const KeyCheckVerdict&) const = default;
};

// The exchange's answer to the signed positions request: code "0" is a
// working key; a rate limit or a server-side fault (HTTP 429 or 5xx, or one
// of kKeyCheckBusyCodes) leaves the key unchecked, as does no answer or one
// that is not a reply of the exchange; any other code is a refused key,
// with the exchange's msg as the reason. `http_status` 0: not known.
KeyCheckVerdict classify_key_reply(std::string_view reply, int http_status = 0);

// name + the text of the result; a refused key's reason follows its text
// after "：".
std::string key_check_line(std::string_view name, const KeyCheckVerdict& verdict);

// One signed request with the account's credentials and one run-log line
// under "初始信息".
KeyCheckResult test_account_key(std::string_view apikey, std::string_view passphrase,
                                std::string_view skey, std::string_view name);

// What the check needs of one account, copied when the pass starts so a
// reload or deletion meanwhile cannot change what is tested.
struct AccountKeys {
  std::string name;
  OkxCredentials credentials;
};
std::vector<AccountKeys> snapshot_account_keys(const AccountArray& accounts = g_accounts);

// Tests the accounts one after another, without a pause.
void test_all_accounts(const std::vector<AccountKeys>& accounts);

// The check thread's entry.
void test_accounts_thread(const std::vector<AccountKeys>& accounts);

// Takes the snapshot on the calling thread and runs the pass on a thread of
// its own; returns at once. 0 when no thread could be started.
ThreadId start_key_check(const AccountArray& accounts = g_accounts);

}  // namespace korvex
