// The fake OKX exchange and DingTalk robot of the tests, on their own, for
// trying korvex-demo's windows without an OKX key (tools/try_demo.sh starts
// this and the program). It prints the two base URLs as environment
// settings, then every request the exchange gets and every notice the robot
// gets, until SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>

#include "support/fake_exchange.h"
#include "support/fake_robot.h"

namespace {

// What the trader types into 导入API. The exchange knows it as a demo key:
// korvex-demo's requests carry the simulated-trading header it demands.
constexpr const char* kApiKey = "try-demo-key";
constexpr const char* kSecret = "try-demo-secret";
constexpr const char* kPassphrase = "try-demo-passphrase";
constexpr const char* kRobotToken = "try-demo-token";

}  // namespace

int main() {
  // Block the ending signals before the fakes start their threads, so that
  // only sigtimedwait below takes them.
  sigset_t ending;
  sigemptyset(&ending);
  sigaddset(&ending, SIGINT);
  sigaddset(&ending, SIGTERM);
  sigaddset(&ending, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &ending, nullptr);

  korvex::fake::FakeExchange exchange;
  exchange.add_account(kApiKey, kSecret, kPassphrase, /*demo=*/true);
  // BTC-USDT-SWAP and ETH-USDT-SWAP are known from the start.
  exchange.add_instrument("SOL-USDT-SWAP", 1, 1, 150, "0.01");
  korvex::fake::FakeRobot robot(kRobotToken);

  std::cout << "KORVEX_OKX_BASE_URL=" << exchange.base_url() << "\n"
            << "KORVEX_DINGTALK_BASE_URL=" << robot.base_url() << "\n"
            << "# 导入API: API key " << kApiKey << ", PASSPHRASE " << kPassphrase << ", Skey " << kSecret
            << ", 钉钉API " << kRobotToken << "\n"
            << "# coins: BTC (mark 30000), ETH (2000), SOL (150); market orders fill at the mark price"
            << std::endl;

  std::size_t requests_shown = 0;
  std::size_t notices_shown = 0;
  const timespec poll{0, 200 * 1000 * 1000};
  while (sigtimedwait(&ending, nullptr, &poll) < 0) {
    const auto requests = exchange.requests();
    for (; requests_shown < requests.size(); ++requests_shown) {
      const auto& r = requests[requests_shown];
      std::cout << "OKX  " << r.method << ' ' << r.target << (r.body.empty() ? "" : " ") << r.body << "\n";
    }
    const auto notices = robot.messages();
    for (; notices_shown < notices.size(); ++notices_shown) {
      const auto& m = notices[notices_shown];
      std::cout << "钉钉 (errcode " << m.errcode << ") " << m.content << "\n";
    }
    std::cout.flush();
  }
  return 0;
}
