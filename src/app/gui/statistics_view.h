// The home page's profit figures, the main timer and the daily log file.
#pragma once

namespace korvex {

class MainWindow;

// A tick of 时钟1.
void on_main_timer(MainWindow& window);
// Started with receiving: the statistics display thread.
void start_profit_display(MainWindow& window);
// Appends the small log box's text to the day's log file (closing, rollover).
void save_daily_log(MainWindow& window);

}  // namespace korvex
