// Page 1 of the main window: the task editor.
#pragma once

#include <QObject>

#include <span>

#include "app/gui/control_table.h"
#include "app/task_editor.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;
class QWidget;

namespace korvex {

class WindowHost;

// The page's controls the code reads (the tips and the exclusive boxes name
// them too).
inline constexpr char kEditorPanel[] = "图片框EX1";
inline constexpr char kPlatformBox[] = "组合框_交易平台";
inline constexpr char kPerpetualBox[] = "选择框_永续";
inline constexpr char kCoinEdit[] = "编辑框_交易币种";
inline constexpr char kLeverageEdit[] = "编辑框_杠杠倍数";
inline constexpr char kCrossBox[] = "选择框_全仓";
inline constexpr char kIsolatedBox[] = "选择框_逐仓";
inline constexpr char kMarketBox[] = "选择框_市价下单";
inline constexpr char kLimitBox[] = "选择框_限价下单";
inline constexpr char kStrategyBox[] = "选择框_智能对接";
inline constexpr char kIndicatorBox[] = "选择框_指标对接";
inline constexpr char kPositionProtectionBox[] = "选择框_加仓保护";
inline constexpr char kCoinQuantityEdit[] = "编辑框_币数";
inline constexpr char kFixedCoinsBox[] = "选择框_统一币数";
inline constexpr char kFixedUsdtEdit[] = "编辑框_固定USDT";
inline constexpr char kFixedUsdtBox[] = "选择框_统一USDT";
inline constexpr char kReverseBox[] = "选择框_开反手";
inline constexpr char kNoReverseBox[] = "选择框_不开反手";
inline constexpr char kTakeProfitStopLossBox[] = "选择框_止盈止损";
inline constexpr char kStopLossOnlyBox[] = "选择框_止损";
inline constexpr char kTakeProfitOnlyBox[] = "选择框_止盈";
inline constexpr char kStopLossPercentEdit[] = "编辑框_止损比例";
inline constexpr char kTakeProfitPercentEdit[] = "编辑框_止盈比例";
inline constexpr char kTrailingBySpreadBox[] = "选择框_按价距";
inline constexpr char kTrailingByRatioBox[] = "选择框_按比例";
inline constexpr char kTrailingSpreadEdit[] = "编辑框_移动按价距";
inline constexpr char kTrailingRatioEdit[] = "编辑框_移动按比例";
inline constexpr char kDingtalkPushBox[] = "选择框_钉钉推送";
inline constexpr char kCommKeyBox[] = "编辑框_通信秘钥";
inline constexpr char kSaveButton[] = "按钮_保存配置";

// The page's controls on 图片框EX1, which fills page 1 ("参数设置").
std::span<const ControlSpec> task_editor_controls();
// The check boxes ticked when the page opens.
std::span<const char* const> task_editor_ticked_at_start();

struct TaskEditorControls {
  QComboBox* platform = nullptr;
  QCheckBox* perpetual = nullptr;
  QLineEdit* coin = nullptr;
  QLineEdit* leverage = nullptr;
  QCheckBox* cross = nullptr;
  QCheckBox* isolated = nullptr;
  QCheckBox* market = nullptr;
  QCheckBox* limit = nullptr;
  QCheckBox* strategy_hookup = nullptr;
  QCheckBox* indicator_hookup = nullptr;
  QCheckBox* position_protection = nullptr;
  QLineEdit* coin_quantity = nullptr;
  QCheckBox* fixed_coins = nullptr;
  QLineEdit* fixed_usdt = nullptr;
  QCheckBox* fixed_usdt_on = nullptr;
  QCheckBox* reverse = nullptr;
  QCheckBox* no_reverse = nullptr;
  QCheckBox* take_profit_stop_loss = nullptr;
  QCheckBox* stop_loss_only = nullptr;
  QCheckBox* take_profit_only = nullptr;
  QLineEdit* stop_loss_percent = nullptr;
  QLineEdit* take_profit_percent = nullptr;
  QCheckBox* trailing_by_spread = nullptr;
  QCheckBox* trailing_by_ratio = nullptr;
  QLineEdit* trailing_spread = nullptr;
  QLineEdit* trailing_ratio = nullptr;
  QCheckBox* dingtalk_push = nullptr;
  QLineEdit* comm_key = nullptr;
  QPushButton* save = nullptr;
};

// Looks every member up under `root`; the lookup keeps what failed.
TaskEditorControls find_task_editor_controls(ControlLookup& lookup);

// The page's texts and ticks as they are now.
TaskEditorForm read_task_editor(const TaskEditorControls& controls);
// The same for the page built under `root` (its lookups checked).
TaskEditorForm read_task_editor(const QWidget& root);

// The page: builds its controls onto page 1 (图片框EX1 and everything on
// it) under the window's `root` and wires its handlers. Made once while the
// main window is built; a child of `root`.
class TaskEditorPage : public QObject {
 public:
  TaskEditorPage(WindowHost& host, QWidget& root);

  const TaskEditorControls& controls() const { return controls_; }

  // Appends the platform item to 组合框_交易平台; no item is chosen. Run by
  // the main window's creation handler.
  void add_platform_entry();

  // The start of receiving: DingTalk notices follow what 选择框_钉钉推送
  // shows (g_dingtalk_push := its tick), so a restart keeps the notices the
  // page shows as on.
  void take_dingtalk_switch();

  // The save button's handler: validates and stores the task, starts the
  // exchange set-up and opens the alert-code window.
  void add_task_from_settings();

 private:
  WindowHost& host_;
  TaskEditorControls controls_;
};

}  // namespace korvex
