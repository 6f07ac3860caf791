// The main timer on the window side: 时钟1's tick, with the window as the
// timer sees it (app/main_timer.h): the log boxes, the profit labels and the
// account choice of the home page.
#pragma once

#include <QObject>
#include <QPointer>

#include <filesystem>
#include <functional>
#include <memory>

#include "app/gui/main_window_controls.h"
#include "app/main_timer.h"

namespace korvex {

class MainTimerView {
 public:
  // Works on `controls` of the window `window`, which the timer's posted work
  // checks for; files the day's log beside `program_folder`.
  // `daily_log_saved` runs on the window thread once the boxes' text is in
  // the day's file.
  MainTimerView(QObject& window, const MainWindowControls& controls, std::filesystem::path program_folder,
                std::function<void()> daily_log_saved);

  // A tick of 时钟1.
  void on_main_timer();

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
