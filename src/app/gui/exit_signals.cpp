/*
 * Installs handlers for SIGTERM, SIGINT and SIGHUP that write the signal's number as one byte into
 * a socket pair. The window thread reads that byte through a QSocketNotifier. The first signal
 * read is kept in received_ and passed once to the action. If no action is set yet, set_action
 * posts it later.
 */
#include "app/gui/exit_signals.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "app/gui/window_thread.h"

namespace korvex {
namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Written by the handler, read by the window thread.
volatile std::sig_atomic_t g_write_fd = -1;

// Does only one write to the nonblocking socket. errno is saved and restored so the interrupted
// code sees its own value.
extern "C" void on_exit_signal(int signo) {
  const int saved = errno;
  const int fd = g_write_fd;
  if (fd >= 0) {
    const unsigned char byte = static_cast<unsigned char>(signo);
    // A full pipe means a signal is already waiting to be read.
    [[maybe_unused]] const ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace

std::string exit_signal_name(int signo) {
  switch (signo) {
    case SIGTERM: return "SIGTERM";
    case SIGINT: return "SIGINT";
    case SIGHUP: return "SIGHUP";
    default: return "signal " + std::to_string(signo);
  }
}

ExitSignals::ExitSignals() {
  // Nonblocking, so the handler's write never stalls and the read loop stops once the socket is
  // drained. If the pair cannot be made, no handlers are installed and the signals keep their
  // default action.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds_) != 0) {
    fds_[0] = fds_[1] = -1;
    return;
  }
  notifier_ = new QSocketNotifier(fds_[1], QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, [this] { on_readable(); });
  // The write end is published before the handlers are installed, so a signal caught at any point
  // finds it.
  g_write_fd = fds_[0];
  struct sigaction sa {};
  sa.sa_handler = &on_exit_signal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int signo : kSignals) ::sigaction(signo, &sa, nullptr);
}

// The defaults go back and the write end is withdrawn before the sockets close, so a late signal
// does not write to a closed descriptor.
ExitSignals::~ExitSignals() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  for (int signo : kSignals) ::sigaction(signo, &sa, nullptr);
  g_write_fd = -1;
  delete notifier_;
  for (int& fd : fds_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
}

void ExitSignals::set_action(std::function<void(int)> action) {
  action_ = std::move(action);
  // A signal that came before: acted on once the event loop runs, which the
  // action ends.
  if (received_ != 0) post_to_window(this, [this] { fire(); });
}

void ExitSignals::on_readable() {
  unsigned char bytes[16];
  ssize_t n;
  // Drains every waiting byte so the notifier is not woken again by old data; only the first
  // signal is kept.
  while ((n = ::read(fds_[1], bytes, sizeof bytes)) > 0) {
    if (received_ == 0) received_ = bytes[0];
  }
  if (received_ != 0) fire();
}

void ExitSignals::fire() {
  if (fired_ || !action_) return;
  fired_ = true;
  action_(received_);
}

}  // namespace korvex
