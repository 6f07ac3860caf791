/*
 * Tests how add_api_account handles a new-account form. It checks the fields in a fixed order
 * against both loaded and stored names, stores the boxes as typed with the secrets protected, and
 * reports database or key-file failures. Other tests check how classify_key_reply sorts an
 * exchange reply and HTTP status into correct, wrong or failed, and how key_check_line words the
 * result. The key-check tests run test_account_key against a fake exchange and expect one log line
 * per account from a snapshot taken at the start. ApiAccountTest reads and writes the scratch
 * database through raw_. KeyCheckTest redirects the exchange URL and joins every started thread in
 * TearDown.
 */
#include "app/api_account.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <thread>

#include "app_test_util.h"
#include "scratch_database_test.h"
#include "support/fake_exchange.h"
#include "trading/run_log.h"
#include "util/thread_helpers.h"

namespace korvex {
namespace {

class ApiAccountTest : public test::ScratchDatabaseTest {
 protected:
  void SetUp() override {
    // Globals are cleared before the base SetUp so no earlier test's accounts or tasks affect the
    // name checks.
    g_accounts.clear();
    g_tasks.clear();
    ASSERT_NO_FATAL_FAILURE(ScratchDatabaseTest::SetUp());
    store_ = std::make_unique<Store>(boxes_, secrets_);
    ASSERT_TRUE(store_->open_database(path_, std::chrono::milliseconds(0)));
  }
  void TearDown() override {
    // The Store is destroyed before the log sink and accounts are reset.
    store_.reset();
    set_log_sink(nullptr);
    g_accounts.clear();
  }

  int64_t user_rows() {
    SqliteStatement st = raw_.prepare(R"(SELECT count(*) AS n FROM "user")");
    // Returns -1 when no row comes back, so a broken query cannot pass for a count.
    return st.step() == SqliteStatement::Step::Row ? st.integer("n") : -1;
  }
  void store_plain_user(const std::string& name) {
    // Writes a row straight into the table without loading it, so the name is stored but absent
    // from g_accounts.
    SqliteStatement st = raw_.prepare(R"(INSERT INTO "user" ("name", "apikey") VALUES (?, 'k'))");
    st.bind(1, name);
    ASSERT_TRUE(st.run());
  }
  void load_account_named(const std::string& name) {
    // Only the name is set, since the name check looks at nothing else.
    auto a = std::make_shared<AccountRecord>();
    a->name = name;
    g_accounts.append(a);
  }

  test::SilentBoxes boxes_;
  std::unique_ptr<Store> store_;
};

TEST_F(ApiAccountTest, SubmitChecksRunInOrderAndStoreNothingOnFailure) {
  load_account_named("loaded");
  store_plain_user("stored");
  // Counts the "stored" row, so the final comparison shows that no case added a row.
  const int64_t rows_before = user_rows();
  struct {
    NewAccount form;
    std::string_view message;
  } cases[] = {
      // The name check comes first, even before the empty boxes.
      {{"loaded", "", "", "", ""}, kAccountNameTakenText},
      // Stored but not loaded yet (a reload still running).
      {{"stored", "", "", "", ""}, kAccountNameTakenText},
      {{"", "", "", "", ""}, kAccountNameRequiredText},
      {{"", "api", "pp", "sk", "tok"}, kAccountNameRequiredText},
      {{"new", "", "", "", ""}, kApikeyRequiredText},
      {{"new", "api", "", "", "tok"}, kPassphraseRequiredText},
      {{"new", "api", "pp", "", "tok"}, kSkeyRequiredText},
  };
  // Each case must be refused with its exact message. The expectations below fix the wording of
  // each text.
  for (const auto& c : cases) {
    const AddAccountOutcome outcome = add_api_account(*store_, c.form);
    EXPECT_EQ(outcome.message, c.message) << c.form.name << "/" << c.form.apikey;
    EXPECT_FALSE(outcome.added);
  }
  EXPECT_EQ(user_rows(), rows_before);
  EXPECT_EQ(kAccountNameTakenText, "该用户备注已经添加过！");
  EXPECT_EQ(kAccountNameRequiredText, "用户备注必填");
  EXPECT_EQ(kApikeyRequiredText, "apikey必填");
  EXPECT_EQ(kPassphraseRequiredText, "PASSPHRASE必填");
  EXPECT_EQ(kSkeyRequiredText, "skey必填");
}

TEST_F(ApiAccountTest, SubmitStoresTheBoxesAsTypedWithSecretsProtected) {
  load_account_named("alice");
  // Differs from a loaded name only by a trailing space: a new account.
  const NewAccount form{"alice ", " api-1 ", " pass phrase ", "secret-1 ", ""};
  const AddAccountOutcome outcome = add_api_account(*store_, form);
  EXPECT_EQ(outcome.message, "添加成功");
  EXPECT_TRUE(outcome.added);

  SqliteStatement row = raw_.prepare(R"(SELECT * FROM "user")");
  ASSERT_EQ(row.step(), SqliteStatement::Step::Row);
  EXPECT_EQ(row.text("name"), "alice ");
  EXPECT_EQ(row.text("apikey"), " api-1 ");
  EXPECT_EQ(row.text("ddapi"), "");  // no robot token: the empty text
  // For each secret column, the stored value must start with kProtectedPrefix and must not contain
  // the typed text. Unprotecting it with the column's name must give back the typed value.
  for (auto [column, typed] : {std::pair{"PASSPHRASE", form.passphrase}, std::pair{"Skey", form.skey}}) {
    const std::string stored = row.text(column);
    EXPECT_EQ(stored.rfind(kProtectedPrefix, 0), 0u) << column;
    EXPECT_EQ(stored.find(typed), std::string::npos) << column;
    const SecretBox::Opened opened = secrets_.unprotect(stored, column);
    EXPECT_TRUE(opened.ok);
    EXPECT_EQ(opened.value, typed);
  }

  // A second submit of the same dialog contents is refused at once.
  EXPECT_EQ(add_api_account(*store_, form).message, kAccountNameTakenText);

  // The reload brings the new account in with its secrets in plain.
  const AccountLoad load = store_->load_accounts();
  ASSERT_EQ(load.added.size(), 1u);
  EXPECT_EQ(load.added[0][0], "alice ");
  auto loaded = g_accounts.at(2);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->PASSPHRASE, " pass phrase ");
  EXPECT_EQ(loaded->Skey, "secret-1 ");
}

TEST_F(ApiAccountTest, RobotTokenIsProtectedToo) {
  ASSERT_TRUE(add_api_account(*store_, {"bob", "api", "pp", "sk", "robot-token"}).added);
  SqliteStatement row = raw_.prepare(R"(SELECT "ddapi" FROM "user")");
  ASSERT_EQ(row.step(), SqliteStatement::Step::Row);
  const std::string stored = row.text("ddapi");
  EXPECT_EQ(stored.rfind(kProtectedPrefix, 0), 0u);
  EXPECT_EQ(secrets_.unprotect(stored, "ddapi").value, "robot-token");
}

TEST_F(ApiAccountTest, WithoutAKeyFileNothingIsStoredAndThePathIsNamed) {
  // The key's folder cannot be made: a file stands in its place.
  const auto blocker = dir_.path() / "blocked";
  { std::ofstream(blocker) << "x"; }
  SecretBox unusable(blocker / "secret.key");
  Store store(boxes_, unusable);
  ASSERT_TRUE(store.open_database(path_, std::chrono::milliseconds(0)));
  const AddAccountOutcome outcome = add_api_account(store, {"carol", "api", "pp", "sk", ""});
  EXPECT_FALSE(outcome.added);
  // The failure message must name the key path, and the row count stays at 0.
  EXPECT_NE(outcome.message.find((blocker / "secret.key").string()), std::string::npos) << outcome.message;
  EXPECT_EQ(user_rows(), 0);
}

TEST_F(ApiAccountTest, AFailedInsertReportsTheDatabaseMessage) {
  // With the table dropped, the insert fails and the message carries the database's own error
  // text.
  ASSERT_TRUE(raw_.exec_script(R"(DROP TABLE "user")"));
  const AddAccountOutcome outcome = add_api_account(*store_, {"dave", "api", "pp", "sk", ""});
  EXPECT_FALSE(outcome.added);
  EXPECT_NE(outcome.message.find("no such table"), std::string::npos) << outcome.message;
}

// classify_key_reply gives "correct" for code "0" and "wrong" for authentication codes, with msg
// as the reason. An HTTP 429 or 5xx gives "failed" whatever the body says, and so do the busy or
// system codes whatever the status. A body that is not JSON, has no code or is not an object also
// gives "failed". With status 0 the body alone decides.
TEST(KeyCheckReply, ABusyExchangeIsNoVerdictARefusalNamesItsReason) {
  using R = KeyCheckResult;
  struct {
    std::string_view reply;
    int status;
    KeyCheckVerdict verdict;
  } cases[] = {
      {R"({"code":"0","msg":"","data":[]})", 200, {R::correct, ""}},
      {R"({"code":"50111","msg":"Invalid OK-ACCESS-KEY.","data":[]})", 401, {R::wrong, "Invalid OK-ACCESS-KEY."}},
      {R"({"code":"50105","msg":"Invalid OK-ACCESS-PASSPHRASE.","data":[]})", 401,
       {R::wrong, "Invalid OK-ACCESS-PASSPHRASE."}},
      {R"({"code":"50113","msg":"Invalid Sign.","data":[]})", 0, {R::wrong, "Invalid Sign."}},
      {R"({"code":"50101","msg":"","data":[]})", 401, {R::wrong, ""}},
      // Rate limit and server-side codes, whatever the HTTP status.
      {R"({"code":"50011","msg":"Too Many Requests","data":[]})", 429, {R::failed, ""}},
      {R"({"code":"50011","msg":"Too Many Requests","data":[]})", 200, {R::failed, ""}},
      {R"({"code":"50013","msg":"Systems are busy","data":[]})", 200, {R::failed, ""}},
      {R"({"code":"50026","msg":"System error","data":[]})", 200, {R::failed, ""}},
      // An HTTP 429 or 5xx, whatever the body says.
      {R"({"code":"50111","msg":"Invalid OK-ACCESS-KEY.","data":[]})", 503, {R::failed, ""}},
      {R"({"code":"1","msg":"x","data":[]})", 429, {R::failed, ""}},
      {"Internal Server Error", 500, {R::failed, ""}},
      {"", 0, {R::failed, ""}},
      {"<html>502 Bad Gateway</html>", 200, {R::failed, ""}},
      {R"({"msg":"no code"})", 200, {R::failed, ""}},
      {"[]", 200, {R::failed, ""}},
  };
  for (const auto& c : cases) {
    const KeyCheckVerdict got = classify_key_reply(c.reply, c.status);
    EXPECT_EQ(got.result, c.verdict.result) << c.reply << " / " << c.status;
    EXPECT_EQ(got.reason, c.verdict.reason) << c.reply << " / " << c.status;
  }
  // An empty reason drops the "：" and the text after it. A failed check says nothing about the
  // key.
  EXPECT_EQ(key_check_line("a", {R::correct, ""}), "a==>API正确");
  EXPECT_EQ(key_check_line("a", {R::wrong, "Invalid Sign."}), "a==>API错误，请检查：Invalid Sign.");
  EXPECT_EQ(key_check_line("a", {R::wrong, ""}), "a==>API错误，请检查");
  EXPECT_EQ(key_check_line("a", {R::failed, ""}), "a==>API验证失败，网络错误");
}

// Lets a test wait for the lines of a check thread.
class WaitableLogSink : public MemoryLogSink {
 public:
  void insert_entry(int box, const std::string& entry) override {
    // The base class stores the entry before the count rises, so a waiter that wakes can already
    // read it.
    MemoryLogSink::insert_entry(box, entry);
    std::lock_guard lock(mu_);
    // Only box 0 entries are counted, the box the key checks write to.
    if (box == 0) ++count_;
    cv_.notify_all();
  }
  bool wait_for_entries(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return count_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t count_ = 0;
};

class KeyCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Thread starts are enabled before each test and again after the join, so each test begins in
    // the same state.
    allow_thread_starts();
    saved_okx_ = g_okx_base_url;
    g_okx_base_url = exchange.base_url();
    g_accounts.clear();
    set_log_sink(log);
  }
  void TearDown() override {
    // Releases connections held by the silence fault so blocked checks can finish, then expects no
    // thread left after 10 s.
    exchange.release_silent_connections();
    EXPECT_EQ(join_all_threads(std::chrono::seconds(10)), 0u);
    allow_thread_starts();
    set_log_sink(nullptr);
    g_accounts.clear();
    g_okx_base_url = saved_okx_;
  }

  // A loaded account; the exchange knows its key unless `known` is false.
  std::shared_ptr<AccountRecord> add(const std::string& name, const std::string& passphrase,
                                     const std::string& secret, bool known = true) {
    auto a = std::make_shared<AccountRecord>();
    a->name = name;
    a->apikey = name + "-key";
    a->PASSPHRASE = passphrase;
    a->Skey = secret;
    // The exchange knows this key with secret "secret" and passphrase "pass", so an account given
    // "wrong" for either fails the check. An unknown key fails on the key itself.
    if (known) exchange.add_account(a->apikey, "secret", "pass");
    g_accounts.append(a);
    return a;
  }

  // The run log's entries, oldest first, as "name|text".
  std::vector<std::string> log_lines() {
    std::vector<std::string> lines;
    // entries(0) is read newest first, so inserting each line at the front gives oldest first.
    // Entries without the "\r\n[" and "]==>" markers are skipped.
    for (const std::string& entry : log->entries(0)) {
      const size_t open = entry.find("\r\n[");
      const size_t close = entry.find("]==>", open);
      if (open == std::string::npos || close == std::string::npos) continue;
      lines.insert(lines.begin(), entry.substr(open + 3, close - open - 3) + "|" +
                                      entry.substr(close + 4, entry.size() - close - 8));
    }
    return lines;
  }

  fake::FakeExchange exchange;
  std::shared_ptr<WaitableLogSink> log = std::make_shared<WaitableLogSink>();
  std::string saved_okx_;
};

TEST_F(KeyCheckTest, OneLinePerAccountUnderTheInitialName) {
  add("good", "pass", "secret");
  add("bad-pass", "wrong", "secret");
  add("bad-secret", "pass", "wrong");
  add("unknown", "pass", "secret", /*known=*/false);
  // Runs the pass in the caller on a snapshot, so all four lines exist when it returns.
  test_all_accounts(snapshot_account_keys());
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "初始信息|good==>API正确",
                             "初始信息|bad-pass==>API错误，请检查：Invalid OK-ACCESS-PASSPHRASE.",
                             "初始信息|bad-secret==>API错误，请检查：Invalid Sign.",
                             "初始信息|unknown==>API错误，请检查：Invalid OK-ACCESS-KEY.",
                         }));
  // Each check is the signed positions request.
  const auto requests = exchange.requests_to("/api/v5/account/positions");
  ASSERT_EQ(requests.size(), 4u);
  // Each check asks for positions with an empty instId.
  EXPECT_EQ(requests[0].target, "/api/v5/account/positions?instId=");
}

TEST_F(KeyCheckTest, ABusyOrFailingExchangeIsANetworkFailure) {
  const auto account = add("acc", "pass", "secret");
  const std::pair<const char*, std::function<void()>> answers[] = {
      {"HTTP 429, rate limit", [&] { exchange.set_fault("/api/v5/account/positions", fake::Fault::http_429_json); }},
      {"HTTP 500", [&] { exchange.set_fault("/api/v5/account/positions", fake::Fault::http_500); }},
      {"HTTP 503 in OKX's envelope",
       [&] { exchange.set_fault("/api/v5/account/positions", fake::Fault::http_503_json); }},
      {"50013 systems busy",
       [&] {
         exchange.fail_requests("/api/v5/account/positions", "50013", "Systems are busy. Please try again later.");
       }},
      {"50026 system error", [&] { exchange.fail_requests("/api/v5/account/positions", "50026", "System error."); }},
      {"not JSON", [&] { exchange.set_fault("/api/v5/account/positions", fake::Fault::garbage); }},
      {"connection dropped", [&] { exchange.set_fault("/api/v5/account/positions", fake::Fault::drop); }},
  };
  // After each fault the faults and errors are cleared, so the next case starts from a working
  // exchange.
  for (const auto& [name, arrange] : answers) {
    SCOPED_TRACE(name);
    arrange();
    EXPECT_EQ(test_account_key(account->apikey, account->PASSPHRASE, account->Skey, "acc"), KeyCheckResult::failed);
    exchange.clear_faults();
    exchange.clear_errors();
  }
  // Every fault gives the same network-failure line.
  EXPECT_EQ(log_lines(), std::vector<std::string>(std::size(answers), "初始信息|acc==>API验证失败，网络错误"));
  // The key itself works.
  EXPECT_EQ(test_account_key(account->apikey, account->PASSPHRASE, account->Skey, "acc"), KeyCheckResult::correct);
}

TEST_F(KeyCheckTest, ThePassTestsTheAccountsAsTheyWereWhenItStarted) {
  // The first check meets a silent exchange; meanwhile the second account is
  // renamed and a third one is loaded.
  add("first", "pass", "secret");
  const auto second = add("second", "pass", "secret");
  // Only the first positions request meets silence, so the second account's check gets a normal
  // reply.
  exchange.set_fault("/api/v5/account/positions", fake::Fault::silence, 1);
  ASSERT_NE(start_key_check(), 0u);
  // Waits until the first check is in flight, so the rename and the new account come after the
  // snapshot.
  ASSERT_TRUE(exchange.wait_for_requests(1));
  {
    // Renames under the record's own mutex.
    std::lock_guard lock(second->mu);
    second->name = "renamed";
  }
  add("third", "pass", "secret");
  exchange.release_silent_connections();
  // Two entries are expected: "renamed" and "third" never appear, because the pass uses the names
  // and accounts it copied at the start.
  ASSERT_TRUE(log->wait_for_entries(2));
  EXPECT_EQ(log_lines(), (std::vector<std::string>{
                             "初始信息|first==>API验证失败，网络错误",
                             "初始信息|second==>API正确",
                         }));
}

TEST_F(KeyCheckTest, NoAccountLogsNothing) {
  // A thread still starts, but with no account it logs nothing and sends no request.
  ASSERT_NE(start_key_check(), 0u);
  EXPECT_EQ(join_all_threads(std::chrono::seconds(10)), 0u);
  EXPECT_TRUE(log->entries(0).empty());
  EXPECT_EQ(exchange.request_count(), 0u);
}

}  // namespace
}  // namespace korvex
