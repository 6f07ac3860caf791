// A fake DingTalk custom robot on 127.0.0.1 (ephemeral port). Point
// `g_dingtalk_base_url` at base_url(); messages go to
// POST /robot/send?access_token=<token>.
//
// It answers as DingTalk does:
//   {"errcode":0,"errmsg":"ok"}                           accepted
//   {"errcode":300001,"errmsg":"token is not exist"}      unknown or empty token
//   {"errcode":310000,"errmsg":"keywords not in content"} text lacks every keyword
//   {"errcode":40035,"errmsg":"缺少参数 json"}             body is not a JSON text message
// and can be made slow (a delay before answering, real time), silent, or to
// answer with a body that is not JSON. Every received request is logged, and
// every parsed message (accepted or not) with the answer it got.
//
// Thread-safe.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "support/fake_http_server.h"
#include "trading/settings.h"

namespace korvex::fake {

struct RobotMessage {
  std::string token;
  std::string msgtype;                  // "text"
  std::string content;                  // text.content, unescaped
  std::vector<std::string> at_mobiles;  // at.atMobiles
  bool is_at_all = false;               // at.isAtAll
  std::string raw_body;
  int errcode = 0;                      // what the robot answered
};

class FakeRobot {
 public:
  // A robot that knows `token` and requires `keyword` in every message.
  explicit FakeRobot(std::string token = "robot-token", std::string keyword = "量化");
  ~FakeRobot();
  FakeRobot(const FakeRobot&) = delete;
  FakeRobot& operator=(const FakeRobot&) = delete;

  std::string base_url() const;

  // More robots behind the same host (one per account).
  void add_token(const std::string& token);

  // Delay before every answer (0: none).
  void set_delay(std::chrono::milliseconds delay);
  // Delay before the answer to a message whose text holds `part`, in place
  // of set_delay's (one slow notice among quick ones).
  void set_delay_for(const std::string& part, std::chrono::milliseconds delay);
  // Never answer (the connection stays open until released or the client
  // gives up).
  void set_silent(bool on);
  void release_held_connections();
  // Answer HTTP 200 with an HTML body instead of JSON.
  void set_non_json(bool on);

  // Messages parsed from the requests, in arrival order.
  std::vector<RobotMessage> messages() const;
  // Only those answered with errcode 0.
  std::vector<RobotMessage> accepted() const;
  bool wait_for_messages(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;

  std::vector<HttpRequestRecord> requests() const;
  size_t request_count() const;
  bool wait_for_requests(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  void clear();

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace korvex::fake
