// The session's requests to end the program: SIGTERM (a shutdown or logout),
// SIGINT (Ctrl+C in the terminal) and SIGHUP (the terminal closed). Each ends
// the program the way an OK in the close question does.
//
// The handler only writes the signal's number into a socket pair; the window
// thread reads it through a QSocketNotifier, so the close runs as ordinary
// window code, never inside the handler.
#pragma once

#include <QObject>

#include <functional>
#include <string>

class QSocketNotifier;

namespace korvex {

class ExitSignals : public QObject {
 public:
  // Installs the handlers. A signal that arrives before set_action() is
  // kept and acted on once an action is set.
  ExitSignals();
  // Puts the default handlers back.
  ~ExitSignals() override;
  ExitSignals(const ExitSignals&) = delete;
  ExitSignals& operator=(const ExitSignals&) = delete;

  // `action` runs on the window thread with the signal's number, once for the
  // first signal; later signals are ignored (the close is already under way).
  void set_action(std::function<void(int)> action);

 private:
  void on_readable();
  void fire();

  int fds_[2] = {-1, -1};
  QSocketNotifier* notifier_ = nullptr;
  std::function<void(int)> action_;
  int received_ = 0;
  bool fired_ = false;
};

// "SIGTERM", "SIGINT", "SIGHUP" (else "signal N").
std::string exit_signal_name(int signo);

}  // namespace korvex
