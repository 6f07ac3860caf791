// The alert text a save produces is what TradingView posts back: filled in
// the way TradingView fills it, posted to the running listener, it must find
// its task and trade the following account at the exchange.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/program.h"
#include "app/task_editor.h"
#include "app_test_util.h"
#include "support/fake_exchange.h"
#include "support/loopback_socket.h"
#include "support/trading_state.h"
#include "trading/alert_handling.h"
#include "trading/instrument_ticks.h"
#include "trading/order_follow_up.h"
#include "trading/pending_orders.h"
#include "trading/pending_watcher.h"
#include "trading/records.h"
#include "trading/run_log.h"
#include "trading/trade_gate.h"
#include "trading/webhook_listener.h"
#include "util/clock.h"

namespace korvex::alert_text_trades_test {

using namespace std::chrono_literals;

// TradingView replaces each {{...}} in the message by its value when the
// alert fires; nothing else in the text changes. An indicator's alert fills
// the bar's values but none of the {{strategy.*}} placeholders.
std::string fill_like_tradingview(std::string text, const std::string& position,
                                  AlertSender sender = AlertSender::Strategy) {
  std::vector<std::pair<std::string_view, std::string>> values = {{kPlaceholderTime, "2026-03-02T08:00:00Z"},
                                                                  {kPlaceholderClose, "30000"}};
  if (sender == AlertSender::Strategy) {
    values.insert(values.end(),
                  {{kPlaceholderPrice, "30000"}, {kPlaceholderPosition, position}, {kPlaceholderContracts, "0.02"}});
  }
  for (const auto& [placeholder, value] : values)
    for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
      text.replace(at, placeholder.size(), value);
  return text;
}

class AlertTextTrades : public ::testing::Test {
 protected:
  // A key that needs escaping in JSON: the alert must still match it.
  static constexpr char kKey[] = "tv\"key\\1";
  static constexpr char kInstrument[] = "BTC-USDT-SWAP";

  void SetUp() override {
    saved_okx_ = g_okx_base_url;
    g_okx_base_url = exchange_.base_url();
    g_accounts.clear();
    g_tasks.clear();
    g_receiving = 1;
    set_log_sink(log_);
    ASSERT_TRUE(test::make_database(dir_.path() / "pexor.DB"));
    ASSERT_TRUE(store_.open_database(dir_.path() / "pexor.DB", std::chrono::milliseconds(0)));

    auto account = std::make_shared<AccountRecord>();
    account->name = "trader";
    account->apikey = "trader-key";
    account->PASSPHRASE = "trader-pass";
    account->Skey = "trader-secret";
    account->documentary = kInstrument;
    account->password = kKey;
    exchange_.add_account(account->apikey, account->Skey, account->PASSPHRASE);
    g_accounts.append(account);

    env_.boxes = &boxes_;
    env_.load_tasks = [this] { store_.load_tasks(); };
    env_.insert_task = [this](const NewTaskRow& row) { return insert_task_row(store_, row); };
    // The set-up runs here, so its requests come before the alert's.
    env_.start_account_setup = [](std::vector<AccountSetupJob> jobs) {
      for (const auto& job : jobs) configure_account_for_coin(job);
    };
    // And so does the look-up of the coin's price step.
    env_.ask_price_step = [](const std::string& instrument) { ask_instrument_ticks_now({instrument}); };

    WebhookListenerSettings settings;
    settings.address = "127.0.0.1";
    listener_ = std::make_unique<WebhookListener>(
        [this](std::string body) {
          handle_webhook_signal(std::move(body));
          std::lock_guard lock(mu_);
          ++alerts_handled_;
          cv_.notify_all();
        },
        settings);
    ASSERT_TRUE(listener_->start_http_listener(0));
  }

  void TearDown() override {
    listener_.reset();
    test::reset_trading_state(test::QueuedNotices::kDrain);
    g_alert_template.clear();
    g_okx_base_url = saved_okx_;
  }

  // Saves the page as the trader filled it; returns the alert text.
  std::string save(const TaskEditorForm& form, CodeWindowKind expected) {
    EXPECT_EQ(add_task_from_settings(form, env_), expected);
    EXPECT_TRUE(boxes_.shown.empty());
    return g_alert_template;
  }

  void post(const std::string& body) {
    const int before = alerts_handled_;
    test::LoopbackSocket tradingview(listener_->port());
    ASSERT_TRUE(tradingview.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain; charset=utf-8\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body));
    EXPECT_EQ(tradingview.read_response().substr(0, 15), "HTTP/1.1 200 OK");
    {
      std::unique_lock lock(mu_);
      ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return alerts_handled_ > before; }));
    }
    wait_trade_jobs_idle();
  }

  TaskEditorForm form_for_btc() {
    TaskEditorForm form;
    form.platform_index = 0;
    form.coin = "BTC";
    form.comm_key = kKey;
    return form;
  }

  ManualClock clock_{std::chrono::system_clock::from_time_t(1772438400)};
  InstantSleeper sleeper_{&clock_};
  ScopedClockOverride clock_override_{clock_};
  ScopedSleeperOverride sleeper_override_{sleeper_};

  test::TempDir dir_;
  SecretBox secrets_{dir_.path() / "cfg" / "secret.key"};
  test::RecordingBoxes boxes_;
  Store store_{boxes_, secrets_};
  TaskEditorEnv env_;
  fake::FakeExchange exchange_;
  std::shared_ptr<MemoryLogSink> log_ = std::make_shared<MemoryLogSink>();
  std::unique_ptr<WebhookListener> listener_;
  std::mutex mu_;
  std::condition_variable cv_;
  int alerts_handled_ = 0;

 private:
  std::string saved_okx_;
};

TEST_F(AlertTextTrades, StrategyTextPlacesTheTasksOrder) {
  TaskEditorForm form = form_for_btc();
  form.cross = false;
  form.isolated = true;
  form.leverage = "7";
  const std::string text = save(form, CodeWindowKind::Signal);
  EXPECT_EQ(exchange_.position_mode("trader-key"), "net_mode");
  EXPECT_EQ(exchange_.leverage("trader-key", kInstrument), "7");

  post(fill_like_tradingview(text, "long"));
  const auto orders = exchange_.orders("trader-key");
  ASSERT_EQ(orders.size(), 1u) << log_->all_text(0);
  EXPECT_EQ(orders[0].instId, kInstrument);
  EXPECT_EQ(orders[0].side, "buy");
  EXPECT_EQ(orders[0].sz, "2");  // 0.02 BTC at 0.01 BTC per contract
  EXPECT_EQ(orders[0].ordType, "market");
  EXPECT_EQ(orders[0].tdMode, "isolated");
  EXPECT_DOUBLE_EQ(exchange_.position("trader-key", kInstrument), 2);
}

TEST_F(AlertTextTrades, IndicatorTextsOpenLongCloseAndOpenShort) {
  TaskEditorForm form = form_for_btc();
  form.strategy_hookup = false;
  form.indicator_hookup = true;
  form.fixed_coins = true;
  form.coin_quantity = "0.03";
  const IndicatorCodes codes = indicator_codes(save(form, CodeWindowKind::Indicator));

  const std::pair<const std::string*, double> steps[] = {
      {&codes.open_long, 3}, {&codes.close, 0}, {&codes.open_short, -3}};
  for (const auto& [text, position] : steps) {
    SCOPED_TRACE(*text);
    post(fill_like_tradingview(*text, "unused", AlertSender::Indicator));
    EXPECT_DOUBLE_EQ(exchange_.position("trader-key", kInstrument), position) << log_->all_text(0);
  }
  const auto orders = exchange_.orders("trader-key");
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(orders[0].side, "buy");
  EXPECT_EQ(orders[2].side, "sell");
  EXPECT_EQ(orders[2].sz, "3");
}

// An indicator's long text with the page's own amount: coins, or USDT
// converted at the close TradingView filled in.
struct IndicatorAmount {
  const char* name;
  void (*amount)(TaskEditorForm&);
  const char* contracts;
};
const IndicatorAmount kIndicatorAmounts[] = {
    {"FixedQuantity", [](TaskEditorForm& f) {
       f.fixed_coins = true;
       f.coin_quantity = "0.03";
     },
     "3"},
    // 600 USDT at 30000 is 0.02 BTC, 2 contracts of 0.01 BTC.
    {"FixedUsdt", [](TaskEditorForm& f) {
       f.fixed_usdt_on = true;
       f.fixed_usdt = "600";
     },
     "2"},
};

class IndicatorLongText : public AlertTextTrades, public ::testing::WithParamInterface<IndicatorAmount> {};

TEST_P(IndicatorLongText, TradesThePagesAmount) {
  TaskEditorForm form = form_for_btc();
  form.strategy_hookup = false;
  form.indicator_hookup = true;
  GetParam().amount(form);
  const IndicatorCodes codes = indicator_codes(save(form, CodeWindowKind::Indicator));

  post(fill_like_tradingview(codes.open_long, "unused", AlertSender::Indicator));
  const auto orders = exchange_.orders("trader-key");
  ASSERT_EQ(orders.size(), 1u) << log_->all_text(0);
  EXPECT_EQ(orders[0].instId, kInstrument);
  EXPECT_EQ(orders[0].side, "buy");
  EXPECT_EQ(orders[0].sz, GetParam().contracts);
  EXPECT_EQ(orders[0].ordType, "market");
  EXPECT_DOUBLE_EQ(exchange_.position("trader-key", kInstrument), std::stod(GetParam().contracts));
}

INSTANTIATE_TEST_SUITE_P(Amounts, IndicatorLongText, ::testing::ValuesIn(kIndicatorAmounts),
                         [](const auto& info) { return std::string(info.param.name); });

// The leverage goes to the exchange as typed, full-width digits half-width;
// a leverage the exchange refuses is saved all the same and its refusal is
// in the run log.
TEST_F(AlertTextTrades, TheLeverageIsSentAsTypedAndARefusalIsLogged) {
  TaskEditorForm form = form_for_btc();
  form.leverage = "２.５";
  save(form, CodeWindowKind::Signal);
  EXPECT_EQ(exchange_.leverage("trader-key", kInstrument), "2.5") << log_->all_text(0);

  form.leverage = "200";
  form.comm_key = std::string(kKey) + "-2";
  save(form, CodeWindowKind::Signal);
  EXPECT_EQ(g_tasks.size(), 2u);
  const auto sent = exchange_.requests_to("/api/v5/account/set-leverage");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_NE(sent[1].body.find(R"("lever":"200")"), std::string::npos) << sent[1].body;
  EXPECT_EQ(exchange_.leverage("trader-key", kInstrument), "2.5");
  EXPECT_NE(log_->all_text(0).find(kLogLeverageError), std::string::npos) << log_->all_text(0);
}

TEST_F(AlertTextTrades, TypedPercentsBecomeTheProtectiveOrderAroundTheFill) {
  // Full-width digits, as a Chinese input method types them.
  TaskEditorForm form = form_for_btc();
  form.take_profit_stop_loss = true;
  form.stop_loss_percent = "１.５";
  form.take_profit_percent = "3";
  const std::string text = save(form, CodeWindowKind::Signal);

  post(fill_like_tradingview(text, "long"));
  ASSERT_EQ(exchange_.orders("trader-key").size(), 1u) << log_->all_text(0);
  // The opening order waits for the watcher's follow-up, which protects it.
  int passes = 0;
  pending_order_watcher(follow_up_pending, [&] { return g_pending_orders.size() > 0 && ++passes < 100; });
  EXPECT_EQ(g_pending_orders.size(), 0u);
  const auto algos = exchange_.live_algo_orders("trader-key");
  ASSERT_EQ(algos.size(), 1u) << log_->all_text(0);
  // A long filled at the mark price 30000: take profit 3 % above, stop loss
  // 1.5 % below (the ratio divides), both closing the whole position, on the
  // instrument's tick of 0.1.
  EXPECT_EQ(algos[0].ordType, "oco");
  EXPECT_EQ(algos[0].side, "sell");
  EXPECT_EQ(algos[0].sz, "2");
  EXPECT_EQ(algos[0].tpTriggerPx, "30900");
  EXPECT_EQ(algos[0].slTriggerPx, "29556.7");  // 29556.650...
}

}  // namespace korvex::alert_text_trades_test
