/*
 * Runs a fake chat robot on top of FakeHttpServer. A single State object holds the known tokens,
 * the required keyword, the delay and failure switches, and the log of parsed messages. The
 * server's handler lambda reaches State through a raw pointer. Each request runs through
 * State::handle on the serving thread, which classifies it, logs a RobotMessage with its errcode,
 * and returns an HttpReply. The setters change State under its mutex and take effect from the next
 * request. The destructor resets the server first, so no handler call can outlive State.
 */
#include "support/fake_robot.h"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <utility>

namespace korvex::fake {

using json = nlohmann::json;

struct FakeRobot::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::set<std::string> tokens;
  std::string keyword;
  std::chrono::milliseconds delay{0};
  std::vector<std::pair<std::string, std::chrono::milliseconds>> delays_for;  // by a part of the text
  bool silent = false;
  bool non_json = false;
  std::vector<RobotMessage> messages;

  // Silence wins over everything. A wrong path or method then gets a 404 HTML page and logs no
  // message. Any other request is logged, and its errcode is picked with the token checked first,
  // then the JSON shape, then the keyword. For example, a well-formed text with an unknown token
  // gets 300001 even when the keyword is missing.
  HttpReply handle(const HttpRequestRecord& req) {
    std::unique_lock lock(mu);
    HttpReply reply;
    // The base delay applies to every branch, silence and 404 included; only a matching delays_for
    // entry below replaces it.
    reply.delay = delay;
    if (silent) {
      reply.action = HttpReply::Action::silence;
      return reply;
    }
    if (req.path != "/robot/send" || req.method != "POST") {
      reply.status = 404;
      reply.content_type = "text/html";
      reply.body = "<html>404</html>";
      return reply;
    }
    RobotMessage m;
    m.token = req.query_param("access_token");
    m.raw_body = req.body;
    // With exceptions disabled, a malformed body yields a discarded value instead of throwing, so
    // is_object() is false and the message stays unparsed.
    const json body = json::parse(req.body, nullptr, false);
    bool parsed = false;
    if (body.is_object()) {
      m.msgtype = body.value("msgtype", "");
      auto text = body.find("text");
      if (text != body.end() && text->is_object() && text->contains("content") && (*text)["content"].is_string()) {
        m.content = (*text)["content"].get<std::string>();
        // Parsed needs both a string text.content and msgtype "text". A body of another msgtype
        // that still carries text.content counts as unparsed and gets 40035.
        parsed = m.msgtype == "text";
      }
      auto at = body.find("at");
      if (at != body.end() && at->is_object()) {
        if (at->contains("atMobiles") && (*at)["atMobiles"].is_array())
          for (const auto& v : (*at)["atMobiles"])
            if (v.is_string()) m.at_mobiles.push_back(v.get<std::string>());
        if (at->contains("isAtAll") && (*at)["isAtAll"].is_boolean()) m.is_at_all = (*at)["isAtAll"].get<bool>();
      }
    }
    json answer;
    // This check comes first, so an empty or unknown access_token gets 300001 even when the body
    // is not JSON at all.
    if (m.token.empty() || !tokens.count(m.token)) {
      m.errcode = 300001;
      answer = {{"errcode", 300001}, {"errmsg", "token is not exist"}};
    } else if (!parsed) {
      m.errcode = 40035;
      answer = {{"errcode", 40035}, {"errmsg", "缺少参数 json"}};
    } else if (m.content.find(keyword) == std::string::npos) {
      m.errcode = 310000;
      answer = {{"errcode", 310000}, {"errmsg", "keywords not in content"}};
    } else {
      answer = {{"errcode", 0}, {"errmsg", "ok"}};
    }
    // Every matching part overwrites the delay in turn, so when several match, the one added last
    // wins. This also applies to rejected messages.
    for (const auto& [part, slow] : delays_for)
      if (m.content.find(part) != std::string::npos) reply.delay = slow;
    messages.push_back(std::move(m));
    // Unlocking before notify lets woken waiters take the mutex at once. The rest of the reply is
    // built only from local data.
    lock.unlock();
    cv.notify_all();
    // Only the body and content type change; the status stays 200 and the logged errcode is still
    // the one computed above.
    if (non_json) {
      reply.content_type = "text/html";
      reply.body = "<html><body>robot busy</body></html>";
    } else {
      reply.body = answer.dump();
    }
    return reply;
  }
};

FakeRobot::FakeRobot(std::string token, std::string keyword) : state_(std::make_unique<State>()) {
  state_->tokens.insert(std::move(token));
  state_->keyword = std::move(keyword);
  // The raw State pointer stays valid because server_ is always destroyed before state_.
  server_ = std::make_unique<FakeHttpServer>([state = state_.get()](const HttpRequestRecord& r) { return state->handle(r); });
}

FakeRobot::~FakeRobot() { server_.reset(); }

std::string FakeRobot::base_url() const { return server_->base_url(); }

void FakeRobot::add_token(const std::string& token) {
  std::lock_guard lock(state_->mu);
  state_->tokens.insert(token);
}

void FakeRobot::set_delay(std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->delay = delay;
}

void FakeRobot::set_delay_for(const std::string& part, std::chrono::milliseconds delay) {
  std::lock_guard lock(state_->mu);
  state_->delays_for.emplace_back(part, delay);
}

void FakeRobot::set_silent(bool on) {
  std::lock_guard lock(state_->mu);
  state_->silent = on;
}

void FakeRobot::release_held_connections() { server_->release_held_connections(); }

void FakeRobot::set_non_json(bool on) {
  std::lock_guard lock(state_->mu);
  state_->non_json = on;
}

std::vector<RobotMessage> FakeRobot::messages() const {
  std::lock_guard lock(state_->mu);
  return state_->messages;
}

// The snapshot is taken under the lock by messages(), then filtered without it.
std::vector<RobotMessage> FakeRobot::accepted() const {
  std::vector<RobotMessage> out;
  for (auto& m : messages())
    if (m.errcode == 0) out.push_back(std::move(m));
  return out;
}

// Notified by handle; the predicate is checked first and after every wakeup, so messages logged
// before this call count and spurious wakeups are ignored.
bool FakeRobot::wait_for_messages(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(state_->mu);
  return state_->cv.wait_for(lock, timeout, [&] { return state_->messages.size() >= count; });
}

std::vector<HttpRequestRecord> FakeRobot::requests() const { return server_->requests(); }

size_t FakeRobot::request_count() const { return server_->request_count(); }

bool FakeRobot::wait_for_requests(size_t count, std::chrono::milliseconds timeout) const {
  return server_->wait_for_requests(count, timeout);
}

// The two logs are cleared one after the other, so a request arriving in between can appear in one
// log but not the other.
void FakeRobot::clear() {
  {
    std::lock_guard lock(state_->mu);
    state_->messages.clear();
  }
  server_->clear_requests();
}

}  // namespace korvex::fake
