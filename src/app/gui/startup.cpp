#include "app/gui/startup.h"

#include <QApplication>
#include <QEventLoop>
#include <QMainWindow>
#include <QMessageBox>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <functional>
#include <string>

#include "app/program.h"
#include "trading/run_log.h"
#include "util/clock.h"
#include "util/time_helpers.h"

namespace korvex {
namespace {

std::shared_ptr<MemoryLogSink> g_startup_log;

std::function<void(const std::string&)> g_refusal_hook;

void show_startup_refusal(const std::string& message) {
  if (g_refusal_hook) {
    g_refusal_hook(message);
    return;
  }
  QMessageBox::critical(nullptr, QStringLiteral("信息："), QString::fromStdString(message));
}

}  // namespace

void set_startup_refusal_hook(std::function<void(const std::string&)> hook) { g_refusal_hook = std::move(hook); }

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

std::unique_ptr<QMainWindow> load_main_window() {
  auto window = std::make_unique<QMainWindow>();
  window->setWindowTitle(QStringLiteral("Korvex"));
  window->setGeometry(50, 50, 431, 771);
  window->show();
  return window;
}

std::shared_ptr<MemoryLogSink> startup_log() { return g_startup_log; }

int program_init(QApplication& app, bool simulated_trading) {
  // Until the main window shows the log, entries are kept here.
  g_startup_log = std::make_shared<MemoryLogSink>();
  set_log_sink(g_startup_log);
  const StartupResult started = create_globals(simulated_trading);
  if (!started.ok) {
    // A refused setting stops the start: it must never fall back to the
    // live exchange.
    std::fprintf(stderr, "korvex: %s\n", started.message.c_str());
    show_startup_refusal(started.message);
    on_program_exit();
    set_log_sink(nullptr);
    g_startup_log.reset();
    return 1;
  }
  set_gui_delay_hook(&gui_delay);
  int rc = 0;
  {
    std::unique_ptr<QMainWindow> window = load_main_window();
    rc = app.exec();
  }
  set_gui_delay_hook(nullptr);
  on_program_exit();
  set_log_sink(nullptr);
  g_startup_log.reset();
  return rc;
}

}  // namespace korvex
