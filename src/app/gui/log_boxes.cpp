/*
 * Queues log entries for a small and a large text box and inserts them, newest first, at the top
 * of each box on the window thread. insert_entry only queues under the mutex, and posts a flush
 * when none is outstanding. flush moves entries out in chunks and inserts them outside the lock.
 * After kFlushBudgetMs it stops and reposts itself, so other window events run between bursts.
 * detach drops queued entries and makes later inserts and flushes return at once.
 */
#include "app/gui/log_boxes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>

#include <algorithm>
#include <iterator>

#include "app/gui/window_thread.h"

namespace korvex {
namespace {

// Entries per insertion: large enough that a burst costs few repaints, small
// enough that one insertion stays well inside the flush budget.
constexpr size_t kChunk = 128;

// A CRLF inside an entry becomes a line separator, so a multi-line entry stays one paragraph. Its
// last break, or an added one, ends the paragraph. Example: "a\r\nb\r\n" becomes "a", separator,
// "b", newline.
QString display_text(const std::string& entry) {
  QString text = QString::fromUtf8(entry.data(), static_cast<qsizetype>(entry.size()));
  text.replace(QStringLiteral("\r\n"), QString(QChar::LineSeparator));
  // The entry's last break ends its paragraph.
  if (text.endsWith(QChar::LineSeparator)) text[text.size() - 1] = QLatin1Char('\n');
  else text += QLatin1Char('\n');
  return text;
}

void insert_at_top(QPlainTextEdit& edit, const QString& text) {
  QScrollBar* bar = edit.verticalScrollBar();
  // Read before inserting, since the insert itself moves the scroll range.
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
  // Flushes are posted to the window of whichever box is given. Undo is turned off so inserted log
  // text builds no undo history.
  window_ = small_box ? small_box->window() : large_box ? large_box->window() : nullptr;
  for (auto& b : boxes_)
    if (b) b->document()->setUndoRedoEnabled(false);
}

QPlainTextEdit* WindowLogSink::box(int index) const { return boxes_[index].data(); }

void WindowLogSink::insert_entry(int box_index, const std::string& entry) {
  if (box_index < 0 || box_index > 1) return;
  {
    std::lock_guard lock(mu_);
    if (detached_) return;
    pending_[box_index].push_back(entry);
    // A flush is already posted; it will take this entry along with the rest of the queue.
    if (flush_posted_) return;
    flush_posted_ = true;
  }
  post_flush();
}

void WindowLogSink::post_flush() {
  // Captures a shared pointer, so the sink stays alive until the posted flush runs. This requires
  // the sink to be owned by a shared_ptr.
  post_to_window(window_, [self = shared_from_this()] { self->flush(); });
}

void WindowLogSink::flush() {
  QElapsedTimer spent;
  spent.start();
  for (;;) {
    std::vector<std::string> taken[2];
    {
      std::lock_guard lock(mu_);
      if (detached_) {
        flush_posted_ = false;
        return;
      }
      if (pending_[0].empty() && pending_[1].empty()) {
        flush_posted_ = false;
        return;
      }
      if (spent.elapsed() >= kFlushBudgetMs) break;  // flush_posted_ stays set
      for (int b = 0; b < 2; ++b) {
        const size_t n = std::min(kChunk, pending_[b].size());
        taken[b].assign(std::make_move_iterator(pending_[b].begin()),
                        std::make_move_iterator(pending_[b].begin() + static_cast<std::ptrdiff_t>(n)));
        pending_[b].erase(pending_[b].begin(), pending_[b].begin() + static_cast<std::ptrdiff_t>(n));
      }
    }
    for (int b = 0; b < 2; ++b) {
      if (taken[b].empty()) continue;
      // Entries queued a, b, c are inserted as c, b, a at the top, so the newest entry comes
      // first, above everything older.
      std::vector<std::string> newest_first(std::make_move_iterator(taken[b].rbegin()),
                                            std::make_move_iterator(taken[b].rend()));
      insert_now(b, newest_first);
    }
  }
  // Budget spent with entries left: go on after the window's other events.
  post_flush();
}

// Runs flush directly on the caller's thread until both queues are empty or the sink is detached.
void WindowLogSink::flush_all() {
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (detached_ || (pending_[0].empty() && pending_[1].empty())) return;
    }
    flush();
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
