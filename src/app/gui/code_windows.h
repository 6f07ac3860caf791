// The alert-code windows of the task list.
#pragma once

namespace korvex {

class MainWindow;

// A double-click on row `row` (0-based) of the task list.
void show_task_alert_code(MainWindow& window, int row);

}  // namespace korvex
