#include "trading/order_follow_up.h"

#include <atomic>
#include <chrono>
#include <map>

#include "trading/decimal_rounding.h"
#include "trading/dingtalk.h"
#include "trading/exchange_reply.h"
#include "trading/run_log.h"
#include "trading/settings.h"
#include "trading/task_events.h"
#include "trading/trade_gate.h"
#include "util/clock.h"
#include "util/number_text.h"
#include "util/time_helpers.h"

namespace korvex {

namespace {

std::string without_dashes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '-') out += c;
  return out;
}

void log_for(const TradeAccount& account, std::string_view text) { append_account_log(account, text); }

// Reports a placement that could not be completed, by run log and notice.
void report_placement_error(const TradeAccount& account, std::string_view instrument,
                            std::string_view message) {
  send_trade_notice(account, "币种：" + std::string(instrument) + "\r\n发生错误：" +
                                 std::string(message) + "\r\n");
  log_for(account, log_value(message));
}

// After a placement the exchange accepted: follow it up at once or queue it.
// An opening order is never followed up here: that would hold the placement's
// thread (and the account's next orders) for the follow-up's requests.
void handle_placed(const TradeAccount& account, std::string_view instrument, const std::string& ord_id,
                   std::string_view note, const std::shared_ptr<TaskRecord>& task,
                   const std::shared_ptr<const ProtectionSettings>& protection) {
  if (note == kCloseNote) {
    follow_up_now_or_queue(account, instrument, ord_id, "2", task, false, protection);
  } else {
    queue_for_watcher(account, instrument, ord_id, "", task, false, protection);
  }
  log_for(account, "下单成功");
}

Lookup look_up_once(const TradeAccount& account, std::string_view instrument, const std::string& client_id,
                    std::string& ord_id) {
  ExchangeReply reply(okx_get_order("", instrument, client_id, account.credentials));
  if (!reply.parsed()) return Lookup::kUnknown;
  const std::string code = reply.text("code");
  if (code == "0") {
    ord_id = reply.text("data[0].ordId");
    if (!ord_id.empty()) return Lookup::kFound;
    return Lookup::kUnknown;
  }
  if (code == "51603") return Lookup::kAbsent;
  return Lookup::kUnknown;
}

// Codes of a refusal that may pass on its own: rate limits, a busy or failing
// exchange, a request that timed out inside it.
bool transient_code(std::string_view code) {
  return code == "50001" || code == "50004" || code == "50011" || code == "50013" || code == "50026";
}

// Is an algo order like `algo` live on the instrument? Answers the question a
// protective order sent without a readable answer leaves: the account's algo
// orders of the instrument were all cancelled just before it was sent.
bool protective_order_live(const TradeAccount& account, const OkxAlgoOrder& algo) {
  ExchangeReply reply(okx_get_algo_pending(algo.ordType, algo.instId, account.credentials));
  if (!reply.parsed() || reply.text("code") != "0") return false;
  const int n = reply.count("data");
  for (int i = 0; i < n; ++i) {
    if (reply.text(ExchangeReply::item_path(i, "instId")) == algo.instId &&
        reply.text(ExchangeReply::item_path(i, "side")) == algo.side &&
        reply.text(ExchangeReply::item_path(i, "sz")) == algo.sz)
      return true;
  }
  return false;
}

}  // namespace

size_t TradeAccount::log_index() const {
  if (!record) return index;
  return g_accounts.index_of(record.get());
}

void append_account_log(const TradeAccount& account, std::string_view text) {
  if (!account.record) {
    append_log(account.index, text);
    return;
  }
  if (const size_t index = g_accounts.index_of(account.record.get()); index != 0) {
    append_log(index, text);
    return;
  }
  // Deleted while its trade ran: the entry still names the account.
  std::string name;
  {
    std::lock_guard lock(account.record->mu);
    name = account.record->name;
  }
  append_log_named(name, text);
}

TradeAccount trade_account(std::shared_ptr<AccountRecord> record, size_t index) {
  TradeAccount account;
  account.index = index;
  if (record) account.credentials = okx_credentials_of(*record);
  account.record = std::move(record);
  return account;
}

TradeAccount trade_account(size_t index) { return trade_account(g_accounts.at(index), index); }

// ---- Placement ----

std::string make_placement_client_id(size_t account_index) {
  static std::atomic<uint64_t> sequence{0};
  return "Kx" + std::to_string(account_index) + get_current_timestamp_ms() + "n" +
         std::to_string(sequence.fetch_add(1) + 1);
}

Lookup look_up_by_client_id(const TradeAccount& account, std::string_view instrument,
                            const std::string& client_id, std::string& ord_id) {
  Lookup found = Lookup::kUnknown;
  for (int look = 0; look < kPlacementAttempts && found == Lookup::kUnknown; ++look) {
    if (!pause_ms(kPlacementRetryMs)) break;  // exiting: left open
    found = look_up_once(account, instrument, client_id, ord_id);
  }
  return found;
}

namespace {

// The settings an order placed for `task` in `instrument` is protected with,
// when its placement brought none: the task's (or the instrument's first
// task's) settings now; null when there is no task.
std::shared_ptr<const ProtectionSettings> settings_for(const std::shared_ptr<TaskRecord>& task,
                                                       std::string_view instrument) {
  const std::shared_ptr<TaskRecord> owner = task ? task : find_task_record_by_ticker(instrument);
  return owner ? protection_settings_of(*owner) : nullptr;
}

}  // namespace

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

void queue_for_watcher(const TradeAccount& account, std::string_view instrument, std::string_view id,
                       std::string_view mode, const std::shared_ptr<TaskRecord>& task, bool by_client_id,
                       std::shared_ptr<const ProtectionSettings> protection) {
  PendingOrder order;
  order.protection = protection ? std::move(protection) : settings_for(task, instrument);
  order.ordId = id;
  order.instId = instrument;
  order.account_index = static_cast<int32_t>(account.index);
  order.mode = mode;
  order.account = account.record;
  order.task = task;
  order.by_client_id = by_client_id;
  g_pending_orders.append(std::move(order));
}

void place_order_checked(const TradeAccount& account, std::string_view instrument,
                         std::string_view price, std::string_view quantity, std::string_view side,
                         std::string_view margin_mode, std::string_view order_type,
                         std::string_view note, const std::shared_ptr<TaskRecord>& task,
                         std::shared_ptr<const ProtectionSettings> protection) {
  // The order's own copy: a later alert of the task may change the task's
  // settings before this order fills.
  if (!protection) protection = settings_for(task, instrument);
  OkxOrder order;
  order.clOrdId = make_placement_client_id(account.index);
  order.side = side;
  order.instId = instrument;
  order.ordType = order_type;
  order.px = price;
  order.sz = quantity;
  order.tdMode = margin_mode;

  std::string ord_id;
  // Nothing could tell whether the exchange took the order: the trader is
  // told, and the watcher keeps looking it up by its client order id, so an
  // order the exchange did execute is still followed up and protected.
  auto hand_on_unknown = [&] {
    report_placement_error(account, instrument,
                           "下单结果未知：交易所无有效回复，请核对客户订单号 " + order.clOrdId);
    queue_for_watcher(account, instrument, order.clOrdId, note == kCloseNote ? "2" : "", task,
                      /*by_client_id=*/true, protection);
  };

  for (int attempt = 1;; ++attempt) {
    // After the close nothing goes out again, not even a placement the
    // exchange said it never received; as that answer may come too early,
    // the watcher still looks the order up by its client order id.
    if (attempt > 1 && !trading_open()) {
      report_placement_error(account, instrument, "程序关闭，未重新下单：交易所未收到此订单，客户订单号 " + order.clOrdId);
      queue_for_watcher(account, instrument, order.clOrdId, note == kCloseNote ? "2" : "", task,
                        /*by_client_id=*/true, protection);
      return;
    }
    int http_status = 0;
    ExchangeReply reply(okx_place_order(order, account.credentials, &http_status));
    if (!outcome_unknown(reply, http_status)) {
      if (reply.text("code") == "0") {
        handle_placed(account, instrument, reply.text("data[0].ordId"), note, task, protection);
        return;
      }
      if (attempt > 1 && reply.text("data[0].sCode") == kDuplicateClientId) {
        // A re-sent placement the exchange already has: the first one went
        // through after all. Follow up the order it took.
        if (look_up_by_client_id(account, instrument, order.clOrdId, ord_id) == Lookup::kFound) {
          handle_placed(account, instrument, ord_id, note, task, protection);
        } else {
          hand_on_unknown();
        }
        return;
      }
      report_placement_error(account, instrument, failure_reason(reply, {}));
      return;
    }
    // The reply could not be read (or was a server error): the exchange may
    // have taken the order all the same. Only an order it positively does not
    // know is sent again, under the same client order id.
    const Lookup found = look_up_by_client_id(account, instrument, order.clOrdId, ord_id);
    if (found == Lookup::kFound) {
      handle_placed(account, instrument, ord_id, note, task, protection);
      return;
    }
    if (found == Lookup::kUnknown) {
      hand_on_unknown();
      return;
    }
    if (attempt >= kPlacementAttempts) {
      report_placement_error(account, instrument,
                             "下单失败：交易所无有效回复，已尝试" +
                                 std::to_string(kPlacementAttempts) + "次");
      // "Order does not exist" just after a placement is not final: the
      // watcher looks a while longer before the order is given up.
      queue_for_watcher(account, instrument, order.clOrdId, note == kCloseNote ? "2" : "", task,
                        /*by_client_id=*/true, protection);
      return;
    }
  }
}

// ---- Follow-up ----

namespace {

// Is any protective algo order of the account live on the instrument? Null
// when the exchange cannot say.
std::optional<bool> protection_live(const TradeAccount& account, std::string_view instrument) {
  for (std::string_view kind : {"move_order_stop", "oco", "conditional"}) {
    ExchangeReply reply(okx_get_algo_pending(kind, instrument, account.credentials));
    if (!reply.parsed() || reply.text("code") != "0") return std::nullopt;
    const int n = reply.count("data");
    for (int i = 0; i < n; ++i)
      if (reply.text(ExchangeReply::item_path(i, "instId")) == instrument) return true;
  }
  return false;
}

// The position stays as it is protected now: run log and notice, naming the
// account, the instrument and the position, and whether it is bare.
void report_protection_left(const TradeAccount& account, std::string_view instrument, std::string_view position,
                            std::string_view why) {
  const std::optional<bool> live = protection_live(account, instrument);
  std::string tail = "\r\n" + std::string(why);
  if (live && *live) {
    tail += "\r\n止盈止损委托保持不变";
  } else if (live) {
    tail += "\r\n持仓没有止盈止损保护，请立即处理";
  } else {
    tail += "\r\n止盈止损委托查询失败，请到OKX核对该持仓的止盈止损";
  }
  log_for(account, "\r\n币种：" + log_value(instrument) + "\r\n持仓：" + log_value(position) + tail);
  send_trade_notice(account, "币种：" + std::string(instrument) + "\r\n持仓：" + std::string(position) + tail + "\r\n");
}

// Where the settings of a follow-up come from and where its fill goes: a
// live follow-up takes the task's settings now and credits the task at once;
// a pending entry brings its own copy (null: not known) and credits through
// the store, once.
struct FollowUpSource {
  const PendingOrder* entry = nullptr;
  bool carried = false;  // `protection` is the order's own copy
  std::shared_ptr<const ProtectionSettings> protection;
};

FollowUpResult follow_up_from(const TradeAccount& account, std::string_view instrument, std::string_view id,
                              std::string_view mode, const std::shared_ptr<TaskRecord>& placed_by,
                              bool by_client_id, const FollowUpSource& source) {
  const bool closing = mode == "1" || mode == "2";
  const bool close_order = mode == "1";
  ExchangeReply reply(by_client_id || close_order
                          ? okx_get_order("", instrument, id, account.credentials)
                          : okx_get_order(id, instrument, "", account.credentials));
  const std::string state = reply.text("data[0].state");
  if (state != "filled") {
    if (!reply.parsed()) return FollowUpResult::kNotFilled;
    if (state == "canceled" || state == "mmp_canceled") return FollowUpResult::kCanceled;
    if (reply.text("code") == "51603") return FollowUpResult::kUnknownOrder;
    return FollowUpResult::kNotFilled;
  }

  const std::string inst = reply.text("data[0].instId");
  const std::string avg = reply.text("data[0].avgPx");
  const std::string sz = reply.text("data[0].sz");
  const std::string side = reply.text("data[0].side");
  const double fee = round_half_away(without_dashes(reply.text("data[0].fee")), 3);
  const double pnl = round_half_away(reply.text("data[0].pnl"), 3);
  const std::string fee_text = double_to_text(fee);
  const std::string pnl_text = double_to_text(pnl);
  // Followed up again only for its protection: noticed and counted before.
  const bool credited_before = source.entry && source.entry->credited;

  if (!credited_before) {
    std::string notice;
    if (closing) notice = "平仓消息提醒\r\n";
    notice += "币种：" + inst + "\r\n成交方向：" + side + "\r\n成交价格：" + avg + "\r\n买入数量：" +
              sz + "\r\n手续费：" + fee_text + "\r\n";
    if (closing) notice += "本次利润：" + pnl_text + "\r\n";
    send_trade_notice(account, notice);
  }

  // The fill belongs to the task whose alert placed the order; an entry whose
  // task is unknown falls back to the first task with its instrument.
  const std::shared_ptr<TaskRecord> task = placed_by ? placed_by : find_task_record_by_ticker(inst);
  if (!task && !source.carried) {
    log_for(account, "\r\n币种：" + log_value(inst) +
                         "\r\n没有该币种的任务：手续费和利润未计入，未撤单，未挂止盈止损");
    // A close found filled took the whole position, and any other fill may
    // have left none: protection of nothing is cleared.
    if (close_order) {
      cancel_pending_algos(account, inst);
    } else if (const auto position = read_position(inst, account); position && position->direction() == 0) {
      cancel_pending_algos(account, inst);
    }
    return FollowUpResult::kHandled;
  }
  if (!task) {
    if (!credited_before)
      log_for(account, "\r\n币种：" + log_value(inst) + "\r\n没有该币种的任务：手续费和利润未计入");
  } else if (source.entry) {
    if (credit_pending_fill(*source.entry, task, fee, pnl)) notify_task_changed(*task);
  } else {
    add_fill_to_totals(*task, fee, pnl);
  }

  std::shared_ptr<const ProtectionSettings> settings =
      source.carried ? source.protection : protection_settings_of(*task);

  const std::optional<PositionState> position = read_position(inst, account);
  if (!position) {
    // Not knowing the position is no reason to strip it of its protection:
    // it is read again on the watcher's next passes.
    if (!credited_before)
      log_for(account, "\r\n币种：" + log_value(inst) + "\r\n持仓查询失败：持仓未知，稍后再查并挂止盈止损");
    return FollowUpResult::kPositionUnknown;
  }
  if (position->direction() != 0) {
    if (!settings) {
      // Which protection this order is to get is not known: what is in place
      // stays, and the trader is told.
      report_protection_left(account, inst, position->pos,
                             "不知道该订单的止盈止损设置（上次运行留下的订单，或任务已删除），未改动止盈止损委托");
      return FollowUpResult::kHandled;
    }
    ProtectionSettings protection = *settings;
    // Asked before the old protection goes, so as not to leave the position
    // bare any longer.
    if (protection.takeprofit >= 1 && protection.takeprofit <= 3) protection.tick = instrument_tick(inst);
    if (protection.ordType == "limit") cancel_pending_orders(account.credentials, "limit", protection.jiaoyi);
    cancel_pending_algos(account, inst);
    // What is protected is the position as it stands now, whichever way the
    // fill went: a reduce-only order on the wrong side would never fire.
    if (auto algo = protective_algo_order(protection, *position, side, avg)) place_protective_order(account, *algo);
  } else {
    // No position left, whatever the order was: a reduce-only order on a
    // flat position would close the next position at stale prices.
    cancel_pending_algos(account, inst);
  }
  return FollowUpResult::kHandled;
}

}  // namespace

FollowUpResult follow_up_order(const TradeAccount& account, std::string_view instrument,
                               std::string_view id, std::string_view mode,
                               const std::shared_ptr<TaskRecord>& placed_by, bool by_client_id) {
  return follow_up_from(account, instrument, id, mode, placed_by, by_client_id, {});
}

FollowUpResult follow_up_now_or_queue(const TradeAccount& account, std::string_view instrument,
                                      std::string_view id, std::string_view mode,
                                      const std::shared_ptr<TaskRecord>& task, bool by_client_id,
                                      std::shared_ptr<const ProtectionSettings> protection) {
  FollowUpSource source;
  source.carried = protection != nullptr;
  source.protection = protection;
  const FollowUpResult result = follow_up_from(account, instrument, id, mode, task, by_client_id, source);
  switch (result) {
    case FollowUpResult::kHandled:
      break;
    case FollowUpResult::kCanceled:
      log_for(account, "\r\n币种：" + log_value(instrument) + "\r\n订单：" + log_value(id) +
                           "\r\n订单已撤销");
      break;
    case FollowUpResult::kNotFilled:
    case FollowUpResult::kUnknownOrder:
      // Not filled yet (or not visible yet): the watcher takes it from here.
      queue_for_watcher(account, instrument, id, mode, task, by_client_id, std::move(protection));
      break;
    case FollowUpResult::kPositionUnknown: {
      // Credited already: the watcher only protects it, once the position
      // can be read.
      PendingOrder order;
      order.ordId = id;
      order.instId = instrument;
      order.account_index = static_cast<int32_t>(account.index);
      order.mode = mode;
      order.account = account.record;
      order.task = task;
      order.by_client_id = by_client_id;
      order.protection = protection ? std::move(protection) : (task ? protection_settings_of(*task) : nullptr);
      order.credited = true;
      g_pending_orders.append(std::move(order));
      break;
    }
  }
  return result;
}

FollowUpResult follow_up_pending(const PendingOrder& order) {
  TradeAccount account = order.account ? trade_account(order.account, static_cast<size_t>(order.account_index))
                                       : trade_account(static_cast<size_t>(order.account_index));
  FollowUpSource source;
  source.entry = &order;
  source.carried = true;
  source.protection = order.protection;
  return follow_up_from(account, order.instId, order.ordId, order.mode, order.task, order.by_client_id, source);
}

void report_position_never_known(const PendingOrder& order) {
  TradeAccount account = order.account ? trade_account(order.account, static_cast<size_t>(order.account_index))
                                       : trade_account(static_cast<size_t>(order.account_index));
  report_protection_left(account, order.instId, "未知", "持仓查询一直失败：持仓未知，未挂止盈止损");
}

// ---- Request outcomes ----

bool outcome_unknown(const ExchangeReply& reply, int http_status) {
  return !reply.parsed() || http_status >= 500;
}

std::string failure_reason(const ExchangeReply& reply, std::string_view status_text) {
  if (reply.parsed()) {
    for (std::string_view path : {"data[0].sMsg", "msg", "code"}) {
      std::string text = reply.text(path);
      if (!text.empty()) return text;
    }
  }
  // Nothing from the exchange itself: what the transport saw, an HTTP status
  // ("500 Internal Server Error") or its own failure ("712 服务器未响应!").
  if (status_text.empty()) return "交易所无回复";
  if (status_text[0] == '2') return "交易所回复无法解析";
  if (status_text[0] >= '1' && status_text[0] <= '5') return "HTTP " + std::string(status_text);
  return std::string(status_text);
}

// ---- Protection ----

bool place_protective_order(const TradeAccount& account, const OkxAlgoOrder& algo) {
  std::string reason;
  for (int attempt = 1; attempt <= kProtectionAttempts; ++attempt) {
    if (attempt > 1 && !pause_ms(kProtectionRetryMs)) break;  // exiting
    std::string status;
    const std::string text = okx_place_algo_order(algo, account.credentials, &status);
    ExchangeReply placed(text);
    const int http_status = okx_http_status(status, text);
    const bool unknown = outcome_unknown(placed, http_status);
    if (!unknown && placed.text("code") == "0") return true;
    reason = failure_reason(placed, status);
    const bool may_pass = unknown || http_status == 429 || transient_code(placed.text("code")) ||
                          transient_code(placed.text("data[0].sCode"));
    if (!may_pass) break;
    // The order may have been taken all the same: sending it again would
    // leave the position with two.
    if (protective_order_live(account, algo)) return true;
  }
  // The trader must know the position is bare.
  const std::string what = "止盈止损下单失败：";
  const std::string tail = "\r\n持仓没有止盈止损保护，请立即处理";
  log_for(account, "\r\n币种：" + log_value(algo.instId) + "\r\n" + what + log_value(reason) + tail);
  send_trade_notice(account, "币种：" + algo.instId + "\r\n" + what + reason + tail + "\r\n");
  return false;
}

void add_fill_to_totals(TaskRecord& task, double fee, double pnl) {
  {
    std::lock_guard lock(task.mu);
    task.commission = static_cast<float>(round_half_away(static_cast<double>(task.commission) + fee, 4));
    task.profit = static_cast<float>(round_half_away(static_cast<double>(task.profit) + pnl, 3));
  }
  notify_task_changed(task);
}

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

// ---- Notices ----

void wait_trade_notices_idle() { dingtalk_notifier().wait_idle(std::chrono::seconds(10)); }

void send_trade_notice(const TradeAccount& account, std::string_view text) {
  if (!account.record) return;
  std::string name;
  int32_t handle = 0;
  {
    std::lock_guard lock(account.record->mu);
    name = account.record->name;
    handle = account.record->robot_handle;
  }
  // A robot that was never registered gets nothing.
  if (handle == 0) return;
  std::string content = "量化运行提醒：\r\n" + datetime_text(current_clock().now()) + "\r\n账号备注：" +
                        name + "\r\n" + std::string(text) + "\r\n";
  // Queued: a slow robot never delays the trade that reports to it.
  if (!dingtalk_post_text(handle, std::move(content)))
    log_for(account, "\r\n钉钉通知队列已满或已停止，本条通知未发送");
}

// ---- Helpers ----

namespace {

std::mutex g_ticks_mu;
std::map<std::string, std::string> g_ticks;  // exchange address + "\n" + instrument -> step

}  // namespace

std::string instrument_tick(std::string_view instrument) {
  const std::string key = g_okx_base_url + "\n" + std::string(instrument);
  {
    std::lock_guard lock(g_ticks_mu);
    if (auto found = g_ticks.find(key); found != g_ticks.end()) return found->second;
  }
  ExchangeReply reply(okx_get_instrument(instrument));
  if (!reply.parsed() || reply.text("code") != "0" || reply.text("data[0].instId") != instrument) return {};
  const std::string tick = reply.text("data[0].tickSz");
  if (!(text_to_double(tick) > 0)) return {};
  std::lock_guard lock(g_ticks_mu);
  g_ticks[key] = tick;
  return tick;
}

void clear_instrument_ticks() {
  std::lock_guard lock(g_ticks_mu);
  g_ticks.clear();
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

void cancel_pending_orders(const OkxCredentials& credentials, std::string_view order_type,
                           std::string_view instrument) {
  ExchangeReply reply(okx_get_orders_pending(order_type, "SWAP", instrument, credentials));
  delay_with_message_pump(10);
  const int n = reply.count("data");
  for (int i = 0; i < n; ++i) {
    if (reply.text(ExchangeReply::item_path(i, "instId")) != instrument) continue;
    okx_cancel_order(instrument, reply.text(ExchangeReply::item_path(i, "ordId")), credentials);
  }
}

void cancel_pending_algos(const TradeAccount& account, std::string_view instrument) {
  for (std::string_view kind : {"move_order_stop", "oco", "conditional"}) {
    ExchangeReply reply(okx_get_algo_pending(kind, instrument, account.credentials));
    const int n = reply.count("data");
    for (int i = 0; i < n; ++i)
      cancel_algo_for_account(account, reply.text(ExchangeReply::item_path(i, "algoId")), instrument);
  }
}

void cancel_algo_for_account(const TradeAccount& account, std::string_view algo_id,
                             std::string_view instrument) {
  okx_cancel_algos(algo_id, instrument, account.credentials);
}

}  // namespace korvex
