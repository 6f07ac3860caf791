/*
 * Tests of the main window, driven as a user would drive it through the GuiTest fixture. Each test
 * fills pexor.DB, opens the window and clicks its named controls through the MainWindowTest
 * helpers. It then checks what followed in several places: the widgets, the globals g_receiving,
 * g_accounts, g_tasks and g_dingtalk_push, the database rows read back by query, the boxes
 * RecordingUiSeam recorded, and the requests the fake exchange and robot received. Several steps
 * finish on the window thread after a click returns, so those checks poll with wait_for rather
 * than read at once. Tests that rebuild the window in a loop clear the global records themselves,
 * as the fixture's TearDown does between tests.
 */
#include "app/gui/main_window.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

#include <thread>

#include "app/gui/control_table.h"
#include "app/store.h"
#include "gui_fixture.h"
#include "support/loopback_socket.h"
#include "trading/dingtalk.h"
#include "trading/run_log.h"
#include "trading/webhook_listener.h"
#include "util/clock.h"

namespace korvex {
namespace {

// Helpers for reading and driving an open window; every helper except cell and count_of
// dereferences window, so open_window must come first.
class MainWindowTest : public test::GuiTest {
 protected:
  // Looks the button up by its control name; a name the window does not know records a failure
  // that carries that name.
  QPushButton& button(const char* name) {
    QPushButton* b = window->control<QPushButton>(name);
    EXPECT_NE(b, nullptr) << name;
    return *b;
  }
  // QTest::mouseClick without a position presses and releases at the widget's centre, so the click
  // reaches the button's own handler.
  void click(const char* name) { QTest::mouseClick(&button(name), Qt::LeftButton); }
  // "alice" follows the task "tv-key" on BTC-USDT-SWAP and is known to the
  // exchange; the window is open and receiving.
  void open_receiving_for_alice() {
    // Alice's documentary and password columns name the task added below, and her keys are the
    // ones the exchange account accepts.
    add_user("alice", "BTC-USDT-SWAP", "tv-key");
    exchange.add_account("alice-key", "alice-secret", "alice-pass");
    add_task("BTC-USDT-SWAP", "tv-key");
    open_window();
    // The ASSERT below returns only from this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    click("按钮_开始");
    ASSERT_EQ(g_receiving.load(), 1);
  }
  // A table's mouse events go to its viewport, so the cell's visual rect, already in viewport
  // coordinates, gives the point; the cell must be on screen.
  static void click_cell(QTableWidget& list, int row, int column) {
    const QRect cell = list.visualRect(list.model()->index(row, column));
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, cell.center());
  }
  // A cell without an item reads as an empty string, so a check against "" cannot tell an empty
  // item from a missing one.
  static QString cell(const QTableWidget& list, int row, int column) {
    const QTableWidgetItem* item = list.item(row, column);
    return item ? item->text() : QString();
  }
  std::string log_text() const { return window->small_log().toPlainText().toStdString(); }
  // Counts non-overlapping matches: searching "aaaa" for "aa" finds index 0, resumes at 2, finds
  // it again, and gives 2.
  static size_t count_of(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
  }
  // Opens the account page and waits for the accounts of the database.
  void open_account_page(int rows) {
    // The account list is filled after the click returns, so the row count is polled until it
    // reaches the database's count.
    click("超级按钮EX3");
    ASSERT_TRUE(wait_for([&] { return window->account_list().rowCount() == rows; }));
  }
};

// A freshly opened window matches its control table, shows the home page, has no visible tab bar,
// and its timer is still idle.
TEST_F(MainWindowTest, InventoryMatchesTheTable) {
  MainWindow& w = open_window();
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Korvex"));
  EXPECT_EQ(w.geometry(), QRect(50, 50, 431, 771));
  // compare_with_table lists each difference as text, and the list is printed on failure.
  const std::vector<std::string> differences = compare_with_table(w.root(), MainWindow::control_table());
  EXPECT_TRUE(differences.empty()) << ::testing::PrintToString(differences);

  // Five pages, switched by the buttons only.
  EXPECT_EQ(w.tab().count(), 5);
  EXPECT_FALSE(w.tab().tabBar()->isVisible());
  EXPECT_EQ(w.tab().currentIndex(), MainWindow::kHomePage);
  EXPECT_FALSE(w.main_timer().isActive());

  struct ListCase {
    QTableWidget* list;
    std::span<const ListColumn> columns;
    const char* page_button;
  };
  // Each list's page is opened first: column widths and the viewport width are only laid out once
  // the list is visible.
  for (const ListCase& c : {ListCase{&w.account_list(), MainWindow::account_columns(), "超级按钮EX3"},
                            ListCase{&w.task_list(), MainWindow::task_columns(), "超级按钮EX1"}}) {
    click(c.page_button);
    ASSERT_TRUE(c.list->isVisible());
    ASSERT_EQ(c.list->columnCount(), static_cast<int>(c.columns.size()));
    // The last column with a positive width is stretched to fill, so it is left out of the exact
    // check; widths {100, 0, 80, 0} give last_shown 2, and only column 0 is compared exactly.
    int last_shown = -1;
    for (int i = 0; i < c.list->columnCount(); ++i)
      if (c.columns[i].width > 0) last_shown = i;
    for (int i = 0; i < c.list->columnCount(); ++i) {
      SCOPED_TRACE(c.columns[i].title);
      EXPECT_EQ(c.list->horizontalHeaderItem(i)->text(), QString::fromUtf8(c.columns[i].title));
      // A width of 0 in the column table means the column is hidden.
      EXPECT_EQ(c.list->isColumnHidden(i), c.columns[i].width == 0);
      if (c.columns[i].width > 0 && i != last_shown) {
        EXPECT_EQ(c.list->columnWidth(i), c.columns[i].width);
      }
    }
    // The last shown column ends where the list does: nothing to scroll.
    EXPECT_EQ(c.list->horizontalHeader()->length(), c.list->viewport()->width());
    EXPECT_EQ(c.list->horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(c.list->rowCount(), 0);
  }
  // Opening the window and switching pages raises no box.
  EXPECT_TRUE(ui.boxes().empty());
}

TEST_F(MainWindowTest, PageButtonsAndTheSmallLogBoxSwitchPages) {
  MainWindow& w = open_window();
  const struct {
    const char* button;
    int page;
  } cases[] = {{"超级按钮EX2", MainWindow::kSettingsPage},
               {"超级按钮EX3", MainWindow::kAccountPage},
               {"超级按钮EX1", MainWindow::kTaskPage},
               {"按钮_首页", MainWindow::kHomePage}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.button);
    click(c.button);
    EXPECT_EQ(w.tab().currentIndex(), c.page);
  }
  // A click on the small log's viewport, at its centre, opens the log page.
  QTest::mouseClick(w.small_log().viewport(), Qt::LeftButton);
  EXPECT_EQ(w.tab().currentIndex(), MainWindow::kLogPage);
}

// Start checks for accounts first, then tasks; each missing one shows a box and switches to the
// page where it is added.
TEST_F(MainWindowTest, StartNeedsAnAccountAndATask) {
  MainWindow& w = open_window();
  click("按钮_开始");
  EXPECT_EQ(ui.texts(), std::vector<std::string>{"请先添加API"});
  EXPECT_EQ(ui.boxes()[0].title, "信息：");
  EXPECT_EQ(w.tab().currentIndex(), MainWindow::kAccountPage);

  // An account added meanwhile is found by the reload the button waits for.
  ui.clear();
  // Alice is written straight into the database after the window opened, so only a reload could
  // find her.
  add_user("alice");
  click("按钮_开始");
  EXPECT_EQ(ui.texts(), std::vector<std::string>{"请先添加任务"});
  EXPECT_EQ(w.tab().currentIndex(), MainWindow::kSettingsPage);
  EXPECT_EQ(w.account_list().rowCount(), 1);
  EXPECT_EQ(cell(w.account_list(), 0, 0), "alice");

  for (std::string line : {"已开始接收信号"}) EXPECT_EQ(log_text().find(line), std::string::npos);
  // After both refusals nothing runs: receiving is off, the start button stays usable, and the
  // timer never started.
  EXPECT_EQ(g_receiving.load(), 0);
  EXPECT_TRUE(w.start_button().isEnabled());
  EXPECT_FALSE(w.main_timer().isActive());
}

// Two rounds show that a stop leaves the window in a state that starts again exactly like the
// first time.
TEST_F(MainWindowTest, StartStopAndStartAgain) {
  add_user("alice");
  add_task("BTC-USDT-SWAP", "k1");
  MainWindow& w = open_window();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    click("按钮_开始");
    EXPECT_TRUE(ui.boxes().empty());
    EXPECT_EQ(g_receiving.load(), 1);
    EXPECT_FALSE(w.start_button().isEnabled());
    EXPECT_TRUE(w.stop_button().isEnabled());
    EXPECT_TRUE(w.main_timer().isActive());
    // The main timer ticks every 100000 ms once started.
    EXPECT_EQ(w.main_timer().interval(), 100000);
    // The fixture sets listen_port to 0, so the listener takes a free port and reports it here.
    ASSERT_NE(w.listening_port(), 0);
    {
      // The webhook answers.
      test::LoopbackSocket client(w.listening_port());
      // A raw HTTP GET proves the listener answers on the reported port.
      ASSERT_TRUE(client.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      EXPECT_EQ(client.read_response().rfind("HTTP/1.1 200 OK", 0), 0u);
    }
    click("按钮_停止");
    EXPECT_EQ(g_receiving.load(), 0);
    EXPECT_EQ(w.listening_port(), 0);
    EXPECT_TRUE(w.start_button().isEnabled());
    // After a stop the button reads "开始运行", unlike the "开始接收" a window shows before its first
    // start.
    EXPECT_EQ(w.start_button().text(), "开始运行");
    EXPECT_FALSE(w.stop_button().isEnabled());
    EXPECT_TRUE(w.main_timer().isActive()) << "the main timer goes on ticking";
  }
  // Log entries reach the box asynchronously, so both stops are awaited before the text is read.
  ASSERT_TRUE(wait_for([&] { return count_of(log_text(), "已停止接收信号") == 2; }));
  const std::string log = log_text();
  EXPECT_EQ(count_of(log, "[初始信息]==>已开始接收信号"), 2u);
  // Newest first.
  EXPECT_LT(log.find("已停止接收信号"), log.find("已开始接收信号"));
}

// A second listener in this process takes a free port, and the window is told to listen on that
// same port.
TEST_F(MainWindowTest, AStartOnATakenPortChangesNothingButTheLog) {
  add_user("alice", "", "", "robot-token");
  add_task("BTC-USDT-SWAP", "k1");
  // With push on, a successful start would notify the robot; the check below proves a refused
  // start sends nothing.
  g_dingtalk_push = 1;
  WebhookListener other;
  ASSERT_TRUE(other.start_http_listener(0));
  options.listen_port = other.port();
  MainWindow& w = open_window();

  click("按钮_开始");
  EXPECT_EQ(ui.texts(), std::vector<std::string>{"端口已占用，请勿重复开启"});
  EXPECT_EQ(g_receiving.load(), 0);
  EXPECT_TRUE(w.start_button().isEnabled());
  EXPECT_EQ(w.start_button().text(), "开始接收");
  EXPECT_FALSE(w.stop_button().isEnabled());
  EXPECT_FALSE(w.main_timer().isActive());
  // The socket error text reaches the log after the box, so it is polled for.
  ASSERT_TRUE(wait_for([&] { return log_text().find("Address already in use") != std::string::npos; }));
  // A refused start is announced nowhere.
  EXPECT_EQ(log_text().find("已开始接收信号"), std::string::npos);
  // The holder is this test's process; the line says what to do.
  EXPECT_NE(log_text().find("（进程号" + std::to_string(::getpid()) + "）。请关闭该程序"), std::string::npos) << log_text();
  // Every sender has to finish first, or a late notice could arrive after the robot was found
  // empty.
  wait_senders_done();
  EXPECT_TRUE(robot.accepted().empty());

  // Once the port is free the same start is announced.
  other.stop_http_listener();
  // The same options and click succeed once the port is free, and now the robot is told.
  click("按钮_开始");
  ASSERT_EQ(g_receiving.load(), 1);
  ASSERT_TRUE(robot.wait_for_messages(1));
  EXPECT_NE(robot.accepted()[0].content.find("Korvex已经开始运行！"), std::string::npos);
  EXPECT_TRUE(wait_for([&] { return log_text().find("已开始接收信号") != std::string::npos; }));
}

// Two clicks on start produce one start, one log line, one notice and no box.
TEST_F(MainWindowTest, ADoubleClickOnStartStartsOnce) {
  add_user("alice", "", "", "robot-token");
  add_task("BTC-USDT-SWAP", "k1");
  g_dingtalk_push = 1;
  MainWindow& w = open_window();
  // The second click lands while the first waits for its account reload.
  bool second_seen = false;
  // A zero-time timer runs the next time the event loop turns, which here is while the first click
  // is still inside its handler; second_seen records that the button was already disabled, and a
  // disabled widget ignores the click.
  QTimer::singleShot(0, [&] {
    second_seen = !w.start_button().isEnabled();
    click("按钮_开始");
  });
  click("按钮_开始");
  EXPECT_TRUE(second_seen);
  ASSERT_EQ(g_receiving.load(), 1);
  EXPECT_TRUE(ui.texts().empty());
  ASSERT_TRUE(wait_for([&] { return log_text().find("已开始接收信号") != std::string::npos; }));
  const std::string log = log_text();
  // A first match equal to the last match, after the wait above found one, means exactly one start
  // line.
  EXPECT_EQ(log.find("已开始接收信号"), log.rfind("已开始接收信号"));
  EXPECT_EQ(log.find("无法监听"), std::string::npos);
  // The notifier must be idle before the robot's count is read, or the second click's notice could
  // still be on its way.
  ASSERT_TRUE(dingtalk_notifier().wait_idle(std::chrono::seconds(10)));
  EXPECT_EQ(robot.accepted().size(), 1u);
  EXPECT_FALSE(w.start_button().isEnabled());
  EXPECT_TRUE(w.stop_button().isEnabled());
}

// Each round rebuilds the window and clears the records so that the page opens as it would on a
// program start.
TEST_F(MainWindowTest, StartAndStopNoticesFollowThePushBoxAtTheStart) {
  add_user("alice", "", "", "robot-token");
  add_task("BTC-USDT-SWAP", "k1");
  for (int push : {0, 1}) {
    SCOPED_TRACE(push);
    robot.clear();
    window.reset();
    g_accounts.clear();
    g_tasks.clear();
    // The switch as the last save (or the program's start) left it is the
    // opposite of what the page shows: the page wins.
    g_dingtalk_push = 1 - push;
    MainWindow& w = open_window();
    auto* box = w.control<QCheckBox>("选择框_钉钉推送");
    ASSERT_NE(box, nullptr);
    // The box is ticked on open whatever g_dingtalk_push held before.
    EXPECT_TRUE(box->isChecked());  // ticked when the page opens
    box->setChecked(push == 1);
    click("按钮_开始");
    // Start copies the box's state into g_dingtalk_push.
    EXPECT_EQ(g_dingtalk_push, push);
    ASSERT_EQ(g_receiving.load(), 1);
    click("按钮_停止");
    EXPECT_EQ(w.listening_port(), 0);
    ASSERT_TRUE(dingtalk_notifier().wait_idle(std::chrono::seconds(10)));
    const auto accepted = robot.accepted();
    if (push == 0) {
      // With push off, the robot receives nothing at all, not even a refused message.
      EXPECT_TRUE(robot.messages().empty());
      continue;
    }
    // With push on there are exactly two notices, the start and then the stop, in that order.
    ASSERT_EQ(accepted.size(), 2u);
    EXPECT_EQ(accepted[0].content.rfind("量化运行提醒：", 0), 0u);
    EXPECT_EQ(accepted[1].content.rfind("量化运行提醒：", 0), 0u);
    EXPECT_NE(accepted[1].content.find("账号备注:alice\r\n已经停止接受信号"), std::string::npos);
  }
}

// Each case pairs a drop-down item with the documentary and password it stores and the cell text a
// reload shows. In these cases a reload shows documentary, "秘钥" and password joined, e.g.
// "ETH-USDT-SWAP" + "秘钥" + "k2", while an empty documentary shows "请选择交易对".
TEST_F(MainWindowTest, FollowChoiceReachesRecordCellAndDatabase) {
  add_user("alice");
  add_task("BTC-USDT-SWAP", "k1");
  add_task("ETH-USDT-SWAP", "k2");
  const struct {
    const char* item;
    const char* documentary;
    const char* password;
    const char* cell_after_load;
  } cases[] = {
      {"ETH-USDT-SWAP秘钥k2", "ETH-USDT-SWAP", "k2", "ETH-USDT-SWAP秘钥k2"},
      {"点我接收所有信号", "点我接收所有信号", "", "点我接收所有信号秘钥"},
      {"点我不跟单", "", "", "请选择交易对"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    window.reset();
    g_accounts.clear();
    g_tasks.clear();
    MainWindow& w = open_window();
    open_account_page(1);
    // Four items: the two tasks plus the two fixed choices that the cases find by text.
    ASSERT_EQ(w.follow_dropdown().count(), 4);
    EXPECT_EQ(w.follow_dropdown().item(0)->text(), "BTC-USDT-SWAP秘钥k1");
    EXPECT_EQ(w.follow_dropdown().item(3)->text(), "点我接收所有信号");

    // Column 5 is the follow column, the only one that opens the drop-down.
    click_cell(w.account_list(), 0, 5);
    ASSERT_TRUE(w.follow_dropdown().isVisible());
    const auto items = w.follow_dropdown().findItems(QString::fromUtf8(c.item), Qt::MatchExactly);
    ASSERT_EQ(items.size(), 1);
    // The item is clicked at its centre in the drop-down's viewport, as a user would pick it.
    QTest::mouseClick(w.follow_dropdown().viewport(), Qt::LeftButton, {},
                      w.follow_dropdown().visualItemRect(items[0]).center());
    EXPECT_FALSE(w.follow_dropdown().isVisible());
    EXPECT_EQ(cell(w.account_list(), 0, 5), QString::fromUtf8(c.item));
    // A pick also clears the row selection.
    EXPECT_TRUE(w.account_list().selectionModel()->selectedRows().isEmpty());
    // g_accounts is keyed from 1 in load order, so 1 is alice, the only account.
    EXPECT_EQ(g_accounts.at(1)->documentary, c.documentary);
    EXPECT_EQ(g_accounts.at(1)->password, c.password);
    EXPECT_EQ(query(R"(SELECT "documentary" AS v FROM "user")"), c.documentary);
    EXPECT_EQ(query(R"(SELECT "password" AS v FROM "user")"), c.password);

    // What a fresh start shows.
    window.reset();
    g_accounts.clear();
    open_window();
    open_account_page(1);
    EXPECT_EQ(cell(window->account_list(), 0, 5), QString::fromUtf8(c.cell_after_load));
  }
}

TEST_F(MainWindowTest, TheFollowPopupNeedsTasksAndTheFollowColumn) {
  add_user("alice");
  MainWindow& w = open_window();
  open_account_page(1);
  click_cell(w.account_list(), 0, 5);
  // With no task loaded, a click on the follow column opens nothing.
  EXPECT_FALSE(w.follow_dropdown().isVisible()) << "no task loaded";

  add_task("BTC-USDT-SWAP", "k1");
  // The task was added to the database after the window opened, so it is loaded explicitly here.
  w.load_tasks_here();
  click_cell(w.account_list(), 0, 0);
  EXPECT_FALSE(w.follow_dropdown().isVisible()) << "another column";
  click_cell(w.account_list(), 0, 5);
  EXPECT_TRUE(w.follow_dropdown().isVisible());
  // Opened at the clicked point.
  const QRect cell_rect = w.account_list().visualRect(w.account_list().model()->index(0, 5));
  const QPoint clicked = w.account_list().viewport()->mapToGlobal(cell_rect.center());
  // The popup's top-left corner is the clicked point in global coordinates, and its size is fixed
  // at 200 by 200.
  EXPECT_EQ(w.follow_dropdown().geometry().topLeft(), clicked);
  EXPECT_EQ(w.follow_dropdown().size(), QSize(200, 200));
  w.follow_dropdown().hide();
}

TEST_F(MainWindowTest, DeletingAnAccountRemovesRowRecordAndDatabaseRow) {
  add_user("alice");
  add_user("bob");
  MainWindow& w = open_window();
  open_account_page(2);
  // The secrets stay in the records; their cells are empty.
  for (int column = 1; column <= 4; ++column) EXPECT_EQ(cell(w.account_list(), 0, column), "") << column;
  EXPECT_EQ(g_accounts.at(1)->Skey, "alice-secret");
  EXPECT_EQ(cell(w.account_list(), 0, 6).toStdString(), g_accounts.at(1)->id);
  // Nothing selected: nothing happens.
  click("按钮_导入系统1");
  EXPECT_EQ(w.account_list().rowCount(), 2);

  // Clicking row 0 selects alice.
  click_cell(w.account_list(), 0, 0);
  click("按钮_导入系统1");
  EXPECT_EQ(w.account_list().rowCount(), 1);
  EXPECT_EQ(cell(w.account_list(), 0, 0), "bob");
  EXPECT_EQ(g_accounts.size(), 1u);
  EXPECT_EQ(query(R"(SELECT COUNT(*) AS v FROM "user")"), "1");
  EXPECT_EQ(query(R"(SELECT "name" AS v FROM "user")"), "bob");
  EXPECT_TRUE(ui.boxes().empty());
}

// Deleting a task resets every account that followed it in one step, in the list, the records and
// the database.
TEST_F(MainWindowTest, DeletingATaskReleasesEveryFollowerAtOnce) {
  add_user("alice", "BTC-USDT-SWAP", "k1");
  add_user("bob", "BTC-USDT-SWAP", "k1");
  add_user("carol", "ETH-USDT-SWAP", "k2");
  add_task("BTC-USDT-SWAP", "k1");
  add_task("ETH-USDT-SWAP", "k2");
  MainWindow& w = open_window();
  open_account_page(3);
  ASSERT_EQ(w.task_list().rowCount(), 2);
  // Two tasks plus the two fixed choices.
  ASSERT_EQ(w.follow_dropdown().count(), 4);

  click("超级按钮EX1");
  // Row 0 is the BTC task, added first.
  click_cell(w.task_list(), 0, 0);
  click("超级按钮EX4");
  EXPECT_EQ(w.task_list().rowCount(), 1);
  EXPECT_EQ(cell(w.task_list(), 0, 0), "ETH-USDT-SWAP");
  EXPECT_EQ(g_tasks.size(), 1u);
  EXPECT_EQ(query(R"(SELECT COUNT(*) AS v FROM "transaction")"), "1");
  // Alice and bob followed k1, so both rows fall back to "请选择跟单币种秘钥", while carol still follows
  // k2.
  for (int row : {0, 1}) EXPECT_EQ(cell(w.account_list(), row, 5), "请选择跟单币种秘钥");
  EXPECT_EQ(cell(w.account_list(), 2, 5), "ETH-USDT-SWAP秘钥k2");
  EXPECT_EQ(query(R"(SELECT COUNT(*) AS v FROM "user" WHERE "documentary" = '请选择跟单币种' AND "password" = '')"),
            "2");
  // The drop-down no longer offers the deleted task.
  ASSERT_TRUE(wait_for([&] { return w.follow_dropdown().count() == 3; }));
  EXPECT_EQ(w.follow_dropdown().item(0)->text(), "ETH-USDT-SWAP秘钥k2");
  EXPECT_TRUE(ui.boxes().empty());
}

// For each list, a select followed by a full double-click on its delete button removes one row
// only, and leaves nothing selected.
TEST_F(MainWindowTest, ADoubleClickOnADeleteButtonDeletesOneRow) {
  for (const char* name : {"alice", "bob", "carol"}) add_user(name);
  for (const char* coin : {"BTC-USDT-SWAP", "ETH-USDT-SWAP", "LTC-USDT-SWAP"}) add_task(coin, "k1");
  MainWindow& w = open_window();
  open_account_page(3);
  ASSERT_EQ(w.task_list().rowCount(), 3);
  const struct {
    const char* page;
    QTableWidget* list;
    const char* button;
    const char* table;
  } lists[] = {
      {"超级按钮EX3", &w.account_list(), "按钮_导入系统1", "user"},
      {"超级按钮EX1", &w.task_list(), "超级按钮EX4", "transaction"},
  };
  for (const auto& l : lists) {
    SCOPED_TRACE(l.button);
    click(l.page);
    click_cell(*l.list, 1, 0);
    // The chosen row's text is kept to prove that exactly this row went.
    const QString second = cell(*l.list, 1, 0);
    ASSERT_EQ(l.list->selectionModel()->selectedRows().size(), 1);
    // As the window system delivers a double-click: press, release, the
    // double-click event (a second press to a button), release.
    QTest::mouseClick(&button(l.button), Qt::LeftButton);
    QTest::mouseDClick(&button(l.button), Qt::LeftButton);
    QTest::mouseRelease(&button(l.button), Qt::LeftButton);
    EXPECT_EQ(l.list->rowCount(), 2);
    EXPECT_EQ(query(std::string(R"(SELECT COUNT(*) AS v FROM ")") + l.table + "\""), "2");
    // The row gone is the chosen one; nothing is chosen now.
    EXPECT_EQ(l.list->findItems(second, Qt::MatchExactly).size(), 0);
    EXPECT_TRUE(l.list->selectionModel()->selectedRows().isEmpty());
    // A later click with nothing selected removes nothing more.
    click(l.button);
    EXPECT_EQ(l.list->rowCount(), 2);
  }
}

// Records whose id was cleared after loading are kept on delete: one failure box per list, and no
// row leaves either the lists or the database.
TEST_F(MainWindowTest, ARowWithoutIdIsNotDeleted) {
  add_user("alice");
  add_task("BTC-USDT-SWAP", "k1");
  MainWindow& w = open_window();
  open_account_page(1);
  g_accounts.at(1)->id.clear();
  g_tasks.at(1)->id.clear();
  click_cell(w.account_list(), 0, 0);
  click("按钮_导入系统1");
  click("超级按钮EX1");
  click_cell(w.task_list(), 0, 0);
  click("超级按钮EX4");
  EXPECT_EQ(ui.count("删除失败，请刷新数据"), 2u);
  EXPECT_EQ(w.account_list().rowCount(), 1);
  EXPECT_EQ(w.task_list().rowCount(), 1);
  EXPECT_EQ(query(R"(SELECT COUNT(*) AS v FROM "user")"), "1");
  EXPECT_EQ(query(R"(SELECT COUNT(*) AS v FROM "transaction")"), "1");
}

// A missing database raises one box when the window opens; later clicks that would read the
// database raise no second box, and the file is never created.
TEST_F(MainWindowTest, AMissingDatabaseIsReportedOnce) {
  std::filesystem::remove(database_path());
  MainWindow& w = open_window();
  // The runtime's text, then the reason naming the file.
  const std::string shown = "连接SQLite数据库错误！请检查。\n无法打开" + database_path().string() + "（unable to open database file）";
  EXPECT_EQ(ui.count(shown), 1u);
  EXPECT_EQ(ui.boxes()[0].title, "系统提示");
  click("按钮_开始");
  click("超级按钮EX3");
  EXPECT_EQ(ui.count(shown), 1u);
  EXPECT_EQ(w.account_list().rowCount(), 0);
  EXPECT_FALSE(std::filesystem::exists(database_path())) << "never created";
}

// A long alert posted to the listener fills the task row's signal and commission without a close.
TEST_F(MainWindowTest, AnAlertTradedThroughTheListenerUpdatesTheTaskAtOnce) {
  // The instrument sets contract value 0.01 BTC, lot size 1 and mark price 30000, the numbers the
  // fee check below uses.
  exchange.add_instrument("BTC-USDT-SWAP", /*ctVal=*/0.01, /*lotSz=*/1, /*mark=*/30000);
  ASSERT_NO_FATAL_FAILURE(open_receiving_for_alice());
  MainWindow& w = *window;
  click("超级按钮EX1");
  ASSERT_TRUE(wait_for([&] { return w.task_list().rowCount() == 1; }));

  ASSERT_EQ(test::post_alert(w.listening_port(), test::kLongAlert).rfind("HTTP/1.1 200 OK", 0), 0u);

  // The fill is credited by the follow-up, which may end after the action.
  // 2 contracts of 0.01 BTC at 30000 cost a fee of 0.05 %.
  ASSERT_TRUE(wait_for([&] { return cell(w.task_list(), 0, 3) == "long" && cell(w.task_list(), 0, 2) == "0.3"; },
                       10000))
      << log_text();
  EXPECT_EQ(cell(w.task_list(), 0, 1), "0");
  // The database catches up with the row later than the list does, so it is polled separately.
  ASSERT_TRUE(wait_for([&] {
    return query(R"(SELECT "signal" AS v FROM "transaction")") == "long" &&
           query(R"(SELECT "commission" AS v FROM "transaction")") == "0.3";
  }));
  EXPECT_EQ(query(R"(SELECT "profit" AS v FROM "transaction")"), "0");
  EXPECT_TRUE(w.isVisible()) << "saved before any close";
}

// Cancel on the close box leaves receiving, the open database and the unsaved values as they were;
// OK stops, saves the tasks, writes the day's log and closes the database.
TEST_F(MainWindowTest, CloseWithCancelWritesNothingAndWithOkSavesAndClosesTheDatabase) {
  add_user("alice");
  add_task("BTC-USDT-SWAP", "k1");
  MainWindow& w = open_window();
  click("按钮_开始");
  ASSERT_EQ(g_receiving.load(), 1);
  {
    // The task is changed under its own mutex, since other threads read the same record.
    auto task = g_tasks.at(1);
    std::lock_guard lock(task->mu);
    task->profit = 12.5f;
    task->commission = 0.25f;
    task->signal = "short";
  }

  ui.set_confirm_answer(false);
  EXPECT_FALSE(w.close());
  EXPECT_TRUE(w.isVisible());
  EXPECT_EQ(g_receiving.load(), 1);
  EXPECT_TRUE(w.store().database_open());
  // The row as add_task wrote it has no profit; the value set above is only in memory.
  EXPECT_EQ(query(R"(SELECT "profit" AS v FROM "transaction")"), "");
  // No day's file (the run log's journal may already lie in 日志).
  std::error_code no_folder;
  // The error_code form gives an empty iteration when 日志 does not exist yet, instead of throwing.
  for (const auto& file : std::filesystem::directory_iterator(dir.path() / "日志", no_folder))
    EXPECT_NE(file.path().extension(), ".txt") << file.path();

  ui.set_confirm_answer(true);
  EXPECT_TRUE(w.close());
  EXPECT_FALSE(w.isVisible());
  // Each of the two close attempts asked the same question.
  EXPECT_EQ(ui.confirmations(), (std::vector<std::string>{"确认关闭窗口吗", "确认关闭窗口吗"}));
  EXPECT_EQ(g_receiving.load(), 0);
  EXPECT_EQ(w.listening_port(), 0);
  EXPECT_FALSE(w.store().database_open());
  // 12.5 and 0.25 are exact in a float, so their text in the database compares exactly.
  EXPECT_EQ(query(R"(SELECT "profit" AS v FROM "transaction")"), "12.5");
  EXPECT_EQ(query(R"(SELECT "commission" AS v FROM "transaction")"), "0.25");
  EXPECT_EQ(query(R"(SELECT "signal" AS v FROM "transaction")"), "short");
  // The day's log file holds the run log up to the stop that closing made.
  const std::filesystem::path log_folder = dir.path() / "日志";
  ASSERT_TRUE(std::filesystem::is_directory(log_folder));
  std::string saved;
  // Every file is read, since the day's file name depends on the date.
  for (const auto& file : std::filesystem::directory_iterator(log_folder)) saved += test::read_file(file.path());
  EXPECT_NE(saved.find("[初始信息]==>已停止接收信号\r\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("[初始信息]==>已开始接收信号\r\n"), std::string::npos);
}

// OK pressed while an alert's conversion gets no answer: the close ends, the
// alert never trades, and the day's file names it for its account.
TEST_F(MainWindowTest, ACloseDuringASilentConversionNamesTheAlertInTheDaysFile) {
  // Closing while an alert's conversion request hangs drops the alert before it trades, and the
  // day's file records it for its account.
  ASSERT_NO_FATAL_FAILURE(open_receiving_for_alice());
  MainWindow& w = *window;
  exchange.set_fault("/api/v5/public/convert-contract-coin", fake::Fault::silence);
  const std::string alert =
      R"({"robot_id":"tv-key","ticker":"BTC-USDT-SWAP","trade_qty":"0.02","order_action":"long",)"
      R"("order_price":"30000","exchange":"0","BillingRules":"1","ordType":"market","tdMode":"cross"})";
  ASSERT_EQ(test::post_alert(w.listening_port(), alert).rfind("HTTP/1.1 200 OK", 0), 0u);
  // The request has to have reached the exchange first, so the alert is in flight when the close
  // starts.
  ASSERT_SOON(!exchange.requests_to("/api/v5/public/convert-contract-coin").empty());

  ui.set_confirm_answer(true);
  EXPECT_TRUE(w.close());
  EXPECT_FALSE(w.store().database_open());
  std::string saved;
  for (const auto& file : std::filesystem::directory_iterator(dir.path() / "日志")) saved += test::read_file(file.path());
  // The line names the account, the action and the coin of the dropped alert.
  EXPECT_NE(saved.find("[alice]==>\r\n程序关闭，交易信号未执行：long\r\n交易币种：BTC-USDT-SWAP"), std::string::npos)
      << saved;
  // No order request reached the exchange, and alice has no order there.
  EXPECT_TRUE(exchange.requests_to("/api/v5/trade/order").empty());
  EXPECT_TRUE(exchange.orders("alice-key").empty());
}

// Picking an account in the choice fills the day, yesterday and week labels from its record, while
// an item whose id matches no record changes nothing.
TEST_F(MainWindowTest, TheAccountChoiceShowsTheChosenAccountAndIgnoresAStaleItem) {
  add_user("alice");
  add_user("bob");
  MainWindow& w = open_window();
  open_account_page(2);
  {
    auto bob = g_accounts.at(2);
    std::lock_guard lock(bob->mu);
    // Set under the record's mutex, as other threads share it.
    bob->pnl_today = "12.5";
  }
  QComboBox& choice = w.account_choice();
  // The item's data is the record id as text; 999 matches no loaded account.
  choice.addItem("ghost", QString("999"));
  choice.addItem("bob", QString::fromStdString(g_accounts.at(2)->id));
  choice.show();
  w.today_label().setText("x");

  choice.setCurrentIndex(0);
  EXPECT_EQ(w.today_label().text(), "x") << "the ghost's item does nothing";
  choice.setCurrentIndex(1);
  EXPECT_EQ(w.today_label().text(), "12.5");
  // Bob has no other values set, and both labels show 0.00.
  EXPECT_EQ(w.yesterday_label().text(), "0.00");
  EXPECT_EQ(w.week_label().text(), "0.00");
}

// 8 threads × 50 entries give 400 entries, and both boxes must show all of them, identically and
// newest first.
TEST_F(MainWindowTest, BothLogBoxesShowEveryEntryNewestFirst) {
  MainWindow& w = open_window();
  // Each box's copy of an entry reads the clock: a clock that stands still
  // keeps a second's turn between the two reads from telling them apart.
  ManualClock clock{std::chrono::system_clock::now()};
  ScopedClockOverride fixed_time(clock);
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([t] {
      // Every entry goes to box 0, so each is tagged with the "[初始信息]==>" prefix the checks below
      // count.
      for (int k = 0; k < kEach; ++k) append_log(0, "t" + std::to_string(t) + "-" + std::to_string(k) + ";");
    });
  }
  for (auto& thread : writers) thread.join();
  // Each box is filled by a step of its own on the window thread: both are
  // waited for before either is read.
  const auto holds_all = [&](const QPlainTextEdit& box) {
    return count_of(box.toPlainText().toStdString(), "[初始信息]==>") == kThreads * kEach;
  };
  ASSERT_TRUE(wait_for([&] { return holds_all(w.small_log()) && holds_all(w.large_log()); }, 20000))
      << "the boxes never held every entry";
  const std::string small = log_text();
  EXPECT_EQ(w.large_log().toPlainText().toStdString(), small);
  // The text reads as the entries were written, with plain line breaks.
  EXPECT_EQ(small.find("\u2028"), std::string::npos);
  // Each of the 400 entries starts after a line break and ends with ";" and an empty line.
  EXPECT_EQ(count_of(small, "\n[初始信息]==>t"), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(count_of(small, ";\n\n"), static_cast<size_t>(kThreads * kEach));
  for (int t = 0; t < kThreads; ++t) {
    const std::string tag = "t" + std::to_string(t) + "-";
    // Within each writer, entry 49 comes before entry 0, so every thread's entries read newest
    // first.
    EXPECT_LT(small.find(tag + std::to_string(kEach - 1) + ";"), small.find(tag + "0;"));
  }
}

}  // namespace
}  // namespace korvex
