// Alert-to-order latency and the exchange connections of the alert road.
//
// The real listener, alert handling, trade core, OKX client and DingTalk
// notices run in this process against the fake exchange and the fake robot
// (tests/support) on loopback.
//
// 1. Latency: 2,000 alerts (after a warm-up), each sent when the previous one
//    has been fully traded, with 1 and with 10 following accounts. Measured
//    from just before the alert's first byte is written to the moment the
//    fake exchange has logged the first (and the last account's) order
//    request. The reference, in the same run, is the fake's own time for the
//    requests on that path: the contract conversion and the orders, sent
//    directly with the same client from one thread and timed the same way.
//    Half of the alerts go with pexor.DB attached, as the program runs (each
//    order's row committed before its request leaves; the file in the
//    system's temporary folder), the other half without it, in turns of
//    two; the road with pexor.DB is set beside the road without it.
// 2. Connections: the exchange connections opened while 100 alerts for 10
//    accounts are sent back to back, counted by a loopback proxy in front of
//    the fake exchange; the target is at most the trade pool's thread count.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench_support.h"

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/pending_store.h"
#include "app/secret_box.h"
#include "app/sqlite_db.h"
#include "app/store.h"
#include "support/fake_exchange.h"
#include "support/fake_robot.h"
#include "trading/alert_handling.h"
#include "trading/dingtalk.h"
#include "trading/okx_client.h"
#include "trading/pending_store_writer.h"
#include "trading/records.h"
#include "trading/run_log.h"
#include "trading/settings.h"
#include "trading/trade_account.h"
#include "trading/trade_gate.h"
#include "trading/trading_core.h"
#include "trading/webhook_listener.h"
#include "trading/worker_pool.h"

namespace {

using namespace korvex;
using namespace korvex::bench;
using Clock = std::chrono::steady_clock;

constexpr const char* kInstrument = "BTC-USDT-SWAP";
constexpr const char* kTaskKey = "bench-task-key";
constexpr const char* kOrderPath = "/api/v5/trade/order";

std::string alert_body(const std::string& action) {
  return std::string("{\"robot_id\":\"") + kTaskKey + "\",\"ticker\":\"" + kInstrument +
         "\",\"trade_qty\":\"0.01\",\"trade_usdt\":\"\",\"order_action\":\"" + action +
         "\",\"order_price\":\"30000\",\"exchange\":\"0\",\"takeprofit\":\"1\","
         "\"TakeProfitRatio\":\"1.02\",\"Stoplossratio\":\"0.98\",\"callbackSpread\":\"0\","
         "\"callbackRatio\":\"0\",\"BillingRules\":\"2\",\"ordType\":\"market\",\"tdMode\":\"cross\","
         "\"Protect\":\"2\",\"time\":\"2026-01-01T00:00:00Z\"}";
}

// Counts the TCP connections made to it and relays their bytes to `upstream`.
class CountingProxy {
 public:
  explicit CountingProxy(std::uint16_t upstream) : host_(upstream) {
    accept();
    host_.run();
  }
  std::string base_url() const { return host_.base_url(); }
  int connections() const { return connections_.load(); }

 private:
  struct Link : RelayLink {
    using RelayLink::RelayLink;
    char to_server[16384];
    char to_client[16384];
  };

  static void relay(std::shared_ptr<Link> link, asio::ip::tcp::socket& from, asio::ip::tcp::socket& to, char* buffer) {
    from.async_read_some(asio::buffer(buffer, 16384), [link, &from, &to, buffer](boost::system::error_code ec, size_t n) {
      if (ec) return link->shut();
      asio::async_write(to, asio::buffer(buffer, n), [link, &from, &to, buffer](boost::system::error_code ec, size_t) {
        if (ec) return link->shut();
        relay(link, from, to, buffer);
      });
    });
  }

  void accept() {
    host_.accept<Link>([this](Link&) { ++connections_; },
                       [](const std::shared_ptr<Link>& link) {
                         relay(link, link->client, link->server, link->to_server);
                         relay(link, link->server, link->client, link->to_client);
                       });
  }

  std::atomic<int> connections_{0};
  RelayHost host_;  // last: its thread stops first
};

struct Arrival {
  Clock::time_point first;
  Clock::time_point last;
};

// Waits until `orders` order requests have reached the exchange since its log
// was cleared, noting when the first and the last one were seen.
Arrival wait_for_orders(const fake::FakeExchange& exchange, size_t orders) {
  Arrival arrival;
  size_t seen = 0;
  size_t found = 0;
  while (found < orders) {
    if (!exchange.wait_for_requests(seen + 1, std::chrono::seconds(10)))
      throw std::runtime_error("the orders did not reach the exchange");
    const Clock::time_point now = Clock::now();
    const auto requests = exchange.requests();
    for (; seen < requests.size(); ++seen) {
      if (requests[seen].method != "POST" || requests[seen].path != kOrderPath) continue;
      if (found == 0) arrival.first = now;
      if (++found == orders) arrival.last = now;
    }
  }
  return arrival;
}

// Everything an alert started has ended: trade jobs and notices.
void wait_idle() {
  wait_trade_jobs_idle();
  wait_trade_notices_idle();
}

struct Figures {
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};

Figures figures_of(std::vector<double> samples_ms) {
  std::sort(samples_ms.begin(), samples_ms.end());
  const auto at = [&](double q) {
    const size_t rank = static_cast<size_t>(std::ceil(q * samples_ms.size()));
    return samples_ms[std::min(samples_ms.size() - 1, rank == 0 ? 0 : rank - 1)];
  };
  return {at(0.50), at(0.99), samples_ms.back()};
}

// A pexor.DB made from the shipped schema in a folder of its own, with the
// store of pending rows over it, as receiving installs it.
class Database {
 public:
  Database() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvex-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder");
    folder_ = pattern;
    std::ifstream in(std::filesystem::path(KORVEX_SOURCE_DIR) / "resources" / "schema.sql", std::ios::binary);
    std::ostringstream schema;
    schema << in.rdbuf();
    {
      SqliteDb db;
      if (!db.open(path(), SqliteDb::OpenMode::CreateReadWrite) || !db.exec_script(schema.str()))
        throw std::runtime_error("pexor.DB could not be made from resources/schema.sql");
    }
    secrets_ = std::make_unique<SecretBox>(folder_ / "secret.key");
    store_ = std::make_shared<Store>(boxes_, *secrets_);
    if (!store_->open_database(path())) throw std::runtime_error("pexor.DB did not open");
    pending_ = std::make_shared<SqlitePendingOrderStore>(store_);
    std::string error;
    if (!pending_->create_table(error)) throw std::runtime_error("pending_order: " + error);
  }
  ~Database() {
    trading_core().attach_pending_store(nullptr);
    store_->close_database();
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }
  std::filesystem::path path() const { return folder_ / "pexor.DB"; }
  const std::shared_ptr<SqlitePendingOrderStore>& pending() const { return pending_; }

 private:
  class NoBoxes : public MessageBoxes {
    void show(std::string_view text, std::string_view, Icon) override {
      std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data());
    }
  };
  std::filesystem::path folder_;
  NoBoxes boxes_;
  std::unique_ptr<SecretBox> secrets_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<SqlitePendingOrderStore> pending_;
};

class Road {
 public:
  explicit Road(size_t accounts) : accounts_(accounts) {
    g_okx_base_url = exchange_.base_url();
    g_dingtalk_base_url = robot_.base_url();
    g_receiving = 1;
    g_accounts.clear();
    g_tasks.clear();
    auto task = std::make_shared<TaskRecord>();
    task->jiaoyi = kInstrument;
    task->password = kTaskKey;
    task->signal = "short";  // every alert then reverses the last one
    g_tasks.append(task);
    for (size_t i = 1; i <= accounts; ++i) {
      auto account = follower_account(i, exchange_, robot_);
      account->documentary = kInstrument;
      account->password = kTaskKey;
      exchange_.add_account("ref-" + account->apikey, account->Skey, account->PASSPHRASE);
      g_accounts.append(account);
    }
    WebhookListenerSettings settings;
    settings.address = "127.0.0.1";
    listener_ = std::make_unique<WebhookListener>(ParsedAlertIntake(handle_alert), settings);
    if (!listener_->start_http_listener(0)) throw std::runtime_error("the listener did not start");
    sender_ = std::make_unique<AlertSender>(listener_->port());
  }
  ~Road() {
    sender_.reset();
    listener_.reset();
    trading_core().stop();
    g_accounts.clear();
    g_tasks.clear();
  }

  fake::FakeExchange& exchange() { return exchange_; }
  std::string exchange_url() const { return exchange_.base_url(); }
  AlertSender& sender() { return *sender_; }

  // One alert through the road, with pexor.DB attached or not, and one pass
  // of the same requests sent directly (the reference); each as first/last
  // order arrival in ms.
  void measure(const std::string& action, bool with_database, std::vector<double>& road_first,
               std::vector<double>& road_last, std::vector<double>& ref_first, std::vector<double>& ref_last) {
    trading_core().attach_pending_store(with_database ? database_.pending() : nullptr);
    exchange_.clear_requests();
    const Clock::time_point sent = sender_->send(alert_body(action));
    const Arrival road = wait_for_orders(exchange_, accounts_);
    wait_idle();
    // The rows' removals are written before the store goes.
    if (with_database && !flush_pending_order_store(std::chrono::seconds(10)))
      throw std::runtime_error("pexor.DB's writes did not end");
    road_first.push_back(ms_between(sent, road.first));
    road_last.push_back(ms_between(sent, road.last));

    // The reference: the same requests straight from one thread, their
    // arrival seen the same way, by a waiter started before the clock runs.
    exchange_.clear_requests();
    Arrival direct;
    std::exception_ptr failure;
    std::thread waiter([&] {
      try {
        direct = wait_for_orders(exchange_, accounts_);
      } catch (...) {
        failure = std::current_exception();
      }
    });
    const std::string side = action == "long" ? "buy" : "sell";
    const Clock::time_point start = Clock::now();
    const std::string sz = coin_to_contracts(kInstrument, "0.01", "30000");
    for (size_t i = 1; i <= accounts_; ++i) {
      const auto account = g_accounts.at(i);
      OkxCredentials credentials = okx_credentials_of(*account);
      credentials.apikey = "ref-" + credentials.apikey;
      okx_place_order(OkxOrder{.side = side, .instId = kInstrument, .ordType = "market", .px = "30000", .sz = sz,
                               .tdMode = "cross"},
                      credentials);
    }
    waiter.join();
    if (failure) std::rethrow_exception(failure);
    ref_first.push_back(ms_between(start, direct.first));
    ref_last.push_back(ms_between(start, direct.last));
  }

 private:
  size_t accounts_;
  Database database_;
  fake::FakeExchange exchange_;
  fake::FakeRobot robot_{"robot-0", std::string(kDingTalkKeyword)};
  std::unique_ptr<WebhookListener> listener_;
  std::unique_ptr<AlertSender> sender_;
};

void print_line(const char* what, const Figures& f) {
  std::printf("  %-34s p50 %7.3f ms   p99 %7.3f ms   max %7.3f ms\n", what, f.p50, f.p99, f.max);
}

// `target_ms` bounds the road without pexor.DB beyond the fake's own time;
// `database_ms` the road with pexor.DB beyond the road without it.
bool latency_run(size_t accounts, int alerts, double target_ms, double database_ms) {
  Road road(accounts);
  struct Samples {
    std::vector<double> road_first, road_last, ref_first, ref_last;
  } without, with, unused;
  const int warm_up = 50;
  // In turns of two, so that each action goes as often with pexor.DB as without.
  const auto with_database = [](int i) { return i % 4 == 0 || i % 4 == 3; };
  for (int i = 0; i < warm_up; ++i)
    road.measure(i % 2 == 0 ? "long" : "short", with_database(i), unused.road_first, unused.road_last, unused.ref_first,
                 unused.ref_last);
  for (int i = 0; i < alerts; ++i) {
    Samples& s = with_database(i) ? with : without;
    road.measure(i % 2 == 0 ? "long" : "short", with_database(i), s.road_first, s.road_last, s.ref_first, s.ref_last);
  }

  const Figures rf = figures_of(without.road_first), rl = figures_of(without.road_last);
  const Figures wf = figures_of(with.road_first), wl = figures_of(with.road_last);
  std::vector<double> ref_first = without.ref_first, ref_last = without.ref_last;
  ref_first.insert(ref_first.end(), with.ref_first.begin(), with.ref_first.end());
  ref_last.insert(ref_last.end(), with.ref_last.begin(), with.ref_last.end());
  const Figures df = figures_of(ref_first), dl = figures_of(ref_last);
  std::printf("== alert-to-order latency, %zu following account(s), %d alerts (half with pexor.DB)\n", accounts,
              alerts);
  print_line("road, first order", rf);
  if (accounts > 1) print_line("road, last account's order", rl);
  print_line("road with pexor.DB, first order", wf);
  if (accounts > 1) print_line("road with pexor.DB, last order", wl);
  print_line("reference (fake's own), first", df);
  if (accounts > 1) print_line("reference (fake's own), last", dl);
  // The figure the target bounds: the road's p99 beyond the fake's own time
  // for the same requests. With several accounts the last order counts.
  const double beyond = accounts > 1 ? rl.p99 - dl.p99 : rf.p99 - df.p99;
  const bool met = beyond < target_ms;
  std::printf("  p99 beyond the fake: %.3f ms (target < %.0f ms): %s\n", beyond, target_ms, met ? "met" : "MISSED");
  // pexor.DB's cost on the first order: the row's commit before it leaves.
  const double cost = wf.p50 - rf.p50;
  const bool cheap = cost <= database_ms;
  std::printf(
      "  pexor.DB, first order: p50 %+.3f ms (%.2f x), p99 %+.3f ms (%.2f x) against the road without it "
      "(target p50 within %.1f ms): %s\n",
      cost, wf.p50 / rf.p50, wf.p99 - rf.p99, wf.p99 / rf.p99, database_ms, cheap ? "met" : "MISSED");
  return met && cheap;
}

bool connection_run(size_t accounts, int alerts) {
  Road road(accounts);
  CountingProxy proxy(port_of(road.exchange_url()));
  g_okx_base_url = proxy.base_url();
  for (int i = 0; i < alerts; ++i) road.sender().send(alert_body(i % 2 == 0 ? "long" : "short"));
  // Answered is not yet dispatched: every order first, then the idle road.
  const size_t orders = static_cast<size_t>(alerts) * accounts;
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(60);
  while (true) {
    size_t placed = 0;
    for (const auto& account : g_accounts.snapshot()) placed += road.exchange().orders(account->apikey).size();
    if (placed >= orders) break;
    if (Clock::now() > give_up) throw std::runtime_error("the orders did not reach the exchange");
    road.exchange().wait_for_requests(road.exchange().request_count() + 1, std::chrono::milliseconds(50));
  }
  wait_idle();
  const int limit = static_cast<int>(KeyedWorkerPool::kMaxThreads);
  std::printf("== exchange connections for %d alerts, %zu following accounts\n", alerts, accounts);
  std::printf("  connections opened: %d for %zu requests (reference: the trade pool's %d threads; "
              "alert threads: %u)\n",
              proxy.connections(), road.exchange().request_count(), limit, WebhookListenerSettings{}.alert_threads);
  const bool met = proxy.connections() <= limit;
  std::printf("  target <= %d: %s\n", limit, met ? "met" : "MISSED");
  return met;
}

}  // namespace

int main() {
  set_log_sink(nullptr);
  bool all_met = true;
  try {
    all_met &= latency_run(1, 2000, 2.0, 0.3);
    all_met &= latency_run(10, 2000, 5.0, 0.3);
    all_met &= connection_run(10, 100);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_alert_latency: %s\n", e.what());
    return end_road(1);
  }
  return end_road(all_met ? 0 : 3);
}
