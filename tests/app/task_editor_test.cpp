/*
 * Tests the task editor. check_task_editor runs the page's checks in a fixed order and returns the
 * first refusal together with the settings and alert arguments it derived up to that point.
 * build_alert_template turns those arguments into the JSON alert text, and indicator_codes turns a
 * stored text into the indicator's three action texts. add_task_from_settings ties these together
 * through the TaskEditorEnv callbacks: it loads tasks, runs the checks, inserts one or two rows
 * through a real Store, sets globals, starts account set-up, and returns which code window to
 * show. The save fixture wires those callbacks to counters and recorders, so each test can see
 * what was called and in what order.
 */
#include "app/task_editor.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "app/program.h"
#include "app_test_util.h"
#include "trading/records.h"
#include "trading/run_log.h"

namespace korvex::task_editor_test {

// A valid page: the start contents with the exchange chosen.
TaskEditorForm valid_form() {
  // Every other field keeps TaskEditorForm's defaults, which the default template reveals: coin
  // ETH, perpetual, cross margin, market orders and the strategy hook-up.
  TaskEditorForm form;
  form.platform_index = 0;
  form.comm_key = "518518";
  return form;
}

// ---- The checks, on the plain layer ----

struct Breaker {
  // Rows of one group change the same boxes, so when rows are combined only the first of each
  // group is applied.
  const char* group;  // rows of one group change the same boxes
  std::string_view message;
  // Empty for the duplicate row, whose refusal comes from the lookup rather than from a change to
  // the form.
  std::function<void(TaskEditorForm&)> apply;
};

// Every check in its order, each with a change of the page that fails it.
std::vector<Breaker> breakers() {
  // The order is the check order: FirstFailingCheckWins takes each row's position to be its
  // check's position.
  return {
      {"dup", kMsgDuplicateTask, {}},  // by the loaded-task lookup, below
      {"platform", kMsgChoosePlatform, [](TaskEditorForm& f) { f.platform_index = -1; }},
      {"perpetual", kMsgChoosePerpetual, [](TaskEditorForm& f) { f.perpetual = false; }},
      {"coin", kMsgChooseCoin, [](TaskEditorForm& f) { f.coin.clear(); }},
      {"coin", kMsgCoinInvalid, [](TaskEditorForm& f) { f.coin = "ETH-"; }},
      {"lever", kMsgEnterLeverage, [](TaskEditorForm& f) { f.leverage.clear(); }},
      {"margin", kMsgMarginNone, [](TaskEditorForm& f) { f.cross = f.isolated = false; }},
      {"margin", kMsgMarginBoth, [](TaskEditorForm& f) { f.cross = f.isolated = true; }},
      {"ordtype", kMsgOrderTypeNone, [](TaskEditorForm& f) { f.market = f.limit = false; }},
      {"ordtype", kMsgOrderTypeBoth, [](TaskEditorForm& f) { f.market = f.limit = true; }},
      {"key", kMsgCommKeyRequired, [](TaskEditorForm& f) { f.comm_key.clear(); }},
      {"key", kMsgCommKeyControl, [](TaskEditorForm& f) { f.comm_key = std::string("k\0y", 3); }},
      {"tpsl", kMsgTpSlRequired,
       [](TaskEditorForm& f) {
         // Both legs chosen, with both boxes left empty.
         f.take_profit_stop_loss = true;
         f.stop_loss_percent.clear();
         f.take_profit_percent.clear();
       }},
      {"tp", kMsgTpRequired,
       [](TaskEditorForm& f) {
         f.take_profit_only = true;
         f.take_profit_percent.clear();
       }},
      {"sl", kMsgSlRequired,
       [](TaskEditorForm& f) {
         f.stop_loss_only = true;
         f.stop_loss_percent.clear();
       }},
      {"spread", kMsgSpreadRequired,
       [](TaskEditorForm& f) {
         f.trailing_by_spread = true;
         f.trailing_spread.clear();
       }},
      {"ratio", kMsgSpreadRequired,
       [](TaskEditorForm& f) {
         f.trailing_by_ratio = true;
         f.trailing_ratio.clear();
       }},
      {"ratio", kMsgRatioRange,
       [](TaskEditorForm& f) {
         // 100 reads as a number but lies outside the callback ratio's range.
         f.trailing_by_ratio = true;
         f.trailing_ratio = "100";
       }},
      {"reverse", kMsgReverseBoth, [](TaskEditorForm& f) { f.reverse = f.no_reverse = true; }},
      {"qty", kMsgQuantityBoth, [](TaskEditorForm& f) { f.fixed_coins = f.fixed_usdt_on = true; }},
      {"qty", kMsgCoinQuantityRequired,
       [](TaskEditorForm& f) {
         f.fixed_coins = true;
         f.coin_quantity.clear();
       }},
      {"qty", kMsgCoinQuantityInvalid,
       [](TaskEditorForm& f) {
         f.fixed_coins = true;
         // 0 reads as a number but is not positive.
         f.coin_quantity = "0";
       }},
      {"hookup", kMsgHookupNone, [](TaskEditorForm& f) { f.strategy_hookup = f.indicator_hookup = false; }},
      {"qty", kMsgUsdtRequired,
       [](TaskEditorForm& f) {
         f.fixed_usdt_on = true;
         f.fixed_usdt.clear();
       }},
      {"qty", kMsgUsdtInvalid,
       [](TaskEditorForm& f) {
         f.fixed_usdt_on = true;
         // A decimal comma does not make a number.
         f.fixed_usdt = "1,5";
       }},
      {"hookup", kMsgIndicatorNeedsQuantity,
       [](TaskEditorForm& f) {
         // An indicator hook-up without a fixed coin or USDT amount.
         f.strategy_hookup = false;
         f.indicator_hookup = true;
       }},
  };
}

// For row i, this applies its break plus one break from every later group, so only check i's
// message can come first: a check that ran too early would show its own message instead, and one
// that ran too late would be hidden.
TEST(TaskEditorChecks, FirstFailingCheckWins) {
  const auto rows = breakers();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(std::string(rows[i].message));
    // This check's fault and every later one (one change per group), so a
    // check that ran late or early would show another message.
    TaskEditorForm form = valid_form();
    bool duplicate = false;
    std::vector<std::string> groups;
    for (size_t j = i; j < rows.size(); ++j) {
      // Groups already broken are skipped, since two breaks of the same boxes would overwrite each
      // other.
      if (std::find(groups.begin(), groups.end(), rows[j].group) != groups.end()) continue;
      groups.push_back(rows[j].group);
      if (rows[j].apply) {
        rows[j].apply(form);
      } else {
        duplicate = true;
      }
    }
    // The lookup ignores its arguments and reports a duplicate only when the dup row was among
    // those applied.
    const TaskEditorCheck check = check_task_editor(form, [&](std::string_view, std::string_view) { return duplicate; });
    EXPECT_EQ(check.message, rows[i].message);
    // Only the platform refusal asks to open the platform list.
    EXPECT_EQ(check.open_platform_list, rows[i].message == kMsgChoosePlatform);
  }
}

TEST(TaskEditorChecks, DuplicateLookupAndTheSettingsAChecksLeaves) {
  // The duplicate test sees the instrument and the key; without the
  // perpetual box the instrument is empty.
  std::vector<std::pair<std::string, std::string>> asked;
  // Records the instrument and key of each call and never reports a duplicate.
  auto lookup = [&](std::string_view inst, std::string_view key) {
    asked.emplace_back(inst, key);
    return false;
  };
  TaskEditorForm form = valid_form();
  form.coin = "btc";
  form.comm_key = "k1";
  // The instrument is the coin as typed plus -USDT-SWAP; lower case is kept.
  EXPECT_TRUE(check_task_editor(form, lookup).passed());
  form.perpetual = false;
  // The lookup was still asked, with an empty instrument, although the perpetual check refused, so
  // the duplicate test runs first.
  EXPECT_EQ(check_task_editor(form, lookup).message, kMsgChoosePerpetual);
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], (std::pair<std::string, std::string>{"btc-USDT-SWAP", "k1"}));
  EXPECT_EQ(asked[1], (std::pair<std::string, std::string>{"", "k1"}));

  // Settings set as their checks pass, kept when a later check fails.
  struct Case {
    std::function<void(TaskEditorForm&)> change;
    // Whether platform_index, margin_mode and dingtalk_push are set on the failed check.
    bool platform, margin, dingtalk;
  };
  const Case cases[] = {
      {[](TaskEditorForm& f) { f.platform_index = -1; }, false, false, false},
      {[](TaskEditorForm& f) { f.cross = f.isolated = true; }, true, false, false},
      {[](TaskEditorForm& f) { f.reverse = true; }, true, true, false},
      {[](TaskEditorForm& f) {
         f.fixed_coins = true;
         f.coin_quantity.clear();
         f.dingtalk_push = false;
       },
       true, true, true},
  };
  for (const Case& c : cases) {
    TaskEditorForm f = valid_form();
    // Isolated margin, so a margin_mode that has been set reads isolated instead of the default
    // cross.
    f.isolated = true;
    f.cross = false;
    c.change(f);
    const TaskEditorCheck check = check_task_editor(f, {});
    EXPECT_FALSE(check.passed());
    // Each setting appears once its own check passes, in the order platform, margin, DingTalk, and
    // it stays set when a later check fails.
    EXPECT_EQ(check.platform_index.has_value(), c.platform) << check.message;
    EXPECT_EQ(check.margin_mode.has_value(), c.margin) << check.message;
    EXPECT_EQ(check.dingtalk_push.has_value(), c.dingtalk) << check.message;
    if (c.margin) {
      EXPECT_EQ(*check.margin_mode, "isolated");
    }
    if (c.dingtalk) {
      // The DingTalk setting follows its box: unchecked gives 0.
      EXPECT_EQ(*check.dingtalk_push, 0);
    }
  }
}

// Every typed figure must be a plain positive decimal; each box refuses with its own message, and
// full-width digits store the same figure as half-width ones.
TEST(TaskEditorChecks, TypedFiguresMustBePositiveNumbers) {
  struct Box {
    const char* name;
    std::string_view refusal;
    std::function<void(TaskEditorForm&, const std::string&)> type;
    std::function<std::string(const TaskEditorCheck&)> stored;  // what the save keeps of "1.5"
  };
  const Box boxes[] = {
      {"止损比例, stop loss only", kMsgStopLossInvalid,
       [](TaskEditorForm& f, const std::string& v) {
         f.stop_loss_only = true;
         f.stop_loss_percent = v;
       },
       [](const TaskEditorCheck& c) { return c.args.stop_loss_ratio; }},
      {"止损比例, both legs", kMsgStopLossInvalid,
       [](TaskEditorForm& f, const std::string& v) {
         f.take_profit_stop_loss = true;
         f.stop_loss_percent = v;
       },
       [](const TaskEditorCheck& c) { return c.args.stop_loss_ratio; }},
      {"止盈比例, take profit only", kMsgTakeProfitInvalid,
       [](TaskEditorForm& f, const std::string& v) {
         f.take_profit_only = true;
         f.take_profit_percent = v;
       },
       [](const TaskEditorCheck& c) { return c.args.take_profit_ratio; }},
      {"止盈比例, both legs", kMsgTakeProfitInvalid,
       [](TaskEditorForm& f, const std::string& v) {
         f.take_profit_stop_loss = true;
         f.take_profit_percent = v;
       },
       [](const TaskEditorCheck& c) { return c.args.take_profit_ratio; }},
      {"按价距", kMsgSpreadInvalid,
       [](TaskEditorForm& f, const std::string& v) {
         f.trailing_by_spread = true;
         f.trailing_spread = v;
       },
       [](const TaskEditorCheck& c) { return c.args.callback_spread; }},
      {"按比例", kMsgRatioInvalid,
       [](TaskEditorForm& f, const std::string& v) {
         f.trailing_by_ratio = true;
         f.trailing_ratio = v;
       },
       [](const TaskEditorCheck& c) { return c.args.callback_ratio; }},
      {"币数", kMsgCoinQuantityInvalid,
       [](TaskEditorForm& f, const std::string& v) {
         f.fixed_coins = true;
         f.coin_quantity = v;
       },
       [](const TaskEditorCheck& c) { return c.args.fixed_coins.value_or("<none>"); }},
      {"固定USDT", kMsgUsdtInvalid,
       [](TaskEditorForm& f, const std::string& v) {
         f.fixed_usdt_on = true;
         f.fixed_usdt = v;
       },
       [](const TaskEditorCheck& c) { return c.args.fixed_usdt.value_or("<none>"); }},
  };
  // Letters, signs, zero, a decimal comma, nan and overflow, and what strtod
  // would still have read a number from.
  const char* const refused[] = {"abc", "-5", "0", "1,5", "nan", "1e400", "inf", "0.000", "1.2.3", " 1", "1 ", "+1",
                                 ".", "1e-50", "0x10"};
  // Every refused text, in every box, must give that box's own refusal.
  for (const Box& box : boxes) {
    SCOPED_TRACE(box.name);
    for (const char* typed : refused) {
      TaskEditorForm form = valid_form();
      box.type(form, typed);
      EXPECT_EQ(check_task_editor(form, {}).message, box.refusal) << "typed: " << typed;
    }
    TaskEditorForm huge = valid_form();
    // 400 nines exceed the largest double, so the figure overflows.
    box.type(huge, std::string(400, '9'));
    EXPECT_EQ(check_task_editor(huge, {}).message, box.refusal) << "400 nines";

    // Full-width digits are the half-width ones; the figure is the same.
    std::string stored[2];
    for (int i = 0; i < 2; ++i) {
      TaskEditorForm form = valid_form();
      box.type(form, i == 0 ? "1.5" : "１.５");
      const TaskEditorCheck check = check_task_editor(form, {});
      EXPECT_TRUE(check.passed()) << check.message;
      stored[i] = box.stored(check);
    }
    // 1.5 is stored identically whichever digits were typed, and it is not stored as zero.
    EXPECT_EQ(stored[1], stored[0]);
    EXPECT_NE(stored[0], "0");
  }
}

// What the exchange takes: a callback ratio from 0.1 % (its step) to below
// 100 %, a spread and percents that stay above 0 (and a factor above 1) as the
// alert carries them; never a figure in exponent notation.
TEST(TaskEditorChecks, ProtectiveFiguresAreWhatTheExchangeTakes) {
  struct Row {
    const char* name;
    std::function<void(TaskEditorForm&)> type;
    std::string_view refusal;  // empty: saved
    std::function<std::string(const TaskEditorCheck&)> stored;
    const char* expected;
  };
  // Builds a change that turns on trailing by ratio with the typed figure; spread and stop_loss
  // below do the same for their own boxes.
  auto ratio = [](const char* v) {
    return [v](TaskEditorForm& f) {
      f.trailing_by_ratio = true;
      f.trailing_ratio = v;
    };
  };
  auto callback_ratio = [](const TaskEditorCheck& c) { return c.args.callback_ratio; };
  auto spread = [](const char* v) {
    return [v](TaskEditorForm& f) {
      f.trailing_by_spread = true;
      f.trailing_spread = v;
    };
  };
  auto callback_spread = [](const TaskEditorCheck& c) { return c.args.callback_spread; };
  auto stop_loss = [](const char* v) {
    return [v](TaskEditorForm& f) {
      f.take_profit_stop_loss = true;
      f.stop_loss_percent = v;
    };
  };
  auto stop_loss_ratio = [](const TaskEditorCheck& c) { return c.args.stop_loss_ratio; };
  // Ratios are percents stored as fractions: 0.25 gives 0.0025, and six significant digits turn
  // 1.23456789 into 0.0123457. 99.99999 rounds to 100 and is refused. Stop losses become factors:
  // 0.001 gives 1.00001, while 0.0000001 rounds to 1 and is refused. A spread of 1234567 keeps six
  // digits as 1234570, without an exponent.
  const Row rows[] = {
      {"ratio 150", ratio("150"), kMsgRatioRange, callback_ratio, ""},
      {"ratio 100", ratio("100"), kMsgRatioRange, callback_ratio, ""},
      {"ratio 99.99999 (a whole 1 in six digits)", ratio("99.99999"), kMsgRatioRange, callback_ratio, ""},
      {"ratio 0", ratio("0"), kMsgRatioInvalid, callback_ratio, ""},
      {"ratio 0.0001", ratio("0.0001"), kMsgRatioRange, callback_ratio, ""},
      {"ratio 0.05", ratio("0.05"), kMsgRatioRange, callback_ratio, ""},
      {"ratio 0.0999", ratio("0.0999"), kMsgRatioRange, callback_ratio, ""},
      {"ratio 0.1", ratio("0.1"), {}, callback_ratio, "0.001"},
      {"ratio 99.99", ratio("99.99"), {}, callback_ratio, "0.9999"},
      {"ratio 0.25", ratio("0.25"), {}, callback_ratio, "0.0025"},
      {"ratio 0.15", ratio("0.15"), {}, callback_ratio, "0.0015"},
      {"ratio 1.23456789 (six digits)", ratio("1.23456789"), {}, callback_ratio, "0.0123457"},
      {"ratio full-width 0.25", ratio("０.２５"), {}, callback_ratio, "0.0025"},
      {"spread 0.000000001", spread("0.000000001"), kMsgSpreadInvalid, callback_spread, ""},
      {"spread 0.000001", spread("0.000001"), {}, callback_spread, "0.000001"},
      {"spread 1234567", spread("1234567"), {}, callback_spread, "1234570"},
      {"stop loss 0.0000001", stop_loss("0.0000001"), kMsgStopLossInvalid, stop_loss_ratio, ""},
      {"stop loss 0.001", stop_loss("0.001"), {}, stop_loss_ratio, "1.00001"},
      {"stop loss 100000000", stop_loss("100000000"), {}, stop_loss_ratio, "1000000"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TaskEditorForm form = valid_form();
    row.type(form);
    const TaskEditorCheck check = check_task_editor(form, {});
    // An empty refusal means the check passed, and only then is the stored text compared.
    EXPECT_EQ(check.message, row.refusal);
    if (row.refusal.empty()) {
      EXPECT_EQ(row.stored(check), row.expected);
    }
  }
}

TEST(TaskEditorChecks, TheLeverageGoesAsTypedAndTheCoinIsLettersAndDigits) {
  // Half-width, otherwise as typed: which leverage a swap takes is the
  // exchange's to say.
  const std::pair<const char*, const char*> leverages[] = {{"20", "20"},   {"１２５", "125"},  {"２.５", "2.5"},
                                                           {"200", "200"}, {"2.555", "2.555"}, {"007", "007"}};
  // The leverage is only made half-width: 007 keeps its zeros and 2.555 all its digits.
  for (const auto& [typed, kept] : leverages) {
    TaskEditorForm form = valid_form();
    form.leverage = typed;
    const TaskEditorCheck check = check_task_editor(form, {});
    EXPECT_TRUE(check.passed()) << typed << ": " << check.message;
    EXPECT_EQ(check.leverage, kept);
  }
  const std::pair<const char*, bool> coins[] = {{"BTC", true}, {"btc", true}, {"1INCH", true}, {"ETH-", false},
                                                {"以太", false}, {"E TH", false}, {"ＥＴＨ", false}, {"ETH\n", false}};
  // Only ASCII letters and digits pass; full-width letters are refused rather than converted.
  for (const auto& [typed, ok] : coins) {
    TaskEditorForm form = valid_form();
    form.coin = typed;
    EXPECT_EQ(check_task_editor(form, {}).message, ok ? std::string_view() : kMsgCoinInvalid) << typed;
  }
}

// A key that TradingView cannot send back as typed would never match an
// alert: every control character is refused, whatever else it holds.
TEST(TaskEditorChecks, TheCommunicationKeyRefusesControlCharacters) {
  const std::pair<std::string, bool> keys[] = {
      {std::string("key\0", 4), false}, {"k\ney", false}, {"k\tey", false}, {"k\rey", false}, {"k\x1f", false},
      {"k\x7f", false},                 {"k ey", true},    {"秘钥-1", true},  {"a\"b\\c", true}};
  // NUL, LF, tab, CR, 0x1f and DEL are refused; a space, Chinese text, a quote and a backslash
  // pass.
  for (const auto& [key, ok] : keys) {
    TaskEditorForm form = valid_form();
    form.comm_key = key;
    EXPECT_EQ(check_task_editor(form, {}).message, ok ? std::string_view() : kMsgCommKeyControl)
        << ::testing::PrintToString(key);
  }
}

// ---- The alert text ----

constexpr char kDefaultTemplate[] =
    R"({"exchange":"0","ticker":"ETH-USDT-SWAP","robot_id":"518518","order_price":"{{strategy.order.price}}",)"
    R"("order_action":"{{strategy.market_position}}","time":"{{time}}","trade_usdt":"",)"
    R"("trade_qty":"{{strategy.order.contracts}}","takeprofit":"0","TakeProfitRatio":"0","Stoplossratio":"0",)"
    R"("callbackRatio":"0","callbackSpread":"0","BillingRules":"2","ordType":"market","tdMode":"cross","Protect":"2"})";

// Alert text of a form that must pass the checks; a refusal fails the test, but the text is still
// built from whatever arguments the check holds.
std::string template_of(const TaskEditorForm& form) {
  const TaskEditorCheck check = check_task_editor(form, {});
  EXPECT_TRUE(check.passed()) << check.message;
  return build_alert_template(check.args);
}

// valid_form's defaults give exactly the default text, member order included.
TEST(AlertTemplate, StartContentsGiveTheDefaultText) { EXPECT_EQ(template_of(valid_form()), kDefaultTemplate); }

// Each change rewrites only the listed members; the expectation is the parsed default with those
// members replaced, dumped by ordered_json, so member order and escaping are compared as well.
TEST(AlertTemplate, EachSettingChangesItsMembersOnly) {
  struct Case {
    const char* name;
    std::function<void(TaskEditorForm&)> change;
    std::vector<std::pair<std::string, std::string>> differences;
  };
  const Case cases[] = {
      {"take profit and stop loss", [](TaskEditorForm& f) { f.take_profit_stop_loss = true; },
       {{"takeprofit", "1"}, {"TakeProfitRatio", "1.02"}, {"Stoplossratio", "1.01"}}},
      {"stop-loss box alone filled", [](TaskEditorForm& f) {
         // Both legs with the take-profit box empty: that leg's member is empty, not 0.
         f.take_profit_stop_loss = true;
         f.take_profit_percent.clear();
       },
       {{"takeprofit", "1"}, {"TakeProfitRatio", ""}, {"Stoplossratio", "1.01"}}},
      {"take-profit box alone filled", [](TaskEditorForm& f) {
         f.take_profit_stop_loss = true;
         f.stop_loss_percent.clear();
       },
       {{"takeprofit", "1"}, {"TakeProfitRatio", "1.02"}, {"Stoplossratio", ""}}},
      {"take profit only", [](TaskEditorForm& f) { f.take_profit_only = true; },
       {{"takeprofit", "2"}, {"TakeProfitRatio", "1.02"}}},
      {"stop loss only, full-width digits", [](TaskEditorForm& f) {
         f.stop_loss_only = true;
         // 1.5 % becomes the factor 1.015; the takeprofit kind codes run 1 for both legs, 2 for
         // take profit only, 3 for stop loss only, 4 for spread and 5 for ratio.
         f.stop_loss_percent = "１.５";
       },
       {{"takeprofit", "3"}, {"Stoplossratio", "1.015"}}},
      {"trailing by spread", [](TaskEditorForm& f) {
         f.trailing_by_spread = true;
         // Full-width 10 becomes 10; a spread is kept as a figure, not turned into a fraction.
         f.trailing_spread = "１０";
       },
       {{"takeprofit", "4"}, {"callbackSpread", "10"}}},
      {"trailing by ratio", [](TaskEditorForm& f) {
         f.trailing_by_ratio = true;
         // 0.5 % becomes 0.005.
         f.trailing_ratio = "0.5";
       },
       {{"takeprofit", "5"}, {"callbackRatio", "0.005"}}},
      {"six significant digits", [](TaskEditorForm& f) {
         f.take_profit_only = true;
         // 1 + 0.0123456789 rounded to six significant digits is 1.01235.
         f.take_profit_percent = "1.23456789";
       },
       {{"takeprofit", "2"}, {"TakeProfitRatio", "1.01235"}}},
      {"a later kind overrides, figures stay", [](TaskEditorForm& f) {
         // Trailing by ratio sets the kind to 5, yet the take-profit and stop-loss factors and the
         // default 2 % ratio, 0.02, are all still written.
         f.take_profit_stop_loss = true;
         f.trailing_by_ratio = true;
       },
       {{"takeprofit", "5"}, {"TakeProfitRatio", "1.02"}, {"Stoplossratio", "1.01"}, {"callbackRatio", "0.02"}}},
      {"reverse", [](TaskEditorForm& f) {
         f.reverse = true;
         // Reverse sets BillingRules to 1; with neither reverse box checked, the default 2 stays.
         f.no_reverse = false;
       },
       {{"BillingRules", "1"}}},
      {"neither reverse box", [](TaskEditorForm& f) { f.no_reverse = false; }, {}},
      {"limit", [](TaskEditorForm& f) {
         f.market = false;
         f.limit = true;
       },
       {{"ordType", "limit"}}},
      {"isolated", [](TaskEditorForm& f) {
         f.cross = false;
         f.isolated = true;
       },
       {{"tdMode", "isolated"}}},
      {"protection", [](TaskEditorForm& f) { f.position_protection = true; }, {{"Protect", "1"}}},
      {"fixed coins", [](TaskEditorForm& f) {
         f.fixed_coins = true;
         f.coin_quantity = "0.01";
       },
       {{"trade_qty", "0.01"}}},
      {"fixed USDT", [](TaskEditorForm& f) {
         f.fixed_usdt_on = true;
         // A fixed USDT amount also empties trade_qty's placeholder.
         f.fixed_usdt = "50";
       },
       {{"trade_usdt", "50"}, {"trade_qty", ""}}},
      {"lower-case coin", [](TaskEditorForm& f) { f.coin = "btc"; }, {{"ticker", "btc-USDT-SWAP"}}},
      {"key with quote, backslash and Chinese", [](TaskEditorForm& f) { f.comm_key = "a\"b\\c秘d"; },
       {{"robot_id", "a\"b\\c秘d"}}},
      {"fixed coins typed full-width", [](TaskEditorForm& f) {
         f.fixed_coins = true;
         f.coin_quantity = "０.０２";
       },
       {{"trade_qty", "0.02"}}},
      {"another exchange item", [](TaskEditorForm& f) { f.platform_index = 1; }, {{"exchange", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TaskEditorForm form = valid_form();
    c.change(form);
    // The expected text: the default members with the differences, written
    // by an independent serializer.
    nlohmann::ordered_json expected = nlohmann::ordered_json::parse(kDefaultTemplate);
    for (const auto& [key, value] : c.differences) {
      // Each difference must name a member that exists, so a misspelled key fails instead of being
      // appended.
      ASSERT_TRUE(expected.contains(key)) << key;
      expected[key] = value;
    }
    EXPECT_EQ(template_of(form), expected.dump());
  }
}

// The indicator text differs from the strategy text only in order_price, which becomes {{close}}.
TEST(AlertTemplate, AnIndicatorTextCarriesTheCloseAsItsPrice) {
  TaskEditorForm form = valid_form();
  form.fixed_coins = true;
  const TaskEditorCheck check = check_task_editor(form, {});
  ASSERT_TRUE(check.passed()) << check.message;
  nlohmann::ordered_json expected = nlohmann::ordered_json::parse(build_alert_template(check.args));
  EXPECT_EQ(expected["order_price"], "{{strategy.order.price}}");
  expected["order_price"] = "{{close}}";
  EXPECT_EQ(build_alert_template(check.args, AlertSender::Indicator), expected.dump());
}

TEST(AlertTemplate, IndicatorTextsDifferOnlyInTheAction) {
  // Also for a text stored with the strategy's price: the window shows the
  // close in its place.
  const std::string stored[] = {kDefaultTemplate, [] {
                                  nlohmann::ordered_json j = nlohmann::ordered_json::parse(kDefaultTemplate);
                                  j["order_price"] = "{{close}}";
                                  return j.dump();
                                }()};
  for (const std::string& text : stored) {
    SCOPED_TRACE(text);
    // Three texts, with order_action set to long, short and flat, order_price set to {{close}},
    // and every other member as stored.
    const IndicatorCodes codes = indicator_codes(text);
    const std::pair<const std::string*, const char*> texts[] = {
        {&codes.open_long, "long"}, {&codes.open_short, "short"}, {&codes.close, "flat"}};
    for (const auto& [code, action] : texts) {
      nlohmann::ordered_json expected = nlohmann::ordered_json::parse(kDefaultTemplate);
      expected["order_price"] = "{{close}}";
      expected["order_action"] = action;
      EXPECT_EQ(*code, expected.dump());
    }
  }
  // A text without the placeholders stays as it is, three times.
  const IndicatorCodes plain = indicator_codes(R"({"a":"b"})");
  EXPECT_EQ(plain.open_long, R"({"a":"b"})");
  EXPECT_EQ(plain.open_short, plain.open_long);
  EXPECT_EQ(plain.close, plain.open_long);
}

// The built-in key is six ASCII digits; choose_default_comm_key uses the environment's value
// unless it is null or empty.
TEST(DefaultCommKey, BuildSettingUnlessTheEnvironmentGivesOne) {
  EXPECT_EQ(kBuiltInCommKey.size(), 6u);
  EXPECT_EQ(kBuiltInCommKey.find_first_not_of("0123456789"), std::string_view::npos);
  EXPECT_EQ(choose_default_comm_key(nullptr), kBuiltInCommKey);
  EXPECT_EQ(choose_default_comm_key(""), kBuiltInCommKey);
  EXPECT_EQ(choose_default_comm_key("my-secret-key"), "my-secret-key");
}

// ---- The save against a real database ----

class TaskEditorSave : public ::testing::Test {
 protected:
  // Resets every global the save writes, opens a fresh database, and wires env_ so that load_tasks
  // and insert_task really work through the Store while the other callbacks only count or record.
  void SetUp() override {
    g_accounts.clear();
    g_tasks.clear();
    g_alert_template.clear();
    g_dingtalk_push = 0;
    g_margin_mode.clear();
    g_platform_index = 0;
    set_log_sink(std::make_shared<MemoryLogSink>());
    path_ = dir_.path() / "pexor.DB";
    ASSERT_TRUE(test::make_database(path_));
    store_ = std::make_unique<Store>(boxes_, secrets_);
    ASSERT_TRUE(store_->open_database(path_, std::chrono::milliseconds(0)));

    env_.boxes = &boxes_;
    env_.load_tasks = [this] {
      ++task_loads_;
      store_->load_tasks();
    };
    // Stands in for the reload the save waits for; with account_on_reload_ set it adds an account,
    // as a reload that found one would.
    env_.reload_accounts_and_wait = [this] {
      ++account_reloads_;
      if (account_on_reload_) add_account("from-reload");
    };
    env_.insert_task = [this](const NewTaskRow& row) { return insert_task_row(*store_, row); };
    env_.open_platform_list = [this] { ++platform_lists_; };
    env_.show_account_page = [this] { ++account_pages_; };
    env_.start_account_setup = [this](std::vector<AccountSetupJob> jobs) { setups_.push_back(std::move(jobs)); };
    env_.ask_price_step = [this](const std::string& instrument) { asked_steps_.push_back(instrument); };
  }
  void TearDown() override {
    store_.reset();
    g_accounts.clear();
    g_tasks.clear();
    g_alert_template.clear();
    g_dingtalk_push = 0;
    g_margin_mode.clear();
    set_log_sink(nullptr);
  }

  // Adds a record straight to g_accounts, without any database row; set-up jobs take their
  // credentials from it.
  void add_account(const std::string& name) {
    auto a = std::make_shared<AccountRecord>();
    a->name = name;
    a->apikey = name + "-key";
    a->PASSPHRASE = name + "-pass";
    a->Skey = name + "-secret";
    g_accounts.append(a);
  }

  struct Row {
    std::string jiaoyi, password, notes, index;
    bool operator==(const Row&) const = default;
  };
  // Reads every transaction row in id order through the Store's own connection.
  std::vector<Row> rows() {
    return store_->with_database([](SqliteDb& db) {
      std::vector<Row> out;
      SqliteStatement q = db.prepare(R"(SELECT * FROM "transaction" ORDER BY "id")");
      while (q.step() == SqliteStatement::Step::Row)
        out.push_back({q.text("jiaoyi"), q.text("password"), q.text("notes"), q.text("index")});
      return out;
    });
  }

  test::TempDir dir_;
  std::filesystem::path path_;
  SecretBox secrets_{dir_.path() / "cfg" / "secret.key"};
  test::RecordingBoxes boxes_;
  std::unique_ptr<Store> store_;
  TaskEditorEnv env_;
  int task_loads_ = 0, account_reloads_ = 0, platform_lists_ = 0, account_pages_ = 0;
  bool account_on_reload_ = false;
  std::vector<std::vector<AccountSetupJob>> setups_;
  std::vector<std::string> asked_steps_;
};

TEST_F(TaskEditorSave, SavesTheTaskSetsUpEveryAccountAndNamesTheWindow) {
  add_account("alice");
  add_account("bob");
  TaskEditorForm form = valid_form();
  form.coin = "BTC";
  // Full-width 15: the set-up jobs receive 15.
  form.leverage = "１５";
  form.cross = false;
  form.isolated = true;

  EXPECT_EQ(add_task_from_settings(form, env_), CodeWindowKind::Signal);
  EXPECT_TRUE(boxes_.shown.empty());
  // Accounts were already present, so no reload was requested.
  EXPECT_EQ(account_reloads_, 0);
  const std::string text = g_alert_template;
  EXPECT_NE(text.find(R"("ticker":"BTC-USDT-SWAP")"), std::string::npos);
  // The row holds the instrument, the key, the alert text that is also kept in g_alert_template,
  // and index 1 for the strategy sender.
  EXPECT_EQ(rows(), (std::vector<Row>{{"BTC-USDT-SWAP", "518518", text, "1"}}));
  // Loaded before the checks and again after the insert.
  EXPECT_EQ(task_loads_, 2);
  ASSERT_EQ(g_tasks.size(), 1u);
  EXPECT_EQ(g_tasks.at(1)->jiaoyi, "BTC-USDT-SWAP");
  EXPECT_EQ(g_margin_mode, "isolated");
  // The DingTalk push is on by default.
  EXPECT_EQ(g_dingtalk_push, 1);

  // One job per account with the save's snapshot.
  ASSERT_EQ(setups_.size(), 1u);
  ASSERT_EQ(setups_[0].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const AccountSetupJob& job = setups_[0][i];
    EXPECT_EQ(job.account.credentials.apikey, (i == 0 ? "alice-key" : "bob-key"));
    EXPECT_EQ(job.instrument, "BTC-USDT-SWAP");
    EXPECT_EQ(job.leverage, "15");
    EXPECT_EQ(job.margin_mode, "isolated");
  }
  // The coin's price step, ahead of its first protective order.
  EXPECT_EQ(asked_steps_, std::vector<std::string>{"BTC-USDT-SWAP"});

  // The same coin and key again: refused before anything else.
  form.platform_index = -1;
  // The duplicate check runs before the platform check, so the platform list stays closed although
  // no platform is chosen.
  EXPECT_EQ(add_task_from_settings(form, env_), CodeWindowKind::None);
  EXPECT_EQ(boxes_.shown, (std::vector<std::string>{std::string(kMsgDuplicateTask)}));
  EXPECT_EQ(platform_lists_, 0);
  // Another key: a second task.
  form.platform_index = 0;
  form.comm_key = "other";
  EXPECT_EQ(add_task_from_settings(form, env_), CodeWindowKind::Signal);
  EXPECT_EQ(rows().size(), 2u);
  EXPECT_EQ(g_tasks.size(), 2u);
}

// With both hook-ups, one row per sender, with index 1 and index 2, each with its own text, and
// the indicator window.
TEST_F(TaskEditorSave, BothHookupsGiveTwoRowsAndTheIndicatorWindow) {
  add_account("alice");
  TaskEditorForm form = valid_form();
  form.indicator_hookup = true;
  form.fixed_usdt_on = true;
  EXPECT_EQ(add_task_from_settings(form, env_), CodeWindowKind::Indicator);
  // Each row keeps the text of its own sender; the window shows the indicator's.
  const TaskEditorCheck check = check_task_editor(form, {});
  const std::string strategy_text = build_alert_template(check.args, AlertSender::Strategy);
  const std::string indicator_text = build_alert_template(check.args, AlertSender::Indicator);
  EXPECT_NE(strategy_text, indicator_text);
  EXPECT_EQ(g_alert_template, indicator_text);
  EXPECT_EQ(rows(), (std::vector<Row>{{"ETH-USDT-SWAP", "518518", strategy_text, "1"},
                                      {"ETH-USDT-SWAP", "518518", indicator_text, "2"}}));

  form.comm_key = "ind";
  form.strategy_hookup = false;
  EXPECT_EQ(add_task_from_settings(form, env_), CodeWindowKind::Indicator);
  // An indicator-only task stores a single row with index 2.
  EXPECT_EQ(rows().back().index, "2");
  EXPECT_EQ(rows().size(), 3u);
}

TEST_F(TaskEditorSave, StoppedSavesStoreNothingAndStartNothing) {
  add_account("alice");
  g_alert_template = "before";

  // A quantity message: the DingTalk switch has already followed its box.
  TaskEditorForm form = valid_form();
  form.fixed_coins = form.fixed_usdt_on = true;
  EXPECT_EQ(add_task_from_settings(form, env_), CodeWindowKind::None);
  // The DingTalk and margin settings were written before the quantity check refused, so they
  // change even though nothing is stored.
  EXPECT_EQ(g_dingtalk_push, 1);
  EXPECT_EQ(g_margin_mode, "cross");

  // Neither hook-up box: refused, nothing stored, no window.
  form = valid_form();
  form.strategy_hookup = false;
  EXPECT_EQ(add_task_from_settings(form, env_), CodeWindowKind::None);

  // No exchange chosen: the list opens after the box.
  form = valid_form();
  form.platform_index = -1;
  EXPECT_EQ(add_task_from_settings(form, env_), CodeWindowKind::None);
  EXPECT_EQ(platform_lists_, 1);

  // A typed figure that is no number; an indicator task without a fixed amount.
  form = valid_form();
  form.fixed_coins = true;
  form.coin_quantity = "abc";
  EXPECT_EQ(add_task_from_settings(form, env_), CodeWindowKind::None);
  form = valid_form();
  form.strategy_hookup = false;
  form.indicator_hookup = true;
  EXPECT_EQ(add_task_from_settings(form, env_), CodeWindowKind::None);
  // A key holding a NUL.
  form = valid_form();
  form.comm_key = std::string("k\0", 2);
  EXPECT_EQ(add_task_from_settings(form, env_), CodeWindowKind::None);

  EXPECT_EQ(boxes_.shown,
            (std::vector<std::string>{std::string(kMsgQuantityBoth), std::string(kMsgHookupNone),
                                      std::string(kMsgChoosePlatform), std::string(kMsgCoinQuantityInvalid),
                                      std::string(kMsgIndicatorNeedsQuantity), std::string(kMsgCommKeyControl)}));
  EXPECT_TRUE(rows().empty());
  EXPECT_TRUE(setups_.empty());
  // The template keeps its earlier text, since none of the refused saves set it.
  EXPECT_EQ(g_alert_template, "before");
}

// The built-in key saves with one warning in the run log, logged only for a successful save with
// exactly that key.
TEST_F(TaskEditorSave, TheBuiltInKeyIsSavedWithAWarningInTheRunLog) {
  add_account("alice");
  auto log = std::make_shared<MemoryLogSink>();
  set_log_sink(log);
  TaskEditorForm form = valid_form();
  form.comm_key = std::string(kBuiltInCommKey);
  EXPECT_EQ(add_task_from_settings(form, env_), CodeWindowKind::Signal);
  ASSERT_EQ(log->entries(0).size(), 1u);
  EXPECT_NE(log->entries(0)[0].find(kLogDefaultCommKey), std::string::npos) << log->entries(0)[0];
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_EQ(setups_.size(), 1u);

  // A key of the trader's own: no warning. A refused save: none either.
  form.comm_key = "k-" + std::string(kBuiltInCommKey);
  EXPECT_EQ(add_task_from_settings(form, env_), CodeWindowKind::Signal);
  form.comm_key = std::string(kBuiltInCommKey);
  // Leverage 0 is refused, so this save logs no warning.
  form.leverage = "0";
  EXPECT_EQ(add_task_from_settings(form, env_), CodeWindowKind::None);
  EXPECT_EQ(log->entries(0).size(), 1u);
  EXPECT_EQ(rows().size(), 2u);
}

// Platform index 1 stores the row and the platform setting but starts no account set-up.
TEST_F(TaskEditorSave, AnotherExchangeItemStoresTheTaskWithoutSetUp) {
  add_account("alice");
  TaskEditorForm form = valid_form();
  form.platform_index = 1;
  EXPECT_EQ(add_task_from_settings(form, env_), CodeWindowKind::Signal);
  EXPECT_EQ(g_platform_index, 1);
  EXPECT_EQ(rows().size(), 1u);
  EXPECT_TRUE(setups_.empty());
}

// With no account, the save waits for one reload, then shows kMsgAddApiFirst and the account page,
// and never loads tasks.
TEST_F(TaskEditorSave, NoAccountReloadsOnceThenSendsToTheAccountPage) {
  EXPECT_EQ(add_task_from_settings(valid_form(), env_), CodeWindowKind::None);
  EXPECT_EQ(account_reloads_, 1);
  EXPECT_EQ(account_pages_, 1);
  EXPECT_EQ(boxes_.shown, (std::vector<std::string>{std::string(kMsgAddApiFirst)}));
  EXPECT_EQ(task_loads_, 0);

  // The reload it waited for brought an account: the save goes on.
  account_on_reload_ = true;
  // A reload that brings an account lets the save continue, with one set-up job.
  EXPECT_EQ(add_task_from_settings(valid_form(), env_), CodeWindowKind::Signal);
  EXPECT_EQ(account_reloads_, 2);
  ASSERT_EQ(setups_.size(), 1u);
  EXPECT_EQ(setups_[0].size(), 1u);
}

TEST_F(TaskEditorSave, AFailedInsertStopsTheSave) {
  add_account("alice");
  // Rows can still be read but no longer inserted.
  ASSERT_TRUE(store_->with_database([](SqliteDb& db) {
    // A trigger aborts every insert into transaction with the message 'disk is full', while reads
    // keep working.
    return db.exec_script(
        R"(CREATE TRIGGER refuse BEFORE INSERT ON "transaction" BEGIN SELECT RAISE(ABORT, 'disk is full'); END)");
  }));

  // The strategy row's failure shows the fixed text; the indicator row is
  // not tried; no set-up, no window.
  TaskEditorForm form = valid_form();
  form.indicator_hookup = true;
  form.fixed_coins = true;
  // Both calls reach the strategy insert, and each shows kMsgInsertFailed once.
  EXPECT_EQ(validate_task_editor(form, env_), kTaskEditorInsertFailed);
  EXPECT_EQ(add_task_from_settings(form, env_), CodeWindowKind::None);
  EXPECT_EQ(boxes_.shown, (std::vector<std::string>{std::string(kMsgInsertFailed), std::string(kMsgInsertFailed)}));
  EXPECT_TRUE(setups_.empty());

  // An indicator-only task shows the database's own message.
  boxes_.shown.clear();
  form.strategy_hookup = false;
  EXPECT_EQ(add_task_from_settings(form, env_), CodeWindowKind::None);
  // Without a strategy row, the failing indicator row shows the database's own message, the
  // trigger's text.
  EXPECT_EQ(boxes_.shown, (std::vector<std::string>{"disk is full"}));
  EXPECT_TRUE(setups_.empty());
  EXPECT_TRUE(rows().empty());
}

TEST_F(TaskEditorSave, LookupFindsTheRowByIdAmongSeveral) {
  for (const char* key : {"k1", "k2", "k3"})
    ASSERT_TRUE(insert_task_row(*store_, {"ETH-USDT-SWAP", key, std::string("notes-") + key, key[1] == '2' ? "2" : "1"}).ok);
  // Rows inserted in order get ids 1 to 3, and the lookup takes that id as text; an unknown id or
  // an empty one finds nothing.
  const TaskAlertCode second = find_task_alert_code(*store_, "2");
  EXPECT_TRUE(second.found);
  EXPECT_EQ(second.notes, "notes-k2");
  EXPECT_EQ(second.index, "2");
  EXPECT_EQ(find_task_alert_code(*store_, "3").notes, "notes-k3");
  EXPECT_FALSE(find_task_alert_code(*store_, "9").found);
  EXPECT_FALSE(find_task_alert_code(*store_, "").found);
}

}  // namespace korvex::task_editor_test
