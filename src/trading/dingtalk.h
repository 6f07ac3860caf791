// DingTalk robot notices: the robot registry, the keyword rule, the message
// body, the send, the start-up notice, and a queue that keeps a slow robot
// from ever delaying a trade.
//
// A robot is one account's DingTalk custom robot, addressed by its access
// token (the account's `ddapi`). It must be registered first; the handle that
// registration returns (1-based, 0 = none) is what the account keeps in
// `robot_handle`. The registry only grows while the program runs, and it may
// be read while it grows.
//
// Every message must contain one of the robot's keywords (the program uses
// "量化"; every notice begins "量化运行提醒："). The text is trimmed of
// leading and trailing blanks (ASCII and full-width spaces) before the check.
//
// The token is percent-encoded into the send URL; neither the token nor the
// URL appears in an error text or a log.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"
#include "util/queue_thread.h"

namespace korvex {

struct DingTalkRobot {
  // `g_dingtalk_base_url` + "/robot/send?access_token=" + the encoded token.
  std::string send_url;
  std::vector<std::string> keywords;  // 1 to 10
};

// Error texts.
inline constexpr std::string_view kDingTalkBadHandle = "[ Init ] 参数非法 ！";
inline constexpr std::string_view kDingTalkNoKeywords = "[ 初始化 ] 时，未设置有效的关键字 ！";
inline constexpr std::string_view kDingTalkNothingToCheck = "参数 [ 判断文本 ] 和 [ 文本数组 ] 不能同时为空 ！";
inline constexpr std::string_view kDingTalkKeywordMissing = "当前发送的内容中，未设置有效的关键字 ！";
inline constexpr std::string_view kDingTalkBadReply = "返回的json结果解析失败！";

// The keyword every notice of the program carries.
inline constexpr std::string_view kDingTalkKeyword = "量化";

// Appends a robot; returns its handle, 0 (nothing registered) without
// keywords. More than 10 keywords are cut to the first 10 in the caller's
// array. An empty token is registered all the same.
int32_t register_dingtalk_robot(std::string_view token, std::vector<std::string>& keywords);

// Forgets every robot (exit, and a new start-up); handles given out before
// no longer name a robot.
void clear_dingtalk_robots();

// Number of registered robots.
size_t dingtalk_robot_count();

// A copy of the robot behind `handle`; false when there is none.
bool dingtalk_robot(int32_t handle, DingTalkRobot& out);

// True when 1 <= handle <= the number of robots; else `error` becomes
// kDingTalkBadHandle.
bool check_robot_handle(int32_t handle, std::string& error);

// Trims `text` in place, then looks for one of the robot's keywords (trimmed,
// empty ones skipped, letter case counts) in it, or, when `text` is empty, in
// the `texts` given. False with the matching error text otherwise.
bool check_keywords(int32_t handle, std::string& text, const std::vector<std::string>* texts, std::string& error);

// Trims leading and trailing ASCII spaces and full-width spaces (U+3000).
std::string trim_notice_blanks(std::string_view text);

// The text message body: lines joined by CR LF, the text and the mobile
// numbers (already trimmed; empty ones skipped) as escaped JSON strings.
std::string dingtalk_message_body(std::string_view text, const std::vector<std::string>& mobiles, bool at_all);

// Sends `text` through the robot `handle`; true when the robot accepted it
// (errcode 0). `text` and `mobiles` are trimmed in place. Blocks for the
// request (up to the client's 15 s time-outs): callers on a trade path use
// the notifier below instead.
bool dingtalk_send_text(int32_t handle, std::string& text, std::vector<std::string>* mobiles = nullptr,
                        bool at_all = false, std::string* error = nullptr);

// POSTs `body` to the robot; true when the reply's errcode is 0. Otherwise
// `error` is kDingTalkBadReply (no JSON reply, also a failed request) or the
// reply's errmsg as JSON text (a string keeps its double quotes).
bool post_robot_message(const DingTalkRobot& robot, const std::string& body, std::string& error);

// Registers every account's robot (token `ddapi`, keyword "量化"), stores the
// handle in the account's `robot_handle`, and queues the start-up notice for
// each robot; the notice queue sends it.
void send_startup_notice();
// Thread entry for send_startup_notice.
void startup_notice_thread();

// The start-up notice text for a moment.
std::string startup_notice_text(std::chrono::system_clock::time_point now);

// How long the exit waits for the answer to the notice being sent when its
// drain ends: a slow robot (DingTalk answers within about 1.5 s) still gets
// it delivered, a silent one holds the exit no longer.
inline constexpr std::chrono::milliseconds kNoticeAnswerBound{3000};

// Notices sent by one thread of their own, in the order posted, so that a
// slow or silent robot never delays an order, a follow-up or a protective
// order. The thread starts with the first notice.
class DingTalkNotifier {
 public:
  explicit DingTalkNotifier(size_t capacity = 1000);
  ~DingTalkNotifier();
  DingTalkNotifier(const DingTalkNotifier&) = delete;
  DingTalkNotifier& operator=(const DingTalkNotifier&) = delete;

  // Queues `text` for the robot `handle` (sent later with dingtalk_send_text)
  // and returns at once. False when the notice is dropped: the queue is full
  // or the notifier has stopped.
  bool post(int32_t handle, std::string text);
  // Waits until every notice posted so far has been handled; false when
  // `timeout` passed first.
  bool wait_idle(std::chrono::milliseconds timeout);
  // Stops taking notices, keeps sending what is queued for at most `drain`,
  // drops the rest (one run-log line for each) and joins the thread. The
  // send under way then has `answer` to be answered; past it (or after
  // interrupt_all_sleeps()) its request is ended and the notice is named
  // unsent like a queued one. A notice counts as delivered only when the
  // robot's answer came: one whose answer never came may still have reached
  // the robot, and nothing can tell.
  void stop(std::chrono::milliseconds drain = std::chrono::seconds(3),
            std::chrono::milliseconds answer = kNoticeAnswerBound);
  // Takes notices again after stop() (a new start-up of the program state).
  void restart();

 private:
  struct Notice {
    int32_t handle = 0;
    std::string text;
  };
  void send(std::vector<Notice>& notices);

  InterruptFlag cut_;  // ends the send under way
  QueueThread<Notice> queue_;
};

// The program's notifier: the trading core's (trading/trading_core.h).
DingTalkNotifier& dingtalk_notifier();
// Queues a notice on the program's notifier.
bool dingtalk_post_text(int32_t handle, std::string text);

}  // namespace korvex
