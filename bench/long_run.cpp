// A long run: whether alerts wait for the database's checkpoints.
//
//   bench_long_run [--alerts N] [--accounts N] [--pace-ms P] [--disk-dir PATH]
//
// N alerts (default 2 000) for one coin, each reversing the last, followed
// by 10 accounts (default), sent one every P ms (default 40) on one
// keep-alive connection to the program's receiving unit
// (bench/receiving_road.h). The road keeps up with that pace on a machine
// busy with other builds (at 20 ms it fell behind there: the alerts queue and
// the figures measure the queue, which the run then says).
// Each alert is measured from just before its
// first byte to the arrival at the fake exchange of its last account's order
// (an account's orders reach the exchange in the order of the alerts).
//
// The run is made twice in the same process: pexor.DB in a folder inside
// PATH (default: the current folder), which is to be on a disk, then in
// /dev/shm (tmpfs, where a sync costs nothing). The reference is the tmpfs
// run: p50, p99 and worst side by side, and the ratio of the disk's p99 to
// it. A checkpoint of SQLite's write-ahead log that syncs on the path of an
// order shows as a disk p99 above tmpfs's.
#include <sys/vfs.h>

#include "receiving_road.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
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

constexpr long kTmpfsMagic = 0x01021994;

bool on_tmpfs(const std::filesystem::path& folder) {
  struct statfs fs {};
  return ::statfs(folder.c_str(), &fs) == 0 && static_cast<long>(fs.f_type) == kTmpfsMagic;
}

// Reads the fake's log as it grows, taking what came each time: an order
// is the next alert's for its account; an alert is done with its last
// account's order.
class OrderWatcher {
 public:
  OrderWatcher(fake::FakeExchange& exchange, size_t alerts, size_t accounts)
      : exchange_(exchange), accounts_(accounts), seen_(alerts, 0), done_(alerts) {
    thread_ = std::thread([this] { run(); });
  }
  ~OrderWatcher() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  // Waits (at most `bound`) until every alert's orders have come.
  bool wait_all(std::chrono::milliseconds bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return complete_ == done_.size(); });
  }
  Clock::time_point done(size_t alert) {
    std::lock_guard lock(mu_);
    return done_[alert];
  }
  size_t extra() {
    std::lock_guard lock(mu_);
    return extra_;
  }

 private:
  void run() {
    while (!stop_.load()) {
      if (!exchange_.wait_for_requests(1, std::chrono::milliseconds(20))) continue;
      const Clock::time_point now = Clock::now();
      const auto log = exchange_.take_requests();
      std::lock_guard lock(mu_);
      for (const auto& request : log) {
        if (request.method != "POST" || request.path != "/api/v5/trade/order") continue;
        const size_t alert = orders_[request.header("OK-ACCESS-KEY")]++;
        if (alert >= seen_.size()) {
          ++extra_;
          continue;
        }
        if (++seen_[alert] == accounts_) {
          done_[alert] = now;
          ++complete_;
        }
      }
      cv_.notify_all();
    }
  }

  fake::FakeExchange& exchange_;
  const size_t accounts_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, size_t> orders_;  // per key: orders seen
  std::vector<size_t> seen_;              // per alert: accounts whose order came
  std::vector<Clock::time_point> done_;   // per alert: its last order
  size_t complete_ = 0;
  size_t extra_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Alert -> last order, in ms, for each alert of one run.
std::vector<double> run(const std::filesystem::path& parent, int alerts, int accounts, std::chrono::microseconds pace) {
  ReceivingRoad road(accounts, 1, parent);
  OrderWatcher watcher(road.exchange(), static_cast<size_t>(alerts), static_cast<size_t>(accounts));
  AlertSender sender(road.port());
  std::vector<Clock::time_point> sent;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < alerts; ++i) {
    std::this_thread::sleep_until(start + i * pace);
    sent.push_back(sender.send(road_alert(0, i % 2 == 0 ? "long" : "short")));
  }
  if (!watcher.wait_all(std::chrono::seconds(60))) throw std::runtime_error("not every alert's orders came");
  wait_trade_jobs_idle();
  watcher.stop();
  if (watcher.extra() != 0) throw std::runtime_error("more orders than alerts");
  std::vector<double> out;
  for (size_t i = 0; i < sent.size(); ++i) out.push_back(ms_between(sent[i], watcher.done(i)));
  return out;
}

void print_line(const char* what, const Spread& s) {
  std::printf("  %-18s alert -> last order   p50 %8.3f ms   p99 %8.3f ms   max %8.3f ms\n", what, s.p50, s.p99, s.max);
}

}  // namespace

int main(int argc, char** argv) {
  int alerts = 2000;
  int accounts = 10;
  double pace_ms = 40;
  std::filesystem::path disk = std::filesystem::current_path();
  if (!read_options(
          argc, argv,
          {{"--alerts", &alerts}, {"--accounts", &accounts}, {"--pace-ms", &pace_ms}, {"--disk-dir", &disk}}) ||
      alerts <= 0 || accounts <= 0 || pace_ms < 0) {
    std::fprintf(stderr, "usage: bench_long_run [--alerts N] [--accounts N] [--pace-ms P] [--disk-dir PATH]\n");
    return 2;
  }
  const std::filesystem::path tmpfs = "/dev/shm";
  if (on_tmpfs(disk)) std::fprintf(stderr, "bench_long_run: %s is on tmpfs, not a disk\n", disk.c_str());
  if (!on_tmpfs(tmpfs)) std::fprintf(stderr, "bench_long_run: %s is not tmpfs\n", tmpfs.c_str());
  set_log_sink(nullptr);
  const auto pace = std::chrono::microseconds(static_cast<long long>(pace_ms * 1000));
  try {
    const Spread on_disk = spread_of(run(disk, alerts, accounts, pace));
    const Spread on_tmpfs = spread_of(run(tmpfs, alerts, accounts, pace));
    std::printf("== long run: %d alerts, %d following accounts, one alert every %.1f ms\n", alerts, accounts, pace_ms);
    std::printf("  pexor.DB in %s (disk) and in %s (tmpfs, the reference)\n", disk.c_str(), tmpfs.c_str());
    print_line("on disk", on_disk);
    print_line("on tmpfs", on_tmpfs);
    std::printf("  disk / tmpfs at p99: %.2f (goal: no alert waits for a checkpoint, about 1)\n",
                on_disk.p99 / on_tmpfs.p99);
    if (std::max(on_disk.p50, on_tmpfs.p50) > pace_ms)
      std::printf(
          "  the road fell behind the pace (p50 above %.1f ms): the figures measure its queue; "
          "try a larger --pace-ms\n",
          pace_ms);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_long_run: %s\n", e.what());
    return end_road(1);
  }
  return end_road(0);
}
