#include "trading/trade_executor.h"

#include <atomic>
#include <cstdint>
#include <optional>

#include "trading/exchange_reply.h"
#include "trading/order_follow_up.h"
#include "trading/order_lookup.h"
#include "trading/order_placement.h"
#include "trading/run_log.h"
#include "trading/trade_gate.h"
#include "util/number_text.h"
#include "util/time_helpers.h"

namespace korvex {

AlertFields alert_fields_of(const TaskRecord& task) {
  AlertFields f;
  f.protection = protection_settings_of(task);
  std::lock_guard lock(task.mu);
  f.order_action = task.order_action;
  f.signal = task.signal;
  f.ordType = task.ordType;
  f.tdMode = task.tdMode;
  f.BillingRules = task.BillingRules;
  f.jiaoyi = task.jiaoyi;
  f.order_price = task.order_price;
  f.trade_qty = task.trade_qty;
  return f;
}

std::string make_close_client_id(size_t account_index) {
  // The close is followed up by this id, so two closes must never share it:
  // a second close within the same millisecond takes the next one.
  static std::atomic<int64_t> last_ms{0};
  const int64_t now = text_to_int64(datetime_to_ms_timestamp());
  int64_t prev = last_ms.load();
  int64_t ms = now;
  do {
    ms = now > prev ? now : prev + 1;
  } while (!last_ms.compare_exchange_weak(prev, ms));
  return "Zx" + std::to_string(account_index) + std::to_string(ms);
}

bool close_position_checked(const TradeAccount& account, std::string_view instrument,
                            std::string_view margin_mode, const std::shared_ptr<TaskRecord>& task) {
  const std::string client_id = make_close_client_id(account.index);
  std::string status;
  const std::string text =
      okx_close_position(instrument, "", margin_mode, "true", client_id, account.credentials, &status);
  ExchangeReply reply(text);
  if (!outcome_unknown(reply, okx_http_status(status, text))) {
    const std::string code = reply.text("code");
    if (code == "0") {
      append_account_log(account, "平仓成功\r\n币种：" + log_value(instrument));
      return follow_up_now_or_queue(account, instrument, client_id, "1", task) == FollowUpResult::kHandled;
    }
    append_account_log(account, log_value(failure_reason(reply, status)));
    // Nothing to close: what protected the position has nothing left to
    // protect. Any other refusal leaves the position, and so its protection.
    if (code != kNoPositionCode) return false;
    cancel_pending_algos(account, instrument);
    return true;
  }

  // The exchange may have closed all the same: look, as after a placement.
  const std::string reason = failure_reason(reply, status);
  std::string ord_id;
  const Lookup found = look_up_by_client_id(account, instrument, client_id, ord_id);
  if (found == Lookup::kFound) {
    append_account_log(account, "平仓成功\r\n币种：" + log_value(instrument));
    return follow_up_now_or_queue(account, instrument, client_id, "1", task) == FollowUpResult::kHandled;
  }
  const std::string what = found == Lookup::kAbsent ? "平仓未成交：" : "平仓结果未知：";
  const std::string tail = "\r\n止盈止损委托保持不变，请核对持仓，平仓客户订单号 " + client_id;
  append_account_log(account, "\r\n币种：" + log_value(instrument) + "\r\n" + what + log_value(reason) + tail);
  send_trade_notice(account, "币种：" + std::string(instrument) + "\r\n" + what + reason + tail + "\r\n");
  // Should the close still show up, its follow-up clears the protection then.
  queue_for_watcher(account, instrument, client_id, "1", task, /*by_client_id=*/true);
  return false;
}

namespace {

// Before each step that places or cancels: after the close the job stops
// where it is, and says so.
bool may_go_on(const TradeAccount& account, const AlertFields& f) {
  if (trading_open()) return true;
  log_untraded_signal(account, f.order_action, f.jiaoyi, /*partly=*/true);
  return false;
}

// "long" and "short" mirror each other; this is one side of the table.
void open_side(const TradeAccount& account, const std::shared_ptr<TaskRecord>& task, const AlertFields& f,
               bool is_long) {
  const std::string_view side = is_long ? "buy" : "sell";
  const std::string_view opposite = is_long ? "short" : "long";
  const bool limit = f.ordType == "limit";
  std::string position;  // P: read only after a close
  bool position_known = false;
  if (f.signal == opposite || f.signal == "flat") {
    // An opening order carries no note: the watcher follows it up and its
    // notice is an opening one. Only the market order that turns the
    // opposite position closes something, and is reported as a close.
    std::string_view note;
    if (limit) {
      close_position_checked(account, f.jiaoyi, f.tdMode, task);
      cancel_pending_orders(account.credentials, "limit", f.jiaoyi);
      if (!may_go_on(account, f)) return;
    } else if (f.signal == opposite) {
      note = kCloseNote;
    }
    place_order_checked(account, f.jiaoyi, f.order_price, f.trade_qty, side, f.tdMode, f.ordType, note,
                        task, f.protection);
    const std::optional<std::string> read = read_position_size(f.jiaoyi, account);
    position = read.value_or("0");  // an unreadable position counts as none for the reverse order
    position_known = read.has_value();
  } else {
    place_order_checked(account, f.jiaoyi, f.order_price, f.trade_qty, side, f.tdMode, f.ordType, {}, task, f.protection);
  }
  // The two reverse tests differ on purpose: after "long" the integer part of
  // the position counts (half a contract is none), after "short" only "0".
  const bool flat_now = is_long ? text_to_int64(position) == 0 : position == "0";
  if (f.BillingRules == 1 && flat_now && f.signal == opposite) {
    if (!may_go_on(account, f)) return;
    // ...but not as a reason to strip a position that may be there of its
    // protection.
    if (position_known) cancel_pending_algos(account, f.jiaoyi);
    if (!limit) {
      place_order_checked(account, f.jiaoyi, is_long ? std::string_view() : f.order_price,
                          f.trade_qty, side, f.tdMode, f.ordType, {}, task, f.protection);
    }
  }
}

void flatten(const TradeAccount& account, const std::shared_ptr<TaskRecord>& task, const AlertFields& f) {
  if (f.ordType == "limit") cancel_pending_orders(account.credentials, "limit", f.jiaoyi);
  const bool closed = close_position_checked(account, f.jiaoyi, f.tdMode, task);
  if (f.BillingRules != 1) return;
  if ((f.signal == "long" || f.signal == "short") && !may_go_on(account, f)) return;
  // The reverse order's stale algo orders go only with the old position: a
  // close that failed leaves that position protected until the reverse
  // order's own follow-up protects what is there then.
  if (f.signal == "long") {
    if (closed) cancel_pending_algos(account, f.jiaoyi);
    place_order_checked(account, f.jiaoyi, f.order_price, f.trade_qty, "sell", f.tdMode, f.ordType, {}, task, f.protection);
  } else if (f.signal == "short") {
    if (closed) cancel_pending_algos(account, f.jiaoyi);
    place_order_checked(account, f.jiaoyi, f.order_price, f.trade_qty, "buy", f.tdMode, f.ordType, {}, task, f.protection);
  }
}

}  // namespace

bool is_trade_action(std::string_view action) {
  return action == "long" || action == "short" || action == "flat";
}

void execute_trade_signal(const TradeAccount& account, const std::shared_ptr<TaskRecord>& task,
                          const AlertFields& f) {
  if (is_trade_action(f.order_action) && !trading_open()) {
    log_untraded_signal(account, f.order_action, f.jiaoyi);
    return;
  }
  if (f.order_action == "long") {
    open_side(account, task, f, true);
  } else if (f.order_action == "short") {
    open_side(account, task, f, false);
  } else if (f.order_action == "flat") {
    flatten(account, task, f);
  }
}

void execute_trade_signal(size_t account_index, size_t task_index) {
  const auto task = g_tasks.at(task_index);
  const TradeAccount account = trade_account(account_index);
  if (!task || !account.record) return;
  execute_trade_signal(account, task, alert_fields_of(*task));
}

void trade_worker_entry(size_t account_index, size_t task_index) {
  execute_trade_signal(account_index, task_index);
}

}  // namespace korvex
