#include "trading/order_follow_up.h"

#include <mutex>
#include <optional>
#include <string>

#include "trading/decimal_rounding.h"
#include "trading/exchange_reply.h"
#include "trading/instrument_ticks.h"
#include "trading/order_lookup.h"
#include "trading/order_protection.h"
#include "trading/pending_store_writer.h"
#include "trading/resume_report.h"
#include "trading/run_log.h"
#include "trading/standing_protection.h"
#include "trading/task_events.h"
#include "trading/task_totals.h"
#include "util/clock.h"
#include "util/number_text.h"

namespace korvex {

namespace {

void log_for(const TradeAccount& account, std::string_view text) { append_account_log(account, text); }

// The account of a pending entry, with its credentials: its own record, or
// the account at its index when the entry names none.
TradeAccount entry_account(const PendingOrder& order) {
  return order.account ? trade_account(order.account, static_cast<size_t>(order.account_index))
                       : trade_account(static_cast<size_t>(order.account_index));
}

// `credited`: its fill is in the totals already, only its protection is left
// (`told`: the trader knows it may be bare).
void queue_entry(const TradeAccount& account, std::string_view instrument, std::string_view id,
                 std::string_view mode, const std::shared_ptr<TaskRecord>& task, bool by_client_id,
                 std::shared_ptr<const ProtectionSettings> protection, bool credited, bool told = false) {
  PendingOrder order;
  order.protection = protection ? std::move(protection) : protection_settings_for(task, instrument);
  order.ordId = id;
  order.instId = instrument;
  order.account_index = static_cast<int32_t>(account.index);
  order.mode = mode;
  order.account = account.record;
  order.task = task;
  order.by_client_id = by_client_id;
  order.credited = credited;
  order.protection_told = told;
  g_pending_orders.append(std::move(order));
}

}  // namespace

void queue_for_watcher(const TradeAccount& account, std::string_view instrument, std::string_view id,
                       std::string_view mode, const std::shared_ptr<TaskRecord>& task, bool by_client_id,
                       std::shared_ptr<const ProtectionSettings> protection) {
  queue_entry(account, instrument, id, mode, task, by_client_id, std::move(protection), false);
}

// ---- Follow-up ----

namespace {

// The protective algo order live on an instrument, as the exchange lists it.
struct LiveProtection {
  bool known = false;  // the exchange answered every look-up
  bool live = false;
  std::string kind;  // the first one found: its ordType and size
  std::string size;
};

// Is any protective algo order of the account live on the instrument?
LiveProtection protection_live(const TradeAccount& account, std::string_view instrument) {
  LiveProtection found;
  for (std::string_view kind : {"move_order_stop", "oco", "conditional"}) {
    ExchangeReply reply(okx_get_algo_pending(kind, instrument, account.credentials));
    if (!reply.parsed() || reply.text("code") != "0") return found;
    const int n = reply.count("data");
    for (int i = 0; i < n; ++i) {
      if (reply.text(ExchangeReply::item_path(i, "instId")) != instrument) continue;
      found.known = found.live = true;
      found.kind = reply.text(ExchangeReply::item_path(i, "ordType"));
      found.size = reply.text(ExchangeReply::item_path(i, "sz"));
      return found;
    }
  }
  found.known = true;
  return found;
}

// Queues the write of what stands on the position (under its lock, so the
// writes of one position keep their order).
void keep_standing(const TradeAccount& account, std::string_view instrument, StandingProtection& standing) {
  standing.changed_this_run = true;
  store_standing_protection(stored_standing(account, instrument, standing));
}

// A position the run log named bare has a protective order now: the trader
// learns which, so as not to place one more. Under the standing's lock.
void report_bare_now_protected(const TradeAccount& account, std::string_view instrument, std::string_view position,
                               std::string_view kind, std::string_view size, StandingProtection& standing) {
  if (!standing.bare_told) return;
  standing.bare_told = false;
  keep_standing(account, instrument, standing);
  const std::string tail = "\r\n" + std::string(kBareNowProtected) + "\r\n委托类型：" + std::string(kind) +
                           "\r\n委托数量：" + std::string(size);
  log_for(account, "\r\n币种：" + log_value(instrument) + "\r\n持仓：" + log_value(position) + tail);
  send_trade_notice(account, "币种：" + std::string(instrument) + "\r\n持仓：" + std::string(position) + tail + "\r\n");
}

// Notes what a follow-up left on the position (`bare`: the trader was told
// it has no protective order).
void note_cover(const TradeAccount& account, std::string_view instrument, StandingProtection& standing,
                PositionCover cover, bool bare = false) {
  standing.cover = cover;
  standing.changed_this_run = true;
  if (bare && !standing.bare_told) {
    standing.bare_told = true;
    keep_standing(account, instrument, standing);
  } else if (cover == PositionCover::kFlat && standing.bare_told) {
    // Nothing left to protect: a later position is a new one.
    standing.bare_told = false;
    keep_standing(account, instrument, standing);
  }
}

void note_cover(const TradeAccount& account, std::string_view instrument, PositionCover cover) {
  const std::shared_ptr<StandingProtection> standing = standing_protection(account, instrument);
  std::lock_guard hold(standing->mu);
  note_cover(account, instrument, *standing, cover);
}

// The position stays as it is protected now: run log and notice, naming the
// account, the instrument and the position, and whether it is bare.
void report_protection_left(const TradeAccount& account, std::string_view instrument, std::string_view position,
                            std::string_view why, bool position_known = true) {
  const std::shared_ptr<StandingProtection> standing = standing_protection(account, instrument);
  std::lock_guard hold(standing->mu);
  const LiveProtection live = protection_live(account, instrument);
  std::string tail = "\r\n" + std::string(why);
  if (live.live) {
    tail += "\r\n止盈止损委托保持不变";
  } else if (live.known) {
    tail += "\r\n持仓没有止盈止损保护，请立即处理";
  } else {
    tail += "\r\n止盈止损委托查询失败，请到OKX核对该持仓的止盈止损";
  }
  log_for(account, "\r\n币种：" + log_value(instrument) + "\r\n持仓：" + log_value(position) + tail);
  send_trade_notice(account, "币种：" + std::string(instrument) + "\r\n持仓：" + std::string(position) + tail + "\r\n");
  if (live.live) {
    note_cover(account, instrument, *standing, position_known ? PositionCover::kProtected : PositionCover::kUnknown);
    report_bare_now_protected(account, instrument, position, live.kind, live.size, *standing);
  } else if (live.known) {
    note_cover(account, instrument, *standing, PositionCover::kBare, /*bare=*/true);
  } else {
    note_cover(account, instrument, *standing, PositionCover::kUnknown);
  }
}

// Where the settings of a follow-up come from and where its fill goes: a
// live follow-up takes the task's settings now and credits the task at once;
// a pending entry brings its own copy (null: not known) and credits through
// the store, once.
struct FollowUpSource {
  const PendingOrder* entry = nullptr;
  bool carried = false;  // `protection` is the order's own copy
  std::shared_ptr<const ProtectionSettings> protection;
  int64_t placed_ms = 0;  // when the order was placed (0: now)
};

// The task an entry's fill is credited to: the one its order was placed for,
// still listed and still trading the order's instrument. An entry that
// never knew its task (a row of an older version) takes the instrument's
// first task. Null when there is none.
std::shared_ptr<TaskRecord> crediting_task(const PendingOrder& entry) {
  if (!entry.task) return entry.task_gone ? nullptr : find_task_record_by_ticker(entry.instId);
  for (const auto& task : g_tasks.snapshot()) {
    if (task != entry.task) continue;
    std::lock_guard lock(task->mu);
    return task->jiaoyi == entry.instId ? task : nullptr;
  }
  return nullptr;
}

// What the protection step gave.
enum class Protected { kDone, kUnknown };

// Replaces the position's protective orders with the one `settings` ask for,
// unless a newer order's protection stands (its settings then stay, sized to
// the position) or the right one is live already (`check_live`: a follow-up
// that may have placed it before).
Protected protect_position(const TradeAccount& account, std::string_view inst, const ProtectionSettings& settings,
                           const PositionState& position, std::string_view side, std::string_view avg,
                           int64_t placed_ms, bool check_live, bool report) {
  const std::shared_ptr<StandingProtection> standing = standing_protection(account, inst);
  std::lock_guard hold(standing->mu);
  const bool newer_stands = standing->placed_ms > placed_ms && standing->settings;
  ProtectionSettings protection = newer_stands ? *standing->settings : settings;
  const std::string fill_side(newer_stands ? std::string_view(standing->fill_side) : side);
  const std::string fill_price(newer_stands ? std::string_view(standing->fill_price) : avg);
  // Known ahead for the tasks' coins; another coin's step is asked here, once.
  if (protection.takeprofit >= 1 && protection.takeprofit <= 3) protection.tick = instrument_tick(inst);
  const std::optional<OkxAlgoOrder> algo = protective_algo_order(protection, position, fill_side, fill_price);
  // This order's protection stands from now on (kept for the next start),
  // unless a newer order's does.
  const auto stands = [&] {
    if (newer_stands) return;
    standing->placed_ms = placed_ms;
    standing->settings = std::make_shared<const ProtectionSettings>(protection);
    standing->fill_side = fill_side;
    standing->fill_price = fill_price;
    keep_standing(account, inst, *standing);
  };
  const auto in_place = [&] {
    stands();
    note_cover(account, inst, *standing, PositionCover::kProtected);
    report_bare_now_protected(account, inst, position.pos, algo->ordType, algo->sz, *standing);
  };
  if ((check_live || newer_stands) && algo && protective_order_in_place(account, *algo).value_or(false)) {
    in_place();
    return Protected::kDone;
  }
  // Resting limit orders are the newer order's business once it stands.
  if (!newer_stands && protection.ordType == "limit")
    cancel_pending_orders(account.credentials, "limit", protection.jiaoyi);
  cancel_pending_algos(account, inst);
  // What is protected is the position as it stands now, whichever way the
  // fill went: a reduce-only order on the wrong side would never fire.
  if (!algo) {
    note_cover(account, inst, *standing, PositionCover::kNoneAsked);
    return Protected::kDone;
  }
  const ProtectionOutcome outcome = place_protective_order(account, *algo, report);
  if (outcome == ProtectionOutcome::kPlaced) {
    in_place();
    return Protected::kDone;
  }
  // A protective order that may be live stands as much as one that is.
  if (outcome == ProtectionOutcome::kUnknown) stands();
  // The run log has named the position bare (now, or before when `report` is false).
  note_cover(account, inst, *standing,
             outcome == ProtectionOutcome::kUnknown ? PositionCover::kUnknown : PositionCover::kBare, /*bare=*/true);
  return outcome == ProtectionOutcome::kUnknown ? Protected::kUnknown : Protected::kDone;
}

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
  // In its task's totals: before, or by this follow-up.
  bool counted = credited_before;

  if (!credited_before) {
    std::string notice;
    if (closing) notice = "平仓消息提醒\r\n";
    notice += "币种：" + inst + "\r\n成交方向：" + side + "\r\n成交价格：" + avg + "\r\n买入数量：" +
              sz + "\r\n手续费：" + fee_text + "\r\n";
    if (closing) notice += "本次利润：" + pnl_text + "\r\n";
    send_trade_notice(account, notice);
  }

  // The fill belongs to the task whose alert placed the order, on the
  // instrument it was placed for: an entry whose task is gone or trades
  // another instrument now has its fill named, not credited elsewhere.
  const std::shared_ptr<TaskRecord> task =
      source.entry ? crediting_task(*source.entry) : placed_by ? placed_by : find_task_record_by_ticker(inst);
  if (source.entry && !task && (source.entry->task || source.entry->task_gone) && !credited_before) {
    log_for(account, "\r\n币种：" + log_value(inst) + (source.entry->by_client_id ? "\r\n客户订单号：" : "\r\n订单：") +
                         log_value(id) + "\r\n手续费：" + fee_text + "\r\n本次利润：" + pnl_text +
                         "\r\n下单的任务已删除或已改做其他币种：该成交未计入任何任务");
  } else if (!task && !source.carried) {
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
  } else if (!task) {
    if (!credited_before)
      log_for(account, "\r\n币种：" + log_value(inst) + "\r\n没有该币种的任务：手续费和利润未计入");
  } else if (source.entry) {
    if (credit_pending_fill(*source.entry, task, fee, pnl)) {
      notify_task_changed(*task);
      counted = true;
    }
  } else {
    add_fill_to_totals(*task, fee, pnl);
  }
  if (source.entry) note_resumed_fill(*source.entry, counted);

  std::shared_ptr<const ProtectionSettings> settings =
      source.carried ? source.protection : protection_settings_of(*task);

  const std::optional<PositionState> position = read_position(inst, account);
  if (!position) {
    // Not knowing the position is no reason to strip it of its protection:
    // it is read again on the watcher's next passes.
    if (!credited_before)
      log_for(account, "\r\n币种：" + log_value(inst) + "\r\n持仓查询失败：持仓未知，稍后再查并挂止盈止损");
    note_cover(account, inst, PositionCover::kUnknown);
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
    const int64_t placed_ms = source.placed_ms != 0 ? source.placed_ms : current_time_ms();
    const bool told = source.entry && source.entry->protection_told;
    if (protect_position(account, inst, *settings, *position, side, avg, placed_ms, credited_before, !told) ==
        Protected::kUnknown)
      return FollowUpResult::kProtectionUnknown;
  } else {
    // No position left, whatever the order was: a reduce-only order on a
    // flat position would close the next position at stale prices.
    cancel_pending_algos(account, inst);
    note_cover(account, inst, PositionCover::kFlat);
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
  source.placed_ms = current_time_ms();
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
    case FollowUpResult::kPositionUnknown:
      // Credited already: the watcher only protects it, once the position
      // can be read (with the settings the follow-up itself would have used).
      queue_entry(account, instrument, id, mode, task, by_client_id, std::move(protection), true);
      break;
    case FollowUpResult::kProtectionUnknown:
      // Credited, and the trader told: the watcher looks for the protective
      // order and places it only if it is not live.
      queue_entry(account, instrument, id, mode, task, by_client_id, std::move(protection), true, true);
      break;
  }
  return result;
}

FollowUpResult follow_up_pending(const PendingOrder& order) {
  const TradeAccount account = entry_account(order);
  FollowUpSource source;
  source.entry = &order;
  source.carried = true;
  source.protection = order.protection;
  source.placed_ms = order.queued_ms;
  return follow_up_from(account, order.instId, order.ordId, order.mode, order.task, order.by_client_id, source);
}

void report_position_never_known(const PendingOrder& order) {
  report_protection_left(entry_account(order), order.instId, "未知", "持仓查询一直失败：持仓未知，未挂止盈止损",
                         /*position_known=*/false);
}

}  // namespace korvex
