/*
 * Reads the task editor's controls into a TaskEditorForm and wires page 1 to the main window
 * through WindowHost. The constructor builds the page from the control table, looks up the typed
 * pointers, ticks the start-up boxes, fills the default comm key, installs the exclusive boxes and
 * connects the save button. Every pointer is used only after require_controls has seen the lookup.
 * Saving reads the form and passes it, with host callbacks, to the free add_task_from_settings,
 * which may ask for a code window.
 */
#include "app/gui/task_editor_page.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>

#include <string>
#include <vector>

#include "app/gui/code_windows.h"
#include "app/gui/tips.h"
#include "app/gui/ui_seam.h"
#include "app/gui/window_host.h"
#include "app/program.h"

namespace korvex {
namespace {

// The size is passed explicitly because a string_view need not end in a null; the bytes are
// decoded as UTF-8.
QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// Check boxes become bools and edits become std::string through toStdString (UTF-8). The combo
// gives its current index, which is -1 while nothing is chosen, as add_platform_entry leaves it.
// Every member is dereferenced, so all must have been found.
TaskEditorForm read_task_editor(const TaskEditorControls& c) {
  TaskEditorForm f;
  f.platform_index = c.platform->currentIndex();
  f.perpetual = c.perpetual->isChecked();
  f.coin = c.coin->text().toStdString();
  f.leverage = c.leverage->text().toStdString();
  f.cross = c.cross->isChecked();
  f.isolated = c.isolated->isChecked();
  f.market = c.market->isChecked();
  f.limit = c.limit->isChecked();
  f.strategy_hookup = c.strategy_hookup->isChecked();
  f.indicator_hookup = c.indicator_hookup->isChecked();
  f.position_protection = c.position_protection->isChecked();
  f.coin_quantity = c.coin_quantity->text().toStdString();
  f.fixed_coins = c.fixed_coins->isChecked();
  f.fixed_usdt = c.fixed_usdt->text().toStdString();
  f.fixed_usdt_on = c.fixed_usdt_on->isChecked();
  f.reverse = c.reverse->isChecked();
  f.no_reverse = c.no_reverse->isChecked();
  f.take_profit_stop_loss = c.take_profit_stop_loss->isChecked();
  f.stop_loss_only = c.stop_loss_only->isChecked();
  f.take_profit_only = c.take_profit_only->isChecked();
  f.stop_loss_percent = c.stop_loss_percent->text().toStdString();
  f.take_profit_percent = c.take_profit_percent->text().toStdString();
  f.trailing_by_spread = c.trailing_by_spread->isChecked();
  f.trailing_by_ratio = c.trailing_by_ratio->isChecked();
  f.trailing_spread = c.trailing_spread->text().toStdString();
  f.trailing_ratio = c.trailing_ratio->text().toStdString();
  f.dingtalk_push = c.dingtalk_push->isChecked();
  f.comm_key = c.comm_key->text().toStdString();
  return f;
}

// Nothing is built here, so require_controls gets true for the build and judges only the lookups,
// before any pointer is read.
TaskEditorForm read_task_editor(const QWidget& root) {
  ControlLookup lookup(root);
  const TaskEditorControls controls = find_task_editor_controls(lookup);
  require_controls("参数设置", true, lookup);
  return read_task_editor(controls);
}

TaskEditorPage::TaskEditorPage(WindowHost& host, QWidget& root) : QObject(&root), host_(host) {
  // The build result is kept and passed to require_controls together with the lookup, so build and
  // lookup failures are reported in one place.
  const bool built = build_controls(root, task_editor_controls());
  ControlLookup lookup(root);
  controls_ = find_task_editor_controls(lookup);
  std::vector<QCheckBox*> ticked;
  // The start-up boxes are looked up before the check so that a missing name is counted among the
  // lookup's failures; they are ticked only after it.
  for (const char* name : task_editor_ticked_at_start()) ticked.push_back(lookup.get<QCheckBox>(name));
  require_controls("参数设置", built, lookup);
  // setChecked emits no clicked signal, so these ticks never untick rivals; the exclusivity
  // handlers are installed only afterwards in any case.
  for (QCheckBox* box : ticked) box->setChecked(true);
  controls_.comm_key->setText(qtext(g_default_comm_key));
  install_exclusive_boxes(root);
  connect(controls_.save, &QPushButton::clicked, this, [this] { add_task_from_settings(); });
}

void TaskEditorPage::add_task_from_settings() {
  WindowHost& host = host_;
  TaskEditorEnv env;
  env.boxes = &host.ui();
  env.load_tasks = [&host] { host.load_tasks_here(); };
  env.reload_accounts_and_wait = [&host] { host.wait_for_account_reload(host.reload_accounts()); };
  env.insert_task = [&host](const NewTaskRow& row) { return insert_task_row(host.store(), row); };
  // The env exposes each window action as a callback, so the validating code never touches the
  // window; open_platform_list pops up the platform combo's list.
  env.open_platform_list = [this] { controls_.platform->showPopup(); };
  env.show_account_page = [&host] { host.show_page(WindowHost::kAccountPage); };
  // Inside a member, the unqualified name would find this method, so korvex:: selects the free
  // function that takes the form and env.
  const CodeWindowKind kind = korvex::add_task_from_settings(read_task_editor(controls_), env);
  if (kind != CodeWindowKind::None) open_code_window(host.ui(), kind, &host.window_widget());
}

// The check box state is stored as 1 or 0 in the global.
void TaskEditorPage::take_dingtalk_switch() { g_dingtalk_push = controls_.dingtalk_push->isChecked() ? 1 : 0; }

void TaskEditorPage::add_platform_entry() {
  controls_.platform->addItem(qtext(kPlatformOkx));
  // Index -1 leaves the new item unselected, so read_task_editor reports platform_index -1 until
  // the user picks it.
  controls_.platform->setCurrentIndex(-1);
}

}  // namespace korvex
