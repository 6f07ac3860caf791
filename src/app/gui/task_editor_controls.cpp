/*
 * Describes the settings page's task editor as one static table: each entry gives a control's
 * name, kind, parent, geometry and starting text, and every control sits on kEditorPanel, which
 * itself sits on the settings page. The numbered labels are built from the table but never
 * fetched. A second array lists six check boxes, one from each of several side-by-side pairs.
 * find_task_editor_controls then fetches typed pointers by the same name constants from a
 * ControlLookup, so it is meant to run once the table's controls exist, and renaming a constant
 * changes the table entry and its lookup together.
 */
#include "app/gui/task_editor_controls.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include "app/default_comm_key.h"
#include "app/gui/main_window_controls.h"

namespace korvex {
namespace {

using K = ControlKind;

// The page's controls. The communication key box shows the built-in key
// here; the page puts the run-time default (which a setting may change) in
// its place.
const ControlSpec kEditorControls[] = {
    {kEditorPanel, K::Panel, kSettingsPageName, {0, 0, 425, 560}, ""},
    {kPlatformBox, K::ComboBox, kEditorPanel, {113, 19, 120, 27}, "选择交易平台"},
    {kPerpetualBox, K::CheckBox, kEditorPanel, {245, 22, 80, 24}, "永续合约"},
    {kCoinEdit, K::LineEdit, kEditorPanel, {113, 50, 120, 27}, "ETH"},
    {kLeverageEdit, K::LineEdit, kEditorPanel, {113, 82, 120, 27}, "20"},
    {kCrossBox, K::CheckBox, kEditorPanel, {113, 114, 60, 24}, "全仓"},
    {kIsolatedBox, K::CheckBox, kEditorPanel, {234, 114, 69, 24}, "逐仓"},
    {kMarketBox, K::CheckBox, kEditorPanel, {113, 146, 77, 24}, "市价下单"},
    {kLimitBox, K::CheckBox, kEditorPanel, {234, 146, 97, 24}, "限价下单"},
    {kStrategyBox, K::CheckBox, kEditorPanel, {113, 178, 116, 24}, "智能对接[策略]"},
    {kIndicatorBox, K::CheckBox, kEditorPanel, {234, 178, 99, 24}, "指标对接"},
    {kPositionProtectionBox, K::CheckBox, kEditorPanel, {113, 209, 211, 24}, "不允许同方向重复下单（不加仓）"},
    {kCoinQuantityEdit, K::LineEdit, kEditorPanel, {112, 237, 76, 27}, "1"},
    {kFixedCoinsBox, K::CheckBox, kEditorPanel, {234, 238, 128, 24}, "每次统一币数下单"},
    {kFixedUsdtEdit, K::LineEdit, kEditorPanel, {112, 269, 76, 27}, "100"},
    {kFixedUsdtBox, K::CheckBox, kEditorPanel, {234, 269, 128, 24}, "每次购买固定USDT"},
    {kReverseBox, K::CheckBox, kEditorPanel, {113, 302, 101, 24}, "开反手"},
    {kNoReverseBox, K::CheckBox, kEditorPanel, {234, 302, 80, 24}, "不做反手"},
    {kTakeProfitStopLossBox, K::CheckBox, kEditorPanel, {113, 332, 101, 24}, "设置止盈止损"},
    {kStopLossOnlyBox, K::CheckBox, kEditorPanel, {221, 332, 80, 24}, "只置止损"},
    {kTakeProfitOnlyBox, K::CheckBox, kEditorPanel, {308, 332, 80, 24}, "只置止盈"},
    {kStopLossPercentEdit, K::LineEdit, kEditorPanel, {113, 361, 76, 27}, "1"},
    {kTakeProfitPercentEdit, K::LineEdit, kEditorPanel, {288, 361, 76, 27}, "2"},
    {kTrailingBySpreadBox, K::CheckBox, kEditorPanel, {113, 395, 100, 24}, "按价距止盈"},
    {kTrailingByRatioBox, K::CheckBox, kEditorPanel, {221, 395, 100, 24}, "按比例止盈"},
    {kTrailingSpreadEdit, K::LineEdit, kEditorPanel, {113, 425, 76, 27}, "1"},
    {kTrailingRatioEdit, K::LineEdit, kEditorPanel, {288, 425, 76, 27}, "2"},
    {kDingtalkPushBox, K::CheckBox, kEditorPanel, {113, 469, 85, 24}, "钉钉推送"},
    {kCommKeyBox, K::LineEdit, kEditorPanel, {288, 467, 76, 27}, KORVEX_DEFAULT_COMM_KEY},
    {kSaveButton, K::Button, kEditorPanel, {167, 510, 90, 39}, "保存配置"},
    {"标签EX12", K::Label, kEditorPanel, {44, 22, 65, 24}, "交易平台:"},
    {"标签EX1", K::Label, kEditorPanel, {44, 53, 65, 24}, "交易币种:"},
    {"标签EX28", K::Label, kEditorPanel, {245, 56, 120, 24}, "*键盘需要大写状态"},
    {"标签EX2", K::Label, kEditorPanel, {44, 84, 65, 24}, "杠杠倍数:"},
    {"标签EX3", K::Label, kEditorPanel, {44, 115, 65, 24}, "持仓选择:"},
    {"标签EX11", K::Label, kEditorPanel, {44, 146, 65, 24}, "下单方式:"},
    {"标签EX4", K::Label, kEditorPanel, {44, 177, 65, 24}, "对接方式:"},
    {"标签EX5", K::Label, kEditorPanel, {44, 208, 65, 24}, "加仓保护:"},
    {"标签EX26", K::Label, kEditorPanel, {43, 239, 65, 24}, "币数:"},
    {"标签EX29", K::Label, kEditorPanel, {43, 270, 65, 24}, "USDT:"},
    {"标签EX25", K::Label, kEditorPanel, {44, 301, 65, 24}, "开单规则:"},
    {"标签EX7", K::Label, kEditorPanel, {44, 332, 65, 24}, "止盈止损:"},
    {"标签EX8", K::Label, kEditorPanel, {44, 363, 65, 24}, "止损比例:"},
    {"标签EX21", K::Label, kEditorPanel, {197, 363, 24, 24}, "%"},
    {"标签EX9", K::Label, kEditorPanel, {219, 363, 65, 24}, "止盈比例:"},
    {"标签EX22", K::Label, kEditorPanel, {372, 362, 21, 24}, "%"},
    {"标签EX18", K::Label, kEditorPanel, {44, 394, 65, 24}, "移动止盈:"},
    {"标签EX19", K::Label, kEditorPanel, {44, 425, 65, 24}, "按价距:"},
    // "USDT" needs more than 29 px; 按比例 moves right to leave it room and
    // a gap, still ending before its box.
    {"标签EX23", K::Label, kEditorPanel, {192, 428, 34, 24}, "USDT"},
    {"标签EX20", K::Label, kEditorPanel, {230, 426, 56, 24}, "按比例:"},
    {"标签EX24", K::Label, kEditorPanel, {371, 428, 21, 24}, "%"},
    {"标签EX10", K::Label, kEditorPanel, {44, 469, 65, 24}, "钉钉推送:"},
    {"标签EX6", K::Label, kEditorPanel, {219, 469, 65, 24}, "通讯秘钥:"},
};

// Of each pair shown side by side it holds one box only: cross not isolated, market not limit,
// strategy not indicator, no reverse not reverse, beside the perpetual and push boxes.
const char* const kTickedAtStart[] = {kPerpetualBox, kCrossBox, kMarketBox,
                                      kStrategyBox, kNoReverseBox, kDingtalkPushBox};

}  // namespace

// A view over the static array, valid for the whole run.
std::span<const ControlSpec> task_editor_controls() { return kEditorControls; }
std::span<const char* const> task_editor_ticked_at_start() { return kTickedAtStart; }

// Fetches every table entry except the panel and the labels, 29 in all, each once. The type passed
// to get follows the entry's kind in the table (ComboBox to QComboBox, CheckBox to QCheckBox,
// LineEdit to QLineEdit, Button to QPushButton), so changing a kind there means changing the type
// here. What get returns for a name it cannot find is up to ControlLookup.
TaskEditorControls find_task_editor_controls(ControlLookup& lookup) {
  TaskEditorControls c;
  c.platform = lookup.get<QComboBox>(kPlatformBox);
  c.perpetual = lookup.get<QCheckBox>(kPerpetualBox);
  c.coin = lookup.get<QLineEdit>(kCoinEdit);
  c.leverage = lookup.get<QLineEdit>(kLeverageEdit);
  c.cross = lookup.get<QCheckBox>(kCrossBox);
  c.isolated = lookup.get<QCheckBox>(kIsolatedBox);
  c.market = lookup.get<QCheckBox>(kMarketBox);
  c.limit = lookup.get<QCheckBox>(kLimitBox);
  c.strategy_hookup = lookup.get<QCheckBox>(kStrategyBox);
  c.indicator_hookup = lookup.get<QCheckBox>(kIndicatorBox);
  c.position_protection = lookup.get<QCheckBox>(kPositionProtectionBox);
  c.coin_quantity = lookup.get<QLineEdit>(kCoinQuantityEdit);
  c.fixed_coins = lookup.get<QCheckBox>(kFixedCoinsBox);
  // fixed_usdt holds the amount's edit box and fixed_usdt_on its check box, while fixed_coins is
  // the check box whose amount sits in coin_quantity.
  c.fixed_usdt = lookup.get<QLineEdit>(kFixedUsdtEdit);
  c.fixed_usdt_on = lookup.get<QCheckBox>(kFixedUsdtBox);
  c.reverse = lookup.get<QCheckBox>(kReverseBox);
  c.no_reverse = lookup.get<QCheckBox>(kNoReverseBox);
  c.take_profit_stop_loss = lookup.get<QCheckBox>(kTakeProfitStopLossBox);
  c.stop_loss_only = lookup.get<QCheckBox>(kStopLossOnlyBox);
  c.take_profit_only = lookup.get<QCheckBox>(kTakeProfitOnlyBox);
  c.stop_loss_percent = lookup.get<QLineEdit>(kStopLossPercentEdit);
  c.take_profit_percent = lookup.get<QLineEdit>(kTakeProfitPercentEdit);
  c.trailing_by_spread = lookup.get<QCheckBox>(kTrailingBySpreadBox);
  c.trailing_by_ratio = lookup.get<QCheckBox>(kTrailingByRatioBox);
  c.trailing_spread = lookup.get<QLineEdit>(kTrailingSpreadEdit);
  c.trailing_ratio = lookup.get<QLineEdit>(kTrailingRatioEdit);
  c.dingtalk_push = lookup.get<QCheckBox>(kDingtalkPushBox);
  // The box starts with the built-in key from the table; the page may put the run-time default in
  // its place.
  c.comm_key = lookup.get<QLineEdit>(kCommKeyBox);
  c.save = lookup.get<QPushButton>(kSaveButton);
  return c;
}

}  // namespace korvex
