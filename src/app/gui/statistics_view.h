// The home page's profit figures, the main timer and the daily log file: the
// window side of app/profit_stats.h and app/main_timer.h.
#pragma once

#include <QObject>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/gui/main_window_controls.h"
#include "app/main_timer.h"

namespace korvex {

class StatisticsView {
 public:
  // Shows the figures in `controls` (the boxes, the labels, the account
  // choice) of the window `window`, which the view's posted work checks for;
  // files the day's log beside `program_folder`. `daily_log_saved` runs on
  // the window thread once the boxes' text is in the day's file.
  StatisticsView(QObject& window, const MainWindowControls& controls, std::filesystem::path program_folder,
                 std::function<void()> daily_log_saved);

  // A tick of 时钟1.
  void on_main_timer();
  // Started with receiving: the statistics display thread, whose labels reach
  // the window through its event queue.
  void start_profit_display();
  // Appends the small log box's text to the day's log file (closing).
  DailyLogSave save_daily_log();

  // The timer's view of the window; it may outlive the window (its posted
  // tasks are then dropped).
  std::shared_ptr<MainTimerHost> timer_host() const;

 private:
  QPointer<QObject> window_;
  MainWindowControls controls_;
  std::filesystem::path folder_;
  std::function<void()> daily_log_saved_;
};

}  // namespace korvex
