#include "app/gui/code_windows.h"

#include "app/gui/main_window.h"

namespace korvex {

void show_task_alert_code(MainWindow&, int) {}

}  // namespace korvex
