// Page 1 of the main window: the task editor.
#pragma once

#include <QObject>

#include <span>

#include "app/gui/control_table.h"
#include "app/gui/task_editor_controls.h"
#include "app/task_editor.h"

class QPushButton;
class QWidget;

namespace korvex {

class WindowHost;

// The page's texts and ticks as they are now.
TaskEditorForm read_task_editor(const TaskEditorControls& controls);
// The same for the page built under `root` (its lookups checked).
TaskEditorForm read_task_editor(const QWidget& root);

// The page: builds its controls onto page 1 (图片框EX1 and everything on
// it) under the window's `root` and wires its handlers. Made once while the
// main window is built; a child of `root`.
class TaskEditorPage : public QObject {
 public:
  TaskEditorPage(WindowHost& host, QWidget& root);

  const TaskEditorControls& controls() const { return controls_; }

  // Appends the platform item to 组合框_交易平台; no item is chosen. Run by
  // the main window's creation handler.
  void add_platform_entry();

  // The start of receiving: DingTalk notices follow what 选择框_钉钉推送
  // shows (g_dingtalk_push := its tick), so a restart keeps the notices the
  // page shows as on.
  void take_dingtalk_switch();

  // The save button's handler: validates and stores the task, starts the
  // exchange set-up and opens the alert-code window.
  void add_task_from_settings();

 private:
  WindowHost& host_;
  TaskEditorControls controls_;
};

}  // namespace korvex
