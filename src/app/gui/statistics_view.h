// The home page's profit figures while receiving: the statistics display
// thread (app/profit_stats.h), whose labels reach the window through the main
// timer's view of it. The timer's tick is app/gui/main_timer_view.h, the
// day's log file app/gui/daily_log_box.h.
#pragma once

#include "app/gui/main_timer_view.h"

namespace korvex {

class StatisticsView {
 public:
  // Shows the figures through `timer`'s view of the window; `timer` outlives
  // the view.
  explicit StatisticsView(const MainTimerView& timer);

  // Started with receiving: the statistics display thread, whose labels reach
  // the window through its event queue.
  void start_profit_display();

 private:
  const MainTimerView& timer_;
};

}  // namespace korvex
