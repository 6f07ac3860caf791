#include "app/receiving.h"

#include "app/pending_store.h"
#include "app/store.h"
#include "app/totals_writer.h"
#include "trading/alert_handling.h"
#include "trading/broadcast_notice.h"
#include "trading/dingtalk.h"
#include "trading/instrument_ticks.h"
#include "trading/pending_store_writer.h"
#include "trading/pending_watcher.h"
#include "trading/run_log.h"
#include "trading/task_events.h"
#include "trading/trading_core.h"
#include "util/clock.h"

namespace korvex {

Receiving::Receiving(std::shared_ptr<Store> store, WebhookListenerSettings settings, ParsedAlertHandler alert_handler)
    : store_(std::move(store)),
      writer_(std::make_shared<TotalsWriter>()),
      listener_(std::make_unique<WebhookListener>(ParsedAlertIntake(std::move(alert_handler)), std::move(settings))) {
  // The orders awaiting their fill are kept in the same database.
  install_pending_order_store(store_);
}

Receiving::~Receiving() {
  if (closed_.exchange(true)) return;
  // Destroyed without its close (a test's window, a second window): the
  // intake and the hook end here, the trading core is the exit routine's.
  listener_->stop_http_listener();
  g_receiving = 0;
  trading_core().stop_watcher();
  if (hooked_) trading_core().set_task_changed_hook(nullptr);
  writer_->close({});
  trading_core().attach_pending_store(nullptr);
}

void Receiving::set_task_observer(TaskObserver observer) { observer_ = std::move(observer); }

bool Receiving::start(std::uint16_t port, bool notices) {
  if (closed_) return false;
  if (!hooked_) {
    // The trading thread only hands the task over: the database is the
    // writer's, whatever holds it.
    trading_core().set_task_changed_hook(
        [writer = writer_, observer = observer_](const std::shared_ptr<TaskRecord>& task) {
          writer->task_changed(task);
          if (observer) observer(task);
        });
    hooked_ = true;
  }
  // Announced only once the port is bound: a refused start tells no one
  // that signals are received.
  if (!listener_->start_http_listener(port)) return false;
  // Asked now, so no protective order waits for them.
  ask_task_instrument_ticks();
  if (notices) send_startup_notice();
  append_log(0, kReceivingStartedText);
  g_receiving = 1;
  trading_core().start_watcher();
  return true;
}

void Receiving::stop(bool notices) {
  // The listener first: no alert may start after the stop.
  listener_->stop_http_listener();
  if (notices) broadcast_notice(kStopNoticeText);
  append_log(0, kReceivingStoppedText);
  g_receiving = 0;
}

bool Receiving::listening() const { return listener_->is_listening(); }

std::uint16_t Receiving::port() { return listener_->port(); }

void Receiving::close(bool notices, const std::function<void()>& save_logs, const CloseBounds& bounds,
                      const CloseRunner& runner) {
  if (closed_.exchange(true)) return;
  // 1. Intake.
  if (listener_->is_listening() || g_receiving == 1) stop(notices);
  // 2 to 6: the trading core's close; the alert threads name what they held
  // once every request has been interrupted.
  auto steps = [this, &bounds] { trading_core().close(bounds, [this] { listener_->finish_alerts(); }); };
  if (runner) {
    runner(steps);
  } else {
    steps();
  }
  // 7. The totals, once more for every task, failed writes included: before
  // the logs are saved, so that a write that fails is in the day's file.
  trading_core().set_task_changed_hook(nullptr);
  writer_->close(g_tasks.snapshot());
  // 8. The logs hold everything now.
  if (save_logs) save_logs();
  // 9. The pending list's writes end before its database does.
  trading_core().attach_pending_store(nullptr);
  store_->close_database();
}

}  // namespace korvex
