#include "app/gui/tips.h"

#include <QCheckBox>
#include <QCursor>
#include <QEvent>
#include <QHash>
#include <QToolTip>
#include <QWidget>

#include "app/gui/control_table.h"
#include "app/gui/main_window.h"

namespace korvex {
namespace {

const TipSpec kTips[] = {
    {"tip_market_order", "选择框_市价下单", "提示信息:\r\n勾选订单按照市价进行下单"},
    {"tip_limit_order", "选择框_限价下单", "提示信息:\r\n勾选订单按照限价进行下单"},
    {"tip_cross_margin", "选择框_全仓", "提示信息:\r\n勾选按照全仓下单"},
    {"tip_isolated_margin", "选择框_逐仓", "提示信息:\r\n勾选按照逐仓下单"},
    {"tip_strategy_hookup", "选择框_智能对接", "提示信息:\r\n根据策略发出的信号，自动判断开多，开空，平仓操作！"},
    {"tip_indicator_hookup", "选择框_指标对接", "提示信息:\r\n根据指标发出的信号开多、开空、平仓操作"},
    {"tip_position_protection", "选择框_加仓保护", "提示信息:\r\n勾选后同币种同信号不重复开仓"},
    {"tip_reverse", "选择框_开反手", "提示信息:\r\n勾选收到平仓信号后开反向单，如果是多单，收到平仓后立即开空单"},
    {"tip_no_reverse", "选择框_不开反手", "提示信息:\r\n勾选收到平仓信号后不开反向单"},
    {"tip_take_profit_stop_loss", "选择框_止盈止损", "提示信息:\r\n勾选订单设置止盈止损，比例按照表格输入值执行"},
    {"tip_take_profit_only", "选择框_止盈", "提示信息:\r\n勾选订单只设置止盈，比例按照下方表格输入值执行"},
    {"tip_stop_loss_only", "选择框_止损", "提示信息:\r\n勾选订单只设置止损，比例按照下方表格输入值执行"},
    {"tip_trailing_by_spread", "选择框_按价距", "提示信息:\r\n勾选订单设置移动止盈，按照你输入的回调多少U执行"},
    {"tip_trailing_by_ratio", "选择框_按比例", "提示信息:\r\n勾选订单设置移动止盈，按照你输入的回调百分比执行"},
    {"tip_dingtalk_push", "选择框_钉钉推送", "提示信息:\r\n勾选后收到开平仓信号，将通过钉钉推送"},
    {"tip_trading_coin", "编辑框_交易币种", "提示信息:\r\n提示:键盘需要大写状态，输入你要操作的币种，如BTC，ETH，LTC"},
    {"tip_leverage", "编辑框_杠杠倍数", "提示信息:\r\n请输入需要的杠杠倍数"},
    {"tip_coin_quantity", "编辑框_币数", "提示信息:\r\n数量可以是小数，例如0.001，指标对接有效"},
    {"tip_take_profit_ratio", "编辑框_止盈比例", "提示信息:\r\n输入1就是1%，输入0.5,就是0.5%"},
    {"tip_stop_loss_ratio", "编辑框_止损比例", "提示信息:\r\n输入1就是1%，输入0.5,就是0.5%"},
    {"tip_trailing_spread", "编辑框_移动按价距", "提示信息:\r\n输入10,就代表冲高回落10U就平仓"},
    {"tip_trailing_ratio", "编辑框_移动按比例", "提示信息:\r\n输入1就代表冲高回落1%就平仓"},
    {"tip_signal_secret", "编辑框_通信秘钥", "提示信息:\r\n不同币种可以设置不同的秘钥，当然也可以都一样"},
    {"tip_import_api", "按钮_导入API", "提示信息:\r\n导入你的API表格，然后点击挂载到系统按钮"},
    {"tip_verify_accounts", "按钮_导入系统", "提示信息:\r\n导入API账号后，一定点挂载到系统，否则不生效"},
    {"tip_delete_pair", "超级按钮EX4", "提示信息:\r\n如果某个交易对不接收信号，可以点击删除"},
};

const char* const kMarginRivalsOfCross[] = {"选择框_逐仓"};
const char* const kMarginRivalsOfIsolated[] = {"选择框_全仓"};
const char* const kOrderRivalsOfMarket[] = {"选择框_限价下单"};
const char* const kOrderRivalsOfLimit[] = {"选择框_市价下单"};
const char* const kHookupRivalsOfStrategy[] = {"选择框_指标对接"};
const char* const kHookupRivalsOfIndicator[] = {"选择框_智能对接"};
const char* const kReverseRivalsOfReverse[] = {"选择框_不开反手"};
const char* const kReverseRivalsOfNoReverse[] = {"选择框_开反手"};
const char* const kRivalsOfTpSl[] = {"选择框_止损", "选择框_止盈", "选择框_按比例", "选择框_按价距"};
const char* const kRivalsOfTp[] = {"选择框_止盈止损", "选择框_止损", "选择框_按价距", "选择框_按比例"};
const char* const kRivalsOfSl[] = {"选择框_止盈止损", "选择框_按价距", "选择框_按比例", "选择框_止盈"};
const char* const kRivalsOfSpread[] = {"选择框_止盈止损", "选择框_止损", "选择框_按比例", "选择框_止盈"};
const char* const kRivalsOfRatio[] = {"选择框_止盈止损", "选择框_止损", "选择框_按价距", "选择框_止盈"};

const ExclusiveBoxes kExclusive[] = {
    {"on_check_cross_margin", "选择框_全仓", kMarginRivalsOfCross},
    {"on_check_isolated_margin", "选择框_逐仓", kMarginRivalsOfIsolated},
    {"on_check_market_order", "选择框_市价下单", kOrderRivalsOfMarket},
    {"on_check_limit_order", "选择框_限价下单", kOrderRivalsOfLimit},
    {"on_check_strategy_hookup", "选择框_智能对接", kHookupRivalsOfStrategy},
    {"on_check_indicator_hookup", "选择框_指标对接", kHookupRivalsOfIndicator},
    {"on_check_reverse", "选择框_开反手", kReverseRivalsOfReverse},
    {"on_check_no_reverse", "选择框_不开反手", kReverseRivalsOfNoReverse},
    {"on_check_take_profit_stop_loss", "选择框_止盈止损", kRivalsOfTpSl},
    {"on_check_take_profit_only", "选择框_止盈", kRivalsOfTp},
    {"on_check_stop_loss_only", "选择框_止损", kRivalsOfSl},
    {"on_check_trailing_by_spread", "选择框_按价距", kRivalsOfSpread},
    {"on_check_trailing_by_ratio", "选择框_按比例", kRivalsOfRatio},
};

// One filter for every control with a tip: enter shows the control's text,
// leave hides it.
class TipFilter : public QObject {
 public:
  using QObject::QObject;
  void add(QWidget* control, QString text) {
    texts_.insert(control, std::move(text));
    control->installEventFilter(this);
  }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::Enter && event->type() != QEvent::Leave) return false;
    auto it = texts_.constFind(watched);
    if (it == texts_.constEnd()) return false;
    auto* control = static_cast<QWidget*>(watched);
    if (event->type() == QEvent::Enter) {
      QToolTip::showText(QCursor::pos(), it.value(), control, QRect(), kTipDisplayMs);
    } else {
      QToolTip::hideText();
    }
    return false;
  }

 private:
  QHash<QObject*, QString> texts_;
};

}  // namespace

std::span<const TipSpec> tip_table() { return kTips; }
std::span<const ExclusiveBoxes> exclusive_box_table() { return kExclusive; }

QString tip_display_text(const TipSpec& tip) {
  QString text = QString::fromUtf8(tip.text);
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text;
}

void install_tips(QWidget& root) {
  auto* filter = new TipFilter(&root);
  filter->setObjectName(QStringLiteral("提示框"));
  for (const TipSpec& tip : kTips)
    if (auto* control = qobject_cast<QWidget*>(find_control(root, QString::fromUtf8(tip.control))))
      filter->add(control, tip_display_text(tip));
}

void install_tips(MainWindow& window) { install_tips(window.root()); }

void install_exclusive_boxes(QWidget& root) {
  for (const ExclusiveBoxes& rule : kExclusive) {
    auto* clicked = qobject_cast<QCheckBox*>(find_control(root, QString::fromUtf8(rule.clicked)));
    if (!clicked) continue;
    // `clicked` is emitted for the user's clicks only, never for setChecked.
    QObject::connect(clicked, &QCheckBox::clicked, clicked, [&root, rule] {
      for (const char* name : rule.rivals)
        if (auto* rival = qobject_cast<QCheckBox*>(find_control(root, QString::fromUtf8(name))))
          rival->setChecked(false);
    });
  }
}

}  // namespace korvex
