#include "app/gui/statistics_view.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>

#include <algorithm>
#include <thread>

#include "app/profit_stats.h"
#include "gui_fixture.h"
#include "trading/run_log.h"
#include "util/clock.h"
#include "util/time_helpers.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;

// The clock stands still and waits hold a thread a moment only (the watcher
// does not spin), except that a period's 10 s let the refreshes finish
// first, as 10 real seconds would against a quick exchange.
class QuickSleeper : public Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds d) override {
    if (d >= kProfitPeriodWait) wait_profit_refreshes_idle(10s);
    if (sleeps_interrupted()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(d, 2ms));
    return !sleeps_interrupted();
  }
};

DateTime local_time(int y, int mo, int d, int h, int mi) {
  LocalDateTime t;
  t.year = y;
  t.month = mo;
  t.day = d;
  t.hour = h;
  t.minute = mi;
  return from_local_datetime(t);
}

class StatisticsViewTest : public test::GuiTest {
 protected:
  void add_trader(const std::string& name) {
    add_user(name);
    exchange.add_account(name + "-key", name + "-secret", name + "-pass");
  }
  void add_order(const std::string& name, double pnl, std::chrono::milliseconds ago = 1s) {
    fake::ExchangeOrder o;
    o.instId = "BTC-USDT-SWAP";
    o.ordType = "market";
    o.side = "sell";
    o.state = "filled";
    o.pnl = pnl;
    o.cTime = std::chrono::duration_cast<std::chrono::milliseconds>((clock.now() - ago).time_since_epoch()).count();
    exchange.add_history_order(name + "-key", o);
  }
  void load_accounts(MainWindow& w) { ASSERT_TRUE(w.wait_for_account_reload(w.reload_accounts())); }
  // One tick, and the refreshes it started finished.
  void tick(MainWindow& w) {
    on_main_timer(w);
    ASSERT_TRUE(wait_profit_syncs_idle(10s));
  }
  static std::string text(const QLabel& label) { return label.text().toStdString(); }

  ManualClock clock{local_time(2024, 3, 5, 10, 0)};
  QuickSleeper sleeper;
  ScopedClockOverride clock_override{clock};
  ScopedSleeperOverride sleeper_override{sleeper};
};

TEST_F(StatisticsViewTest, StartShowsTheFiguresAndTheTimerRefreshesThem) {
  add_trader("alpha");
  add_task("BTC-USDT-SWAP", "k1");
  add_order("alpha", 1.5);
  add_order("alpha", 2, 24h);
  add_order("alpha", -0.25, 5 * 24h);
  MainWindow& w = open_window();
  EXPECT_EQ(text(w.update_time_label()), "十分钟更新一次");

  QTest::mouseClick(&w.start_button(), Qt::LeftButton);
  EXPECT_TRUE(w.main_timer().isActive());
  EXPECT_EQ(w.main_timer().interval(), 100000);
  ASSERT_SOON_MS(w.today_label().text() == QStringLiteral("1.5"), 10000);
  EXPECT_EQ(text(w.yesterday_label()), "3.5");
  EXPECT_EQ(text(w.week_label()), "3.25");
  EXPECT_EQ(text(w.update_time_label()), "更新时间:03月05日10时00分00秒");

  // A new fill: a tick starts the refresh and shows what is stored, the
  // next shows the new figure.
  add_order("alpha", 2);
  tick(w);
  EXPECT_EQ(text(w.today_label()), "1.5");
  tick(w);
  EXPECT_EQ(text(w.today_label()), "3.5");
  EXPECT_EQ(text(w.week_label()), "3.25");
  // The timer's own ticks, made quick.
  add_order("alpha", 1);
  w.main_timer().setInterval(20);
  ASSERT_SOON_MS(w.today_label().text() == QStringLiteral("4.5"), 10000);
  w.main_timer().stop();
  // One account: the choice stays hidden.
  EXPECT_TRUE(w.account_choice().isHidden());
}

TEST_F(StatisticsViewTest, AccountChoiceShowsFromTheSecondAccountAndSurvivesADeletion) {
  add_trader("alpha");
  MainWindow& w = open_window();
  load_accounts(w);
  tick(w);
  EXPECT_TRUE(w.account_choice().isHidden());
  EXPECT_EQ(text(w.today_label()), "0.00");

  add_trader("beta");
  load_accounts(w);
  ASSERT_EQ(g_accounts.size(), 2u);
  {
    auto beta = g_accounts.at(2);
    std::lock_guard lock(beta->mu);
    beta->pnl_7days = "4";
  }
  tick(w);
  QComboBox& choice = w.account_choice();
  EXPECT_FALSE(choice.isHidden());
  ASSERT_EQ(choice.count(), 2);
  EXPECT_EQ(choice.itemText(0).toStdString(), "alpha");
  EXPECT_EQ(choice.itemText(1).toStdString(), "beta");

  // Delete alpha: ticks go on, the box keeps its items, alpha's item does
  // nothing and beta's shows beta's figures.
  w.account_list().selectRow(0);
  w.delete_selected_account();
  ASSERT_EQ(g_accounts.size(), 1u);
  tick(w);
  EXPECT_EQ(choice.count(), 2);
  choice.setCurrentIndex(1);
  EXPECT_EQ(text(w.week_label()), "4");
  w.week_label().setText(QStringLiteral("-"));
  choice.setCurrentIndex(0);
  EXPECT_EQ(text(w.week_label()), "-");
}

TEST_F(StatisticsViewTest, TheChosenAccountKeepsItsFiguresThroughTicksAndARefill) {
  add_trader("alpha");
  add_trader("beta");
  add_order("alpha", 1.5);
  add_order("beta", 7);
  MainWindow& w = open_window();
  load_accounts(w);
  auto set_week = [](size_t index, const char* figure) {
    auto account = g_accounts.at(index);
    std::lock_guard lock(account->mu);
    account->pnl_7days = figure;
  };
  set_week(1, "10");
  set_week(2, "20");
  tick(w);  // fills the choice and refreshes today's figures
  QComboBox& choice = w.account_choice();
  ASSERT_EQ(choice.count(), 2);
  tick(w);
  // Nothing picked yet: the box shows its prompt, the labels the first
  // account's figures.
  EXPECT_EQ(choice.currentIndex(), -1);
  EXPECT_EQ(text(w.today_label()), "1.5");
  EXPECT_EQ(text(w.week_label()), "10");

  // The trader picks beta; a tick passes: box and figures stay beta's.
  choice.setCurrentIndex(1);
  Q_EMIT choice.activated(1);
  EXPECT_EQ(text(w.week_label()), "20");
  tick(w);
  EXPECT_EQ(choice.currentText().toStdString(), "beta");
  EXPECT_EQ(text(w.today_label()), "7");
  EXPECT_EQ(text(w.week_label()), "20");

  // A third account refills the box: beta stays chosen and shown.
  add_trader("gamma");
  load_accounts(w);
  tick(w);
  ASSERT_EQ(choice.count(), 3);
  EXPECT_EQ(choice.currentText().toStdString(), "beta");
  EXPECT_EQ(text(w.today_label()), "7");
  EXPECT_EQ(text(w.week_label()), "20");

  // Picking the shown account again shows its figures again.
  w.week_label().setText(QStringLiteral("-"));
  Q_EMIT choice.activated(1);
  EXPECT_EQ(text(w.week_label()), "20");
}

TEST_F(StatisticsViewTest, RolloverKeepsTheLogInTheDailyFileAndClosingAddsToIt) {
  clock.set(local_time(2024, 3, 5, 0, 30));
  MainWindow& w = open_window();
  append_log(0, "开始");
  ASSERT_SOON(w.small_log().toPlainText().contains(QStringLiteral("开始")));
  const std::string before = w.small_log().toPlainText().replace("\n", "\r\n").toStdString();

  on_main_timer(w);
  ASSERT_SOON_MS(w.small_log().toPlainText().contains(QStringLiteral("日志已清除")), 10000);
  EXPECT_FALSE(w.small_log().toPlainText().contains(QStringLiteral("开始")));
  EXPECT_FALSE(w.large_log().toPlainText().contains(QStringLiteral("开始")));
  const auto file = dir.path() / "日志" / "2024_3_5.txt";
  EXPECT_EQ(test::read_file(file), before + "\r\n");
  EXPECT_EQ(text(w.today_label()), "0.00");
  // No robot is registered: nothing is sent.
  wait_senders_done();
  EXPECT_EQ(robot.request_count(), 0u);

  // Closing appends the log since the rollover.
  const std::string after = w.small_log().toPlainText().replace("\n", "\r\n").toStdString();
  EXPECT_NE(after.find("[初始信息]==>日志已清除"), std::string::npos) << after;
  w.close();
  EXPECT_EQ(test::read_file(file), before + "\r\n" + after + "\r\n");
}

}  // namespace
}  // namespace korvex
