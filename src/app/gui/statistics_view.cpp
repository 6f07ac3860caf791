#include "app/gui/statistics_view.h"

#include "app/gui/main_window.h"

namespace korvex {

void on_main_timer(MainWindow&) {}

void start_profit_display(MainWindow&) {}

void save_daily_log(MainWindow&) {}

}  // namespace korvex
