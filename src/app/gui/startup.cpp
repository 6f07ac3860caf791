#include "app/gui/startup.h"

#include <QApplication>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cstdio>

#include "app/gui/main_window.h"
#include "app/gui/ui_seam.h"
#include "app/program.h"
#include "app/secret_box.h"
#include "app/store.h"
#include "trading/run_log.h"
#include "util/clock.h"
#include "util/time_helpers.h"

namespace korvex {
namespace {

std::shared_ptr<MemoryLogSink> g_startup_log;

}  // namespace

std::filesystem::path ProgramOptions::database_path() const {
  if (database_folder.empty()) return default_database_path();
  return database_folder / "pexor.DB";
}

std::filesystem::path ProgramOptions::key_path() const {
  if (key_folder.empty()) return SecretBox::default_key_path();
  return key_folder / SecretBox::default_key_path().filename();
}

void gui_delay(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!sleeps_interrupted()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return;
    QEventLoop loop;
    QTimer done;
    done.setSingleShot(true);
    QObject::connect(&done, &QTimer::timeout, &loop, &QEventLoop::quit);
    done.start(static_cast<int>(std::min<int64_t>(left.count(), INT_MAX)));
    // The exit routine interrupts every wait; a local loop notices it here.
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &loop, [&loop] {
      if (sleeps_interrupted()) loop.quit();
    });
    watch.start(100);
    loop.exec();
    if (QCoreApplication::closingDown()) return;
  }
}

std::shared_ptr<MemoryLogSink> startup_log() { return g_startup_log; }

int program_init(QApplication& app, const ProgramOptions& options, UiSeam* ui) {
  // Until the main window shows the log, entries are kept here.
  g_startup_log = std::make_shared<MemoryLogSink>();
  set_log_sink(g_startup_log);
  const StartupResult started = create_globals(options.simulated_trading);
  if (!started.ok) {
    // A refused setting stops the start: a mistyped test or demo address
    // must never fall back to the live exchange.
    std::fprintf(stderr, "korvex: %s\n", started.message.c_str());
    QtUiSeam boxes;
    (ui ? *ui : boxes).message(started.message);
    on_program_exit();
    set_log_sink(nullptr);
    g_startup_log.reset();
    return 1;
  }
  set_gui_delay_hook(&gui_delay);
  int rc = 0;
  // Outlives the exit routine: a loader thread still running after the
  // window has gone may show a box.
  QtUiSeam boxes;
  {
    UiSeam& seam = ui ? *ui : boxes;
    MainWindow window(options, seam);
    boxes.set_parent(&window);
    window.show();
    rc = app.exec();
    boxes.set_parent(nullptr);
  }
  set_gui_delay_hook(nullptr);
  on_program_exit();
  set_log_sink(nullptr);
  g_startup_log.reset();
  return rc;
}

int program_init(QApplication& app, bool simulated_trading) {
  ProgramOptions options;
  options.simulated_trading = simulated_trading;
  return program_init(app, options);
}

}  // namespace korvex
