// The task editor's controls: the names the code reads them by (the tips and
// the exclusive boxes name them too), the table that builds them on page 1
// and the typed pointers filled right after the build.
#pragma once

#include <span>

#include "app/gui/control_table.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace korvex {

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

}  // namespace korvex
