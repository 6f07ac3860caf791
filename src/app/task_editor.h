// The task editor without its widgets: the page's texts and ticks as a plain
// struct, the checks of a save in their fixed order, the alert text that a
// task's TradingView alert sends, and the task rows it is stored as.
//
// The page (app/gui) reads its controls into TaskEditorForm, calls
// add_task_from_settings and opens the code window it names; everything a
// save touches outside the page comes in through TaskEditorEnv, so the whole
// save runs in tests without a window.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/account_setup.h"
#include "app/default_comm_key.h"
#include "app/store.h"
#include "trading/records.h"

namespace korvex {

inline constexpr std::string_view kInstrumentSuffix = "-USDT-SWAP";
inline constexpr std::string_view kPlatformOkx = "OKX-欧易交易所";

// The page's messages, in the order the checks run.
inline constexpr std::string_view kMsgAddApiFirst = "请先添加API";
inline constexpr std::string_view kMsgDuplicateTask =
    "该币种已经添加，请勿重复添加,如果同币种跑不同的策略，可以为该币种设置单独的通信秘钥";
inline constexpr std::string_view kMsgChoosePlatform = "请选择交易平台，暂时只支持OKX（欧易），后续接人更多平台";
inline constexpr std::string_view kMsgChoosePerpetual = "请选择交易对，暂时只支持永续合约，后续将接入现货交易";
inline constexpr std::string_view kMsgChooseCoin = "请选择交易币种";
inline constexpr std::string_view kMsgEnterLeverage = "请输入您需要的杠杠倍数";
inline constexpr std::string_view kMsgMarginNone = "全仓或逐仓必须勾选一个";
inline constexpr std::string_view kMsgMarginBoth = "全仓或逐仓不能同时选择";
inline constexpr std::string_view kMsgOrderTypeNone = "市价下单或限价下单必须勾选一个";
inline constexpr std::string_view kMsgOrderTypeBoth = "市价下单或限价下单2个不能同时选择";
inline constexpr std::string_view kMsgCommKeyRequired = "为您服务器的安全，通信秘钥必填";
inline constexpr std::string_view kMsgTpSlRequired = "止盈止损比例必填";
inline constexpr std::string_view kMsgTpRequired = "止盈比例必填";
inline constexpr std::string_view kMsgSlRequired = "止损比例必填";
inline constexpr std::string_view kMsgSpreadRequired = "价距必填";
inline constexpr std::string_view kMsgReverseBoth = "开反正和不开反手不能同时选择";
inline constexpr std::string_view kMsgQuantityBoth = "币数和固定USDT不能同时选择";
inline constexpr std::string_view kMsgCoinQuantityRequired = "请输入你要购买的币数";
inline constexpr std::string_view kMsgHookupNone = "智能对接或指标对接必须勾选一个";
inline constexpr std::string_view kMsgUsdtRequired = "请输入每次购买的USDT";
inline constexpr std::string_view kMsgInsertFailed = "数据库错误，请检查原因";

// Typed figures that are not what their box takes; each names its box and is
// shown where that box's own check stands in the order above.
inline constexpr std::string_view kMsgCoinInvalid = "交易币种只能是字母和数字";
inline constexpr std::string_view kMsgCommKeyControl = "通信秘钥不能包含换行、制表符等控制字符";
inline constexpr std::string_view kMsgStopLossInvalid = "止损比例必须是大于0的数字";
inline constexpr std::string_view kMsgTakeProfitInvalid = "止盈比例必须是大于0的数字";
inline constexpr std::string_view kMsgSpreadInvalid = "按价距必须是大于0的数字";
inline constexpr std::string_view kMsgRatioInvalid = "按比例必须是大于0的数字";
// The exchange trails by 0.1 % at the least and by less than the whole price;
// judged on the figure as typed.
inline constexpr std::string_view kMsgRatioRange = "按比例必须是不小于0.1且小于100的数字";
inline constexpr double kMinCallbackPercent = 0.1;
inline constexpr double kMaxCallbackPercent = 100;
inline constexpr std::string_view kMsgCoinQuantityInvalid = "币数必须是大于0的数字";
inline constexpr std::string_view kMsgUsdtInvalid = "固定USDT必须是大于0的数字";
// An indicator alert carries no quantity of its own.
inline constexpr std::string_view kMsgIndicatorNeedsQuantity =
    "指标对接的信号不带数量，请勾选每次统一币数下单或每次购买固定USDT";
// The run-log line of a save that keeps the built-in communication key.
inline constexpr std::string_view kLogDefaultCommKey =
    "警告：通信秘钥仍是默认值，任何人都能用它向您的服务器发送信号，请修改通信秘钥后重新保存";

// A typed amount: decimal digits with at most one decimal point (full-width
// digits read as half-width first), above zero and finite also as a 32-bit
// float. Returns the half-width text, or nothing when the text is not such a
// number ("abc", "-5", "0", "1,5", "nan", "1e400", " 1").
std::optional<std::string> positive_decimal_text(std::string_view text);
// Letters and digits of ASCII only, at least one.
bool coin_text_valid(std::string_view text);

// The placeholders TradingView fills when an alert fires. The
// {{strategy.*}} ones only a strategy's alert fills; an indicator's alert
// sends them as typed, and its price is the bar's close.
inline constexpr std::string_view kPlaceholderPrice = "{{strategy.order.price}}";
inline constexpr std::string_view kPlaceholderPosition = "{{strategy.market_position}}";
inline constexpr std::string_view kPlaceholderTime = "{{time}}";
inline constexpr std::string_view kPlaceholderContracts = "{{strategy.order.contracts}}";
inline constexpr std::string_view kPlaceholderClose = "{{close}}";

// Page 1 as the trader left it; the defaults are the page's start contents
// (no exchange chosen yet).
struct TaskEditorForm {
  int platform_index = -1;  // chosen item of the exchange box; -1 none, 0 OKX
  bool perpetual = true;
  std::string coin = "ETH";
  std::string leverage = "20";
  bool cross = true;
  bool isolated = false;
  bool market = true;
  bool limit = false;
  bool strategy_hookup = true;
  bool indicator_hookup = false;
  bool position_protection = false;
  std::string coin_quantity = "1";
  bool fixed_coins = false;
  std::string fixed_usdt = "100";
  bool fixed_usdt_on = false;
  bool reverse = false;
  bool no_reverse = true;
  bool take_profit_stop_loss = false;
  bool stop_loss_only = false;
  bool take_profit_only = false;
  std::string stop_loss_percent = "1";
  std::string take_profit_percent = "2";
  bool trailing_by_spread = false;
  bool trailing_by_ratio = false;
  std::string trailing_spread = "1";
  std::string trailing_ratio = "2";
  bool dingtalk_push = true;
  std::string comm_key = g_default_comm_key;
};

// Every value of a task's alert text, already in its text form.
struct AlertTemplateArgs {
  std::string exchange;         // "0" for OKX
  std::string instrument;       // coin + "-USDT-SWAP"
  std::string comm_key;
  std::string protective_kind;  // "0" to "5"
  std::string take_profit_ratio;
  std::string stop_loss_ratio;
  std::string callback_ratio;
  std::string callback_spread;
  std::string reverse_rule;     // "1" or "2"
  std::string ord_type;         // "market" or "limit"
  std::string td_mode;          // "cross" or "isolated"
  std::string protect;          // "1" or "2"
  std::optional<std::string> fixed_usdt;     // given when the fixed-USDT box is ticked
  std::optional<std::string> fixed_coins;    // given when the fixed-coins box is ticked
  bool strategy_hookup = false;
  bool indicator_hookup = false;

  bool operator==(const AlertTemplateArgs&) const = default;
};

// What the checks decided. The three settings are set as soon as their check
// passed, so a save that stops later still carries them (the page's globals
// follow them that way).
struct TaskEditorCheck {
  std::string message;            // empty: every check passed
  bool open_platform_list = false;  // the exchange box's list pops open after the box
  std::optional<int> platform_index;
  std::optional<std::string> margin_mode;
  std::optional<int> dingtalk_push;
  std::string leverage;           // the leverage as typed, its digits half-width
  AlertTemplateArgs args;         // complete when every check passed

  bool passed() const { return message.empty(); }
};

// The checks of a save, in order; the first failing one gives its message.
// `task_loaded` tells whether a task with that instrument and key is loaded.
TaskEditorCheck check_task_editor(
    const TaskEditorForm& form, const std::function<bool(std::string_view, std::string_view)>& task_loaded);

// The percent / spread texts of the page as the alert carries them: the
// number (full-width digits read as half-width, empty as 0) computed in
// double, kept as a 32-bit float and written with six significant digits as
// a plain decimal (plain_number_text), never in exponent notation.
std::string ratio_text(std::string_view percent);          // 1 + percent / 100; "" for an empty percent
std::string fraction_text(std::string_view percent);       // percent / 100
std::string float_number_text(std::string_view number);    // the number itself

// Whose alert sends the text: a strategy's or an indicator's.
enum class AlertSender { Strategy, Indicator };

// The alert text: one compact JSON object with the 17 members in their fixed
// order, every value a JSON string (escaped), and the TradingView
// placeholders for price, position, time and (without a fixed amount) the
// contracts. An indicator's text carries {{close}} as its price.
std::string build_alert_template(const AlertTemplateArgs& args, AlertSender sender = AlertSender::Strategy);

// The three texts of an indicator task: the position placeholder replaced by
// "long", "short" and "flat", and a strategy price placeholder (a task stored
// before indicator texts carried {{close}}) by {{close}}.
struct IndicatorCodes {
  std::string open_long;
  std::string open_short;
  std::string close;
};
IndicatorCodes indicator_codes(std::string_view alert_template);

// Inserts the task's row (NewTaskRow: store.h); a failure is also logged.
InsertResult insert_task_row(Store& store, const NewTaskRow& row);

// The stored alert text and hook-up kind of the task row with this id.
TaskAlertCode find_task_alert_code(Store& store, std::string_view id);

// Which window shows the alert text after a save or a double-click.
enum class CodeWindowKind { None, Signal, Indicator };

// What a save needs from around the page.
struct TaskEditorEnv {
  MessageBoxes* boxes = nullptr;
  // Loads the task rows not loaded yet (into g_tasks and the task list).
  std::function<void()> load_tasks;
  // Reloads the accounts and returns once that reload has ended (bounded;
  // the window stays responsive meanwhile).
  std::function<void()> reload_accounts_and_wait;
  // Inserts a task row.
  std::function<InsertResult(const NewTaskRow&)> insert_task;
  // After the exchange message: opens the exchange box's list.
  std::function<void()> open_platform_list;
  // After "请先添加API": shows the account page.
  std::function<void()> show_account_page;
  // Starts the exchange set-up jobs (one per account); start_account_setup
  // when not given.
  std::function<void(std::vector<AccountSetupJob>)> start_account_setup;
  // Asks the saved coin's price step in the background, ahead of its first
  // protective order; ask_instrument_ticks when not given.
  std::function<void(const std::string&)> ask_price_step;
  // Whether a task with this instrument and key is loaded (g_tasks by default).
  std::function<bool(std::string_view, std::string_view)> task_loaded;
};

// Results of validate_task_editor besides 1 ("saved").
inline constexpr int kTaskEditorStopped = 0;       // a check failed, its box shown
inline constexpr int kTaskEditorInsertFailed = -1;  // a row could not be stored, its box shown

// Builds the alert text into g_alert_template, inserts the task rows of the
// ticked hook-up kinds and loads the tasks again. False when an insert failed
// (its box shown, the later row not tried).
bool build_alert_template_and_insert(const AlertTemplateArgs& args, TaskEditorEnv& env);

// Loads the tasks, runs the checks (setting g_platform_index, g_margin_mode
// and g_dingtalk_push as they pass), shows the failing check's box, else
// stores the task (with a run-log warning when it keeps the built-in
// communication key). 1 when the task was stored.
int validate_task_editor(const TaskEditorForm& form, TaskEditorEnv& env);

// The save button: makes sure an account is loaded, validates and stores the
// task, starts the exchange set-up (OKX only) with the values the checks
// passed and names the code window to open; None when the save stopped.
CodeWindowKind add_task_from_settings(const TaskEditorForm& form, TaskEditorEnv& env);

}  // namespace korvex
