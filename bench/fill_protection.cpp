// Fill-to-protection time: how long after the last fill of a burst the last
// protective order reaches the exchange.
//
// The program's receiving unit runs in this process on the road of
// bench/receiving_road.h (pexor.DB in the system's temporary folder).
//
//   bench_fill_protection [--rounds N]
//     On loopback, two bursts: one "long" alert for each of 10 coins followed
//     by 2 accounts (20 fills; target: last protective order < 2 s after the
//     last fill), and one alert followed by 10 accounts (target < 200 ms).
//     Each burst runs with pexor.DB free and with pexor.DB held by another
//     connection (BEGIN EXCLUSIVE on a second handle, from before the first
//     alert until the last protective order, and at least the store's busy
//     timeout and half a second, so saves fail): the two delays side by side
//     (goal: equal within noise), the spells of pexor.DB not writable the
//     run log named and whether the totals reached pexor.DB after the lock
//     went. Beside them,
//     first alert -> first order, which includes the commit of the order's
//     row in pexor.DB (free) or none (locked: the order does not wait).
//
//   bench_fill_protection --rtt-ms 50 [--rounds N]
//     Every exchange connection goes through a relay that holds each chunk
//     rtt/2 in either direction and a new connection's first request one
//     round trip more (its handshake), as a link with that round trip does.
//     One alert followed by 10, then by 50 accounts: alert -> last order and
//     last fill -> last protective order side by side (the first burst, which
//     opens every connection, apart).
//
// The figures are the median (p50) and the worst of the bursts.
#include <unistd.h>

#include "receiving_road.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/sqlite_db.h"
#include "app/totals_writer.h"
#include "trading/pending_store_writer.h"
#include "trading/run_log.h"
#include "trading/trade_gate.h"

namespace {

using namespace korvex;
using namespace korvex::bench;
using Clock = std::chrono::steady_clock;

// Posts one alert as TradingView does and reads the listener's answer.
void post_alert(std::uint16_t port, const std::string& body) {
  const int fd = connect_to_listener(port);
  try {
    send_all(fd, alert_request(body, /*close=*/true));
  } catch (...) {
    ::close(fd);
    throw;
  }
  char buffer[512];
  (void)::recv(fd, buffer, sizeof buffer, 0);
  ::close(fd);
}

// A link with a round trip of 2 x `one_way` in front of the fake exchange:
// every chunk read on one side is written on the other `one_way` later, in
// order; a new connection's first request goes no earlier than three one-way
// times after the connect began (SYN, SYN-ACK, then the request itself).
class DelayRelay {
 public:
  DelayRelay(std::uint16_t upstream, std::chrono::milliseconds one_way) : one_way_(one_way), host_(upstream) {
    accept();
    host_.run();
  }
  std::string base_url() const { return host_.base_url(); }

 private:
  struct Chunk {
    Clock::time_point due;
    std::string bytes;  // empty: the sender's end of stream
  };
  struct Direction {
    explicit Direction(asio::io_context& io) : timer(io) {}
    asio::steady_timer timer;
    std::deque<Chunk> queue;
    bool writing = false;
    Clock::time_point not_before{};
    char buffer[16384];
  };
  struct Link : RelayLink {
    Link(asio::io_context& io, asio::ip::tcp::socket accepted) : RelayLink(io, std::move(accepted)), up(io), down(io) {}
    Direction up;    // client -> exchange
    Direction down;  // exchange -> client
    void shut() {
      RelayLink::shut();
      up.timer.cancel();
      down.timer.cancel();
    }
  };

  void read(std::shared_ptr<Link> link, asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, Direction& d) {
    from.async_read_some(asio::buffer(d.buffer), [this, link, &from, &to, &d](boost::system::error_code ec, size_t n) {
      const Clock::time_point due = std::max(Clock::now() + one_way_, d.not_before);
      if (ec == asio::error::eof) {
        d.queue.push_back({due, {}});
        write(link, to, d);
        return;
      }
      if (ec) return link->shut();
      d.queue.push_back({due, std::string(d.buffer, n)});
      write(link, to, d);
      read(link, from, to, d);
    });
  }

  void write(std::shared_ptr<Link> link, asio::ip::tcp::socket& to, Direction& d) {
    if (d.writing || d.queue.empty()) return;
    d.writing = true;
    d.timer.expires_at(d.queue.front().due);
    d.timer.async_wait([this, link, &to, &d](boost::system::error_code ec) {
      if (ec) return link->shut();
      if (d.queue.front().bytes.empty()) {
        boost::system::error_code ignored;
        to.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
        d.queue.clear();
        return;
      }
      asio::async_write(to, asio::buffer(d.queue.front().bytes), [this, link, &to, &d](boost::system::error_code ec, size_t) {
        if (ec) return link->shut();
        d.queue.pop_front();
        d.writing = false;
        write(link, to, d);
      });
    });
  }

  void accept() {
    host_.accept<Link>([this](Link& link) { link.up.not_before = Clock::now() + 3 * one_way_; },
                       [this](const std::shared_ptr<Link>& link) {
                         read(link, link->client, link->server, link->up);
                         read(link, link->server, link->client, link->down);
                       });
  }

  std::chrono::milliseconds one_way_;
  RelayHost host_;  // last: its thread stops first
};

// Counts the run-log lines about pexor.DB's writes: the spell in which it
// cannot take them, and its end.
class SaveLineCounter : public LogSink {
 public:
  void insert_entry(int box, const std::string& entry) override {
    if (box != 0) return;
    if (entry.find(kRowsWaitForDatabase) != std::string::npos || entry.find(kWritesFailing) != std::string::npos)
      ++failed;
    if (entry.find(kRowsWrittenAgain) != std::string::npos) ++saved_again;
  }
  std::atomic<int> failed{0};
  std::atomic<int> saved_again{0};
};

struct Burst {
  double alert_to_first_order_ms = 0;
  double alert_to_last_order_ms = 0;
  double last_fill_to_last_protection_ms = 0;
  double alert_to_last_protection_ms = 0;
};

// The shared road, behind a relay that adds `rtt` to every exchange round
// trip when it is not zero.
class Road {
 public:
  Road(int accounts, int coins, std::chrono::milliseconds rtt)
      : road_(accounts, coins, std::filesystem::temp_directory_path(), [this, rtt](fake::FakeExchange& exchange) {
          if (rtt.count() <= 0) return exchange.base_url();
          relay_ = std::make_unique<DelayRelay>(port_of(exchange.base_url()), rtt / 2);
          return relay_->base_url();
        }) {}

  // The window's close: the last write of the totals included.
  void close() { road_.close(); }

  // After the close: whether every task's totals in pexor.DB are those in
  // memory.
  bool totals_saved() const {
    SqliteDb db;
    if (!db.open(road_.database())) return false;
    db.set_busy_timeout(std::chrono::seconds(10));
    for (const auto& task : g_tasks.snapshot()) {
      SqliteStatement s = db.prepare(R"(SELECT "commission" AS c FROM "transaction" WHERE "id" = ?)");
      s.bind(1, task->id);
      if (s.step() != SqliteStatement::Step::Row) return false;
      const double saved = s.real("c");
      if (task->commission == 0 || std::fabs(saved - task->commission) > 1e-6 + 1e-4 * std::fabs(saved)) return false;
    }
    return true;
  }

  // One burst; with `locked`, pexor.DB is held by a second connection from
  // before the first alert until the last protective order has arrived.
  Burst burst(bool locked) {
    road_.reset_positions();
    fake::FakeExchange& exchange = road_.exchange();
    exchange.clear_requests();
    SqliteDb locker;
    if (locked) {
      if (!locker.open(road_.database())) throw std::runtime_error("the second connection did not open");
      locker.set_busy_timeout(std::chrono::seconds(10));
      if (!locker.exec_script("BEGIN EXCLUSIVE")) throw std::runtime_error("BEGIN EXCLUSIVE failed");
    }
    const size_t fills = static_cast<size_t>(road_.accounts() * road_.coins());
    const Clock::time_point start = Clock::now();
    std::thread sender([&] {
      for (int c = 0; c < road_.coins(); ++c) post_alert(road_.port(), road_alert(c, "long"));
    });
    // Arrivals seen as the fake logs them.
    size_t seen = 0, orders = 0, protections = 0;
    Clock::time_point first_fill{}, last_fill{}, last_protection{};
    const Clock::time_point give_up = start + std::chrono::seconds(60);
    while (protections < fills) {
      if (Clock::now() > give_up) {
        sender.join();
        throw std::runtime_error("only " + std::to_string(protections) + " of " + std::to_string(fills) +
                                 " positions were protected");
      }
      exchange.wait_for_requests(seen + 1, std::chrono::milliseconds(200));
      const Clock::time_point now = Clock::now();
      const auto requests = exchange.requests();
      for (; seen < requests.size(); ++seen) {
        if (requests[seen].method != "POST") continue;
        if (requests[seen].path == "/api/v5/trade/order") {
          if (orders++ == 0) first_fill = now;
          last_fill = now;
        }
        if (requests[seen].path == "/api/v5/trade/order-algo") ++protections, last_protection = now;
      }
    }
    // Held past the store's busy timeout, so the writer's save fails at
    // least once, as it does under a database browser left open.
    if (locked) {
      std::this_thread::sleep_until(start + kDefaultBusyTimeout + std::chrono::milliseconds(500));
      if (!locker.exec_script("COMMIT")) throw std::runtime_error("COMMIT failed");
    }
    sender.join();
    wait_trade_jobs_idle();
    if (orders != fills) throw std::runtime_error("unexpected order count " + std::to_string(orders));
    return {ms_between(start, first_fill), ms_between(start, last_fill), ms_between(last_fill, last_protection),
            ms_between(start, last_protection)};
  }

 private:
  std::unique_ptr<DelayRelay> relay_;  // before the road: it outlasts the program's connections through it
  ReceivingRoad road_;
};

// Free and locked bursts alternate, so a drift of the machine hits both.
bool loopback_run(int accounts, int coins, int rounds, double target_ms) {
  auto counter = std::make_shared<SaveLineCounter>();
  set_log_sink(counter);
  bool totals_saved = false;
  std::vector<double> free_ms, locked_ms, free_first_ms, locked_first_ms;
  {
    Road road(accounts, coins, std::chrono::milliseconds(0));
    for (int i = 0; i < rounds; ++i) {
      const Burst free = road.burst(false);
      free_ms.push_back(free.last_fill_to_last_protection_ms);
      free_first_ms.push_back(free.alert_to_first_order_ms);
      const Burst locked = road.burst(true);
      locked_ms.push_back(locked.last_fill_to_last_protection_ms);
      locked_first_ms.push_back(locked.alert_to_first_order_ms);
    }
    road.close();
    totals_saved = road.totals_saved();
  }
  set_log_sink(nullptr);
  const Spread f = spread_of(free_ms), l = spread_of(locked_ms);
  std::printf("== %d fills (%d account(s) x %d coin(s)), loopback, %d bursts each\n", accounts * coins, accounts, coins,
              rounds);
  const Spread ff = spread_of(free_first_ms), lf = spread_of(locked_first_ms);
  std::printf("  first alert -> first order           p50 %8.3f ms   worst %8.3f ms   (pexor.DB free)\n", ff.p50,
              ff.max);
  std::printf("  first alert -> first order           p50 %8.3f ms   worst %8.3f ms   (pexor.DB locked)\n", lf.p50,
              lf.max);
  std::printf("  last fill -> last protective order   p50 %8.3f ms   worst %8.3f ms   (pexor.DB free)\n", f.p50, f.max);
  std::printf("  last fill -> last protective order   p50 %8.3f ms   worst %8.3f ms   (pexor.DB locked)\n", l.p50,
              l.max);
  // Noise: the spread of the free bursts themselves.
  const double noise = std::max(5.0, f.max - f.p50);
  const bool equal = l.p50 - f.p50 <= noise;
  std::printf("  locked - free, p50: %+.3f ms (goal: within the free bursts' spread, %.3f ms): %s\n", l.p50 - f.p50,
              noise, equal ? "met" : "MISSED");
  std::printf("  run-log lines: %d spell(s) of pexor.DB not writable, %d written again; totals after the close: %s\n",
              counter->failed.load(), counter->saved_again.load(), totals_saved ? "equal to the fills" : "DIFFERENT");
  const bool met = f.max < target_ms;
  std::printf("  target: worst < %.0f ms (pexor.DB free): %s\n", target_ms, met ? "met" : "MISSED");
  return met && equal && totals_saved && counter->failed.load() > 0;
}

void rtt_run(int accounts, int rounds, std::chrono::milliseconds rtt) {
  std::vector<double> to_order, to_protection;
  Burst first;
  {
    Road road(accounts, 1, rtt);
    first = road.burst(false);  // every account's first connections are made here
    for (int i = 0; i < rounds; ++i) {
      const Burst b = road.burst(false);
      to_order.push_back(b.alert_to_last_order_ms);
      to_protection.push_back(b.last_fill_to_last_protection_ms);
    }
  }
  const Spread o = spread_of(to_order), p = spread_of(to_protection);
  std::printf(
      "  %2d accounts   alert -> last order   p50 %8.1f ms  worst %8.1f ms   |   "
      "last fill -> last protective order   p50 %8.1f ms  worst %8.1f ms\n",
      accounts, o.p50, o.max, p.p50, p.max);
  std::printf("  %2d accounts   first burst (new connections): alert -> last order %8.1f ms   |   "
              "last fill -> last protective order %8.1f ms\n",
              accounts, first.alert_to_last_order_ms, first.last_fill_to_last_protection_ms);
}

}  // namespace

int main(int argc, char** argv) {
  int rtt_ms = 0;
  int rounds = 0;
  if (!read_options(argc, argv, {{"--rtt-ms", &rtt_ms}, {"--rounds", &rounds}}) || rtt_ms < 0 || rounds < 0) {
    std::fprintf(stderr, "usage: bench_fill_protection [--rtt-ms N] [--rounds N]\n");
    return 2;
  }
  set_log_sink(nullptr);
  bool all_met = true;
  try {
    if (rtt_ms == 0) {
      if (rounds == 0) rounds = 10;
      all_met &= loopback_run(2, 10, rounds, 2000.0);
      all_met &= loopback_run(10, 1, rounds, 200.0);
    } else {
      if (rounds == 0) rounds = 10;
      std::printf("== one alert, 1 coin, exchange round trip %d ms (user-space relay), %d bursts each\n", rtt_ms,
                  rounds);
      rtt_run(10, rounds, std::chrono::milliseconds(rtt_ms));
      rtt_run(50, rounds, std::chrono::milliseconds(rtt_ms));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_fill_protection: %s\n", e.what());
    set_log_sink(nullptr);
    return end_road(1);
  }
  return end_road(all_met ? 0 : 3);
}
