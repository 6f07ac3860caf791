#include "app/gui/statistics_view.h"

#include <string>

#include "app/profit_stats.h"

namespace korvex {

StatisticsView::StatisticsView(const MainTimerView& timer) : timer_(timer) {}

void StatisticsView::start_profit_display() {
  std::shared_ptr<MainTimerHost> host = timer_.timer_host();
  // The figures are read on the window thread, for the account the choice
  // shows then.
  profit_display_thread_entry([host](const ProfitLabels&, const std::string& update_time) {
    host->post_to_window([host, update_time] {
      host->show_profit_labels(profit_label_texts(host->chosen_account_id()), update_time);
    });
  });
}

}  // namespace korvex
