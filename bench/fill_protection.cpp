// Fill-to-protection time: how long after the last fill of a burst the last
// protective order reaches the exchange.
//
// The program's receiving unit (src/app/receiving.h: listener, alert pool,
// trade core, pending-order watcher, totals writer) runs in this process on a
// pexor.DB made from resources/schema.sql, against the fake exchange and the
// fake robot (tests/support); market orders fill when placed, so an order's
// arrival at the fake is its fill.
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
#include "bench_support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/receiving.h"
#include "app/secret_box.h"
#include "app/sqlite_db.h"
#include "app/store.h"
#include "app/totals_writer.h"
#include "support/fake_exchange.h"
#include "support/fake_robot.h"
#include "support/trading_state.h"
#include "trading/alert_handling.h"
#include "trading/dingtalk.h"
#include "trading/pending_store_writer.h"
#include "trading/records.h"
#include "trading/run_log.h"
#include "trading/settings.h"
#include "trading/trade_gate.h"
#include "trading/webhook_listener.h"

#ifndef KORVEX_SOURCE_DIR
#error "KORVEX_SOURCE_DIR must name the source tree"
#endif

namespace {

using namespace korvex;
using namespace korvex::bench;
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

class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvex-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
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

class NoBoxes : public MessageBoxes {
 public:
  void show(std::string_view text, std::string_view title, Icon) override {
    std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(text.size()),
                 text.data());
  }
};

struct Burst {
  double alert_to_first_order_ms = 0;
  double alert_to_last_order_ms = 0;
  double last_fill_to_last_protection_ms = 0;
  double alert_to_last_protection_ms = 0;
};

class Road {
 public:
  Road(int accounts, int coins, std::chrono::milliseconds rtt) : accounts_(accounts), coins_(coins) {
    make_database();
    if (rtt.count() > 0) {
      relay_ = std::make_unique<DelayRelay>(port_of(exchange_.base_url()), rtt / 2);
      g_okx_base_url = relay_->base_url();
    } else {
      g_okx_base_url = exchange_.base_url();
    }
    g_dingtalk_base_url = robot_.base_url();
    g_accounts.clear();
    g_tasks.clear();
    store_ = std::make_shared<Store>(boxes_, secrets_);
    if (!store_->open_database(db_path())) throw std::runtime_error("pexor.DB did not open");
    store_->load_tasks();
    if (g_tasks.size() != static_cast<size_t>(coins)) throw std::runtime_error("the tasks did not load");
    for (int c = 0; c < coins; ++c) exchange_.add_instrument(coin_instrument(c), /*ctVal=*/1, /*lotSz=*/1, /*mark=*/100);
    for (int i = 1; i <= accounts; ++i) {
      auto account = follower_account(static_cast<size_t>(i), exchange_, robot_);
      account->documentary = "点我接收所有信号";
      g_accounts.append(account);
    }
    WebhookListenerSettings settings;
    settings.address = "127.0.0.1";
    receiving_ = std::make_unique<Receiving>(store_, settings);
    if (!receiving_->start(0, false)) throw std::runtime_error("the listener did not start");
  }
  // The close shut the trade gate and interrupted the sleeps for good: the
  // next road starts from a new program state.
  ~Road() {
    close();
    test::reset_trading_state();
  }

  // The window's close: the last write of the totals included.
  void close() {
    if (receiving_) receiving_->close(false);
    receiving_.reset();
  }

  // After the close: whether every task's totals in pexor.DB are those in
  // memory.
  bool totals_saved() const {
    SqliteDb db;
    if (!db.open(db_path())) return false;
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
    reset_positions();
    exchange_.clear_requests();
    SqliteDb locker;
    if (locked) {
      if (!locker.open(db_path())) throw std::runtime_error("the second connection did not open");
      locker.set_busy_timeout(std::chrono::seconds(10));
      if (!locker.exec_script("BEGIN EXCLUSIVE")) throw std::runtime_error("BEGIN EXCLUSIVE failed");
    }
    const size_t fills = static_cast<size_t>(accounts_ * coins_);
    const Clock::time_point start = Clock::now();
    std::thread sender([&] {
      for (int c = 0; c < coins_; ++c) post_alert(receiving_->port(), alert_body(coin_instrument(c)));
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
      exchange_.wait_for_requests(seen + 1, std::chrono::milliseconds(200));
      const Clock::time_point now = Clock::now();
      const auto requests = exchange_.requests();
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
  std::filesystem::path db_path() const { return dir_.path() / "pexor.DB"; }

  void make_database() {
    std::ifstream in(std::filesystem::path(KORVEX_SOURCE_DIR) / "resources" / "schema.sql", std::ios::binary);
    std::ostringstream schema;
    schema << in.rdbuf();
    SqliteDb db;
    if (!db.open(db_path(), SqliteDb::OpenMode::CreateReadWrite) || !db.exec_script(schema.str()))
      throw std::runtime_error("pexor.DB could not be made from resources/schema.sql");
    for (int c = 0; c < coins_; ++c) {
      SqliteStatement insert = db.prepare(
          R"(INSERT INTO "transaction" ("jiaoyi", "password", "notes", "index", "profit", "signal", "commission")
             VALUES (?, ?, '{}', '1', '0', '', '0'))");
      insert.bind(1, coin_instrument(c)).bind(2, std::string(kTaskKey));
      if (!insert.run()) throw std::runtime_error("task row not written");
    }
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

  int accounts_;
  int coins_;
  TempDir dir_;
  fake::FakeExchange exchange_;
  fake::FakeRobot robot_{"robot-0", std::string(kDingTalkKeyword)};
  std::unique_ptr<DelayRelay> relay_;
  NoBoxes boxes_;
  SecretBox secrets_{dir_.path() / "secret.key"};
  std::shared_ptr<Store> store_;
  std::unique_ptr<Receiving> receiving_;
};

struct Figures {
  double p50 = 0;
  double worst = 0;
};

Figures figures_of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[(samples.size() - 1) / 2], samples.back()};
}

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
  const Figures f = figures_of(free_ms), l = figures_of(locked_ms);
  std::printf("== %d fills (%d account(s) x %d coin(s)), loopback, %d bursts each\n", accounts * coins, accounts, coins,
              rounds);
  const Figures ff = figures_of(free_first_ms), lf = figures_of(locked_first_ms);
  std::printf("  first alert -> first order           p50 %8.3f ms   worst %8.3f ms   (pexor.DB free)\n", ff.p50,
              ff.worst);
  std::printf("  first alert -> first order           p50 %8.3f ms   worst %8.3f ms   (pexor.DB locked)\n", lf.p50,
              lf.worst);
  std::printf("  last fill -> last protective order   p50 %8.3f ms   worst %8.3f ms   (pexor.DB free)\n", f.p50,
              f.worst);
  std::printf("  last fill -> last protective order   p50 %8.3f ms   worst %8.3f ms   (pexor.DB locked)\n", l.p50,
              l.worst);
  // Noise: the spread of the free bursts themselves.
  const double noise = std::max(5.0, f.worst - f.p50);
  const bool equal = l.p50 - f.p50 <= noise;
  std::printf("  locked - free, p50: %+.3f ms (goal: within the free bursts' spread, %.3f ms): %s\n", l.p50 - f.p50,
              noise, equal ? "met" : "MISSED");
  std::printf("  run-log lines: %d spell(s) of pexor.DB not writable, %d written again; totals after the close: %s\n",
              counter->failed.load(), counter->saved_again.load(), totals_saved ? "equal to the fills" : "DIFFERENT");
  const bool met = f.worst < target_ms;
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
  const Figures o = figures_of(to_order), p = figures_of(to_protection);
  std::printf("  %2d accounts   alert -> last order   p50 %8.1f ms  worst %8.1f ms   |   "
              "last fill -> last protective order   p50 %8.1f ms  worst %8.1f ms\n",
              accounts, o.p50, o.worst, p.p50, p.worst);
  std::printf("  %2d accounts   first burst (new connections): alert -> last order %8.1f ms   |   "
              "last fill -> last protective order %8.1f ms\n",
              accounts, first.alert_to_last_order_ms, first.last_fill_to_last_protection_ms);
}

int usage() {
  std::fprintf(stderr, "usage: bench_fill_protection [--rtt-ms N] [--rounds N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int rtt_ms = 0;
  int rounds = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rtt-ms" && i + 1 < argc) {
      rtt_ms = std::atoi(argv[++i]);
    } else if (arg == "--rounds" && i + 1 < argc) {
      rounds = std::atoi(argv[++i]);
    } else {
      return usage();
    }
  }
  if (rtt_ms < 0 || rounds < 0) return usage();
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
