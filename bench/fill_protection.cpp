// Fill-to-protection time: how long after the last fill of a burst the last
// protective order reaches the exchange.
//
// The real listener, alert handling, trade core, pending-order watcher and
// OKX client run in this process against the fake exchange and the fake
// robot (tests/support) on loopback; market orders fill when placed, so an
// order's arrival at the fake is its fill. Two bursts:
//   1. one "long" alert for each of 10 coins, followed by 2 accounts: 20 fills
//      (target: last protective order < 2 s after the last fill);
//   2. one alert followed by 10 accounts: 10 fills.
// Each burst is repeated; the figures are the median and the worst.
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <memory>
#include <netinet/in.h>
#include <stdexcept>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "support/fake_exchange.h"
#include "support/fake_robot.h"
#include "trading/alert_handling.h"
#include "trading/dingtalk.h"
#include "trading/order_follow_up.h"
#include "trading/pending_watcher.h"
#include "trading/records.h"
#include "trading/run_log.h"
#include "trading/settings.h"
#include "trading/webhook_listener.h"

namespace {

using namespace korvex;
using Clock = std::chrono::steady_clock;

constexpr const char* kTaskKey = "bench-task-key";

std::string coin_instrument(int i) { return "C" + std::to_string(i) + "-USDT-SWAP"; }

std::string alert_body(const std::string& instrument) {
  return std::string("{\"robot_id\":\"") + kTaskKey + "\",\"ticker\":\"" + instrument +
         "\",\"trade_qty\":\"1\",\"trade_usdt\":\"\",\"order_action\":\"long\","
         "\"order_price\":\"100\",\"exchange\":\"0\",\"takeprofit\":\"1\","
         "\"TakeProfitRatio\":\"1.02\",\"Stoplossratio\":\"1.02\",\"callbackSpread\":\"0\","
         "\"callbackRatio\":\"0\",\"BillingRules\":\"2\",\"ordType\":\"market\",\"tdMode\":\"cross\","
         "\"Protect\":\"2\",\"time\":\"2026-01-01T00:00:00Z\"}";
}

// Posts one alert as TradingView does and reads the listener's answer.
void post_alert(std::uint16_t port, const std::string& body) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot connect to the listener");
  }
  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain; charset=utf-8\r\n"
                              "Connection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    ::close(fd);
    throw std::runtime_error("alert not sent");
  }
  char buffer[512];
  (void)::recv(fd, buffer, sizeof buffer, 0);
  ::close(fd);
}

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

struct Burst {
  double last_fill_to_last_protection_ms = 0;
  double first_alert_to_last_protection_ms = 0;
};

class Road {
 public:
  Road(int accounts, int coins) : accounts_(accounts), coins_(coins) {
    g_okx_base_url = exchange_.base_url();
    g_dingtalk_base_url = robot_.base_url();
    g_accounts.clear();
    g_tasks.clear();
    for (int c = 0; c < coins; ++c) {
      exchange_.add_instrument(coin_instrument(c), /*ctVal=*/1, /*lotSz=*/1, /*mark=*/100);
      auto task = std::make_shared<TaskRecord>();
      task->jiaoyi = coin_instrument(c);
      task->password = kTaskKey;
      g_tasks.append(task);
    }
    for (int i = 1; i <= accounts; ++i) {
      auto account = std::make_shared<AccountRecord>();
      account->name = "bench-" + std::to_string(i);
      account->apikey = "key-" + std::to_string(i);
      account->PASSPHRASE = "pass-" + std::to_string(i);
      account->Skey = "secret-" + std::to_string(i);
      account->ddapi = "robot-" + std::to_string(i);
      account->documentary = "点我接收所有信号";
      exchange_.add_account(account->apikey, account->Skey, account->PASSPHRASE);
      robot_.add_token(account->ddapi);
      std::vector<std::string> keywords{std::string(kDingTalkKeyword)};
      account->robot_handle = register_dingtalk_robot(account->ddapi, keywords);
      g_accounts.append(account);
    }
    WebhookListenerSettings settings;
    settings.address = "127.0.0.1";
    listener_ = std::make_unique<WebhookListener>(handle_webhook_signal, settings);
    if (!listener_->start_http_listener(0)) throw std::runtime_error("the listener did not start");
    g_receiving = 1;
    start_pending_order_watcher();
  }
  ~Road() {
    listener_.reset();
    g_receiving = 0;
    stop_pending_order_watcher();
    stop_trading_core();
    g_pending_orders.clear();
    g_accounts.clear();
    g_tasks.clear();
  }

  // Flat everywhere again, so the next burst opens fresh positions.
  void reset_positions() {
    for (int i = 1; i <= accounts_; ++i)
      for (int c = 0; c < coins_; ++c) exchange_.set_position("key-" + std::to_string(i), coin_instrument(c), 0, 0);
    for (const auto& task : g_tasks.snapshot()) {
      std::lock_guard lock(task->mu);
      task->signal.clear();
    }
  }

  Burst burst() {
    reset_positions();
    exchange_.clear_requests();
    const size_t fills = static_cast<size_t>(accounts_ * coins_);
    const Clock::time_point start = Clock::now();
    std::thread sender([&] {
      for (int c = 0; c < coins_; ++c) post_alert(listener_->port(), alert_body(coin_instrument(c)));
    });
    // Arrivals seen as the fake logs them.
    size_t seen = 0, orders = 0, protections = 0;
    Clock::time_point last_fill{}, last_protection{};
    const Clock::time_point give_up = start + std::chrono::seconds(60);
    while (protections < fills) {
      if (Clock::now() > give_up) {
        sender.join();
        throw std::runtime_error("only " + std::to_string(protections) + " of " + std::to_string(fills) +
                                 " positions were protected");
      }
      exchange_.wait_for_requests(seen + 1, std::chrono::milliseconds(200));
      const Clock::time_point now = Clock::now();
      const auto requests = exchange_.requests();
      for (; seen < requests.size(); ++seen) {
        if (requests[seen].method != "POST") continue;
        if (requests[seen].path == "/api/v5/trade/order") ++orders, last_fill = now;
        if (requests[seen].path == "/api/v5/trade/order-algo") ++protections, last_protection = now;
      }
    }
    sender.join();
    wait_trade_jobs_idle();
    if (orders != fills) throw std::runtime_error("unexpected order count " + std::to_string(orders));
    return {ms_between(last_fill, last_protection), ms_between(start, last_protection)};
  }

 private:
  int accounts_;
  int coins_;
  fake::FakeExchange exchange_;
  fake::FakeRobot robot_{"robot-0", std::string(kDingTalkKeyword)};
  std::unique_ptr<WebhookListener> listener_;
};

bool run(int accounts, int coins, int rounds, double target_ms) {
  Road road(accounts, coins);
  std::vector<double> fill_to_protection, alert_to_protection;
  for (int i = 0; i < rounds; ++i) {
    const Burst b = road.burst();
    fill_to_protection.push_back(b.last_fill_to_last_protection_ms);
    alert_to_protection.push_back(b.first_alert_to_last_protection_ms);
  }
  std::sort(fill_to_protection.begin(), fill_to_protection.end());
  std::sort(alert_to_protection.begin(), alert_to_protection.end());
  const double median = fill_to_protection[fill_to_protection.size() / 2];
  const double worst = fill_to_protection.back();
  std::printf("== %d fills (%d account(s) x %d coin(s)), %d bursts\n", accounts * coins, accounts, coins, rounds);
  std::printf("  last fill -> last protective order:   median %8.3f ms   worst %8.3f ms\n", median, worst);
  std::printf("  first alert -> last protective order: median %8.3f ms   worst %8.3f ms\n",
              alert_to_protection[alert_to_protection.size() / 2], alert_to_protection.back());
  const bool met = worst < target_ms;
  std::printf("  target: worst < %.0f ms: %s\n", target_ms, met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main() {
  set_log_sink(nullptr);
  bool all_met = true;
  try {
    all_met &= run(2, 10, 20, 2000.0);
    all_met &= run(10, 1, 20, 200.0);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_fill_protection: %s\n", e.what());
    stop_trading_core();
    stop_dingtalk_notifier();
    return 1;
  }
  stop_trading_core();
  stop_dingtalk_notifier();
  return all_met ? 0 : 3;
}
