// Page 1 of the main window: the task editor.
#pragma once

namespace korvex {

class MainWindow;

// Builds the editor's controls onto page 1 (图片框EX1 and everything on it)
// and wires its handlers. Called once while the main window is built.
void build_task_editor_page(MainWindow& window);

// Appends the platform item to 组合框_交易平台; no item is chosen. Run by the
// main window's creation handler.
void add_platform_entry(MainWindow& window);

}  // namespace korvex
