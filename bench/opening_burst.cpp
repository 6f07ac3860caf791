// Opening alerts at once: how long until the last of their orders reaches
// the exchange.
//
//   bench_opening_burst [--alerts N] [--accounts N] [--rounds N] [--dir PATH]
//
// N alerts (default 50), each for a coin of its own that no account holds,
// written back to back on N connections opened beforehand to the program's
// receiving unit (bench/receiving_road.h), followed by 1 account (default).
// Measured from just before the first alert's first byte to the arrival at
// the fake exchange of the first and of the last order. Each burst waits for
// every position's protective order before the next one (then the positions
// are flat again). The figures are the p50 and the worst of the rounds
// (default 20), after 3 bursts that open the connections. pexor.DB is made
// in a folder inside PATH (default: the system's temporary folder).
//
// The reference is the same benchmark built at bf1997b, before an order's
// row was committed ahead of its request: bench/run_opening_burst.sh builds
// both and prints the ratio. The last line, "opening_burst ...", is for it.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "receiving_road.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "trading/run_log.h"
#include "trading/trade_gate.h"

namespace {

using namespace korvex;
using namespace korvex::bench;
using Clock = std::chrono::steady_clock;

// When the fake's request log reached each length: a waiter notes it without
// copying the log, so watching costs the road nothing while the burst runs.
class ArrivalClock {
 public:
  explicit ArrivalClock(const fake::FakeExchange& exchange) : exchange_(exchange) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        if (!exchange_.wait_for_requests(times_.size() + 1, std::chrono::milliseconds(20))) continue;
        const Clock::time_point now = Clock::now();
        const size_t count = exchange_.request_count();
        std::lock_guard lock(mu_);
        while (times_.size() < count) times_.push_back(now);
      }
    });
  }
  ~ArrivalClock() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // When request number `index` (from 0) had arrived.
  Clock::time_point at(size_t index) {
    std::lock_guard lock(mu_);
    if (index >= times_.size()) throw std::runtime_error("a request arrived unseen");
    return times_[index];
  }

 private:
  const fake::FakeExchange& exchange_;
  std::mutex mu_;
  std::vector<Clock::time_point> times_;  // written by the thread only
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct Burst {
  double first_order_ms = 0;
  double last_order_ms = 0;
};

Burst burst(ReceivingRoad& road, int alerts) {
  road.reset_positions();
  road.exchange().clear_requests();
  std::vector<int> fds;
  std::vector<std::string> requests;
  for (int c = 0; c < alerts; ++c) {
    fds.push_back(connect_to_listener(road.port()));
    set_no_delay(fds.back());
    requests.push_back(alert_request(road_alert(c, "long"), /*close=*/true));
  }
  ArrivalClock clock(road.exchange());
  const Clock::time_point start = Clock::now();
  for (int c = 0; c < alerts; ++c) send_all(fds[static_cast<size_t>(c)], requests[static_cast<size_t>(c)]);
  for (int fd : fds) {
    std::string answer;
    read_listener_answer(fd, answer);
    ::close(fd);
  }
  // Every order placed and every position protected, seen in the log.
  const size_t fills = static_cast<size_t>(alerts) * static_cast<size_t>(road.accounts());
  const Clock::time_point give_up = start + std::chrono::seconds(60);
  std::vector<size_t> orders;
  size_t protections = 0;
  while (true) {
    const auto log = road.exchange().requests();
    orders.clear();
    protections = 0;
    for (size_t i = 0; i < log.size(); ++i) {
      if (log[i].method != "POST") continue;
      if (log[i].path == "/api/v5/trade/order") orders.push_back(i);
      if (log[i].path == "/api/v5/trade/order-algo") ++protections;
    }
    if (orders.size() >= fills && protections >= fills) break;
    if (Clock::now() > give_up)
      throw std::runtime_error(std::to_string(orders.size()) + " orders and " + std::to_string(protections) +
                               " protective orders of " + std::to_string(fills));
    road.exchange().wait_for_requests(log.size() + 1, std::chrono::milliseconds(50));
  }
  wait_trade_jobs_idle();
  clock.stop();
  if (orders.size() != fills) throw std::runtime_error("unexpected order count " + std::to_string(orders.size()));
  return {ms_between(start, clock.at(orders.front())), ms_between(start, clock.at(orders.back()))};
}

}  // namespace

int main(int argc, char** argv) {
  int alerts = 50;
  int accounts = 1;
  int rounds = 20;
  std::filesystem::path parent = std::filesystem::temp_directory_path();
  if (!read_options(argc, argv,
                    {{"--alerts", &alerts}, {"--accounts", &accounts}, {"--rounds", &rounds}, {"--dir", &parent}}) ||
      alerts <= 0 || accounts <= 0 || rounds <= 0) {
    std::fprintf(stderr, "usage: bench_opening_burst [--alerts N] [--accounts N] [--rounds N] [--dir PATH]\n");
    return 2;
  }
  set_log_sink(nullptr);
  try {
    std::vector<double> first, last;
    {
      ReceivingRoad road(accounts, alerts, parent);
      for (int i = 0; i < 3; ++i) burst(road, alerts);
      for (int i = 0; i < rounds; ++i) {
        const Burst b = burst(road, alerts);
        first.push_back(b.first_order_ms);
        last.push_back(b.last_order_ms);
      }
    }
    const Spread f = spread_of(first), l = spread_of(last);
    std::printf("== %d opening alerts at once, %d following account(s), %d bursts, pexor.DB in %s\n", alerts, accounts,
                rounds, parent.c_str());
    std::printf("  first alert -> first order   p50 %8.3f ms   worst %8.3f ms\n", f.p50, f.max);
    std::printf("  first alert -> last order    p50 %8.3f ms   worst %8.3f ms\n", l.p50, l.max);
    std::printf("opening_burst last_order_p50_ms=%.3f first_order_p50_ms=%.3f\n", l.p50, f.p50);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_opening_burst: %s\n", e.what());
    return end_road(1);
  }
  return end_road(0);
}
