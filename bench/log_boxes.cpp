// The run log's window side under load: 8 threads write entries as fast as
// they can while the main window runs (offscreen). Prints how long the
// window thread was ever kept from its events (goal: no stall above 50 ms)
// and how many entries per second reached both log boxes.
//
//   bench_log_boxes [--entries N]   (default 200000, spread over 8 threads)
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/gui/main_window.h"
#include "app/gui/startup.h"
#include "app/gui/ui_seam.h"
#include "app/program.h"
#include "trading/run_log.h"

using namespace korvex;

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  long total = 200000;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--entries" && i + 1 < argc) {
      total = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: bench_log_boxes [--entries N]\n");
      return 2;
    }
  }
  constexpr int kThreads = 8;
  const long each = std::max(1L, total / kThreads);
  total = each * kThreads;

  QApplication app(argc, argv);
  QTemporaryDir folder;
  create_globals(false);
  ProgramOptions options;
  options.listen_port = 0;
  options.database_folder = folder.path().toStdString();  // no pexor.DB: one recorded box
  options.key_folder = folder.path().toStdString();
  RecordingUiSeam ui;
  auto window = std::make_unique<MainWindow>(options, ui);
  window->show();

  // Each entry is one paragraph of a box, which starts with an empty one.
  const int blocks_when_done = static_cast<int>(total + 1);
  QElapsedTimer clock;
  qint64 last_beat = -1;
  qint64 longest_stall = 0;
  qint64 stall_at = 0;
  long stalls_over_goal = 0;
  qint64 done_at = -1;
  std::atomic<bool> go{false};

  QTimer beat;
  beat.setTimerType(Qt::PreciseTimer);
  QObject::connect(&beat, &QTimer::timeout, [&] {
    const qint64 now = clock.elapsed();
    if (last_beat >= 0 && now - last_beat > 50) ++stalls_over_goal;
    if (last_beat >= 0 && now - last_beat > longest_stall) {
      longest_stall = now - last_beat;
      stall_at = now;
    }
    last_beat = now;
    if (done_at < 0 && window->small_log().blockCount() >= blocks_when_done &&
        window->large_log().blockCount() >= blocks_when_done) {
      done_at = now;
      app.quit();
    }
  });

  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&go, t, each] {
      while (!go.load()) std::this_thread::yield();
      for (long k = 0; k < each; ++k)
        append_log(0, "\r\n线程" + std::to_string(t) + " 第" + std::to_string(k) + "条 交易信号：long 交易币种：BTC-USDT-SWAP");
    });
  }
  // The window's first paint (fonts loaded) is done before the writers start.
  QApplication::processEvents();
  window->repaint();
  QTimer::singleShot(100, [&] {
    clock.start();
    beat.start(1);
    go = true;
  });
  // Bound the run: a window that never catches up still reports.
  QTimer::singleShot(600000, &app, &QApplication::quit);
  app.exec();
  for (auto& w : writers) w.join();

  const double seconds = (done_at >= 0 ? done_at : clock.elapsed()) / 1000.0;
  std::printf("log boxes: %ld entries from %d threads, shown in both boxes in %.2f s\n", total, kThreads, seconds);
  std::printf("entries/s shown: %.0f\n", done_at >= 0 ? total / seconds : 0.0);
  std::printf("longest GUI stall: %lld ms, ended %.2f s into the run (goal: at most 50 ms)%s\n",
              static_cast<long long>(longest_stall), stall_at / 1000.0,
              done_at < 0 ? "  [not all entries shown]" : "");
  std::printf("stalls above 50 ms: %ld\n", stalls_over_goal);
  window.reset();
  free_globals();
  return 0;
}
