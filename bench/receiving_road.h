// The program's receiving unit (app/receiving.h: listener, alert pool, trade
// core, pending-order watcher, totals writer) in the benchmark's process, on
// a pexor.DB of its own made from resources/schema.sql, against the fake
// exchange and robot of the tests: one task per coin, every account
// following every task. Market orders fill when placed, so an order's
// arrival at the fake is its fill.
//
// Kept to what the program offered at bf1997b as well, so that a benchmark
// built on it can be built at that commit for its reference figure
// (bench/run_opening_burst.sh).
#pragma once

#include "bench_support.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/receiving.h"
#include "app/secret_box.h"
#include "app/sqlite_db.h"
#include "app/store.h"
#include "support/fake_exchange.h"
#include "support/fake_robot.h"
#include "support/trading_state.h"
#include "trading/records.h"
#include "trading/settings.h"
#include "trading/webhook_listener.h"

#ifndef KORVEX_SOURCE_DIR
#error "KORVEX_SOURCE_DIR must name the source tree"
#endif

namespace korvex::bench {

// A folder made in `parent` and removed with everything in it.
class TempFolder {
 public:
  explicit TempFolder(const std::filesystem::path& parent) {
    std::string pattern = (parent / "korvex-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no folder in " + parent.string());
    path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Message boxes go to stderr: a benchmark has no window.
class StderrBoxes : public MessageBoxes {
 public:
  void show(std::string_view text, std::string_view title, Icon) override {
    std::fprintf(stderr, "[%.*s] %.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(text.size()),
                 text.data());
  }
};

inline constexpr const char* kRoadTaskKey = "bench-task-key";

inline std::string road_coin(int c) { return "C" + std::to_string(c) + "-USDT-SWAP"; }

// An alert for coin `c` as TradingView posts it: one contract at the mark
// price, protected by a take-profit/stop-loss pair.
inline std::string road_alert(int c, std::string_view action) {
  return std::string("{\"robot_id\":\"") + kRoadTaskKey + "\",\"ticker\":\"" + road_coin(c) +
         "\",\"trade_qty\":\"1\",\"trade_usdt\":\"\",\"order_action\":\"" + std::string(action) +
         "\",\"order_price\":\"100\",\"exchange\":\"0\",\"takeprofit\":\"1\","
         "\"TakeProfitRatio\":\"1.02\",\"Stoplossratio\":\"1.02\",\"callbackSpread\":\"0\","
         "\"callbackRatio\":\"0\",\"BillingRules\":\"2\",\"ordType\":\"market\",\"tdMode\":\"cross\","
         "\"Protect\":\"2\",\"time\":\"2026-01-01T00:00:00Z\"}";
}

class ReceivingRoad {
 public:
  // The address the program reaches the fake exchange at: a relay in front
  // of it, say, set up before the program starts.
  using ExchangeFront = std::function<std::string(fake::FakeExchange&)>;

  // pexor.DB in a new folder inside `parent` (its filesystem is the one
  // measured); without `front` the program talks to the fake directly.
  ReceivingRoad(int accounts, int coins, const std::filesystem::path& parent, const ExchangeFront& front = {})
      : accounts_(accounts), coins_(coins), dir_(parent) {
    make_database();
    g_okx_base_url = front ? front(exchange_) : exchange_.base_url();
    g_dingtalk_base_url = robot_.base_url();
    g_accounts.clear();
    g_tasks.clear();
    store_ = std::make_shared<Store>(boxes_, secrets_);
    if (!store_->open_database(database())) throw std::runtime_error("pexor.DB did not open");
    store_->load_tasks();
    if (g_tasks.size() != static_cast<size_t>(coins)) throw std::runtime_error("the tasks did not load");
    for (int c = 0; c < coins; ++c) exchange_.add_instrument(road_coin(c), /*ctVal=*/1, /*lotSz=*/1, /*mark=*/100);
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
  // The close shuts the trade gate and interrupts the sleeps for good: the
  // next road starts from a new program state.
  ~ReceivingRoad() {
    close();
    test::reset_trading_state();
  }
  ReceivingRoad(const ReceivingRoad&) = delete;
  ReceivingRoad& operator=(const ReceivingRoad&) = delete;

  // The window's close: the last write of the totals included.
  void close() {
    if (receiving_) receiving_->close(false);
    receiving_.reset();
  }

  std::uint16_t port() { return receiving_->port(); }
  fake::FakeExchange& exchange() { return exchange_; }
  std::filesystem::path database() const { return dir_.path() / "pexor.DB"; }
  int accounts() const { return accounts_; }
  int coins() const { return coins_; }

  // Flat everywhere again, and every task without a last action, so the
  // next alerts open fresh positions.
  void reset_positions() {
    for (int i = 1; i <= accounts_; ++i)
      for (int c = 0; c < coins_; ++c) exchange_.set_position("key-" + std::to_string(i), road_coin(c), 0, 0);
    for (const auto& task : g_tasks.snapshot()) {
      std::lock_guard lock(task->mu);
      task->signal.clear();
    }
  }

 private:
  void make_database() {
    std::ifstream in(std::filesystem::path(KORVEX_SOURCE_DIR) / "resources" / "schema.sql", std::ios::binary);
    std::ostringstream schema;
    schema << in.rdbuf();
    SqliteDb db;
    if (!db.open(database(), SqliteDb::OpenMode::CreateReadWrite) || !db.exec_script(schema.str()))
      throw std::runtime_error("pexor.DB could not be made from resources/schema.sql");
    for (int c = 0; c < coins_; ++c) {
      SqliteStatement insert = db.prepare(
          R"(INSERT INTO "transaction" ("jiaoyi", "password", "notes", "index", "profit", "signal", "commission")
             VALUES (?, ?, '{}', '1', '0', '', '0'))");
      insert.bind(1, road_coin(c)).bind(2, std::string(kRoadTaskKey));
      if (!insert.run()) throw std::runtime_error("task row not written");
    }
  }

  int accounts_;
  int coins_;
  TempFolder dir_;
  fake::FakeExchange exchange_;
  fake::FakeRobot robot_{"robot-0", std::string(kDingTalkKeyword)};
  StderrBoxes boxes_;
  SecretBox secrets_{dir_.path() / "secret.key"};
  std::shared_ptr<Store> store_;
  std::unique_ptr<Receiving> receiving_;
};

// The p50, p99 and worst of a set of samples.
struct Spread {
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};

inline Spread spread_of(std::vector<double> samples) {
  if (samples.empty()) return {};
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    const size_t rank = static_cast<size_t>(q * static_cast<double>(samples.size()) + 0.999999);
    return samples[std::min(samples.size() - 1, rank == 0 ? 0 : rank - 1)];
  };
  return {at(0.50), at(0.99), samples.back()};
}

}  // namespace korvex::bench
