#include "trading/order_protection.h"

#include <mutex>

#include "trading/decimal_rounding.h"
#include "trading/exchange_reply.h"
#include "trading/order_lookup.h"
#include "trading/run_log.h"
#include "trading/settings.h"
#include "util/number_text.h"
#include "util/time_helpers.h"

namespace korvex {

namespace {

void log_for(const TradeAccount& account, std::string_view text) { append_account_log(account, text); }

// Codes of a refusal that may pass on its own: rate limits, a busy or failing
// exchange, a request that timed out inside it.
bool transient_code(std::string_view code) {
  return code == "50001" || code == "50004" || code == "50011" || code == "50013" || code == "50026";
}

}  // namespace

// ---- Settings ----

std::shared_ptr<const ProtectionSettings> protection_settings_of(const TaskRecord& task) {
  auto settings = std::make_shared<ProtectionSettings>();
  std::lock_guard lock(task.mu);
  settings->jiaoyi = task.jiaoyi;
  settings->tdMode = task.tdMode;
  settings->ordType = task.ordType;
  settings->takeprofit = task.takeprofit;
  settings->TakeProfitRatio = task.TakeProfitRatio;
  settings->Stoplossratio = task.Stoplossratio;
  settings->callbackSpread = task.callbackSpread;
  settings->callbackRatio = task.callbackRatio;
  return settings;
}

// The settings an order placed for `task` in `instrument` is protected with,
// when its placement brought none: the task's (or the instrument's first
// task's) settings now; null when there is no task.
std::shared_ptr<const ProtectionSettings> protection_settings_for(const std::shared_ptr<TaskRecord>& task,
                                                                  std::string_view instrument) {
  const std::shared_ptr<TaskRecord> owner = task ? task : find_task_record_by_ticker(instrument);
  return owner ? protection_settings_of(*owner) : nullptr;
}
std::shared_ptr<TaskRecord> find_task_record_by_ticker(std::string_view instrument) {
  for (const auto& task : g_tasks.snapshot()) {
    std::lock_guard lock(task->mu);
    if (task->jiaoyi == instrument) return task;
  }
  return nullptr;
}

size_t find_task_by_ticker(std::string_view instrument) {
  const auto tasks = g_tasks.snapshot();
  for (size_t i = 0; i < tasks.size(); ++i) {
    std::lock_guard lock(tasks[i]->mu);
    if (tasks[i]->jiaoyi == instrument) return i + 1;
  }
  return 0;
}

// ---- Protective order ----

std::optional<OkxAlgoOrder> protective_algo_order(const ProtectionSettings& s,
                                                  const PositionState& position,
                                                  std::string_view fill_side,
                                                  std::string_view fill_price) {
  const int kind = s.takeprofit;
  if (kind < 1 || kind > 5) return std::nullopt;
  const int direction = position.direction();
  if (direction == 0) return std::nullopt;
  const bool is_long = direction > 0;
  // A fill against the position only reduced it: the rest keeps the prices
  // it was entered at.
  const bool reduced = (fill_side == "buy") != is_long;
  const std::string_view entry_text = reduced && !position.avgPx.empty() ? std::string_view(position.avgPx)
                                                                         : fill_price;
  const double entry = text_to_double(entry_text);
  // The factors travel as 32-bit floats: read back at the digits they were
  // typed with, so 1.02 gives 102 on 100 and not 101.99999809.
  auto factor = [](float f) { return text_to_double(plain_number_text(f, kPricePlaces, kFloatDigits)); };
  const double tp_ratio = factor(s.TakeProfitRatio);
  const double sl_ratio = factor(s.Stoplossratio);
  // A factor of 1 (or none) would trigger at the entry price: no such leg.
  const bool tp_leg = (kind == 1 || kind == 2) && tp_ratio > 1;
  const bool sl_leg = (kind == 1 || kind == 3) && sl_ratio > 1;
  if (kind <= 3 && !tp_leg && !sl_leg) return std::nullopt;

  OkxAlgoOrder o;
  o.instId = s.jiaoyi;
  o.tdMode = s.tdMode;
  o.side = is_long ? "sell" : "buy";
  o.posSide = "net";
  o.sz = position.size();
  if (kind >= 4) {
    // Trailing stop: it trails by a spread or by a ratio.
    o.ordType = "move_order_stop";
    o.slOrdPx = "-1";
    if (kind == 4)
      o.callbackSpread = plain_number_text(s.callbackSpread, kPricePlaces, kFloatDigits);
    else
      o.callbackRatio = plain_number_text(s.callbackRatio, kCallbackRatioPlaces, kFloatDigits);
  } else {
    // Both legs: "oco"; one leg: "conditional" with that leg only. Each
    // fills at market.
    o.ordType = tp_leg && sl_leg ? "oco" : "conditional";
    o.reduceOnly = "true";
    if (tp_leg) {
      o.tpTriggerPx = price_on_tick(is_long ? entry * tp_ratio : entry / tp_ratio, s.tick);
      o.tpOrdPx = "-1";
    }
    if (sl_leg) {
      o.slTriggerPx = price_on_tick(is_long ? entry / sl_ratio : entry * sl_ratio, s.tick);
      o.slOrdPx = "-1";
    }
  }
  return o;
}

std::optional<bool> protective_order_in_place(const TradeAccount& account, const OkxAlgoOrder& algo) {
  ExchangeReply reply(okx_get_algo_pending(algo.ordType, algo.instId, account.credentials));
  if (!reply.parsed() || reply.text("code") != "0") return std::nullopt;
  const int n = reply.count("data");
  for (int i = 0; i < n; ++i) {
    if (reply.text(ExchangeReply::item_path(i, "instId")) == algo.instId &&
        reply.text(ExchangeReply::item_path(i, "ordType")) == algo.ordType &&
        reply.text(ExchangeReply::item_path(i, "side")) == algo.side &&
        text_to_double(reply.text(ExchangeReply::item_path(i, "sz"))) == text_to_double(algo.sz))
      return true;
  }
  return false;
}

ProtectionOutcome place_protective_order(const TradeAccount& account, const OkxAlgoOrder& algo, bool report) {
  std::string reason;
  bool unknown = false;
  for (int attempt = 1; attempt <= kProtectionAttempts; ++attempt) {
    if (attempt > 1 && !pause_ms(kProtectionRetryMs)) break;  // exiting: the last outcome stands
    std::string status;
    const std::string text = okx_place_algo_order(algo, account.credentials, &status);
    ExchangeReply placed(text);
    const int http_status = okx_http_status(status, text);
    unknown = outcome_unknown(placed, http_status);
    if (!unknown && placed.text("code") == "0") return ProtectionOutcome::kPlaced;
    reason = failure_reason(placed, status);
    const bool may_pass = unknown || http_status == 429 || transient_code(placed.text("code")) ||
                          transient_code(placed.text("data[0].sCode"));
    if (!may_pass) break;
    // The order may have been taken all the same: sending it again would
    // leave the position with two. The algo orders of the instrument were
    // all cancelled just before the first was sent.
    if (protective_order_in_place(account, algo).value_or(false)) return ProtectionOutcome::kPlaced;
  }
  if (report) {
    // The trader must know the position may be bare.
    const std::string what = "止盈止损下单失败：";
    const std::string tail = "\r\n持仓没有止盈止损保护，请立即处理";
    log_for(account, "\r\n币种：" + log_value(algo.instId) + "\r\n" + what + log_value(reason) + tail);
    send_trade_notice(account, "币种：" + algo.instId + "\r\n" + what + reason + tail + "\r\n");
  }
  return unknown ? ProtectionOutcome::kUnknown : ProtectionOutcome::kRefused;
}

// ---- Position ----

int PositionState::direction() const {
  const double contracts = text_to_double(pos);
  return contracts > 0 ? 1 : contracts < 0 ? -1 : 0;
}

std::string PositionState::size() const { return without_dashes(pos); }

std::optional<PositionState> read_position(std::string_view instrument, const TradeAccount& account) {
  ExchangeReply reply(okx_get_positions("", account.credentials));
  if (!reply.parsed() || reply.text("code") != "0") return std::nullopt;
  const int n = reply.count("data");
  for (int i = 0; i < n; ++i) {
    if (reply.text(ExchangeReply::item_path(i, "instId")) == instrument) {
      PositionState position;
      position.pos = reply.text(ExchangeReply::item_path(i, "pos"));
      if (position.pos.empty()) position.pos = "0";
      position.avgPx = reply.text(ExchangeReply::item_path(i, "avgPx"));
      return position;
    }
  }
  return PositionState{};
}

std::optional<std::string> read_position_size(std::string_view instrument, const TradeAccount& account) {
  const std::optional<PositionState> position = read_position(instrument, account);
  if (!position) return std::nullopt;
  return position->size();
}

std::string get_position_size(std::string_view instrument, const TradeAccount& account) {
  return read_position_size(instrument, account).value_or("0");
}

}  // namespace korvex
