#include "app/gui/log_boxes.h"

#include <QCoreApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

namespace korvex {
namespace {

QString display_text(const std::string& entry) {
  QString text = QString::fromUtf8(entry.data(), static_cast<qsizetype>(entry.size()));
  text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
  return text;
}

void insert_at_top(QPlainTextEdit& edit, const QString& text) {
  QScrollBar* bar = edit.verticalScrollBar();
  const bool at_top = bar->value() == bar->minimum();
  QTextCursor cursor(edit.document());
  cursor.movePosition(QTextCursor::Start);
  cursor.insertText(text);
  // A reader looking further down keeps the lines they are reading.
  if (at_top) bar->setValue(bar->minimum());
}

}  // namespace

WindowLogSink::WindowLogSink(QPlainTextEdit* small_box, QPlainTextEdit* large_box) {
  boxes_[0] = small_box;
  boxes_[1] = large_box;
  for (auto& b : boxes_)
    if (b) b->document()->setUndoRedoEnabled(false);
}

QPlainTextEdit* WindowLogSink::box(int index) const { return boxes_[index].data(); }

void WindowLogSink::insert_entry(int box_index, const std::string& entry) {
  if (box_index < 0 || box_index > 1) return;
  bool post = false;
  {
    std::lock_guard lock(mu_);
    if (detached_) return;
    pending_[box_index].push_back(entry);
    if (!flush_posted_) {
      flush_posted_ = true;
      post = true;
    }
  }
  if (post && QCoreApplication::instance()) {
    std::weak_ptr<WindowLogSink> weak = weak_from_this();
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [weak] {
          if (auto self = weak.lock()) self->flush();
        },
        Qt::QueuedConnection);
  }
}

void WindowLogSink::flush() {
  std::vector<std::string> taken[2];
  {
    std::lock_guard lock(mu_);
    flush_posted_ = false;
    if (detached_) return;
    taken[0].swap(pending_[0]);
    taken[1].swap(pending_[1]);
  }
  for (int b = 0; b < 2; ++b) {
    if (taken[b].empty()) continue;
    std::vector<std::string> newest_first(taken[b].rbegin(), taken[b].rend());
    insert_now(b, newest_first);
  }
}

void WindowLogSink::insert_now(int box_index, const std::vector<std::string>& newest_first) {
  QPlainTextEdit* edit = box(box_index);
  if (!edit || newest_first.empty()) return;
  QString text;
  for (const std::string& entry : newest_first) text += display_text(entry);
  insert_at_top(*edit, text);
}

void WindowLogSink::detach() {
  std::lock_guard lock(mu_);
  detached_ = true;
  pending_[0].clear();
  pending_[1].clear();
}

}  // namespace korvex
