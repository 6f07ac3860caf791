// A trader's first session, driven through the windows only: korvex-demo on
// an empty pexor.DB, an account added and checked, a task saved and its alert
// text copied, the account set to follow it, alerts posted as TradingView
// posts them, the figures of the home page, a close with OK (the day's log
// file, the totals in pexor.DB), and the program started again on the same
// folder. The exchange and the robot are the fakes.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QtTest/QTest>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <thread>

#include "app/gui/account_window.h"
#include "app/gui/code_windows.h"
#include "app/main_timer.h"
#include "app/profit_stats.h"
#include "gui_fixture.h"
#include "support/loopback_socket.h"
#include "util/clock.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;

constexpr char kAccount[] = "模拟盘A";
constexpr char kApiKey[] = "demo-api-key";
constexpr char kPassphrase[] = "Demo pass 1";
constexpr char kSecret[] = "demo-secret";
constexpr char kRobotToken[] = "robot-token";  // the fake robot's token
constexpr char kInstrument[] = "BTC-USDT-SWAP";
constexpr char kCommKey[] = "735901";

// Real waits, shortened: the program's pauses (a second between follow-ups,
// ten seconds between profit periods) pass quickly, in their order, and the
// exit routine still ends them. The pause after a period's refreshes is the
// time the program gives them before it shows the figures: shortened, it
// still lasts until they have ended, within the pause's own length.
class ShortSleeper : public Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds duration) override {
    if (duration == kProfitPeriodWait) wait_profit_refreshes_idle(duration);
    const auto deadline = std::chrono::steady_clock::now() + duration / 50;
    while (!sleeps_interrupted()) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return true;
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(deadline - now, 5ms));
    }
    return false;
  }
};

size_t occurrences(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

class FirstSession : public test::GuiTest {
 protected:
  void SetUp() override {
    GuiTest::SetUp();
    // As korvex-demo starts: every signed request must carry the demo header,
    // and the exchange refuses a demo key's request without it.
    options.simulated_trading = true;
    exchange.add_account(kApiKey, kSecret, kPassphrase, /*demo=*/true);
    // The account's earlier closes, as OKX's order history keeps them: one
    // today, one a day ago, one three days ago.
    const int64_t now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               current_clock().now().time_since_epoch()).count();
    const std::pair<double, int64_t> earlier[] = {{12.5, 0}, {-2.25, 24}, {7, 72}};
    for (const auto& [pnl, hours_ago] : earlier) {
      fake::ExchangeOrder order;
      order.instId = kInstrument;
      order.side = "sell";
      order.ordType = "market";
      order.tdMode = "cross";
      order.sz = "1";
      order.pnl = pnl;
      order.cTime = now_ms - hours_ago * 3600 * 1000;
      history_ids_.insert(exchange.add_history_order(kApiKey, order));
    }
  }

  // Starts the program as main() does and runs `session` once its window
  // shows. Whatever the session left open, the main window is closed (with
  // OK) afterwards, so a failed step never leaves the event loop running.
  void run_program(const std::function<void(MainWindow&)>& session) {
    bool ran = false;
    QTimer::singleShot(0, [&] {
      MainWindow* main = nullptr;
      for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* m = qobject_cast<MainWindow*>(w)) main = m;
      if (!main) {
        ADD_FAILURE() << "no main window";
        QCoreApplication::exit(1);
        return;
      }
      session(*main);
      ran = true;
      if (main->isVisible()) main->close();
    });
    EXPECT_EQ(program_init(*qApp, options, &ui), 0);
    EXPECT_TRUE(ran);
    ui.set_modal_handler(nullptr);
  }

  static void click(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    QTest::mouseClick(widget, Qt::LeftButton);
  }
  static void click(MainWindow& w, const char* button) { click(w.control<QPushButton>(button)); }

  // Types as a trader does: keyClicks for ASCII, other characters as key
  // events carrying their text, as an input method sends them.
  static void type_into(QWidget* box, const QString& text) {
    ASSERT_NE(box, nullptr);
    if (qobject_cast<QLineEdit*>(box)) {
      // What the box holds goes first, as a trader overwrites it.
      QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
      QTest::keyClick(box, Qt::Key_Delete);
    }
    for (QChar c : text) {
      if (c.unicode() < 0x80) {
        QTest::keyClick(box, c.toLatin1());
      } else {
        QTest::sendKeyEvent(QTest::Click, box, Qt::Key_unknown, QString(c), Qt::NoModifier);
      }
    }
  }

  static std::string log_text(MainWindow& w) { return w.small_log().toPlainText().toStdString(); }

  // Step 1: the account through the API-account dialog, then the key check.
  void add_account(MainWindow& w) {
    click(w, "超级按钮EX3");
    ASSERT_EQ(w.tab().currentIndex(), MainWindow::kAccountPage);
    click(w, "按钮_导入API");
    ApiAccountWindow* dialog = w.findChild<ApiAccountWindow*>();
    ASSERT_NE(dialog, nullptr);
    const std::pair<const char*, const char*> boxes[] = {
        {"编辑框_用户备注", kAccount}, {"编辑框_apikey", kApiKey}, {"编辑框_pa", kPassphrase},
        {"编辑框_skey", kSecret},      {"编辑框_钉钉API", kRobotToken},
    };
    for (const auto& [name, text] : boxes)
      type_into(dialog->findChild<QLineEdit*>(QString::fromUtf8(name)), QString::fromUtf8(text));
    ui.clear();
    click(dialog->findChild<QPushButton*>(QStringLiteral("超级按钮EX1")));
    EXPECT_EQ(ui.texts(), std::vector<std::string>{"添加成功"});
    ASSERT_SOON(w.account_list().rowCount() == 1);
    EXPECT_EQ(w.account_list().item(0, 0)->text(), QString::fromUtf8(kAccount));
    dialog->close();

    click(w, "按钮_导入系统");
    ASSERT_SOON(log_text(w).find("==>API") != std::string::npos);
    EXPECT_EQ(occurrences(log_text(w), std::string("[初始信息]==>") + kAccount + "==>API正确"), 1u) << log_text(w);
  }

  // Step 2: page 1 filled as a trader fills it, then 保存配置; the code window
  // that opens is copied from; `copied` receives the clipboard's text.
  void create_task(MainWindow& w, QString& copied) {
    click(w, "超级按钮EX2");
    EXPECT_EQ(w.tab().currentIndex(), MainWindow::kSettingsPage);
    // The exchange from the drop-down's list.
    auto* platform = w.control<QComboBox>("组合框_交易平台");
    ASSERT_NE(platform, nullptr);
    click(platform);
    QAbstractItemView* items = platform->view();
    [&] { ASSERT_SOON(items->isVisible()); }();
    // The list ignores a release that follows its opening too closely (a
    // guard against a click going through): the item is taken by keyboard.
    QTest::keyClick(items, Qt::Key_Down);
    QTest::keyClick(items, Qt::Key_Return);
    ASSERT_SOON(!items->isVisible());
    EXPECT_EQ(platform->currentText(), QStringLiteral("OKX-欧易交易所"));

    type_into(w.control<QLineEdit>("编辑框_交易币种"), "BTC");
    type_into(w.control<QLineEdit>("编辑框_杠杠倍数"), "10");
    // Cross margin, market orders, the strategy hook-up and DingTalk notices
    // are ticked when the page opens.
    for (const char* ticked : {"选择框_永续", "选择框_全仓", "选择框_市价下单", "选择框_智能对接", "选择框_钉钉推送"}) {
      auto* box = w.control<QCheckBox>(ticked);
      EXPECT_TRUE(box && box->isChecked()) << ticked;
    }
    click(w.control<QCheckBox>("选择框_止盈止损"));
    type_into(w.control<QLineEdit>("编辑框_止损比例"), "1");
    type_into(w.control<QLineEdit>("编辑框_止盈比例"), "2");
    click(w.control<QCheckBox>("选择框_开反手"));
    EXPECT_FALSE(w.control<QCheckBox>("选择框_不开反手")->isChecked());
    // Never the built-in key: it is all that lets an alert trade.
    type_into(w.control<QLineEdit>("编辑框_通信秘钥"), kCommKey);

    QString shown;
    QString window_name;
    ui.set_modal_handler([&](QDialog& dialog) {
      window_name = dialog.objectName();
      dialog.show();
      if (auto* box = dialog.findChild<QPlainTextEdit*>(QStringLiteral("编辑框_信号"))) shown = box->toPlainText();
      click(dialog.findChild<QPushButton*>(QStringLiteral("超级按钮EX1")));
      dialog.close();
      return int(QDialog::Accepted);
    });
    ui.clear();
    click(w.control<QPushButton>("按钮_保存配置"));
    ui.set_modal_handler(nullptr);
    EXPECT_EQ(window_name, QString::fromUtf8(kSignalCodeWindowName));
    EXPECT_EQ(ui.texts(), std::vector<std::string>{std::string(kCopyDone)});
    copied = QGuiApplication::clipboard()->text();
    EXPECT_EQ(copied, shown);
    EXPECT_TRUE(copied.contains(QStringLiteral(R"("ticker":"BTC-USDT-SWAP","robot_id":"735901")"))) << copied.toStdString();
    EXPECT_TRUE(copied.contains(QStringLiteral("{{strategy.market_position}}")));

    // The account is set up for the coin: net mode, then the leverage.
    ASSERT_SOON(exchange.leverage(kApiKey, kInstrument) == "10");
    EXPECT_EQ(exchange.position_mode(kApiKey), "net_mode");
    const auto leverage = exchange.requests_to("/api/v5/account/set-leverage");
    EXPECT_EQ(leverage.size(), 1u);
    if (!leverage.empty()) {
      EXPECT_NE(leverage[0].body.find(R"("mgnMode":"cross")"), std::string::npos);
    }
  }

  // Step 3: the account's follow cell, then the task in the drop-down.
  void choose_follow(MainWindow& w) {
    click(w, "超级按钮EX3");
    QTableWidget& list = w.account_list();
    ASSERT_SOON(list.rowCount() == 1);
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, list.visualRect(list.model()->index(0, 5)).center());
    QListWidget& dropdown = w.follow_dropdown();
    ASSERT_SOON(dropdown.isVisible());
    const QString title = QString::fromUtf8(kInstrument) + QStringLiteral("秘钥") + QString::fromUtf8(kCommKey);
    // The page reloads the accounts; the drop-down lists the tasks when that
    // is done.
    ASSERT_SOON(dropdown.findItems(title, Qt::MatchExactly).size() == 1);
    const auto found = dropdown.findItems(title, Qt::MatchExactly);
    QTest::mouseClick(dropdown.viewport(), Qt::LeftButton, {}, dropdown.visualItemRect(found[0]).center());
    EXPECT_FALSE(dropdown.isVisible());
    EXPECT_EQ(list.item(0, 5)->text(), title);
    EXPECT_EQ(query(R"(SELECT "documentary" || '/' || "password" AS v FROM "user")"),
              std::string(kInstrument) + "/" + kCommKey);
  }

  // Step 4: 开始接收 on the home page.
  std::uint16_t start_receiving(MainWindow& w) {
    click(w, "按钮_首页");
    click(&w.start_button());
    [&] { ASSERT_SOON(w.stop_button().isEnabled()); }();
    EXPECT_FALSE(w.start_button().isEnabled());
    [&] { ASSERT_SOON(log_text(w).find("已开始接收信号") != std::string::npos); }();
    return w.listening_port();
  }

  // TradingView fills the placeholders of the alert text when the alert
  // fires and posts the result; nothing else changes.
  static std::string fill_like_tradingview(const QString& alert, const char* position, const char* price) {
    std::string text = alert.toStdString();
    const std::pair<std::string_view, std::string> values[] = {
        {"{{strategy.order.price}}", price},
        {"{{strategy.market_position}}", position},
        {"{{time}}", "2026-12-14T09:00:00Z"},
        {"{{strategy.order.contracts}}", "0.02"},
    };
    for (const auto& [placeholder, value] : values)
      for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
    return text;
  }

  static void post_alert(std::uint16_t port, const std::string& body) {
    ASSERT_NE(port, 0);
    test::LoopbackSocket tradingview(port);
    ASSERT_TRUE(tradingview.send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: Go-http-client/1.1\r\n"
                                 "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n" + body));
    EXPECT_EQ(tradingview.read_response().substr(0, 15), "HTTP/1.1 200 OK");
  }

  // The robot's accepted notices whose text holds `part`.
  size_t notices_with(const std::string& part) const {
    size_t n = 0;
    for (const auto& m : robot.accepted())
      if (m.token == kRobotToken && m.content.find(part) != std::string::npos) ++n;
    return n;
  }

  // The task page's first row: profit, commission, last signal.
  struct TaskRow {
    double profit = 0;
    double commission = 0;
    QString signal;
  };
  static TaskRow task_row(MainWindow& w) {
    QTableWidget& list = w.task_list();
    if (list.rowCount() < 1 || !list.item(0, 3)) return {};
    return {list.item(0, 1)->text().toDouble(), list.item(0, 2)->text().toDouble(), list.item(0, 3)->text()};
  }

  // The account's orders placed by the program (not the earlier history).
  std::vector<fake::ExchangeOrder> session_orders() const {
    std::vector<fake::ExchangeOrder> out;
    for (auto& order : exchange.orders(kApiKey))
      if (!history_ids_.count(order.ordId)) out.push_back(order);
    return out;
  }

  std::set<std::string> history_ids_;
  ShortSleeper sleeper_;
  ScopedSleeperOverride short_waits_{sleeper_};
};

TEST_F(FirstSession, FromAnEmptyDatabaseToOrdersAndBackAfterARestart) {
  // --- The first run.
  run_program([&](MainWindow& w) {
    add_account(w);
    if (HasFatalFailure()) return;
    QString alert;
    create_task(w, alert);
    if (HasFailure()) return;
    choose_follow(w);
    if (HasFatalFailure()) return;

    const std::uint16_t port = start_receiving(w);
    // The start notice (the save switched notices on).
    ASSERT_SOON(robot.accepted().size() == size_t{1});

    // Long from flat: a market buy followed up at once, then its protection.
    post_alert(port, fill_like_tradingview(alert, "long", "30000"));
    ASSERT_SOON(exchange.live_algo_orders(kApiKey).size() == 1 && notices_with("成交方向：buy") == 1);
    auto orders = session_orders();
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0].side, "buy");
    EXPECT_EQ(orders[0].sz, "2");  // 0.02 BTC at 0.01 BTC a contract
    EXPECT_EQ(orders[0].ordType, "market");
    EXPECT_EQ(orders[0].tdMode, "cross");
    EXPECT_EQ(orders[0].state, "filled");
    EXPECT_EQ(exchange.live_algo_orders(kApiKey)[0].ordType, "oco");

    // Short with reverse: the long is closed, the short opened and followed
    // up by the watcher, the long's protection replaced by the short's.
    exchange.set_mark_price(kInstrument, 31000);
    post_alert(port, fill_like_tradingview(alert, "short", "31000"));
    ASSERT_SOON(exchange.position(kApiKey, kInstrument) == -2 &&
                                 exchange.live_algo_orders(kApiKey).size() == 1 &&
                                 exchange.live_algo_orders(kApiKey)[0].side == "buy" &&
                                 notices_with("成交方向：sell") == 2);

    // Flat with reverse on: the short is closed and the reverse (a long) is
    // opened, protected again.
    exchange.set_mark_price(kInstrument, 30500);
    post_alert(port, fill_like_tradingview(alert, "flat", "30500"));
    ASSERT_SOON(exchange.position(kApiKey, kInstrument) == 2 && exchange.live_algo_orders(kApiKey).size() == 1 &&
                exchange.live_algo_orders(kApiKey)[0].side == "sell" && notices_with("成交方向：buy") == 3)
        << log_text(w);
    orders = session_orders();
    ASSERT_EQ(orders.size(), 5u);
    for (const auto& order : orders) EXPECT_EQ(order.state, "filled") << order.ordId;
    // One notice for each filled order, all accepted by the account's robot.
    EXPECT_EQ(notices_with("成交方向："), 5u);

    // The task row: the short closes the long at +20, the flat closes the
    // short at +10; fees 0.3 + 0.31 + 0.31 + 0.305 + 0.305.
    // The last fill is credited on the watcher's thread and reaches the row
    // through the window's queue: wait for it, then check the figures.
    click(w, "超级按钮EX1");
    ASSERT_SOON(task_row(w).signal == QStringLiteral("flat") && std::abs(task_row(w).commission - 1.53) < 1e-3)
        << task_row(w).commission;
    EXPECT_NEAR(task_row(w).profit, 30, 1e-3);
    EXPECT_NEAR(task_row(w).commission, 1.53, 1e-3);

    // Step 5: the figures of the home page. Every start of receiving
    // refreshes them from OKX's history: the earlier closes and this
    // session's (+20 and +10).
    click(w, "按钮_首页");
    click(&w.stop_button());
    ASSERT_SOON(w.start_button().isEnabled());
    EXPECT_EQ(w.start_button().text(), QStringLiteral("开始运行"));
    click(&w.start_button());
    ASSERT_SOON(w.today_label().text() == QStringLiteral("42.5") &&
                w.yesterday_label().text() == QStringLiteral("40.25") &&
                w.week_label().text() == QStringLiteral("47.25"))
        << w.today_label().text().toStdString() << " / " << w.yesterday_label().text().toStdString() << " / "
        << w.week_label().text().toStdString();
    EXPECT_TRUE(w.update_time_label().text().startsWith(QStringLiteral("更新时间:")));

    // Step 6: stop, then close with OK (run_program closes the window).
    click(&w.stop_button());
    EXPECT_TRUE(w.start_button().isEnabled());
    ASSERT_SOON(occurrences(log_text(w), "已停止接收信号") == 2);
    ASSERT_SOON(notices_with("已经停止接受信号") == size_t{2});
  });
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(ui.confirmations(), std::vector<std::string>{"确认关闭窗口吗"});
  // Each of the five orders was followed up, and each position protected
  // (the long, the short, the reversed long), all by signed requests.
  size_t follow_ups = 0;
  for (const auto& request : exchange.requests_to("/api/v5/trade/order"))
    if (request.method == "GET") ++follow_ups;
  EXPECT_GE(follow_ups, 5u);
  EXPECT_EQ(exchange.algo_orders(kApiKey).size(), 3u);
  // Every signed request came from korvex-demo and was made for the account.
  ASSERT_GT(exchange.request_count(), 0u);
  for (const auto& request : exchange.requests()) {
    if (request.path.rfind("/api/v5/public/", 0) == 0) continue;
    EXPECT_EQ(request.header("x-simulated-trading"), "1") << request.target;
    EXPECT_EQ(request.header("OK-ACCESS-KEY"), kApiKey) << request.target;
  }
  // The day's log file holds the session's run log.
  const std::string daily = test::read_file(daily_log_path(dir.path(), current_clock().now()));
  for (const char* line : {"==>API正确", "设置持仓杠杠成功", "已开始接收信号", "交易信号：long", "交易信号：short",
                           "交易信号：flat", "[模拟盘A]==>平仓成功", "已停止接收信号"})
    EXPECT_NE(daily.find(line), std::string::npos) << line << " missing from:\n" << daily;
  EXPECT_EQ(daily.substr(daily.size() >= 2 ? daily.size() - 2 : 0), "\r\n");
  // The totals are in pexor.DB.
  EXPECT_EQ(query(R"(SELECT "signal" AS v FROM "transaction")"), "flat");
  EXPECT_NEAR(std::stod(query(R"(SELECT "profit" AS v FROM "transaction")")), 30, 1e-3);
  EXPECT_NEAR(std::stod(query(R"(SELECT "commission" AS v FROM "transaction")")), 1.53, 1e-3);

  // --- Step 7: the program again on the same folder.
  const size_t orders_before = session_orders().size();
  run_program([&](MainWindow& w) {
    click(w, "超级按钮EX3");
    ASSERT_SOON(w.account_list().rowCount() == 1);
    EXPECT_EQ(w.account_list().item(0, 0)->text(), QString::fromUtf8(kAccount));
    EXPECT_EQ(w.account_list().item(0, 5)->text(),
              QString::fromUtf8(kInstrument) + QStringLiteral("秘钥") + QString::fromUtf8(kCommKey));
    click(w, "超级按钮EX1");
    ASSERT_SOON(w.task_list().rowCount() == 1);
    EXPECT_EQ(w.task_list().item(0, 0)->text(), QString::fromUtf8(kInstrument));
    EXPECT_EQ(task_row(w).signal, QStringLiteral("flat"));
    EXPECT_NEAR(task_row(w).profit, 30, 1e-3);
    EXPECT_NEAR(task_row(w).commission, 1.53, 1e-3);

    // The alert text is the task's, from the list; a new alert trades.
    QString alert;
    ui.set_modal_handler([&](QDialog& dialog) {
      if (auto* box = dialog.findChild<QPlainTextEdit*>(QStringLiteral("编辑框_信号"))) alert = box->toPlainText();
      return int(QDialog::Accepted);
    });
    QTableWidget& tasks = w.task_list();
    const QPoint row = tasks.visualRect(tasks.model()->index(0, 0)).center();
    QTest::mouseClick(tasks.viewport(), Qt::LeftButton, {}, row);
    QTest::mouseDClick(tasks.viewport(), Qt::LeftButton, {}, row);
    ui.set_modal_handler(nullptr);
    ASSERT_TRUE(alert.contains(QString::fromUtf8(kCommKey))) << alert.toStdString();

    // No save in this run: the notices follow the ticked 钉钉推送 all the same.
    const size_t fill_notices_before = notices_with("成交方向：");
    const std::uint16_t port = start_receiving(w);
    post_alert(port, fill_like_tradingview(alert, "long", "30500"));
    ASSERT_SOON(session_orders().size() == orders_before + 1 && session_orders().back().state == "filled")
        << log_text(w);
    EXPECT_EQ(session_orders().back().side, "buy");
    ASSERT_SOON(notices_with("成交方向：buy") == 4 && notices_with("成交方向：") == fill_notices_before + 1);
    EXPECT_EQ(exchange.position(kApiKey, kInstrument), 4);
    click(w, "超级按钮EX1");
    ASSERT_SOON(task_row(w).signal == QStringLiteral("long"));
  });
}

}  // namespace
}  // namespace korvex
