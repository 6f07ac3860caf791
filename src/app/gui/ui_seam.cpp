/*
 * Implements the two UiSeam variants. QtUiSeam runs real QMessageBox and QDialog calls, parented
 * to parent_ while that widget still exists. Only show may be called from another thread, and then
 * it posts its box to qApp. RecordingUiSeam records each call under one mutex and answers at once
 * from values set beforehand.
 */
#include "app/gui/ui_seam.h"

#include <QApplication>
#include <QDialog>
#include <QMessageBox>
#include <QThread>
#include <QWidget>

#include <algorithm>

#include "app/gui/window_thread.h"

namespace korvex {
namespace {

QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// This is false when no QApplication exists, in which case show neither runs nor posts its box.
bool on_gui_thread() { return qApp && QThread::currentThread() == qApp->thread(); }

// Falls back to the window title when no objectName is set.
QString window_name(const QWidget& window) {
  return window.objectName().isEmpty() ? window.windowTitle() : window.objectName();
}

}  // namespace

void QtUiSeam::show(std::string_view text, std::string_view title, Icon icon) {
  const QString t = qtext(text);
  const QString caption = qtext(title);
  // The lambda captures QString copies rather than the string_views, because a posted run may
  // execute after the caller's strings are gone. Icon::Error maps to Critical; any other icon
  // shows none.
  auto run = [this, t, caption, icon] {
    QMessageBox box(icon == Icon::Error ? QMessageBox::Critical : QMessageBox::NoIcon, caption, t, QMessageBox::Ok,
                    parent_.data());
    box.exec();
  };
  if (on_gui_thread()) {
    run();
  } else if (qApp) {
    // The seam outlives the application's event loop; the box needs no window.
    post_to_window(qApp, run);
  }
}

bool QtUiSeam::confirm(std::string_view text, std::string_view title) {
  QMessageBox box(QMessageBox::Question, qtext(title), qtext(text), QMessageBox::Ok | QMessageBox::Cancel,
                  parent_.data());
  // Only OK gives true; any other result of exec gives false.
  return box.exec() == QMessageBox::Ok;
}

int QtUiSeam::exec_modal(QDialog& dialog) { return dialog.exec(); }

void QtUiSeam::show_window(QWidget& window) {
  window.show();
  window.raise();
  window.activateWindow();
}

void RecordingUiSeam::show(std::string_view text, std::string_view title, Icon icon) {
  std::lock_guard lock(mu_);
  boxes_.push_back({std::string(text), std::string(title), icon});
}

bool RecordingUiSeam::confirm(std::string_view text, std::string_view) {
  std::lock_guard lock(mu_);
  confirmations_.emplace_back(text);
  return confirm_answer_;
}

// The handler is copied under the lock and called after the lock is released. A handler may
// therefore call back into the seam, for instance show, without deadlocking on the non-recursive
// mutex.
int RecordingUiSeam::exec_modal(QDialog& dialog) {
  std::function<int(QDialog&)> handler;
  {
    std::lock_guard lock(mu_);
    modal_.push_back(window_name(dialog));
    handler = modal_handler_;
  }
  // With no handler set, the dialog is never run and counts as rejected.
  return handler ? handler(dialog) : int(QDialog::Rejected);
}

void RecordingUiSeam::show_window(QWidget& window) {
  {
    std::lock_guard lock(mu_);
    // The name is recorded under the lock, and the window is shown outside it.
    shown_.push_back(window_name(window));
  }
  window.show();
}

void RecordingUiSeam::set_confirm_answer(bool ok) {
  std::lock_guard lock(mu_);
  confirm_answer_ = ok;
}

void RecordingUiSeam::set_modal_handler(std::function<int(QDialog&)> handler) {
  std::lock_guard lock(mu_);
  modal_handler_ = std::move(handler);
}

std::vector<RecordingUiSeam::Box> RecordingUiSeam::boxes() const {
  std::lock_guard lock(mu_);
  return boxes_;
}

std::vector<std::string> RecordingUiSeam::texts() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const Box& box : boxes_) out.push_back(box.text);
  return out;
}

// Counts only boxes whose text matches exactly, for example 2 when the same message was shown
// twice.
size_t RecordingUiSeam::count(std::string_view text) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(boxes_.begin(), boxes_.end(), [&](const Box& b) { return b.text == text; }));
}

std::vector<std::string> RecordingUiSeam::confirmations() const {
  std::lock_guard lock(mu_);
  return confirmations_;
}

std::vector<QString> RecordingUiSeam::modal_windows() const {
  std::lock_guard lock(mu_);
  return modal_;
}

std::vector<QString> RecordingUiSeam::shown_windows() const {
  std::lock_guard lock(mu_);
  return shown_;
}

void RecordingUiSeam::clear() {
  std::lock_guard lock(mu_);
  boxes_.clear();
  confirmations_.clear();
  modal_.clear();
  shown_.clear();
}

}  // namespace korvex
