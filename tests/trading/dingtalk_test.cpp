/*
 * Tests the DingTalk robot sender against a local fake robot. A registered handle, a text and an
 * optional mobile list are trimmed and checked against the handle's keywords, then sent as a JSON
 * body, and the robot's reply decides the result. The fixture points g_dingtalk_base_url at the
 * fake for each test, restores it afterwards and empties g_accounts, so accounts registered by one
 * test do not reach the next. The asynchronous DingTalkNotifier is checked for returning before
 * the robot answers, and for logging each notice its stop leaves unsent.
 */
#include "trading/dingtalk.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/fake_robot.h"
#include "trading/records.h"
#include "trading/run_log.h"
#include "util/clock.h"

namespace korvex {
namespace {

class DingTalk : public ::testing::Test {
 protected:
  // Saves the global base URL before redirecting it, so TearDown can put back whatever value the
  // program had.
  void SetUp() override {
    saved_url_ = g_dingtalk_base_url;
    g_dingtalk_base_url = robot.base_url();
  }
  void TearDown() override {
    g_dingtalk_base_url = saved_url_;
    // Accounts appended by the startup-notice test would otherwise stay in the global list for
    // later tests.
    g_accounts.clear();
  }
  // Defaults to the one keyword the fake robot was built with, so a text containing it passes both
  // this side's check and the robot's.
  int32_t register_robot(const std::string& token, std::vector<std::string> keywords = {"量化"}) {
    return register_dingtalk_robot(token, keywords);
  }

  // The token holds a slash, plus, question mark and equals sign, so the request target shows
  // whether it was percent-encoded; tokens the robot does not know are answered with its error
  // unless add_token made them known.
  fake::FakeRobot robot{"tok/+?=", "量化"};

 private:
  std::string saved_url_;
};

TEST_F(DingTalk, BadHandleOrMissingKeywordSendsNothing) {
  std::string text = "量化运行提醒：x";
  std::string error;
  // Handles start at 1: zero is refused before anything is sent.
  EXPECT_FALSE(dingtalk_send_text(0, text, nullptr, false, &error));
  EXPECT_EQ(error, kDingTalkBadHandle);
  // One past the number of registered robots is out of range too.
  EXPECT_FALSE(dingtalk_send_text(static_cast<int32_t>(dingtalk_robot_count()) + 1, text, nullptr, false, &error));
  EXPECT_EQ(error, kDingTalkBadHandle);

  const int32_t h = register_robot("tok/+?=");
  std::string plain = "  no keyword here ";
  // The text is trimmed in place even when it is refused, so the caller's string comes back
  // without its outer spaces.
  EXPECT_FALSE(dingtalk_send_text(h, plain, nullptr, false, &error));
  EXPECT_EQ(error, kDingTalkKeywordMissing);
  EXPECT_EQ(plain, "no keyword here");
  // Only bytes that trimming removes, so nothing is left to search for a keyword.
  std::string blank = "\xE3\x80\x80 ";
  EXPECT_FALSE(check_keywords(h, blank, nullptr, error));
  EXPECT_EQ(error, kDingTalkNothingToCheck);
  const std::vector<std::string> texts{"a", "b量化"};
  // The same blank text passes once a list is given whose second entry holds the keyword.
  EXPECT_TRUE(check_keywords(h, blank, &texts, error));
  // None of the refusals above reached the robot.
  EXPECT_EQ(robot.request_count(), 0u);

  std::vector<std::string> none;
  // A robot with no keywords is not registered: 0 is the handle refused above.
  EXPECT_EQ(register_dingtalk_robot("t", none), 0);
  std::vector<std::string> eleven(11, "k");
  eleven[0] = "first";
  // Eleven keywords are cut to ten in the caller's vector, and the stored entry holds that same
  // shortened list.
  const int32_t many = register_dingtalk_robot("t", eleven);
  EXPECT_EQ(eleven.size(), 10u);
  DingTalkRobot entry;
  ASSERT_TRUE(dingtalk_robot(many, entry));
  EXPECT_EQ(entry.keywords, eleven);
}

TEST_F(DingTalk, TextArrivesTrimmedAndIntact) {
  const int32_t h = register_robot("tok/+?=");
  // Spaces and the multibyte blank are trimmed at both ends, while the CR LF, quotes, backslash
  // and tab inside stay, including the final CR LF.
  std::string text = " \xE3\x80\x80量化运行提醒：\r\n\"引号\" \\ tab\t\r\n \xE3\x80\x80 ";
  // " 138 " is trimmed in place to "138", and the empty entry is left out of the mobiles sent.
  std::vector<std::string> mobiles{" 138 ", ""};
  std::string error;
  ASSERT_TRUE(dingtalk_send_text(h, text, &mobiles, true, &error)) << error;
  EXPECT_EQ(text, "量化运行提醒：\r\n\"引号\" \\ tab\t\r\n");
  EXPECT_EQ(mobiles[0], "138");
  const auto got = robot.accepted();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].token, "tok/+?=");  // the token travels encoded
  EXPECT_EQ(got[0].content, text);
  EXPECT_EQ(got[0].at_mobiles, std::vector<std::string>{"138"});
  EXPECT_TRUE(got[0].is_at_all);
  const auto request = robot.requests().at(0);
  // The token's slash, plus, question mark and equals sign travel as %2F, %2B, %3F and %3D.
  EXPECT_EQ(request.target, "/robot/send?access_token=tok%2F%2B%3F%3D");
  EXPECT_EQ(request.header("Content-Type"), "application/json;charset=UTF-8");
}

TEST_F(DingTalk, BodyLayout) {
  // Members are separated by CR LF; inside content the quote becomes \" and CR LF becomes the
  // escapes \r\n; an empty mobile list still prints its brackets on two lines.
  EXPECT_EQ(dingtalk_message_body("a\"b\r\n", {}, false),
            "{\r\n\"msgtype\":\"text\",\r\n\"text\":{\r\n\"content\":\"a\\\"b\\r\\n\"\r\n},\r\n\"at\":{\r\n"
            "\"atMobiles\":[\r\n],\r\n\"isAtAll\":false\r\n}\r\n}");
  // Empty entries are skipped: "1", "", "2" yields two array lines, the last without a comma.
  EXPECT_EQ(dingtalk_message_body("x", {"1", "", "2"}, true),
            "{\r\n\"msgtype\":\"text\",\r\n\"text\":{\r\n\"content\":\"x\"\r\n},\r\n\"at\":{\r\n"
            "\"atMobiles\":[\r\n\"1\",\r\n\"2\"\r\n],\r\n\"isAtAll\":true\r\n}\r\n}");
}

TEST_F(DingTalk, RobotAnswersDecideTheResult) {
  std::string error;
  std::string text = "量化 ok";
  // Each send registers a fresh handle; the error is the robot's own message, still inside its
  // JSON quotes.
  EXPECT_FALSE(dingtalk_send_text(register_robot("unknown"), text, nullptr, false, &error));
  EXPECT_EQ(error, "\"token is not exist\"");
  // Our keyword rule passes, the robot's own keyword does not.
  std::string other = "盈利 report";
  // This side checks the handle's keyword list, so the text passes here and is refused only by the
  // robot, which knows a different keyword.
  EXPECT_FALSE(dingtalk_send_text(register_robot("tok/+?=", {"盈利"}), other, nullptr, false, &error));
  EXPECT_EQ(error, "\"keywords not in content\"");
  // A reply that is not JSON fails with kDingTalkBadReply.
  robot.set_non_json(true);
  EXPECT_FALSE(dingtalk_send_text(register_robot("tok/+?="), text, nullptr, false, &error));
  EXPECT_EQ(error, kDingTalkBadReply);
  robot.set_non_json(false);
  EXPECT_TRUE(dingtalk_send_text(register_robot("tok/+?="), text, nullptr, false, &error));
}

TEST_F(DingTalk, StartupNoticeRegistersEveryAccountAgain) {
  // A fixed clock, so the notice text built from clock.now() can be rebuilt below.
  ManualClock clock(std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} + std::chrono::hours{3});
  ScopedClockOverride use(clock);
  for (const char* token : {"tok/+?=", "second"}) {
    auto account = std::make_shared<AccountRecord>();
    account->ddapi = token;
    g_accounts.append(account);
  }
  robot.add_token("second");
  const size_t before = dingtalk_robot_count();
  send_startup_notice();
  // Account indexes start at 1; send_startup_notice stores each account's new handle in
  // robot_handle.
  const int32_t first_a = g_accounts.at(1)->robot_handle;
  EXPECT_EQ(dingtalk_robot_count(), before + 2);
  // One new handle per account, handed out in account order.
  EXPECT_EQ(g_accounts.at(2)->robot_handle, first_a + 1);
  // Delivery is asynchronous, so the test waits for both messages before reading them.
  ASSERT_TRUE(robot.wait_for_messages(2));
  ASSERT_EQ(robot.accepted().size(), 2u);
  EXPECT_EQ(robot.accepted()[0].content, startup_notice_text(clock.now()));
  EXPECT_EQ(robot.accepted()[1].token, "second");

  // A second notice registers every account again: two more handles, and the first account's
  // handle moves on by 2.
  send_startup_notice();
  EXPECT_EQ(dingtalk_robot_count(), before + 4);
  EXPECT_EQ(g_accounts.at(1)->robot_handle, first_a + 2);
  ASSERT_TRUE(robot.wait_for_messages(4));
  std::string text = "量化 old handle";
  // The handle from the first round still sends.
  EXPECT_TRUE(dingtalk_send_text(first_a, text));
  EXPECT_EQ(robot.accepted().size(), 5u);
}

TEST_F(DingTalk, NotifierNeverWaitsForTheRobot) {
  const int32_t h = register_robot("tok/+?=");
  robot.set_silent(true);
  DingTalkNotifier notifier;
  EXPECT_TRUE(notifier.post(h, "量化 1"));  // returns while the robot holds its answer
  EXPECT_TRUE(notifier.post(h, "量化 2"));
  // The first notice is held in flight; the second waits in the notifier's queue.
  ASSERT_TRUE(robot.wait_for_requests(1));
  robot.set_silent(false);
  robot.release_held_connections();
  ASSERT_TRUE(notifier.wait_idle(std::chrono::seconds(10)));
  const auto got = robot.accepted();
  ASSERT_EQ(got.size(), 1u);  // the first was cut off, the second delivered
  EXPECT_EQ(got[0].content, "量化 2");
  // After stop, post refuses new notices.
  notifier.stop();
  EXPECT_FALSE(notifier.post(h, "量化 3"));
}

// The exit's drain ends with notices still queued (the robot holds its
// answer): each of them, and the one cut off in flight, leaves a run-log line.
TEST_F(DingTalk, NoticesLeftAtTheEndOfTheDrainAreNamedInTheLog) {
  auto log = std::make_shared<MemoryLogSink>();
  set_log_sink(log);
  const int32_t h = register_robot("tok/+?=");
  robot.set_silent(true);
  DingTalkNotifier notifier;
  for (const char* text : {"量化 一", "量化 二", "量化 三"}) ASSERT_TRUE(notifier.post(h, text));
  ASSERT_TRUE(robot.wait_for_requests(1));
  // A zero drain time; stop runs on its own thread, so the test can release the held request while
  // the stop is still under way.
  std::thread stopper([&] { notifier.stop(std::chrono::milliseconds(0)); });
  // The held notice is let go once the stop has named the two queued ones.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (log->entries(0).size() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_GE(log->entries(0).size(), 2u) << "the stop never named the queued notices";
  robot.release_held_connections();
  stopper.join();
  const std::string text = log->all_text(0);
  for (const char* name : {"一", "二", "三"})
    EXPECT_NE(text.find(std::string("[初始信息]==>\r\n程序退出，钉钉通知未发送：量化 ") + name), std::string::npos) << text;
  // Two lines for the queued notices, one for the notice cut off in flight, and no more.
  EXPECT_EQ(log->entries(0).size(), 3u);
  EXPECT_TRUE(robot.accepted().empty());
  // Detaches this test's sink so later tests do not write into it.
  set_log_sink(nullptr);
}

}  // namespace
}  // namespace korvex
