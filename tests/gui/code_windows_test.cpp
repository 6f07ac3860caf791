// The alert-code windows: what they show, what their copy buttons copy, and
// the double-click on a task row that opens them.
#include "app/gui/code_windows.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QtTest/QTest>

#include <string>
#include <vector>

#include "app/program.h"
#include "gui_fixture.h"

namespace korvex::code_windows_test {

// The alert template with the placeholder: the signal window shows it as it is, while the
// indicator window replaces the placeholder in each of its three boxes.
constexpr char kTemplate[] =
    R"({"exchange":"0","ticker":"ETH-USDT-SWAP","robot_id":"k","order_action":"{{strategy.market_position}}","Protect":"2"})";

std::string box_text(QDialog& dialog, const char* name) {
  auto* box = dialog.findChild<QPlainTextEdit*>(QString::fromUtf8(name));
  // A missing box gives readable text that fails the comparison, instead of dereferencing null.
  return box ? box->toPlainText().toStdString() : "<missing>";
}

class CodeWindows : public test::GuiTest {
 protected:
  void TearDown() override {
    // g_alert_template is global, so it is reset here; otherwise the next test would start with
    // this test's template.
    g_alert_template.clear();
    test::GuiTest::TearDown();
  }
};

TEST_F(CodeWindows, InventoriesMatchTheirTables) {
  // With an empty template, only the windows' titles, sizes and controls are checked.
  g_alert_template.clear();
  SignalCodeWindow signal(ui);
  EXPECT_EQ(signal.windowTitle(), QStringLiteral("信号代码"));
  EXPECT_EQ(signal.size(), QSize(306, 449));
  auto differences = compare_with_table(signal, SignalCodeWindow::control_table());
  EXPECT_TRUE(differences.empty()) << ::testing::PrintToString(differences);

  IndicatorCodeWindow indicator(ui);
  EXPECT_EQ(indicator.windowTitle(), QStringLiteral("指标对接代码"));
  EXPECT_EQ(indicator.size(), QSize(304, 680));
  differences = compare_with_table(indicator, IndicatorCodeWindow::control_table());
  EXPECT_TRUE(differences.empty()) << ::testing::PrintToString(differences);
}

TEST_F(CodeWindows, SignalShowsTheTextAndCopiesWhatTheBoxHolds) {
  g_alert_template = kTemplate;
  SignalCodeWindow window(ui);
  EXPECT_EQ(box_text(window, "编辑框_信号"), kTemplate);

  // The trader edits the text before copying: the edit is what is copied.
  auto* box = window.findChild<QPlainTextEdit*>(QStringLiteral("编辑框_信号"));
  // Moving the cursor to the end makes the typed space land after the template, where the expected
  // clipboard text puts it.
  box->moveCursor(QTextCursor::End);
  QTest::keyClicks(box, " ");
  QTest::mouseClick(window.findChild<QPushButton*>(QStringLiteral("超级按钮EX1")), Qt::LeftButton);
  EXPECT_EQ(QApplication::clipboard()->text().toStdString(), std::string(kTemplate) + " ");
  EXPECT_EQ(ui.texts(), (std::vector<std::string>{std::string(kCopyDone)}));
}

TEST_F(CodeWindows, IndicatorBoxesDifferOnlyInTheActionAndEachButtonCopiesItsBox) {
  g_alert_template = kTemplate;
  IndicatorCodeWindow window(ui);
  const std::pair<const char*, const char*> boxes[] = {
      {"编辑框_开多", "long"}, {"编辑框_开空", "short"}, {"编辑框_平仓", "flat"}};
  for (const auto& [name, action] : boxes) {
    std::string expected = kTemplate;
    // 28 is the length of "{{strategy.market_position}}"; only its first occurrence is replaced.
    expected.replace(expected.find("{{strategy.market_position}}"), 28, action);
    EXPECT_EQ(box_text(window, name), expected) << name;
  }

  const std::pair<const char*, const char*> buttons[] = {
      {"超级按钮EX1", "编辑框_开多"}, {"超级按钮EX2", "编辑框_开空"}, {"超级按钮EX3", "编辑框_平仓"}};
  for (const auto& [button, box] : buttons) {
    // The clipboard is cleared before each click, so a value left by the previous button cannot
    // pass the check.
    QApplication::clipboard()->clear();
    QTest::mouseClick(window.findChild<QPushButton*>(QString::fromUtf8(button)), Qt::LeftButton);
    EXPECT_EQ(QApplication::clipboard()->text().toStdString(), box_text(window, box)) << button;
  }
  // Each of the three copies showed the copy-done notice.
  EXPECT_EQ(ui.count(kCopyDone), 3u);

  // Without the placeholder the three boxes are the same text.
  g_alert_template = R"({"a":"b"})";
  IndicatorCodeWindow plain(ui);
  for (const auto& [name, action] : boxes) EXPECT_EQ(box_text(plain, name), R"({"a":"b"})") << name;
}

class TaskRowDoubleClick : public CodeWindows {
 protected:
  void SetUp() override {
    CodeWindows::SetUp();
    add_task("BTC-USDT-SWAP", "k1", "text-1");
    // This task is inserted by hand so that its notes hold the placeholder template and its index
    // is '2'; the tests expect this row to open the indicator window.
    sql(R"(INSERT INTO "transaction" ("jiaoyi", "password", "notes", "index") VALUES ('ETH-USDT-SWAP', 'k2', ?, '2'))",
        {kTemplate});
    add_task("LTC-USDT-SWAP", "k3", "text-3");
    MainWindow& w = open_window();
    w.load_tasks_here();
    ASSERT_EQ(w.task_list().rowCount(), 3);
    // The handler records each modal dialog's object name and the text of its plain-text boxes,
    // then returns 0 so the test does not block on `exec`.
    ui.set_modal_handler([this](QDialog& dialog) {
      std::vector<std::string> texts;
      for (auto* box : dialog.findChildren<QPlainTextEdit*>()) texts.push_back(box->toPlainText().toStdString());
      opened.push_back({dialog.objectName().toStdString(), texts});
      return 0;
    });
  }
  void double_click_row(int row) {
    QTableWidget& list = window->task_list();
    const QRect cell = list.visualItemRect(list.item(row, 0));
    // The single click selects the row before the double-click lands on the same cell.
    QTest::mouseClick(list.viewport(), Qt::LeftButton, {}, cell.center());
    QTest::mouseDClick(list.viewport(), Qt::LeftButton, {}, cell.center());
  }
  struct Opened {
    std::string name;
    std::vector<std::string> texts;
    bool operator==(const Opened&) const = default;
  };
  std::vector<Opened> opened;
};

TEST_F(TaskRowDoubleClick, OpensTheWindowOfTheRowsTask) {
  double_click_row(2);
  double_click_row(1);
  // The last double-click leaves g_selected_task_id set to the id in column 4 of its row.
  EXPECT_EQ(g_selected_task_id, window->task_list().item(1, 4)->text().toStdString());
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[0], (Opened{kSignalCodeWindowName, {"text-3"}}));
  EXPECT_EQ(opened[1].name, kIndicatorCodeWindowName);
  ASSERT_EQ(opened[1].texts.size(), 3u);
  EXPECT_NE(opened[1].texts[0].find(R"("order_action":"long")"), std::string::npos);
  // Opening a window sets g_alert_template to the notes of that row's task.
  EXPECT_EQ(g_alert_template, kTemplate);
  EXPECT_TRUE(ui.texts().empty());
}

TEST_F(TaskRowDoubleClick, ARowWhoseTaskIsGoneOpensNothing) {
  double_click_row(0);
  ASSERT_EQ(opened.size(), 1u);
  // Column 4 holds the task id. The row is deleted from the database, but the list is not
  // reloaded, so it still shows the row.
  const std::string id = window->task_list().item(2, 4)->text().toStdString();
  sql(R"(DELETE FROM "transaction" WHERE "id" = ?)", {id});

  double_click_row(2);
  EXPECT_EQ(ui.texts(), (std::vector<std::string>{std::string(kTaskRowGone)}));
  EXPECT_EQ(opened.size(), 1u);
  // The failed double-click left g_alert_template as row 0 set it.
  EXPECT_EQ(g_alert_template, "text-1");
}

}  // namespace korvex::code_windows_test
