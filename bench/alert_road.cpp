// The headless alert road: what the main window's start button sets up,
// without the window. Loads the accounts and tasks of a pexor.DB, listens for
// webhook alerts on a port and trades them against the exchange and DingTalk
// base URLs of the environment (KORVEX_OKX_BASE_URL, KORVEX_DINGTALK_BASE_URL),
// until SIGINT or SIGTERM.
//
//   bench_alert_road --db pexor.DB --port 8080 [--address 127.0.0.1] [--demo]
//                    [--notices] [--quiet]
//
// Prints "listening <port>" once alerts are received (port 0 picks a free
// one), so a script can wait for it; the run log goes to stderr unless
// --quiet.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

#include <pthread.h>

#include "app/program.h"
#include "app/receiving.h"
#include "app/secret_box.h"
#include "app/store.h"
#include "trading/records.h"
#include "trading/run_log.h"
#include "trading/webhook_listener.h"

namespace {

using namespace korvex;

class StderrBoxes : public MessageBoxes {
 public:
  void show(std::string_view text, std::string_view title, Icon) override {
    std::cerr << "[" << title << "] " << text << "\n";
  }
};

// The small log box only: every entry goes to both boxes.
class StderrLog : public LogSink {
 public:
  void insert_entry(int box, const std::string& entry) override {
    if (box == 0) std::cerr << entry;
  }
};

struct Options {
  std::string db;
  std::string address = "0.0.0.0";
  int port = -1;
  bool demo = false;
  bool notices = false;
  bool quiet = false;
};

int usage() {
  std::cerr << "usage: bench_alert_road --db FILE --port N [--address A] [--demo] [--notices] [--quiet]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--db" && has_value) {
      options.db = argv[++i];
    } else if (arg == "--port" && has_value) {
      options.port = std::atoi(argv[++i]);
    } else if (arg == "--address" && has_value) {
      options.address = argv[++i];
    } else if (arg == "--demo") {
      options.demo = true;
    } else if (arg == "--notices") {
      options.notices = true;
    } else if (arg == "--quiet") {
      options.quiet = true;
    } else {
      return usage();
    }
  }
  if (options.db.empty() || options.port < 0 || options.port > 65535) return usage();

  // Every thread started from here inherits the mask, so the signals reach
  // only the sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  if (!options.quiet) set_log_sink(std::make_shared<StderrLog>());
  if (const StartupResult started = create_globals(options.demo); !started.ok) {
    std::cerr << started.message << std::endl;
    return 2;
  }

  StderrBoxes boxes;
  SecretBox secrets(SecretBox::default_key_path());
  auto store = std::make_shared<Store>(boxes, secrets);
  if (!store->open_database(options.db)) {
    free_globals();
    return 1;
  }
  store->load_tasks();
  store->load_accounts();
  std::cerr << "accounts " << g_accounts.size() << ", tasks " << g_tasks.size() << "\n";
  if (g_accounts.size() == 0 || g_tasks.size() == 0) std::cerr << "warning: nothing will trade\n";

  // The window's receiving unit: the same start (hook and totals writer,
  // start-up notice, listener, watcher) and the same close. Without
  // --notices no robot is registered and no trade notice goes out, as in the
  // window with notices off.
  int result = 0;
  {
    WebhookListenerSettings settings;
    settings.address = options.address;
    Receiving receiving(store, settings);
    if (!receiving.start(static_cast<std::uint16_t>(options.port), options.notices)) {
      std::cerr << "端口已占用，请勿重复开启\n";
      result = 1;
    } else {
      std::cout << "listening " << receiving.port() << std::endl;
      int signal = 0;
      sigwait(&stop_signals, &signal);
    }
    receiving.close(options.notices);
  }
  free_globals();
  set_log_sink(nullptr);
  return result;
}
