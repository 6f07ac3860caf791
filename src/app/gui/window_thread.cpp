#include "app/gui/window_thread.h"

#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <cstdint>

namespace korvex {

bool wait_on_window_thread(const std::function<bool()>& done, std::chrono::milliseconds bound,
                           std::chrono::milliseconds poll) {
  using std::chrono::steady_clock;
  if (done()) return true;
  const auto deadline = steady_clock::now() + bound;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    if (left.count() <= 0) break;
    QEventLoop loop;
    QTimer end;
    end.setSingleShot(true);
    QObject::connect(&end, &QTimer::timeout, &loop, &QEventLoop::quit);
    end.start(static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX)));
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, &loop, [&] {
      if (done()) loop.quit();
    });
    watch.start(static_cast<int>(poll.count()));
    // A loop quit from outside (the application's exit) is started again
    // until the wait is over; a loop that will not start ends the wait.
    if (loop.exec() != 0) break;
    if (done()) return true;
    if (QCoreApplication::closingDown()) break;
  }
  return done();
}

}  // namespace korvex
