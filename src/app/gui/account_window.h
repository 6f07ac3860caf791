// The API-account dialog and the key check of the account page.
#pragma once

#include <QWidget>

#include <span>

#include "app/gui/control_table.h"
#include "app/store.h"

class QLineEdit;

namespace korvex {

class WindowHost;

// The dialog in which the trader enters one OKX API account. It is not
// modal, stays open after a submit (with its contents) and lives until the
// trader closes it.
class ApiAccountWindow : public QWidget {
  Q_OBJECT

 public:
  // A window of its own, owned by the host's window.
  explicit ApiAccountWindow(WindowHost& host);

  static std::span<const ControlSpec> control_table();

  // The five boxes as typed.
  NewAccount form() const;
  // Click of 超级按钮EX1 ("提交").
  void add_api_account();

 private:
  WindowHost& host_;
  QLineEdit* name_ = nullptr;
  QLineEdit* apikey_ = nullptr;
  QLineEdit* passphrase_ = nullptr;
  QLineEdit* skey_ = nullptr;
  QLineEdit* ddapi_ = nullptr;
};

// Click of 按钮_导入API ("导入API"): shows the dialog and returns at once; a
// dialog already open comes to the front instead.
void open_account_window(WindowHost& host);

}  // namespace korvex
