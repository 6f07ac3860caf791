// The one seam between the windows and everything that blocks on the user:
// message boxes, the close confirmation, modal and non-modal windows. The
// program uses QtUiSeam; tests use RecordingUiSeam, which answers at once.
#pragma once

#include <QPointer>
#include <QString>

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/store.h"

class QDialog;
class QWidget;

namespace korvex {

inline constexpr std::string_view kCloseConfirmText = "确认关闭窗口吗";

class UiSeam : public MessageBoxes {
 public:
  // show(text, title, icon) of MessageBoxes: a box with only OK. Callable from
  // any thread: from another thread the box is queued to the window thread
  // and the call returns at once.

  // A box with the runtime's default title "信息：" and no icon.
  void message(std::string_view text) { show(text, kDefaultBoxTitle, Icon::None); }

  // A question with OK and Cancel (window thread); true for OK.
  virtual bool confirm(std::string_view text, std::string_view title) = 0;
  // Runs `dialog` modally (window thread) and returns its result code.
  virtual int exec_modal(QDialog& dialog) = 0;
  // Shows `window` without waiting for it (window thread).
  virtual void show_window(QWidget& window) = 0;

  // The close confirmation of the main window: "确认关闭窗口吗", OK / Cancel.
  bool confirm_close() { return confirm(kCloseConfirmText, kDefaultBoxTitle); }
};

// QMessageBox and QDialog::exec behind the seam.
class QtUiSeam : public UiSeam {
 public:
  void show(std::string_view text, std::string_view title, Icon icon) override;
  bool confirm(std::string_view text, std::string_view title) override;
  int exec_modal(QDialog& dialog) override;
  void show_window(QWidget& window) override;
  // The window the boxes are centred on (the main window once it exists).
  void set_parent(QWidget* parent) { parent_ = parent; }

 private:
  QPointer<QWidget> parent_;
};

// Records every box and answers without blocking. Thread-safe.
class RecordingUiSeam : public UiSeam {
 public:
  struct Box {
    std::string text;
    std::string title;
    Icon icon = Icon::None;
  };

  void show(std::string_view text, std::string_view title, Icon icon) override;
  bool confirm(std::string_view text, std::string_view title) override;
  int exec_modal(QDialog& dialog) override;
  void show_window(QWidget& window) override;

  // What confirm() answers (OK unless set).
  void set_confirm_answer(bool ok);
  // Called with every modal dialog instead of running it; its result is what
  // exec_modal returns. Without one, the dialog is recorded and rejected.
  void set_modal_handler(std::function<int(QDialog&)> handler);

  std::vector<Box> boxes() const;
  // The texts of the boxes shown, in order.
  std::vector<std::string> texts() const;
  // How many boxes showed exactly this text.
  size_t count(std::string_view text) const;
  std::vector<std::string> confirmations() const;
  // objectName (or window title when it has none) of every modal / shown window.
  std::vector<QString> modal_windows() const;
  std::vector<QString> shown_windows() const;
  void clear();

 private:
  mutable std::mutex mu_;
  std::vector<Box> boxes_;
  std::vector<std::string> confirmations_;
  std::vector<QString> modal_;
  std::vector<QString> shown_;
  bool confirm_answer_ = true;
  std::function<int(QDialog&)> modal_handler_;
};

}  // namespace korvex
