/*
 * Holds the tip texts and the exclusivity rules of the task editor's check boxes and applies both
 * to live widgets. install_tips gives one shared TipFilter each control that has a tip; the filter
 * maps the control to its text and shows or hides the tip on Enter and Leave.
 * install_exclusive_boxes connects each rule's box to a handler that unticks its rivals. Both
 * functions look controls up by objectName through ControlLookup, and only after every lookup do
 * they let require_controls report what was missing.
 */
#include "app/gui/tips.h"

#include <QCheckBox>
#include <QCursor>
#include <QEvent>
#include <QHash>
#include <QToolTip>
#include <QWidget>

#include <vector>

#include "app/gui/control_table.h"
#include "app/gui/main_window_controls.h"
#include "app/gui/task_editor_controls.h"

namespace korvex {
namespace {

// Each row names its control by the objectName constant the page was built with. The last three
// rows point at main-window controls from main_window_controls.h, so the tips can only be
// installed once the whole window exists. The \r\n in each text is turned into \n by
// tip_display_text.
const TipSpec kTips[] = {
    {"tip_market_order", kMarketBox, "提示信息:\r\n勾选订单按照市价进行下单"},
    {"tip_limit_order", kLimitBox, "提示信息:\r\n勾选订单按照限价进行下单"},
    {"tip_cross_margin", kCrossBox, "提示信息:\r\n勾选按照全仓下单"},
    {"tip_isolated_margin", kIsolatedBox, "提示信息:\r\n勾选按照逐仓下单"},
    {"tip_strategy_hookup", kStrategyBox, "提示信息:\r\n根据策略发出的信号，自动判断开多，开空，平仓操作！"},
    {"tip_indicator_hookup", kIndicatorBox, "提示信息:\r\n根据指标发出的信号开多、开空、平仓操作"},
    {"tip_position_protection", kPositionProtectionBox, "提示信息:\r\n勾选后同币种同信号不重复开仓"},
    {"tip_reverse", kReverseBox, "提示信息:\r\n勾选收到平仓信号后开反向单，如果是多单，收到平仓后立即开空单"},
    {"tip_no_reverse", kNoReverseBox, "提示信息:\r\n勾选收到平仓信号后不开反向单"},
    {"tip_take_profit_stop_loss", kTakeProfitStopLossBox, "提示信息:\r\n勾选订单设置止盈止损，比例按照表格输入值执行"},
    {"tip_take_profit_only", kTakeProfitOnlyBox, "提示信息:\r\n勾选订单只设置止盈，比例按照下方表格输入值执行"},
    {"tip_stop_loss_only", kStopLossOnlyBox, "提示信息:\r\n勾选订单只设置止损，比例按照下方表格输入值执行"},
    {"tip_trailing_by_spread", kTrailingBySpreadBox, "提示信息:\r\n勾选订单设置移动止盈，按照你输入的回调多少U执行"},
    {"tip_trailing_by_ratio", kTrailingByRatioBox, "提示信息:\r\n勾选订单设置移动止盈，按照你输入的回调百分比执行"},
    {"tip_dingtalk_push", kDingtalkPushBox, "提示信息:\r\n勾选后收到开平仓信号，将通过钉钉推送"},
    {"tip_trading_coin", kCoinEdit, "提示信息:\r\n提示:键盘需要大写状态，输入你要操作的币种，如BTC，ETH，LTC"},
    {"tip_leverage", kLeverageEdit, "提示信息:\r\n请输入需要的杠杠倍数"},
    {"tip_coin_quantity", kCoinQuantityEdit, "提示信息:\r\n数量可以是小数，例如0.001，指标对接有效"},
    {"tip_take_profit_ratio", kTakeProfitPercentEdit, "提示信息:\r\n输入1就是1%，输入0.5,就是0.5%"},
    {"tip_stop_loss_ratio", kStopLossPercentEdit, "提示信息:\r\n输入1就是1%，输入0.5,就是0.5%"},
    {"tip_trailing_spread", kTrailingSpreadEdit, "提示信息:\r\n输入10,就代表冲高回落10U就平仓"},
    {"tip_trailing_ratio", kTrailingRatioEdit, "提示信息:\r\n输入1就代表冲高回落1%就平仓"},
    {"tip_signal_secret", kCommKeyBox, "提示信息:\r\n不同币种可以设置不同的秘钥，当然也可以都一样"},
    {"tip_import_api", kImportApiButton, "提示信息:\r\n导入你的API表格，然后点击挂载到系统按钮"},
    {"tip_verify_accounts", kVerifyAccountsButton, "提示信息:\r\n导入API账号后，一定点挂载到系统，否则不生效"},
    {"tip_delete_pair", kDeleteTaskButton, "提示信息:\r\n如果某个交易对不接收信号，可以点击删除"},
};

// The first eight arrays pair up: each box's only rival is its partner, and the partner lists it
// back, so the two can never both be ticked by clicks.
const char* const kMarginRivalsOfCross[] = {kIsolatedBox};
const char* const kMarginRivalsOfIsolated[] = {kCrossBox};
const char* const kOrderRivalsOfMarket[] = {kLimitBox};
const char* const kOrderRivalsOfLimit[] = {kMarketBox};
const char* const kHookupRivalsOfStrategy[] = {kIndicatorBox};
const char* const kHookupRivalsOfIndicator[] = {kStrategyBox};
const char* const kReverseRivalsOfReverse[] = {kNoReverseBox};
const char* const kReverseRivalsOfNoReverse[] = {kReverseBox};
// The five take-profit/stop-loss boxes form one group. Each of these arrays lists the other four,
// in differing orders, so a click on any one unticks all the rest.
const char* const kRivalsOfTpSl[] = {kStopLossOnlyBox, kTakeProfitOnlyBox, kTrailingByRatioBox, kTrailingBySpreadBox};
const char* const kRivalsOfTp[] = {kTakeProfitStopLossBox, kStopLossOnlyBox, kTrailingBySpreadBox, kTrailingByRatioBox};
const char* const kRivalsOfSl[] = {kTakeProfitStopLossBox, kTrailingBySpreadBox, kTrailingByRatioBox,
                                   kTakeProfitOnlyBox};
const char* const kRivalsOfSpread[] = {kTakeProfitStopLossBox, kStopLossOnlyBox, kTrailingByRatioBox,
                                       kTakeProfitOnlyBox};
const char* const kRivalsOfRatio[] = {kTakeProfitStopLossBox, kStopLossOnlyBox, kTrailingBySpreadBox, kTakeProfitOnlyBox};

// Each rule's span views one of the static arrays above, so the rivals stay valid for the
// program's life.
const ExclusiveBoxes kExclusive[] = {
    {"on_check_cross_margin", kCrossBox, kMarginRivalsOfCross},
    {"on_check_isolated_margin", kIsolatedBox, kMarginRivalsOfIsolated},
    {"on_check_market_order", kMarketBox, kOrderRivalsOfMarket},
    {"on_check_limit_order", kLimitBox, kOrderRivalsOfLimit},
    {"on_check_strategy_hookup", kStrategyBox, kHookupRivalsOfStrategy},
    {"on_check_indicator_hookup", kIndicatorBox, kHookupRivalsOfIndicator},
    {"on_check_reverse", kReverseBox, kReverseRivalsOfReverse},
    {"on_check_no_reverse", kNoReverseBox, kReverseRivalsOfNoReverse},
    {"on_check_take_profit_stop_loss", kTakeProfitStopLossBox, kRivalsOfTpSl},
    {"on_check_take_profit_only", kTakeProfitOnlyBox, kRivalsOfTp},
    {"on_check_stop_loss_only", kStopLossOnlyBox, kRivalsOfSl},
    {"on_check_trailing_by_spread", kTrailingBySpreadBox, kRivalsOfSpread},
    {"on_check_trailing_by_ratio", kTrailingByRatioBox, kRivalsOfRatio},
};

// One filter for every control with a tip: enter shows the control's text,
// leave hides it.
class TipFilter : public QObject {
 public:
  using QObject::QObject;
  void add(QWidget* control, QString text) {
    // A second add for the same control replaces its text in the hash.
    texts_.insert(control, std::move(text));
    control->installEventFilter(this);
  }

 protected:
  // The filter always returns false, so Enter and Leave still reach the control. Objects with no
  // entry in the hash pass through untouched. The empty QRect means the tip is not bound to an
  // area of the control.
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Enter && event->type() != QEvent::Leave) return false;
    auto it = texts_.constFind(watched);
    if (it == texts_.constEnd()) return false;
    // Only add() puts keys into texts_, and it takes a QWidget*, so every watched object found
    // here is a widget.
    auto* control = static_cast<QWidget*>(watched);
    if (event->type() == QEvent::Enter) {
      QToolTip::showText(QCursor::pos(), it.value(), control, QRect(), kTipDisplayMs);
    } else {
      // hideText hides whatever tip is showing, not only this control's.
      QToolTip::hideText();
    }
    return false;
  }

 private:
  // Keyed by QObject* so that eventFilter's watched pointer can be looked up without a cast.
  QHash<QObject*, QString> texts_;
};

}  // namespace

std::span<const TipSpec> tip_table() { return kTips; }
std::span<const ExclusiveBoxes> exclusive_box_table() { return kExclusive; }

// For example "提示信息:\r\n勾选按照全仓下单" becomes two lines split at the single \n.
QString tip_display_text(const TipSpec& tip) {
  QString text = QString::fromUtf8(tip.text);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text;
}

void install_tips(QWidget& root) {
  // Parented to root, so the filter and its text table are deleted with the window.
  auto* filter = new TipFilter(&root);
  filter->setObjectName(QStringLiteral("提示框"));
  ControlLookup lookup(root);
  for (const TipSpec& tip : kTips)
    if (auto* control = lookup.get<QWidget>(tip.control)) filter->add(control, tip_display_text(tip));
  require_controls("主窗口", true, lookup);
}

void install_exclusive_boxes(QWidget& root) {
  ControlLookup lookup(root);
  for (const ExclusiveBoxes& rule : kExclusive) {
    QCheckBox* clicked = lookup.get<QCheckBox>(rule.clicked);
    std::vector<QCheckBox*> rivals;
    // Rivals are looked up before the continue, so a missing name is recorded even when the
    // clicked box itself is missing. A missing rival becomes a null entry that the handler skips.
    for (const char* name : rule.rivals) rivals.push_back(lookup.get<QCheckBox>(name));
    if (!clicked) continue;
    // `clicked` is emitted for the user's clicks only, never for setChecked.
    // The rivals are the clicked box's siblings and live as long as it.
    QObject::connect(clicked, &QCheckBox::clicked, clicked, [rivals] {
      for (QCheckBox* rival : rivals)
        if (rival) rival->setChecked(false);
    });
  }
  require_controls("参数设置", true, lookup);
}

}  // namespace korvex
