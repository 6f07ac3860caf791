// The main window's close: the question, the shutdown of an OK close (the
// close of receiving beside the window, the day's log file) and the end when
// the process is ended under the event loop.
#include "app/gui/main_window.h"

#include <QCloseEvent>

#include <atomic>
#include <cstdio>
#include <thread>

#include "app/daily_log.h"
#include "app/gui/daily_log_box.h"
#include "app/gui/log_boxes.h"
#include "app/gui/ui_seam.h"
#include "app/gui/window_thread.h"
#include "app/log_journal.h"
#include "app/program.h"
#include "app/receiving.h"
#include "trading/records.h"
#include "trading/run_log.h"

namespace korvex {

bool MainWindow::confirm_close_main_window() {
  if (!ui_.confirm_close()) return false;
  shut_down();
  return true;
}

void MainWindow::shut_down() {
  if (shut_down_) return;
  shut_down_ = true;
  closing_ = true;
  if (g_receiving == 1 || receiving_->listening()) stop_receiving();
  // The close's waits (each bounded) run beside the window, which stays
  // responsive and shows the lines they write.
  auto beside_window = [this](const std::function<void()>& steps) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      steps();
      done = true;
    });
    // The steps end by their own bounds; should the event loop be told to
    // quit meanwhile, the join waits for them without it.
    wait_on_window_thread([&] { return done.load(); }, std::chrono::seconds(60));
    worker.join();
  };
  receiving_->close(
      g_dingtalk_push == 1,
      [this] {
        // The day's file gets every entry written so far, the close's included.
        log_sink_->flush_all();
        const DailyLogSave saved = save_daily_log_box(program_folder(), *controls_.small_log);
        if (saved) {
          // Later entries (the exit's) belong to no day's file.
          set_log_journal(nullptr);
          journal_->stop();
          journal_->discard();
        } else {
          // The journal keeps the day for the next start to file.
          append_log(0, daily_log_failure_text(saved));
        }
      },
      CloseBounds{}, beside_window);
}

void MainWindow::end_at_exit() {
  if (ended_at_exit_) return;
  ended_at_exit_ = true;
  closing_ = true;
  // The boxes are widgets: the entries from now on reach only the journal.
  log_sink_->detach();
  if (!shut_down_) append_log(0, "\r\n程序被系统结束（显示器连接断开或注销），已按确定关闭的方式保存日志和累计数据");
  // The day's file from the journal: it holds what the small box holds, and
  // no widget may be touched once the display is gone.
  auto file_journal = [this] {
    set_log_journal(nullptr);
    journal_->stop();
    const JournalFiling filed = file_log_journal(program_folder());
    if (filed.found && !filed.ok)
      std::fprintf(stderr, "korvex: %s: %s\n", filed.file.string().c_str(), filed.reason.c_str());
  };
  if (receiving_->closed()) {
    // An OK close was under way: what it saved stands; the rest is filed.
    file_journal();
  } else {
    // The close of receiving with every wait on this thread: no event may run.
    receiving_->close(g_dingtalk_push == 1, file_journal);
  }
  // The threads go before the libraries and statics they use.
  on_program_exit();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (shut_down_ || confirm_close_main_window()) {
    event->accept();
  } else {
    event->ignore();
  }
}

}  // namespace korvex
