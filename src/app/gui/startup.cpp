#include "app/gui/startup.h"

#include <QApplication>
#include <QLockFile>

#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <thread>
#include <utility>

#include "app/gui/exit_signals.h"
#include "app/gui/main_window.h"
#include "app/gui/startup_log.h"
#include "app/gui/ui_seam.h"
#include "app/gui/window_thread.h"
#include "app/last_run_end.h"
#include "app/program.h"
#include "trading/dingtalk.h"
#include "trading/run_log.h"
#include "trading/unwritten_rows_mark.h"
#include "util/clock.h"
#include "util/time_helpers.h"

namespace korvex {
namespace {

// What must still happen when the process ends inside the event loop without
// returning from it: Qt's xcb plugin calls exit(1) when the display goes (a
// logout), and the exit handlers would then free OpenSSL and the statics
// under the running threads. Set while the window runs, on the window thread;
// run when Qt reports the lost display, or else by the exit handler.
std::function<void()> g_end_at_exit;

void run_end_at_exit() {
  if (auto end = std::exchange(g_end_at_exit, nullptr)) end();
}

QtMessageHandler g_previous_message_handler = nullptr;

// Qt says that the display is gone just before it calls exit(1): the close
// runs here, while every static the threads use still lives. (Function-local
// statics made after the exit handler was registered, such as the HTTP
// client's connection pool, are destroyed before that handler runs.)
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtWarningMsg && message.contains(QLatin1String("X11 connection broke"))) run_end_at_exit();
  if (g_previous_message_handler) g_previous_message_handler(type, context, message);
}

void install_end_at_exit_handler() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  // OpenSSL stays loaded to the very end (no clean-up of its own at exit),
  // and is initialised now, so that its handler, were one registered anyway,
  // runs after ours: a request still signing meets a live library.
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
  // The notifier the close drains is made before the handler is registered,
  // so it outlives the handler.
  dingtalk_notifier();
  std::atexit(run_end_at_exit);
  g_previous_message_handler = qInstallMessageHandler(&on_qt_message);
}

}  // namespace

std::filesystem::path database_lock_path(const std::filesystem::path& database) {
  std::filesystem::path lock = database;
  lock += ".lock";
  return lock;
}

std::string running_copy_message(long long pid) {
  return "Korvex已在运行（进程号" + std::to_string(pid) + "），它正在使用同一个pexor.DB；请先关闭那个程序。本程序将退出。";
}

std::string unnamed_copy_message(const std::filesystem::path& lock_file) {
  return "Korvex已在运行，它正在使用同一个pexor.DB；请先关闭那个程序。本程序将退出。若没有Korvex在运行，请删除" +
         lock_file.string() + "后再启动。";
}

std::string take_instance_lock(QLockFile& lock, std::chrono::milliseconds patience,
                               const std::function<void()>& pause) {
  // The holder makes the file first and writes its number into it after:
  // read in between, the file names no process.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    if (lock.tryLock(0) || lock.error() != QLockFile::LockFailedError) return {};
    qint64 pid = 0;
    QString host, name;
    if (lock.getLockInfo(&pid, &host, &name) && pid > 0) return running_copy_message(pid);
    if (std::chrono::steady_clock::now() >= deadline) break;
    if (pause) pause();
  }
  return unnamed_copy_message(lock.fileName().toStdString());
}

int program_init(QApplication& app, const ProgramOptions& options, UiSeam* ui) {
  // First of all, so that a signal from now on ends the program as a close.
  ExitSignals exit_signals;
  install_end_at_exit_handler();
  // One copy per pexor.DB: a second one would write its stale totals over
  // the running copy's. A lock left by a crashed copy is stale (its process
  // is gone) and taken over.
  const std::filesystem::path lock_path = database_lock_path(options.database_path());
  // Read before this copy's lock takes the place of a stale one.
  const std::string last_boot = lock_file_boot_id(lock_path);
  QLockFile instance_lock(QString::fromStdString(lock_path.string()));
  instance_lock.setStaleLockTime(0);
  const std::string message = take_instance_lock(instance_lock, std::chrono::seconds(2), [] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  });
  if (!message.empty()) {
    std::fprintf(stderr, "korvex: %s\n", message.c_str());
    QtUiSeam boxes;
    (ui ? *ui : boxes).message(message);
    return 1;
  }
  // A lock that cannot be made (a read-only folder) does not stop the start:
  // the database check names the folder.
  // Until the main window shows the log, entries are kept here.
  auto early_log = std::make_shared<MemoryLogSink>();
  set_startup_log(early_log);
  set_log_sink(early_log);
  const StartupResult started = create_globals(options.simulated_trading);
  if (!started.ok) {
    // A refused setting stops the start: a mistyped test or demo address
    // must never fall back to the live exchange.
    std::fprintf(stderr, "korvex: %s\n", started.message.c_str());
    QtUiSeam boxes;
    (ui ? *ui : boxes).message(started.message);
    on_program_exit();
    set_log_sink(nullptr);
    set_startup_log(nullptr);
    return 1;
  }
  // The mark is this copy's now that it holds the lock; what it and the lock
  // tell of the last run is said once the window shows the log.
  LastRunEnd last_run;
  last_run.system_went_down = boot_changed(last_boot, current_boot_id());
  last_run.rows_unwritten = place_unwritten_rows_mark(unwritten_rows_mark_path(options.database_path()));
  // A delay on the window thread keeps the window responsive; the exit
  // routine's interrupt ends it.
  set_gui_delay_hook([](std::chrono::milliseconds wait) {
    wait_on_window_thread([] { return sleeps_interrupted(); }, wait, std::chrono::milliseconds(100));
  });
  int rc = 0;
  // Outlives the exit routine: a loader thread still running after the
  // window has gone may show a box.
  QtUiSeam boxes;
  {
    UiSeam& seam = ui ? *ui : boxes;
    MainWindow window(options, seam);
    // After the journal's own line about a run that did not close.
    window.note_last_run_end(last_run);
    boxes.set_parent(&window);
    exit_signals.set_action([&window, &app](int signo) {
      // Already closing (an OK close waits for its trades): that close ends it.
      if (window.shutting_down()) return;
      append_log(0, "\r\n收到" + exit_signal_name(signo) + "（关机、注销、Ctrl+C或终端关闭），按确定关闭的方式结束程序");
      window.shut_down();
      app.exit(0);
    });
    g_end_at_exit = [&window, &instance_lock] {
      window.end_at_exit();
      instance_lock.unlock();
    };
    window.show();
    rc = app.exec();
    // However the loop ended, the close's work is done once.
    window.shut_down();
    g_end_at_exit = nullptr;
    boxes.set_parent(nullptr);
  }
  set_gui_delay_hook(nullptr);
  on_program_exit();
  set_log_sink(nullptr);
  set_startup_log(nullptr);
  return rc;
}

int program_init(QApplication& app, bool simulated_trading) {
  ProgramOptions options;
  options.simulated_trading = simulated_trading;
  return program_init(app, options);
}

}  // namespace korvex
