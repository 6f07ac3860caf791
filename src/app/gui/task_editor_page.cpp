#include "app/gui/task_editor_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>

#include <string>

#include "app/gui/code_windows.h"
#include "app/gui/main_window.h"
#include "app/gui/tips.h"
#include "app/gui/ui_seam.h"
#include "app/program.h"

namespace korvex {
namespace {

using K = ControlKind;

// The communication key box shows the built-in key in the table; the page
// puts the run-time default (which a setting may change) in its place.
constexpr char kCommKeyBox[] = "编辑框_通信秘钥";

const ControlSpec kEditorControls[] = {
    {"图片框EX1", K::Panel, "参数设置", {0, 0, 425, 560}, ""},
    {"组合框_交易平台", K::ComboBox, "图片框EX1", {113, 19, 120, 27}, "选择交易平台"},
    {"选择框_永续", K::CheckBox, "图片框EX1", {245, 22, 80, 24}, "永续合约"},
    {"编辑框_交易币种", K::LineEdit, "图片框EX1", {113, 50, 120, 27}, "ETH"},
    {"编辑框_杠杠倍数", K::LineEdit, "图片框EX1", {113, 82, 120, 27}, "20"},
    {"选择框_全仓", K::CheckBox, "图片框EX1", {113, 114, 60, 24}, "全仓"},
    {"选择框_逐仓", K::CheckBox, "图片框EX1", {234, 114, 69, 24}, "逐仓"},
    {"选择框_市价下单", K::CheckBox, "图片框EX1", {113, 146, 77, 24}, "市价下单"},
    {"选择框_限价下单", K::CheckBox, "图片框EX1", {234, 146, 97, 24}, "限价下单"},
    {"选择框_智能对接", K::CheckBox, "图片框EX1", {113, 178, 116, 24}, "智能对接[策略]"},
    {"选择框_指标对接", K::CheckBox, "图片框EX1", {234, 178, 99, 24}, "指标对接"},
    {"选择框_加仓保护", K::CheckBox, "图片框EX1", {113, 209, 211, 24}, "不允许同方向重复下单（不加仓）"},
    {"编辑框_币数", K::LineEdit, "图片框EX1", {112, 237, 76, 27}, "1"},
    {"选择框_统一币数", K::CheckBox, "图片框EX1", {234, 238, 128, 24}, "每次统一币数下单"},
    {"编辑框_固定USDT", K::LineEdit, "图片框EX1", {112, 269, 76, 27}, "100"},
    {"选择框_统一USDT", K::CheckBox, "图片框EX1", {234, 269, 128, 24}, "每次购买固定USDT"},
    {"选择框_开反手", K::CheckBox, "图片框EX1", {113, 302, 101, 24}, "开反手"},
    {"选择框_不开反手", K::CheckBox, "图片框EX1", {234, 302, 80, 24}, "不做反手"},
    {"选择框_止盈止损", K::CheckBox, "图片框EX1", {113, 332, 101, 24}, "设置止盈止损"},
    {"选择框_止损", K::CheckBox, "图片框EX1", {221, 332, 80, 24}, "只置止损"},
    {"选择框_止盈", K::CheckBox, "图片框EX1", {308, 332, 80, 24}, "只置止盈"},
    {"编辑框_止损比例", K::LineEdit, "图片框EX1", {113, 361, 76, 27}, "1"},
    {"编辑框_止盈比例", K::LineEdit, "图片框EX1", {288, 361, 76, 27}, "2"},
    {"选择框_按价距", K::CheckBox, "图片框EX1", {113, 395, 100, 24}, "按价距止盈"},
    {"选择框_按比例", K::CheckBox, "图片框EX1", {221, 395, 100, 24}, "按比例止盈"},
    {"编辑框_移动按价距", K::LineEdit, "图片框EX1", {113, 425, 76, 27}, "1"},
    {"编辑框_移动按比例", K::LineEdit, "图片框EX1", {288, 425, 76, 27}, "2"},
    {"选择框_钉钉推送", K::CheckBox, "图片框EX1", {113, 469, 85, 24}, "钉钉推送"},
    {kCommKeyBox, K::LineEdit, "图片框EX1", {288, 467, 76, 27}, KORVEX_DEFAULT_COMM_KEY},
    {"按钮_保存配置", K::Button, "图片框EX1", {167, 510, 90, 39}, "保存配置"},
    {"标签EX12", K::Label, "图片框EX1", {44, 22, 65, 24}, "交易平台:"},
    {"标签EX1", K::Label, "图片框EX1", {44, 53, 65, 24}, "交易币种:"},
    {"标签EX28", K::Label, "图片框EX1", {245, 56, 120, 24}, "*键盘需要大写状态"},
    {"标签EX2", K::Label, "图片框EX1", {44, 84, 65, 24}, "杠杠倍数:"},
    {"标签EX3", K::Label, "图片框EX1", {44, 115, 65, 24}, "持仓选择:"},
    {"标签EX11", K::Label, "图片框EX1", {44, 146, 65, 24}, "下单方式:"},
    {"标签EX4", K::Label, "图片框EX1", {44, 177, 65, 24}, "对接方式:"},
    {"标签EX5", K::Label, "图片框EX1", {44, 208, 65, 24}, "加仓保护:"},
    {"标签EX26", K::Label, "图片框EX1", {43, 239, 65, 24}, "币数:"},
    {"标签EX29", K::Label, "图片框EX1", {43, 270, 65, 24}, "USDT:"},
    {"标签EX25", K::Label, "图片框EX1", {44, 301, 65, 24}, "开单规则:"},
    {"标签EX7", K::Label, "图片框EX1", {44, 332, 65, 24}, "止盈止损:"},
    {"标签EX8", K::Label, "图片框EX1", {44, 363, 65, 24}, "止损比例:"},
    {"标签EX21", K::Label, "图片框EX1", {197, 363, 24, 24}, "%"},
    {"标签EX9", K::Label, "图片框EX1", {219, 363, 65, 24}, "止盈比例:"},
    {"标签EX22", K::Label, "图片框EX1", {372, 362, 21, 24}, "%"},
    {"标签EX18", K::Label, "图片框EX1", {44, 394, 65, 24}, "移动止盈:"},
    {"标签EX19", K::Label, "图片框EX1", {44, 425, 65, 24}, "按价距:"},
    // "USDT" needs more than 29 px; 按比例 moves right to leave it room and
    // a gap, still ending before its box.
    {"标签EX23", K::Label, "图片框EX1", {192, 428, 34, 24}, "USDT"},
    {"标签EX20", K::Label, "图片框EX1", {230, 426, 56, 24}, "按比例:"},
    {"标签EX24", K::Label, "图片框EX1", {371, 428, 21, 24}, "%"},
    {"标签EX10", K::Label, "图片框EX1", {44, 469, 65, 24}, "钉钉推送:"},
    {"标签EX6", K::Label, "图片框EX1", {219, 469, 65, 24}, "通讯秘钥:"},
};

const char* const kTickedAtStart[] = {"选择框_永续", "选择框_全仓", "选择框_市价下单", "选择框_智能对接",
                                      "选择框_不开反手", "选择框_钉钉推送"};

QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

bool ticked(const QWidget& root, const char* name) {
  auto* box = qobject_cast<QCheckBox*>(find_control(root, QString::fromUtf8(name)));
  return box && box->isChecked();
}

std::string text_of(const QWidget& root, const char* name) {
  auto* edit = qobject_cast<QLineEdit*>(find_control(root, QString::fromUtf8(name)));
  return edit ? edit->text().toStdString() : std::string();
}

}  // namespace

std::span<const ControlSpec> task_editor_controls() { return kEditorControls; }
std::span<const char* const> task_editor_ticked_at_start() { return kTickedAtStart; }

TaskEditorForm read_task_editor(const QWidget& root) {
  TaskEditorForm f;
  auto* combo = qobject_cast<QComboBox*>(find_control(root, QStringLiteral("组合框_交易平台")));
  f.platform_index = combo ? combo->currentIndex() : -1;
  f.perpetual = ticked(root, "选择框_永续");
  f.coin = text_of(root, "编辑框_交易币种");
  f.leverage = text_of(root, "编辑框_杠杠倍数");
  f.cross = ticked(root, "选择框_全仓");
  f.isolated = ticked(root, "选择框_逐仓");
  f.market = ticked(root, "选择框_市价下单");
  f.limit = ticked(root, "选择框_限价下单");
  f.strategy_hookup = ticked(root, "选择框_智能对接");
  f.indicator_hookup = ticked(root, "选择框_指标对接");
  f.position_protection = ticked(root, "选择框_加仓保护");
  f.coin_quantity = text_of(root, "编辑框_币数");
  f.fixed_coins = ticked(root, "选择框_统一币数");
  f.fixed_usdt = text_of(root, "编辑框_固定USDT");
  f.fixed_usdt_on = ticked(root, "选择框_统一USDT");
  f.reverse = ticked(root, "选择框_开反手");
  f.no_reverse = ticked(root, "选择框_不开反手");
  f.take_profit_stop_loss = ticked(root, "选择框_止盈止损");
  f.stop_loss_only = ticked(root, "选择框_止损");
  f.take_profit_only = ticked(root, "选择框_止盈");
  f.stop_loss_percent = text_of(root, "编辑框_止损比例");
  f.take_profit_percent = text_of(root, "编辑框_止盈比例");
  f.trailing_by_spread = ticked(root, "选择框_按价距");
  f.trailing_by_ratio = ticked(root, "选择框_按比例");
  f.trailing_spread = text_of(root, "编辑框_移动按价距");
  f.trailing_ratio = text_of(root, "编辑框_移动按比例");
  f.dingtalk_push = ticked(root, "选择框_钉钉推送");
  f.comm_key = text_of(root, kCommKeyBox);
  return f;
}

void add_task_from_settings(MainWindow& window) {
  TaskEditorEnv env;
  env.boxes = &window.ui();
  env.load_tasks = [&window] { window.load_tasks_here(); };
  env.reload_accounts_and_wait = [&window] { window.wait_for_account_reload(window.reload_accounts()); };
  env.insert_task = [&window](const NewTaskRow& row) { return insert_task_row(window.store(), row); };
  env.open_platform_list = [&window] {
    if (auto* combo = window.control<QComboBox>("组合框_交易平台")) combo->showPopup();
  };
  env.show_account_page = [&window] { window.tab().setCurrentIndex(MainWindow::kAccountPage); };
  const CodeWindowKind kind = add_task_from_settings(read_task_editor(window.root()), env);
  if (kind != CodeWindowKind::None) open_code_window(window.ui(), kind, &window);
}

void take_dingtalk_switch_from_page(MainWindow& window) {
  if (auto* push = window.control<QCheckBox>("选择框_钉钉推送")) g_dingtalk_push = push->isChecked() ? 1 : 0;
}

void build_task_editor_page(MainWindow& window) {
  QWidget& root = window.root();
  build_controls(root, kEditorControls);
  for (const char* name : kTickedAtStart)
    if (auto* box = window.control<QCheckBox>(name)) box->setChecked(true);
  if (auto* key = window.control<QLineEdit>(kCommKeyBox)) key->setText(qtext(g_default_comm_key));
  install_exclusive_boxes(root);
  if (auto* save = window.control<QPushButton>("按钮_保存配置"))
    QObject::connect(save, &QPushButton::clicked, &window, [&window] { add_task_from_settings(window); });
}

void add_platform_entry(MainWindow& window) {
  if (auto* combo = window.control<QComboBox>("组合框_交易平台")) {
    combo->addItem(qtext(kPlatformOkx));
    combo->setCurrentIndex(-1);
  }
}

}  // namespace korvex
