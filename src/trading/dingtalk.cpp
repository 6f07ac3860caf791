/*
 * Keeps the robot registry, checks keywords, builds and posts the message JSON, and runs the
 * notice queue. Registration appends a robot and returns its 1-based position as the handle.
 * robot_at resolves a handle to a shared pointer, so a send keeps its robot even if the table is
 * emptied meanwhile. dingtalk_send_text resolves the handle, runs the keyword check (which trims
 * the text in place), builds the body and posts it synchronously. DingTalkNotifier runs those
 * sends on its queue thread, and its stop() logs what never went out. send_startup_notice
 * registers every account's robot and queues the start-up notice.
 */
#include "trading/dingtalk.h"

#include <memory>
#include <shared_mutex>

#include "trading/records.h"
#include "trading/run_log.h"
#include "trading/settings.h"
#include "util/clock.h"
#include "util/script_json.h"
#include "util/text_codec.h"
#include "web/com_http_request.h"

namespace korvex {

namespace {

// Append-only; entries never move once made, and readers take a copy.
std::shared_mutex g_robots_mu;
// Handle h names the entry at index h-1; shared pointers let a reader hold a robot after the table
// is swapped out.
std::vector<std::shared_ptr<const DingTalkRobot>> g_dingtalk_robots;

std::shared_ptr<const DingTalkRobot> robot_at(int32_t handle) {
  std::shared_lock lock(g_robots_mu);
  // Handle 0 and negatives fail here, which is why 0 means no robot: with 3 robots, handle 3 maps
  // to index 2 and handle 4 gives null.
  if (handle < 1 || static_cast<size_t>(handle) > g_dingtalk_robots.size()) return nullptr;
  return g_dingtalk_robots[static_cast<size_t>(handle) - 1];
}

void append_json_string_contents(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
}

constexpr std::string_view kFullWidthSpace = "\xE3\x80\x80";

}  // namespace

// Each pass peels one ASCII space or one full-width space from the front, then the same from the
// back. Tabs and line breaks are not trimmed.
std::string trim_notice_blanks(std::string_view text) {
  for (;;) {
    if (!text.empty() && text.front() == ' ') {
      text.remove_prefix(1);
    } else if (text.substr(0, kFullWidthSpace.size()) == kFullWidthSpace) {
      text.remove_prefix(kFullWidthSpace.size());
    } else {
      break;
    }
  }
  for (;;) {
    if (!text.empty() && text.back() == ' ') {
      text.remove_suffix(1);
    } else if (text.size() >= kFullWidthSpace.size() &&
               text.substr(text.size() - kFullWidthSpace.size()) == kFullWidthSpace) {
      text.remove_suffix(kFullWidthSpace.size());
    } else {
      break;
    }
  }
  return std::string(text);
}

int32_t register_dingtalk_robot(std::string_view token, std::vector<std::string>& keywords) {
  if (keywords.empty()) return 0;
  // The caller's own vector is cut, so the caller sees the first 10 afterwards.
  if (keywords.size() > 10) keywords.resize(10);
  auto robot = std::make_shared<DingTalkRobot>();
  robot->send_url = g_dingtalk_base_url + "/robot/send?access_token=" + percent_encode(token);
  robot->keywords = keywords;
  std::unique_lock lock(g_robots_mu);
  g_dingtalk_robots.push_back(std::move(robot));
  // The new size is the 1-based position, so the first robot registered gets handle 1.
  return static_cast<int32_t>(g_dingtalk_robots.size());
}

void clear_dingtalk_robots() {
  // gone is declared before the lock, so it is destroyed after the lock is released, and the old
  // robots are freed outside it; readers holding a pointer keep theirs.
  std::vector<std::shared_ptr<const DingTalkRobot>> gone;
  std::unique_lock lock(g_robots_mu);
  gone.swap(g_dingtalk_robots);
}

size_t dingtalk_robot_count() {
  std::shared_lock lock(g_robots_mu);
  return g_dingtalk_robots.size();
}

bool dingtalk_robot(int32_t handle, DingTalkRobot& out) {
  auto robot = robot_at(handle);
  if (!robot) return false;
  out = *robot;
  return true;
}

bool check_robot_handle(int32_t handle, std::string& error) {
  if (robot_at(handle)) return true;
  error = kDingTalkBadHandle;
  return false;
}

namespace {

// The robot is the one taken by the caller: the table may be emptied
// meanwhile (the program's exit), and what was checked is what is sent to.
bool robot_keywords_pass(const DingTalkRobot* robot, std::string& text, const std::vector<std::string>* texts,
                         std::string& error) {
  // A handle that no longer resolves reports missing keywords here, not a bad handle.
  if (!robot || robot->keywords.empty()) {
    error = kDingTalkNoKeywords;
    return false;
  }
  text = trim_notice_blanks(text);
  // texts is consulted only when the trimmed text is empty; a non-empty text without a keyword
  // fails without looking at texts.
  if (text.empty() && texts == nullptr) {
    error = kDingTalkNothingToCheck;
    return false;
  }
  auto has_keyword = [&](const std::string& subject) {
    for (const auto& keyword : robot->keywords) {
      // Keywords are trimmed at every check, and a keyword that trims to empty is skipped, so it
      // never matches everything.
      const std::string k = trim_notice_blanks(keyword);
      if (!k.empty() && subject.find(k) != std::string::npos) return true;
    }
    return false;
  };
  if (!text.empty()) {
    if (has_keyword(text)) return true;
  } else {
    for (const auto& subject : *texts)
      if (has_keyword(subject)) return true;
  }
  error = kDingTalkKeywordMissing;
  return false;
}

}  // namespace

bool check_keywords(int32_t handle, std::string& text, const std::vector<std::string>* texts, std::string& error) {
  return robot_keywords_pass(robot_at(handle).get(), text, texts, error);
}

std::string dingtalk_message_body(std::string_view text, const std::vector<std::string>& mobiles, bool at_all) {
  std::vector<std::string> listed;
  for (const auto& m : mobiles)
    if (!m.empty()) listed.push_back(m);
  // Lines are joined by CR LF. With mobiles {"", a, b}, only a and b are listed, a followed by a
  // comma and b without one, which keeps the array valid JSON.
  std::string body = "{\r\n\"msgtype\":\"text\",\r\n\"text\":{\r\n\"content\":\"";
  append_json_string_contents(body, text);
  body += "\"\r\n},\r\n\"at\":{\r\n\"atMobiles\":[\r\n";
  for (size_t i = 0; i < listed.size(); ++i) {
    body += '"';
    append_json_string_contents(body, listed[i]);
    body += i + 1 < listed.size() ? "\",\r\n" : "\"\r\n";
  }
  body += "],\r\n\"isAtAll\":";
  body += at_all ? "true" : "false";
  body += "\r\n}\r\n}";
  return body;
}

bool post_robot_message(const DingTalkRobot& robot, const std::string& body, std::string& error) {
  ComHttpOptions options;
  options.method = 1;
  options.body = body;
  options.headers = "Content-Type:application/json;charset=UTF-8";
  const std::vector<uint8_t> reply_bytes = send_com_http_request(robot.send_url, std::move(options));
  // The reply bytes are converted to system text before parsing.
  const std::string reply = to_system_text(std::string_view(reinterpret_cast<const char*>(reply_bytes.data()), reply_bytes.size()));
  ScriptJson json;
  if (!json.parse(reply)) {
    error = kDingTalkBadReply;
    return false;
  }
  // A reply without an errcode is no acceptance.
  if (json.get_type("errcode") == kScriptJsonAbsent) {
    error = kDingTalkBadReply;
    return false;
  }
  // errcode is truncated to an integer, so only a reply with errcode 0 counts as accepted.
  if (static_cast<int64_t>(json.get_number("errcode")) == 0) return true;
  // Because errmsg is read as JSON text, a string message keeps its double quotes.
  error = json.get_text("errmsg", /*as_json=*/true);
  return false;
}

bool dingtalk_send_text(int32_t handle, std::string& text, std::vector<std::string>* mobiles, bool at_all,
                        std::string* error) {
  std::string local_error;
  // err aliases the caller's string or a local one, so every path below can write it without a
  // null check.
  std::string& err = error != nullptr ? *error : local_error;
  const std::shared_ptr<const DingTalkRobot> robot = robot_at(handle);
  if (!robot) {
    err = kDingTalkBadHandle;
    return false;
  }
  if (!robot_keywords_pass(robot.get(), text, nullptr, err)) return false;
  std::vector<std::string> listed;
  if (mobiles != nullptr) {
    // The caller's mobiles are trimmed in place before being copied.
    for (auto& m : *mobiles) m = trim_notice_blanks(m);
    listed = *mobiles;
  }
  // Blocks for the whole HTTP request, which is why trade paths post through the notifier instead.
  return post_robot_message(*robot, dingtalk_message_body(text, listed, at_all), err);
}

std::string startup_notice_text(std::chrono::system_clock::time_point now) {
  return "量化运行提醒：\r\n" + datetime_text(now) + "\r\nKorvex已经开始运行！祝你发大财";
}

void send_startup_notice() {
  // Every robot gets only the program's keyword, so each notice text must contain it.
  std::vector<std::string> keywords{std::string(kDingTalkKeyword)};
  for (const auto& account : g_accounts.snapshot()) {
    std::string token;
    {
      std::lock_guard lock(account->mu);
      token = account->ddapi;
    }
    const int32_t handle = register_dingtalk_robot(token, keywords);
    {
      std::lock_guard lock(account->mu);
      // The account mutex is taken twice so that registration runs without it held.
      account->robot_handle = handle;
    }
    // Queued: whoever starts the receiving never waits on a robot.
    if (handle != 0) dingtalk_post_text(handle, startup_notice_text(current_clock().now()));
  }
}

void startup_notice_thread() { send_startup_notice(); }

// --- DingTalkNotifier ---

DingTalkNotifier::DingTalkNotifier(size_t capacity)
    : queue_([this](std::vector<Notice>& notices) { send(notices); }, {.capacity = capacity}) {}

// Stops with the default drain and answer bounds.
DingTalkNotifier::~DingTalkNotifier() { stop(); }

bool DingTalkNotifier::post(int32_t handle, std::string text) {
  return queue_.post(Notice{handle, std::move(text)});
}

bool DingTalkNotifier::wait_idle(std::chrono::milliseconds timeout) { return queue_.wait_idle(timeout); }

void DingTalkNotifier::stop(std::chrono::milliseconds drain, std::chrono::milliseconds answer) {
  // Without a list from close, stop returns at once, with no wait or join.
  const auto unsent = queue_.close(drain);
  if (!unsent) return;
  // The trader reads in the log what the robot never got.
  for (const Notice& notice : *unsent) append_log(0, "\r\n程序退出，钉钉通知未发送：" + log_value(notice.text));
  // The notice under way is the worker's to name: it ends by its answer or
  // by the cut.
  if (!queue_.wait_not_busy(answer)) cut_.raise();
  // Joined only after the cut, so a send waiting on a silent robot has been ended and the join
  // does not hang on it.
  queue_.join();
}

void DingTalkNotifier::restart() {
  // cut_ is reset only when reopening succeeds, so a cut raised by the last stop does not end the
  // first new send.
  if (queue_.reopen()) cut_.reset();
}

void DingTalkNotifier::send(std::vector<Notice>& notices) {
  // Binds cut_ for this batch so that raising it in stop can end the request under way.
  ScopedInterruptFlag cut(cut_);
  for (Notice& notice : notices) {
    // Sends go one at a time in posting order; a failure while the queue is open and sleeps are
    // not interrupted is not logged here.
    const bool sent = dingtalk_send_text(notice.handle, notice.text);
    // Cut short by the exit (the interrupt may come before the stop): lost
    // like a queued one, and said so.
    if (!sent && (queue_.closing() || sleeps_interrupted()))
      append_log(0, "\r\n程序退出，钉钉通知未发送：" + log_value(notice.text));
  }
  notices.clear();
}

// False when the program's notifier drops the notice.
bool dingtalk_post_text(int32_t handle, std::string text) { return dingtalk_notifier().post(handle, std::move(text)); }


}  // namespace korvex
