/*
 * Builds the API-account dialog from a control table, keeps pointers to its five line edits, and
 * on submit passes their text to the shared add_api_account logic, showing its message and
 * reloading the accounts when a row was stored. open_account_window reuses a dialog found among
 * the main window's direct children before making a new one, so repeated clicks bring the open
 * dialog forward instead of stacking copies.
 */
#include "app/gui/account_window.h"

#include <QLineEdit>
#include <QPushButton>

#include "app/api_account.h"
#include "app/gui/ui_seam.h"
#include "app/gui/window_host.h"

namespace korvex {

namespace {

using K = ControlKind;

// The names the code reads the controls by.
constexpr char kAccountPanel[] = "窗口EX1";
constexpr char kNameEdit[] = "编辑框_用户备注";
constexpr char kApiKeyEdit[] = "编辑框_apikey";
constexpr char kPassphraseEdit[] = "编辑框_pa";
constexpr char kSecretKeyEdit[] = "编辑框_skey";
constexpr char kDingtalkEdit[] = "编辑框_钉钉API";
constexpr char kSubmitButton[] = "超级按钮EX1";

const ControlSpec kControls[] = {
    {kAccountPanel, K::Panel, "", {0, 0, 287, 401}, ""},
    {"标签EX1", K::Label, kAccountPanel, {16, 72, 72, 32}, "用户备注"},
    {kNameEdit, K::LineEdit, kAccountPanel, {94, 72, 168, 30}, ""},
    {"标签EX2", K::Label, kAccountPanel, {16, 124, 72, 32}, "apikey"},
    {kApiKeyEdit, K::LineEdit, kAccountPanel, {94, 124, 168, 30}, ""},
    // Widened into the gap before its box: "PASSPHRASE" is wider than 72 px.
    {"标签EX3", K::Label, kAccountPanel, {16, 176, 78, 32}, "PASSPHRASE"},
    {kPassphraseEdit, K::LineEdit, kAccountPanel, {94, 176, 168, 30}, "", kPassword},
    {"标签EX4", K::Label, kAccountPanel, {16, 228, 72, 32}, "Skey"},
    {kSecretKeyEdit, K::LineEdit, kAccountPanel, {94, 228, 168, 30}, "", kPassword},
    {"标签EX5", K::Label, kAccountPanel, {16, 272, 72, 32}, "钉钉API"},
    {kDingtalkEdit, K::LineEdit, kAccountPanel, {94, 272, 168, 30}, ""},
    {kSubmitButton, K::Button, kAccountPanel, {81, 328, 125, 40}, "提交"},
};

// toStdString gives UTF-8; the text is taken exactly as typed, with no trimming.
std::string box_text(const QLineEdit* edit) { return edit->text().toStdString(); }

}  // namespace

ApiAccountWindow::ApiAccountWindow(WindowHost& host) : QWidget(&host.window_widget(), Qt::Window), host_(host) {
  setObjectName(QStringLiteral("ApiAccountWindow"));
  setWindowTitle(QString());
  // The fixed size equals the panel's rectangle in the table, so the panel fills the window.
  setFixedSize(287, 401);
  // Closing the dialog ends it; the next click of 导入API makes a new one.
  setAttribute(Qt::WA_DeleteOnClose);
  const bool built = build_controls(*this, kControls);
  ControlLookup lookup(*this);
  name_ = lookup.get<QLineEdit>(kNameEdit);
  apikey_ = lookup.get<QLineEdit>(kApiKeyEdit);
  passphrase_ = lookup.get<QLineEdit>(kPassphraseEdit);
  skey_ = lookup.get<QLineEdit>(kSecretKeyEdit);
  ddapi_ = lookup.get<QLineEdit>(kDingtalkEdit);
  auto* submit = lookup.get<QPushButton>(kSubmitButton);
  // require_controls gets the build outcome and the lookup after every get, so all missing
  // controls are judged together before submit is connected.
  require_controls("ApiAccountWindow", built, lookup);
  connect(submit, &QPushButton::clicked, this, [this] { add_api_account(); });
}

std::span<const ControlSpec> ApiAccountWindow::control_table() { return kControls; }

NewAccount ApiAccountWindow::form() const {
  return {box_text(name_), box_text(apikey_), box_text(passphrase_), box_text(skey_), box_text(ddapi_)};
}

void ApiAccountWindow::add_api_account() {
  // The korvex:: prefix calls the free function, not this member of the same name.
  const AddAccountOutcome outcome = korvex::add_api_account(host_.store(), form());
  host_.ui().message(outcome.message);
  // Accounts are reloaded only after a stored row; a failed check leaves the loaded accounts as
  // they are, and the boxes keep their contents either way.
  if (outcome.added) host_.reload_accounts();
}

void open_account_window(WindowHost& host) {
  QWidget& window = host.window_widget();
  // Only direct children are searched, and the dialog is parented to this window, so this finds
  // the one an earlier click made while it is still open; WA_DeleteOnClose removes it once closed.
  ApiAccountWindow* dialog = window.findChild<ApiAccountWindow*>(QString(), Qt::FindDirectChildrenOnly);
  if (!dialog) dialog = new ApiAccountWindow(host);
  // A minimized dialog is restored before it is shown and raised.
  if (dialog->isMinimized()) dialog->showNormal();
  // Shows, raises and activates it.
  host.ui().show_window(*dialog);
}

}  // namespace korvex
