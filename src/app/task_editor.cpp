#include "app/task_editor.h"

#include <cmath>
#include <cstdlib>

#include "app/program.h"
#include "trading/alert_handling.h"
#include "trading/decimal_rounding.h"
#include "trading/instrument_ticks.h"
#include "trading/order_protection.h"
#include "trading/run_log.h"
#include "util/number_text.h"
#include "util/script_json.h"
#include "util/text_replace.h"

namespace korvex {

namespace {

std::string alert_figure(double value) {
  return plain_number_text(static_cast<float>(value), kPricePlaces, kFloatDigits);
}

}  // namespace

std::string ratio_text(std::string_view percent) {
  // An empty percent is a leg that is not placed: the alert carries it empty.
  if (percent.empty()) return {};
  return alert_figure(1 + text_to_double(percent) / 100);
}

// As typed: the exchange's request carries the same six digits.
std::string fraction_text(std::string_view percent) {
  return plain_number_text(static_cast<float>(text_to_double(percent) / 100), kCallbackRatioPlaces, kFloatDigits);
}

std::string float_number_text(std::string_view number) { return alert_figure(text_to_double(number)); }

std::optional<std::string> positive_decimal_text(std::string_view text) {
  const std::string half = halfwidth_digits(text);
  size_t digits = 0, points = 0;
  for (const char c : half) {
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '.') {
      ++points;
    } else {
      return std::nullopt;
    }
  }
  if (digits == 0 || points > 1) return std::nullopt;
  // The figures travel as 32-bit floats: a value that is zero or infinite
  // there would still become a protective order at the entry price.
  const double value = text_to_double(half);
  const float stored = static_cast<float>(value);
  if (!std::isfinite(value) || !std::isfinite(stored) || !(stored > 0)) return std::nullopt;
  return half;
}

bool coin_text_valid(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

TaskEditorCheck check_task_editor(
    const TaskEditorForm& form, const std::function<bool(std::string_view, std::string_view)>& task_loaded) {
  TaskEditorCheck check;
  AlertTemplateArgs& args = check.args;
  auto stop = [&check](std::string_view message) {
    check.message = message;
    return check;
  };

  const std::string instrument = form.perpetual ? form.coin + std::string(kInstrumentSuffix) : std::string();
  if (task_loaded && task_loaded(instrument, form.comm_key)) return stop(kMsgDuplicateTask);
  if (form.platform_index < 0) {
    check.open_platform_list = true;
    return stop(kMsgChoosePlatform);
  }
  check.platform_index = form.platform_index;
  if (!form.perpetual) return stop(kMsgChoosePerpetual);
  if (form.coin.empty()) return stop(kMsgChooseCoin);
  if (!coin_text_valid(form.coin)) return stop(kMsgCoinInvalid);
  if (form.leverage.empty()) return stop(kMsgEnterLeverage);
  // Which leverage a swap takes is the exchange's to say: its refusal of the
  // set-up is in the run log.
  check.leverage = halfwidth_digits(form.leverage);
  if (!form.cross && !form.isolated) return stop(kMsgMarginNone);
  if (form.cross && form.isolated) return stop(kMsgMarginBoth);
  args.td_mode = form.cross ? "cross" : "isolated";
  check.margin_mode = args.td_mode;
  if (!form.market && !form.limit) return stop(kMsgOrderTypeNone);
  if (form.market && form.limit) return stop(kMsgOrderTypeBoth);
  args.ord_type = form.market ? "market" : "limit";
  args.protect = form.position_protection ? "1" : "2";
  if (form.comm_key.empty()) return stop(kMsgCommKeyRequired);
  // TradingView's message box cannot carry them back as typed (a NUL ends
  // the text on the way): the task would never match an alert.
  for (const char c : form.comm_key)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return stop(kMsgCommKeyControl);

  // Each ticked kind that has its figure overrides the kinds before it. A
  // figure that is typed must be a positive number: anything else would give
  // a protective order at or beyond the entry price.
  int kind = 0;
  args.take_profit_ratio = args.stop_loss_ratio = args.callback_ratio = args.callback_spread = "0";
  // A percent so small that its factor is 1 as the alert carries it would be
  // a leg at the entry price.
  auto figure = [](const std::string& typed) {
    return typed.empty() || (positive_decimal_text(typed).has_value() && ratio_text(typed) != "1");
  };
  if (form.take_profit_stop_loss) {
    if (form.stop_loss_percent.empty() && form.take_profit_percent.empty()) return stop(kMsgTpSlRequired);
    if (!figure(form.stop_loss_percent)) return stop(kMsgStopLossInvalid);
    if (!figure(form.take_profit_percent)) return stop(kMsgTakeProfitInvalid);
    kind = 1;
    args.stop_loss_ratio = ratio_text(form.stop_loss_percent);
    args.take_profit_ratio = ratio_text(form.take_profit_percent);
  }
  if (form.take_profit_only) {
    if (form.take_profit_percent.empty()) return stop(kMsgTpRequired);
    if (!figure(form.take_profit_percent)) return stop(kMsgTakeProfitInvalid);
    kind = 2;
    args.take_profit_ratio = ratio_text(form.take_profit_percent);
  }
  if (form.stop_loss_only) {
    if (form.stop_loss_percent.empty()) return stop(kMsgSlRequired);
    if (!figure(form.stop_loss_percent)) return stop(kMsgStopLossInvalid);
    kind = 3;
    args.stop_loss_ratio = ratio_text(form.stop_loss_percent);
  }
  if (form.trailing_by_spread) {
    if (form.trailing_spread.empty()) return stop(kMsgSpreadRequired);
    // Above 0 also as the alert carries it.
    if (!positive_decimal_text(form.trailing_spread) || float_number_text(form.trailing_spread) == "0")
      return stop(kMsgSpreadInvalid);
    kind = 4;
    args.callback_spread = float_number_text(form.trailing_spread);
  }
  if (form.trailing_by_ratio) {
    // The same text as the spread's: the trader reads one message for both
    // trailing boxes.
    if (form.trailing_ratio.empty()) return stop(kMsgSpreadRequired);
    const std::optional<std::string> typed = positive_decimal_text(form.trailing_ratio);
    if (!typed) return stop(kMsgRatioInvalid);
    // 100 % would trail by the whole price and never fire; the exchange
    // refuses anything above, and anything below 0.1 %. A figure just below
    // 100 whose six digits make a whole 1 would go as 100 %.
    const double percent = text_to_double(*typed);
    const std::string fraction = fraction_text(*typed);
    if (percent < kMinCallbackPercent || percent >= kMaxCallbackPercent || text_to_double(fraction) >= 1)
      return stop(kMsgRatioRange);
    kind = 5;
    args.callback_ratio = fraction;
  }
  args.protective_kind = std::to_string(kind);

  if (form.reverse && form.no_reverse) return stop(kMsgReverseBoth);
  args.reverse_rule = form.reverse ? "1" : "2";
  check.dingtalk_push = form.dingtalk_push ? 1 : 0;
  if (form.fixed_coins && form.fixed_usdt_on) return stop(kMsgQuantityBoth);
  if (form.fixed_coins && form.coin_quantity.empty()) return stop(kMsgCoinQuantityRequired);
  // The alert carries the amount as text, half-width, so the exchange's
  // conversion reads it.
  std::optional<std::string> coins, usdt;
  if (form.fixed_coins && !(coins = positive_decimal_text(form.coin_quantity))) return stop(kMsgCoinQuantityInvalid);
  // Without a hook-up kind no row would be stored, yet the alert text would
  // be shown as if the task were saved.
  if (!form.strategy_hookup && !form.indicator_hookup) return stop(kMsgHookupNone);
  if (form.fixed_usdt_on && form.fixed_usdt.empty()) return stop(kMsgUsdtRequired);
  if (form.fixed_usdt_on && !(usdt = positive_decimal_text(form.fixed_usdt))) return stop(kMsgUsdtInvalid);
  // An indicator fills no {{strategy.order.contracts}}: without a fixed
  // amount every one of its alerts would fail at the exchange.
  if (form.indicator_hookup && !form.fixed_coins && !form.fixed_usdt_on) return stop(kMsgIndicatorNeedsQuantity);

  args.exchange = std::to_string(form.platform_index);
  args.instrument = instrument;
  args.comm_key = form.comm_key;
  args.fixed_usdt = usdt;
  args.fixed_coins = coins;
  args.strategy_hookup = form.strategy_hookup;
  args.indicator_hookup = form.indicator_hookup;
  return check;
}

std::string build_alert_template(const AlertTemplateArgs& args, AlertSender sender) {
  std::string trade_qty;
  if (args.fixed_usdt) {
    trade_qty.clear();
  } else if (args.fixed_coins) {
    trade_qty = *args.fixed_coins;
  } else {
    trade_qty = kPlaceholderContracts;
  }
  // Every value is set as a text, so the serializer escapes quotes,
  // backslashes and control characters: a key holding them still matches
  // its task when the alert comes back.
  ScriptJson json;
  json.set_value("exchange", args.exchange);
  json.set_value("ticker", args.instrument);
  json.set_value("robot_id", args.comm_key);
  // An indicator's alert would send {{strategy.order.price}} as typed, and
  // the contract conversion refuses it for every account.
  json.set_value("order_price", sender == AlertSender::Indicator ? kPlaceholderClose : kPlaceholderPrice);
  json.set_value("order_action", kPlaceholderPosition);
  json.set_value("time", kPlaceholderTime);
  json.set_value("trade_usdt", args.fixed_usdt.value_or(std::string()));
  json.set_value("trade_qty", trade_qty);
  json.set_value("takeprofit", args.protective_kind);
  json.set_value("TakeProfitRatio", args.take_profit_ratio);
  json.set_value("Stoplossratio", args.stop_loss_ratio);
  json.set_value("callbackRatio", args.callback_ratio);
  json.set_value("callbackSpread", args.callback_spread);
  json.set_value("BillingRules", args.reverse_rule);
  json.set_value("ordType", args.ord_type);
  json.set_value("tdMode", args.td_mode);
  json.set_value("Protect", args.protect);
  return json.to_text();
}

IndicatorCodes indicator_codes(std::string_view alert_template) {
  // Exact case: the placeholder is written by us in one form only.
  // A task stored with the strategy price keeps that text in its row; the
  // trader copies the text that trades.
  const std::string priced =
      replace_substrings(alert_template, kPlaceholderPrice, kPlaceholderClose, 0, 0, /*case_sensitive=*/true);
  auto with = [&](std::string_view action) {
    return replace_substrings(priced, kPlaceholderPosition, action, 0, 0, /*case_sensitive=*/true);
  };
  return {with("long"), with("short"), with("flat")};
}

InsertResult insert_task_row(Store& store, const NewTaskRow& row) {
  InsertResult result = store.insert_task(row);
  if (!result.ok) append_log(0, "\r\n新任务未能写入pexor.DB（" + row.jiaoyi + "）：" + result.error_message);
  return result;
}

TaskAlertCode find_task_alert_code(Store& store, std::string_view id) { return store.task_alert_code(id); }

namespace {

void show_box(TaskEditorEnv& env, std::string_view text) {
  if (env.boxes) env.boxes->show(text, kDefaultBoxTitle, MessageBoxes::Icon::None);
}

}  // namespace

bool build_alert_template_and_insert(const AlertTemplateArgs& args, TaskEditorEnv& env) {
  const std::string strategy_text = build_alert_template(args, AlertSender::Strategy);
  const std::string indicator_text = build_alert_template(args, AlertSender::Indicator);
  // The code window that opens is the indicator's when that box is ticked.
  g_alert_template = args.indicator_hookup ? indicator_text : strategy_text;
  bool ok = true;
  auto insert = [&](std::string_view index, const std::string& text) {
    if (!env.insert_task) return InsertResult{false, "no database"};
    return env.insert_task({args.instrument, args.comm_key, text, std::string(index)});
  };
  if (args.strategy_hookup) {
    const InsertResult result = insert("1", strategy_text);
    if (!result.ok) {
      show_box(env, kMsgInsertFailed);
      ok = false;
    }
  }
  if (ok && args.indicator_hookup) {
    const InsertResult result = insert("2", indicator_text);
    if (!result.ok) {
      show_box(env, result.error_message);
      ok = false;
    }
  }
  // Also after a failed insert: a first row that went in shows in the list.
  if (env.load_tasks) env.load_tasks();
  return ok;
}

namespace {

// A save's outcome with the values its checks passed: the exchange set-up
// takes them from here, never from the page again.
struct TaskEditorSave {
  int result = kTaskEditorStopped;
  TaskEditorCheck check;
};

TaskEditorSave save_task_editor(const TaskEditorForm& form, TaskEditorEnv& env) {
  if (env.load_tasks) env.load_tasks();
  auto loaded = env.task_loaded ? env.task_loaded : [](std::string_view jiaoyi, std::string_view key) {
    return task_is_loaded(jiaoyi, key) == 1;
  };
  TaskEditorSave save{kTaskEditorStopped, check_task_editor(form, loaded)};
  const TaskEditorCheck& check = save.check;
  if (check.platform_index) g_platform_index = *check.platform_index;
  if (check.margin_mode) g_margin_mode = *check.margin_mode;
  if (check.dingtalk_push) g_dingtalk_push = *check.dingtalk_push;
  if (!check.passed()) {
    show_box(env, check.message);
    if (check.open_platform_list && env.open_platform_list) env.open_platform_list();
    return save;
  }
  if (check.args.comm_key == kBuiltInCommKey) append_log(0, kLogDefaultCommKey);
  save.result = build_alert_template_and_insert(check.args, env) ? 1 : kTaskEditorInsertFailed;
  return save;
}

}  // namespace

int validate_task_editor(const TaskEditorForm& form, TaskEditorEnv& env) { return save_task_editor(form, env).result; }

CodeWindowKind add_task_from_settings(const TaskEditorForm& form, TaskEditorEnv& env) {
  if (g_accounts.size() == 0) {
    if (env.reload_accounts_and_wait) env.reload_accounts_and_wait();
    if (g_accounts.size() == 0) {
      show_box(env, kMsgAddApiFirst);
      if (env.show_account_page) env.show_account_page();
      return CodeWindowKind::None;
    }
  }
  const TaskEditorSave save = save_task_editor(form, env);
  if (save.result != 1) return CodeWindowKind::None;
  // A passed check holds every value the set-up needs.
  const AlertTemplateArgs& checked = save.check.args;
  if (save.check.platform_index == 0) {
    if (env.ask_price_step) {
      env.ask_price_step(checked.instrument);
    } else {
      ask_instrument_ticks({checked.instrument});
    }
    // Snapshots now: the threads never read the page.
    auto jobs = account_setup_jobs(checked.instrument, save.check.leverage, checked.td_mode);
    if (env.start_account_setup) {
      env.start_account_setup(std::move(jobs));
    } else {
      start_account_setup(std::move(jobs));
    }
  }
  return checked.indicator_hookup ? CodeWindowKind::Indicator : CodeWindowKind::Signal;
}

}  // namespace korvex
