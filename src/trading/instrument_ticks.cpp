#include "trading/instrument_ticks.h"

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

void run(const LookUp& look_up) {
  ExchangeReply reply(okx_get_instrument(look_up.instrument, look_up.base_url));
  std::string tick = reply.text("data[0].tickSz");
  std::string why;
  if (!reply.parsed()) {
    why = "交易所返回的数据无法解析";
  } else if (reply.text("code") != "0" || reply.text("data[0].instId") != look_up.instrument) {
    why = reply.text("code") + " " + reply.text("msg");
  } else if (!(text_to_double(tick) > 0)) {
    why = "没有价格步长";
  }
  if (!why.empty()) tick.clear();
  {
    std::lock_guard lock(g_mu);
    if (look_up.generation != g_generation) return;
    TickState& state = g_ticks[look_up.key];
    state.asking = false;
    state.tick = tick;
    if (tick.empty()) state.failed_at = current_clock().now();
  }
  if (!why.empty())
    append_log(0, "\r\n币种：" + log_value(look_up.instrument) + "\r\n价格步长查询失败：" + log_value(why) +
                      "\r\n止盈止损触发价最多保留8位小数，一分钟后再查");
}

void start(std::vector<LookUp> due) {
  for (LookUp& look_up : due) {
    // Each coin on its own: one slow answer holds up no other coin.
    const LookUp copy = look_up;
    if (start_registered_thread([look_up = std::move(look_up)] { run(look_up); }) == 0) {
      // Exiting: nothing asks any more, and the next start may.
      std::lock_guard lock(g_mu);
      if (copy.generation == g_generation) g_ticks[copy.key].asking = false;
    }
  }
}

}  // namespace

std::string instrument_tick(std::string_view instrument) {
  const std::string base_url = g_okx_base_url;
  std::optional<LookUp> due;
  {
    std::lock_guard lock(g_mu);
    if (auto found = g_ticks.find(key_of(base_url, instrument)); found != g_ticks.end() && !found->second.tick.empty())
      return found->second.tick;
    due = claim(base_url, instrument);
  }
  if (due) start({std::move(*due)});
  return {};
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
  std::lock_guard lock(g_mu);
  g_ticks.clear();
  ++g_generation;
}

}  // namespace korvex
