// The run log's window side: entries written from any thread are queued and
// inserted into the two log boxes on the window thread, newest first. All
// entries that arrive before the window thread gets to them are inserted in
// one step per box, so a burst of thousands of lines costs one repaint.
//
// Each entry is one paragraph of its box: the line breaks inside it are line
// separators (U+2028), so a day of entries costs a third of the paragraphs.
// toPlainText() gives every break as "\n".
//
// A flush inserts for a bounded time, then lets the window handle its other
// events before it goes on, so a burst never freezes the window.
#pragma once

#include <QPointer>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "trading/run_log.h"

class QPlainTextEdit;

namespace korvex {

class WindowLogSink : public LogSink, public std::enable_shared_from_this<WindowLogSink> {
 public:
  static constexpr int kFlushBudgetMs = 6;

  // Box 0 is the small log box, box 1 the large one; both belong to one window.
  WindowLogSink(QPlainTextEdit* small_box, QPlainTextEdit* large_box);

  // Any thread.
  void insert_entry(int box, const std::string& entry) override;

  // Window thread: inserts what is queued, for at most about kFlushBudget;
  // what is left is inserted at the next turn of the event loop.
  void flush();
  // Window thread: inserts everything queued now, however long it takes
  // (before the boxes' text is saved).
  void flush_all();
  // Window thread: the boxes are going; later entries are dropped.
  void detach();

  // Window thread: inserts `entries` (newest first) at the top of `box` at once.
  void insert_now(int box, const std::vector<std::string>& newest_first);

 private:
  QPlainTextEdit* box(int index) const;
  void post_flush();

  QPointer<QPlainTextEdit> boxes_[2];
  // The flushes' guard: the boxes are the window's and go with it.
  QPointer<QObject> window_;
  std::mutex mu_;
  std::deque<std::string> pending_[2];  // oldest first
  bool flush_posted_ = false;
  bool detached_ = false;
};

}  // namespace korvex
