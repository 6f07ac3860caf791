#include "app/gui/account_window.h"

#include <QLineEdit>
#include <QPushButton>

#include "app/api_account.h"
#include "app/gui/main_window.h"
#include "app/gui/ui_seam.h"

namespace korvex {

namespace {

using K = ControlKind;

const ControlSpec kControls[] = {
    {"窗口EX1", K::Panel, "", {0, 0, 287, 401}, ""},
    {"标签EX1", K::Label, "窗口EX1", {16, 72, 72, 32}, "用户备注"},
    {"编辑框_用户备注", K::LineEdit, "窗口EX1", {94, 72, 168, 30}, ""},
    {"标签EX2", K::Label, "窗口EX1", {16, 124, 72, 32}, "apikey"},
    {"编辑框_apikey", K::LineEdit, "窗口EX1", {94, 124, 168, 30}, ""},
    // Widened into the gap before its box: "PASSPHRASE" is wider than 72 px.
    {"标签EX3", K::Label, "窗口EX1", {16, 176, 78, 32}, "PASSPHRASE"},
    {"编辑框_pa", K::LineEdit, "窗口EX1", {94, 176, 168, 30}, "", kPassword},
    {"标签EX4", K::Label, "窗口EX1", {16, 228, 72, 32}, "Skey"},
    {"编辑框_skey", K::LineEdit, "窗口EX1", {94, 228, 168, 30}, "", kPassword},
    {"标签EX5", K::Label, "窗口EX1", {16, 272, 72, 32}, "钉钉API"},
    {"编辑框_钉钉API", K::LineEdit, "窗口EX1", {94, 272, 168, 30}, ""},
    {"超级按钮EX1", K::Button, "窗口EX1", {81, 328, 125, 40}, "提交"},
};

QLineEdit* edit_named(const QWidget& root, const char* name) {
  return qobject_cast<QLineEdit*>(find_control(root, QString::fromUtf8(name)));
}

std::string box_text(const QLineEdit* edit) { return edit->text().toStdString(); }

}  // namespace

ApiAccountWindow::ApiAccountWindow(MainWindow& owner) : QWidget(&owner, Qt::Window), owner_(owner) {
  setObjectName(QStringLiteral("ApiAccountWindow"));
  setWindowTitle(QString());
  setFixedSize(287, 401);
  // Closing the dialog ends it; the next click of 导入API makes a new one.
  setAttribute(Qt::WA_DeleteOnClose);
  build_controls(*this, kControls);
  name_ = edit_named(*this, "编辑框_用户备注");
  apikey_ = edit_named(*this, "编辑框_apikey");
  passphrase_ = edit_named(*this, "编辑框_pa");
  skey_ = edit_named(*this, "编辑框_skey");
  ddapi_ = edit_named(*this, "编辑框_钉钉API");
  auto* submit = qobject_cast<QPushButton*>(find_control(*this, QStringLiteral("超级按钮EX1")));
  connect(submit, &QPushButton::clicked, this, [this] { add_api_account(); });
}

std::span<const ControlSpec> ApiAccountWindow::control_table() { return kControls; }

NewAccount ApiAccountWindow::form() const {
  return {box_text(name_), box_text(apikey_), box_text(passphrase_), box_text(skey_), box_text(ddapi_)};
}

void ApiAccountWindow::add_api_account() {
  const AddAccountOutcome outcome = korvex::add_api_account(owner_.store(), form());
  owner_.ui().message(outcome.message);
  if (outcome.added) owner_.reload_accounts();
}

void open_account_window(MainWindow& window) {
  ApiAccountWindow* dialog = window.findChild<ApiAccountWindow*>(QString(), Qt::FindDirectChildrenOnly);
  if (!dialog) dialog = new ApiAccountWindow(window);
  if (dialog->isMinimized()) dialog->showNormal();
  // Shows, raises and activates it.
  window.ui().show_window(*dialog);
}

void start_account_test(MainWindow&) { start_key_check(); }

}  // namespace korvex
