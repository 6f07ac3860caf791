#include "trading/instrument_ticks.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "trading/exchange_reply.h"
#include "trading/okx_client.h"
#include "trading/records.h"
#include "trading/run_log.h"
#include "trading/settings.h"
#include "util/clock.h"
#include "util/number_text.h"
#include "util/thread_helpers.h"

namespace korvex {

namespace {

struct TickState {
  std::string tick;
  bool asking = false;
  std::optional<std::chrono::system_clock::time_point> failed_at;
};

// One look-up claimed under the lock and run outside it.
struct LookUp {
  std::string key;
  std::string base_url;
  std::string instrument;
  unsigned generation = 0;
};

std::mutex g_mu;
std::condition_variable g_look_up_ended;   // an `asking` went back to false
std::map<std::string, TickState> g_ticks;  // exchange address + "\n" + instrument
unsigned g_generation = 0;                 // raised by clear_instrument_ticks

std::string key_of(const std::string& base_url, std::string_view instrument) {
  return base_url + "\n" + std::string(instrument);
}

// Under g_mu: marks the look-up as under way when one is due.
std::optional<LookUp> claim(const std::string& base_url, std::string_view instrument) {
  if (instrument.empty()) return std::nullopt;
  const std::string key = key_of(base_url, instrument);
  TickState& state = g_ticks[key];
  if (!state.tick.empty() || state.asking) return std::nullopt;
  if (state.failed_at && current_clock().now() - *state.failed_at < kTickRetryPause) return std::nullopt;
  state.asking = true;
  return LookUp{key, base_url, std::string(instrument), g_generation};
}

std::vector<LookUp> claim_all(const std::vector<std::string>& instruments) {
  const std::string base_url = g_okx_base_url;
  std::vector<LookUp> due;
  std::lock_guard lock(g_mu);
  for (const std::string& instrument : instruments)
    if (auto look_up = claim(base_url, instrument)) due.push_back(std::move(*look_up));
  return due;
}

// Why a look-up gave no step; empty when it gave one.
std::string failure_of(const LookUp& look_up, const std::string& answer, const ExchangeReply& reply,
                       const std::string& tick) {
  if (answer.empty()) return "交易所没有回应（连接失败或超时）";
  if (!reply.parsed()) return "交易所的回复无法解析";
  const std::string code = reply.text("code");
  const std::string refusal = code + (reply.text("msg").empty() ? "" : " " + reply.text("msg"));
  // OKX answers an unknown instrument with an empty list, or refuses it.
  if (code == "51001") return "交易所没有这个币种（" + refusal + "）";
  if (code != "0") return "交易所拒绝：" + refusal;
  if (reply.text("data[0].instId") != look_up.instrument) return "交易所没有这个币种";
  if (!(text_to_double(tick) > 0)) return "交易所没有给出价格步长";
  return {};
}

void run(const LookUp& look_up) {
  const std::string answer = okx_get_instrument(look_up.instrument, look_up.base_url);
  const ExchangeReply reply(answer);
  std::string tick = reply.text("data[0].tickSz");
  const std::string why = failure_of(look_up, answer, reply, tick);
  if (!why.empty()) tick.clear();
  {
    std::lock_guard lock(g_mu);
    if (look_up.generation != g_generation) return;
    TickState& state = g_ticks[look_up.key];
    state.asking = false;
    state.tick = tick;
    if (tick.empty()) state.failed_at = current_clock().now();
  }
  g_look_up_ended.notify_all();
  if (!why.empty())
    append_log(0, "\r\n币种：" + log_value(look_up.instrument) + "\r\n价格步长查询失败：" + log_value(why) +
                      "\r\n止盈止损触发价最多保留8位小数；一分钟后，开始接收、保存任务或下止盈止损单时再查");
}

void start(std::vector<LookUp> due) {
  for (LookUp& look_up : due) {
    // Each coin on its own: one slow answer holds up no other coin.
    const LookUp copy = look_up;
    if (start_registered_thread([look_up = std::move(look_up)] { run(look_up); }) == 0) {
      // Exiting: nothing asks any more, and the next start may.
      {
        std::lock_guard lock(g_mu);
        if (copy.generation == g_generation) g_ticks[copy.key].asking = false;
      }
      g_look_up_ended.notify_all();
    }
  }
}

}  // namespace

std::string instrument_tick(std::string_view instrument) {
  const std::string base_url = g_okx_base_url;
  const std::string key = key_of(base_url, instrument);
  std::unique_lock lock(g_mu);
  const unsigned generation = g_generation;
  for (;;) {
    if (instrument.empty() || generation != g_generation) return {};
    const TickState& state = g_ticks[key];
    if (!state.tick.empty()) return state.tick;
    if (state.asking) {
      // One look-up per coin: this order takes what it brings.
      g_look_up_ended.wait(lock);
      continue;
    }
    std::optional<LookUp> due = claim(base_url, instrument);
    if (!due) return {};  // failed within the pause
    lock.unlock();
    run(*due);
    lock.lock();
  }
}

void ask_instrument_ticks(const std::vector<std::string>& instruments) { start(claim_all(instruments)); }

void ask_task_instrument_ticks() {
  std::set<std::string> instruments;
  for (const auto& task : g_tasks.snapshot()) {
    std::lock_guard lock(task->mu);
    instruments.insert(task->jiaoyi);
  }
  ask_instrument_ticks({instruments.begin(), instruments.end()});
}

void ask_instrument_ticks_now(const std::vector<std::string>& instruments) {
  for (const LookUp& look_up : claim_all(instruments)) run(look_up);
}

void clear_instrument_ticks() {
  {
    std::lock_guard lock(g_mu);
    g_ticks.clear();
    ++g_generation;
  }
  g_look_up_ended.notify_all();
}

}  // namespace korvex
