// Page 1 of the main window: the task editor.
#pragma once

#include <span>

#include "app/gui/control_table.h"
#include "app/task_editor.h"

class QWidget;

namespace korvex {

class MainWindow;

// The page's controls on 图片框EX1, which fills page 1 ("参数设置").
std::span<const ControlSpec> task_editor_controls();
// The check boxes ticked when the page opens.
std::span<const char* const> task_editor_ticked_at_start();

// Builds the editor's controls onto page 1 (图片框EX1 and everything on it)
// and wires its handlers. Called once while the main window is built.
void build_task_editor_page(MainWindow& window);

// Appends the platform item to 组合框_交易平台; no item is chosen. Run by the
// main window's creation handler.
void add_platform_entry(MainWindow& window);

// The page's texts and ticks as they are now.
TaskEditorForm read_task_editor(const QWidget& root);

// The start of receiving: DingTalk notices follow what 选择框_钉钉推送 shows
// (g_dingtalk_push := its tick), so a restart keeps the notices the page
// shows as on.
void take_dingtalk_switch_from_page(MainWindow& window);

// The save button's handler: validates and stores the task, starts the
// exchange set-up and opens the alert-code window.
void add_task_from_settings(MainWindow& window);

}  // namespace korvex
