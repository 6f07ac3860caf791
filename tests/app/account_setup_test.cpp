/*
 * Tests that account_setup_jobs takes each loaded account's credentials when the jobs are built,
 * and that each job sends the position mode and then the leverage to a fake exchange.
 * start_account_setup runs the jobs on background threads, while configure_account_for_coin runs
 * one in the caller. WaitingLogSink turns run-log entries into "name: text" lines so a test can
 * wait for the threads and check each account's outcome in order. The fixture points
 * g_okx_base_url at the fake exchange and clears g_accounts, and TearDown restores both.
 */
#include "app/account_setup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_exchange.h"
#include "trading/records.h"
#include "trading/run_log.h"

namespace korvex::account_setup_test {

using namespace std::chrono_literals;

// Keeps the entries (oldest first, by account name) and lets a test wait for
// a number of them.
class WaitingLogSink : public LogSink {
 public:
  // Only box 0 is kept. It takes the name between "\r\n[" and "]==>" and the text after the arrow,
  // less the 4 trailing characters. For "x\r\n[bob]==>ok\r\n\r\n", open is 1 and arrow is 7, so
  // the name is substr(4, 3) "bob" and the text is substr(11, 17-7-8) "ok".
  void insert_entry(int box, const std::string& entry) override {
    if (box != 0) return;
    std::lock_guard lock(mu_);
    // "...\r\n[name]==>text\r\n\r\n"
    const size_t open = entry.find("\r\n[");
    const size_t arrow = entry.find("]==>", open);
    lines_.push_back(entry.substr(open + 3, arrow - open - 3) + ": " +
                     entry.substr(arrow + 4, entry.size() - arrow - 4 - 4));
    // Notifies under the lock after the push, so a wait_for predicate that runs next sees the new
    // line.
    cv_.notify_all();
  }
  bool wait_for(size_t count) {
    std::unique_lock lock(mu_);
    // Returns false after 10 s instead of blocking, so ASSERT_TRUE fails when too few lines
    // arrive.
    return cv_.wait_for(lock, 10s, [&] { return lines_.size() >= count; });
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  // Works on a copy taken by lines(), so it keeps no lock while it filters. The prefix "name: " is
  // matched only at position 0 and then stripped.
  std::vector<std::string> lines_of(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& line : lines())
      if (line.rfind(name + ": ", 0) == 0) out.push_back(line.substr(name.size() + 2));
    return out;
  }

 private:
  // Mutable so the const lines() can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

class AccountSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    // Saves the URL before redirecting it so TearDown can put it back.
    saved_url_ = g_okx_base_url;
    g_okx_base_url = exchange_.base_url();
    g_accounts.clear();
    set_log_sink(log_);
  }
  void TearDown() override {
    // The sink is detached before the accounts are cleared.
    set_log_sink(nullptr);
    g_accounts.clear();
    g_okx_base_url = saved_url_;
  }

  // Derives every credential from the name, so requests_of(name + "-key") finds that account's
  // requests. The same triple is registered with the fake exchange so it accepts the signed
  // requests.
  void add_account(const std::string& name) {
    auto a = std::make_shared<AccountRecord>();
    a->name = name;
    a->apikey = name + "-key";
    a->PASSPHRASE = name + "-pass";
    a->Skey = name + "-secret";
    exchange_.add_account(a->apikey, a->Skey, a->PASSPHRASE);
    g_accounts.append(a);
  }

  // The exchange's requests of one key as "path body".
  std::vector<std::string> requests_of(const std::string& apikey) const {
    std::vector<std::string> out;
    for (const auto& r : exchange_.requests())
      if (r.header("OK-ACCESS-KEY") == apikey) out.push_back(r.method + " " + r.path + " " + r.body);
    return out;
  }

  fake::FakeExchange exchange_;
  std::shared_ptr<WaitingLogSink> log_ = std::make_shared<WaitingLogSink>();

 private:
  std::string saved_url_;
};

TEST_F(AccountSetup, OneThreadPerAccountSetsPositionModeThenLeverage) {
  add_account("alice");
  add_account("bob");
  auto jobs = account_setup_jobs("BTC-USDT-SWAP", "15", "isolated");
  ASSERT_EQ(jobs.size(), 2u);
  // The credentials are taken now: a later change of the record is not sent.
  g_accounts.at(1)->apikey = "changed";

  // One started job per account, so 2.
  EXPECT_EQ(start_account_setup(std::move(jobs)), 2u);
  // Two lines per account, position mode and leverage, so 4 lines mean both threads finished.
  ASSERT_TRUE(log_->wait_for(4));

  for (const std::string name : {"alice", "bob"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(requests_of(name + "-key"),
              (std::vector<std::string>{
                  "POST /api/v5/account/set-position-mode {\"posMode\":\"net_mode\"}",
                  "POST /api/v5/account/set-leverage "
                  "{\"instId\":\"BTC-USDT-SWAP\",\"lever\":\"15\",\"mgnMode\":\"isolated\",\"posSide\":\"\"}"}));
    EXPECT_EQ(log_->lines_of(name), (std::vector<std::string>{"设置持仓模式成功", "设置持仓杠杠成功"}));
    EXPECT_EQ(exchange_.position_mode(name + "-key"), "net_mode");
    EXPECT_EQ(exchange_.leverage(name + "-key", "BTC-USDT-SWAP"), "15");
  }
}

TEST_F(AccountSetup, RefusalsAndFailuresAreLoggedAndTheLeverageIsStillSent) {
  add_account("alice");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string leverage;
    std::vector<std::string> log;
  };
  const Case cases[] = {
      {"leverage the exchange refuses", [] {}, "abc", {"设置持仓模式成功", "设置持仓杠杠错误Parameter lever error"}},
      {"position mode refused",
       [&] { exchange_.fail_requests("/api/v5/account/set-position-mode", "59000", "Setting failed. Cancel any open orders"); },
       "20",
       {"设置持仓错误Setting failed. Cancel any open orders", "设置持仓杠杠成功"}},
      {"connection dropped",
       [&] { exchange_.set_fault("/api/v5/account/set-position-mode", fake::Fault::drop, 1); },
       "20",
       {"设置持仓错误712 服务器未响应!", "设置持仓杠杠成功"}},
      {"garbage reply",
       [&] { exchange_.set_fault("/api/v5/account/set-leverage", fake::Fault::garbage, 1); },
       "20",
       {"设置持仓模式成功", "设置持仓杠杠错误交易所返回的数据无法解析"}},
      {"HTTP 500",
       [&] { exchange_.set_fault("/api/v5/account/set-leverage", fake::Fault::http_500, 1); },
       "20",
       {"设置持仓模式成功", "设置持仓杠杠错误500 Internal Server Error"}},
  };
  // The sink keeps alice's lines across cases, so seen marks where the current case's lines begin.
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the requests so requests_of sees only this case's requests.
    exchange_.clear_requests();
    c.arrange();
    auto jobs = account_setup_jobs("ETH-USDT-SWAP", c.leverage, "cross");
    ASSERT_EQ(jobs.size(), 1u);
    // Runs in the calling thread, so the requests and log lines are complete when it returns.
    configure_account_for_coin(jobs[0]);
    // Both requests went out whatever the first one's outcome.
    const auto sent = requests_of("alice-key");
    ASSERT_GE(sent.size(), 1u);
    EXPECT_NE(sent.back().find("set-leverage"), std::string::npos);
    const auto lines = log_->lines_of("alice");
    // Each case adds exactly two lines, even when the first request failed.
    ASSERT_EQ(lines.size(), seen + 2);
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(seen), lines.end()), c.log);
    seen = lines.size();
  }
}

}  // namespace korvex::account_setup_test
