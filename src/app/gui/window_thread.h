// The one way to the window thread and the one wait on it.
//
// Only the window thread touches widgets. Loaders, trade threads and the run
// log hand their work over with post_to_window; the window thread waits for
// something (a reload, the close's steps, a delay) with wait_on_window_thread,
// which keeps the window responsive meanwhile.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <type_traits>
#include <utility>

namespace korvex {

// Runs `f` on the window thread later; safe from any thread. `f` is dropped
// when `context` is gone by then. The guard is taken where the call is made:
// another thread passes a QPointer it was given on the window thread (a
// plain pointer read there might already dangle).
template <class T, class F>
void post_to_window(const QPointer<T>& context, F&& f) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(
      app,
      [context, f = std::decay_t<F>(std::forward<F>(f))]() mutable {
        if (context) f();
      },
      Qt::QueuedConnection);
}

// The same from the window thread, where `context` is known to live now.
template <class F>
void post_to_window(QObject* context, F&& f) {
  post_to_window(QPointer<QObject>(context), std::forward<F>(f));
}

// Keeps the window thread's events running until `done` holds or `bound` has
// passed; looks at `done` every `poll`. Returns done(). Ends early when the
// application is going down or refuses a further event loop.
bool wait_on_window_thread(const std::function<bool()>& done, std::chrono::milliseconds bound,
                           std::chrono::milliseconds poll = std::chrono::milliseconds(2));

}  // namespace korvex
