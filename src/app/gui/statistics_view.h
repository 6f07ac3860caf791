// The home page's profit figures, the main timer and the daily log file: the
// window side of app/profit_stats.h and app/main_timer.h.
#pragma once

#include <filesystem>
#include <memory>

#include "app/main_timer.h"

namespace korvex {

class MainWindow;

// A tick of 时钟1.
void on_main_timer(MainWindow& window);
// Started with receiving: the statistics display thread, whose labels reach
// the window through its event queue.
void start_profit_display(MainWindow& window);
// Appends the small log box's text to the day's log file (closing).
DailyLogSave save_daily_log(MainWindow& window);

// The folder beside which the daily log folder lies: the program's folder
// (the database's folder when the options choose one, else the executable's).
std::filesystem::path program_folder_of(const MainWindow& window);

// The timer's view of `window`; it may outlive the window (its posted tasks
// are then dropped).
std::shared_ptr<MainTimerHost> make_timer_host(MainWindow& window);

}  // namespace korvex
