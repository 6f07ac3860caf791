// Tips over the controls and the exclusive check boxes of the task editor.
#include "app/gui/tips.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QEnterEvent>
#include <QEvent>
#include <QToolTip>
#include <QtTest/QTest>

#include <set>
#include <string>
#include <vector>

#include "app/gui/task_editor_page.h"
#include "gui_fixture.h"

namespace korvex::tips_test {

// Fixture for the tip tests. TearDown hides any tooltip that is still showing before the base
// teardown runs, so a tip left by one test cannot make the next test's QToolTip::isVisible()
// checks pass or fail.
class Tips : public test::GuiTest {
 protected:
  void TearDown() override {
    QToolTip::hideText();
    test::GuiTest::TearDown();
  }
  QWidget* control(const char* name) { return window->control<QWidget>(name); }
  // Sends a synthetic QEnterEvent straight to the widget at local point (5, 5), with the global
  // point mapped from it. The tip handlers then run without the real mouse being moved.
  void enter(QWidget* w) {
    const QPointF local(5, 5);
    QEnterEvent event(local, local, w->mapToGlobal(local));
    QApplication::sendEvent(w, &event);
  }
  // Sends a bare Leave event, which is the counterpart of enter() and is what is expected to close
  // the tip.
  void leave(QWidget* w) {
    QEvent event(QEvent::Leave);
    QApplication::sendEvent(w, &event);
  }
};

// Checks the tip table itself. It must have 26 rows, each row's control must exist in the window
// and each text must start with the prompt prefix. The set of control names must be as large as
// the table, so no control has two rows. The listed controls must have no row at all.
TEST_F(Tips, TableCoversTheControlsThatHaveATip) {
  open_window();
  const auto tips = tip_table();
  EXPECT_EQ(tips.size(), 26u);
  std::set<std::string> controls;
  for (const TipSpec& tip : tips) {
    SCOPED_TRACE(tip.handler);
    EXPECT_NE(control(tip.control), nullptr);
    // rfind with start position 0 only matches at the very beginning, so this is a starts-with
    // test.
    EXPECT_EQ(std::string(tip.text).rfind("提示信息:\r\n", 0), 0u);
    controls.insert(tip.control);
  }
  // A duplicate control name would make the set smaller than the table.
  EXPECT_EQ(controls.size(), tips.size());
  for (const char* none : {"选择框_永续", "选择框_统一币数", "选择框_统一USDT", "编辑框_固定USDT", "组合框_交易平台",
                           "按钮_保存配置"})
    EXPECT_EQ(controls.count(none), 0u) << none;
  // The account and task pages' buttons have theirs too.
  for (const char* button : {"按钮_导入API", "按钮_导入系统", "超级按钮EX4"}) EXPECT_EQ(controls.count(button), 1u);
}

TEST_F(Tips, EnterShowsTheTipLeaveHidesIt) {
  MainWindow& w = open_window();
  w.show_settings_page();
  QWidget* take_profit = control("编辑框_止盈比例");
  QWidget* stop_loss = control("编辑框_止损比例");
  // The table's texts use "\r\n" after the prefix, but the shown tip is expected with "\n" in that
  // place.
  const QString ratio_tip = QStringLiteral("提示信息:\n输入1就是1%，输入0.5,就是0.5%");

  enter(take_profit);
  ASSERT_SOON(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text(), ratio_tip);

  // From one ratio box to the other: the first closes, the second opens.
  leave(take_profit);
  ASSERT_SOON(!QToolTip::isVisible());
  enter(stop_loss);
  ASSERT_SOON(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text(), ratio_tip);
  leave(stop_loss);
  ASSERT_SOON(!QToolTip::isVisible());

  // A control without a tip shows none.
  enter(control("选择框_永续"));
  // Checked at once instead of polled, because no tip is expected to appear at any point.
  EXPECT_FALSE(QToolTip::isVisible());

  // A button of another page.
  w.tab().setCurrentIndex(MainWindow::kAccountPage);
  enter(control("按钮_导入API"));
  ASSERT_SOON(QToolTip::isVisible());
  EXPECT_EQ(QToolTip::text(), QStringLiteral("提示信息:\n导入你的API表格，然后点击挂载到系统按钮"));
}

// Fixture for the mutually exclusive check boxes. box() looks a box up by name, records a failure
// when it is missing, and still returns the null pointer.
class Exclusive : public test::GuiTest {
 protected:
  QCheckBox* box(const char* name) {
    QCheckBox* b = window->control<QCheckBox>(name);
    EXPECT_NE(b, nullptr) << name;
    return b;
  }
  void click(const char* name) { QTest::mouseClick(box(name), Qt::LeftButton); }
  // The names of the ticked boxes among `names`.
  std::vector<std::string> ticked(const std::vector<const char*>& names) {
    std::vector<std::string> out;
    for (const char* n : names)
      if (box(n)->isChecked()) out.push_back(n);
    return out;
  }
};

// Runs once for each of the 13 rules in the table. The clicked box is unticked and its rivals are
// ticked through setChecked, so no click handler runs. Only a real click on the clicked box may
// then tick it and untick every rival.
TEST_F(Exclusive, EachHandlerUnticksItsRivals) {
  MainWindow& w = open_window();
  w.show_settings_page();
  const auto table = exclusive_box_table();
  EXPECT_EQ(table.size(), 13u);
  for (const ExclusiveBoxes& rule : table) {
    SCOPED_TRACE(rule.handler);
    // Unticked first so that the click ticks it; clicking a box that is already ticked unticks it,
    // as the margin case in the next test shows.
    box(rule.clicked)->setChecked(false);
    for (const char* rival : rule.rivals) box(rival)->setChecked(true);  // by the program: no handler runs
    for (const char* rival : rule.rivals) EXPECT_TRUE(box(rival)->isChecked()) << rival;
    click(rule.clicked);
    EXPECT_TRUE(box(rule.clicked)->isChecked());
    for (const char* rival : rule.rivals) EXPECT_FALSE(box(rival)->isChecked()) << rival;
  }
}

// Runs each case in a freshly opened window, so boxes ticked by one case cannot leak into the
// next.
TEST_F(Exclusive, ClicksFromStartingStates) {
  const std::vector<const char*> margin = {"选择框_全仓", "选择框_逐仓"};
  const std::vector<const char*> protective = {"选择框_止盈止损", "选择框_止盈", "选择框_止损", "选择框_按价距",
                                               "选择框_按比例"};
  const std::vector<const char*> quantity = {"选择框_统一币数", "选择框_统一USDT"};
  const std::vector<const char*> reverse = {"选择框_开反手", "选择框_不开反手"};
  struct Case {
    const char* name;
    std::vector<const char*> group;
    std::vector<const char*> ticked_before;
    const char* clicked;
    std::vector<std::string> ticked_after;
  };
  // Two cases end unlike the others. Clicking 选择框_止损 while every protective box is ticked leaves
  // none ticked, because the click unticks the box itself and its handler unticks the rest. The
  // two quantity boxes do not exclude each other.
  const Case cases[] = {
      {"the ticked margin box clicked", margin, {"选择框_全仓"}, "选择框_全仓", {}},
      {"the other margin box clicked", margin, {"选择框_全仓"}, "选择框_逐仓", {"选择框_逐仓"}},
      {"ratio over take profit and stop loss", protective, {"选择框_止盈止损"}, "选择框_按比例", {"选择框_按比例"}},
      {"stop loss over every other kind", protective, protective, "选择框_止损", {}},
      {"reverse over no reverse", reverse, {"选择框_不开反手"}, "选择框_开反手", {"选择框_开反手"}},
      {"quantity boxes stand alone", quantity, {"选择框_统一币数"}, "选择框_统一USDT",
       {"选择框_统一币数", "选择框_统一USDT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    window.reset();
    MainWindow& w = open_window();
    w.show_settings_page();
    for (const char* n : c.group) box(n)->setChecked(false);
    for (const char* n : c.ticked_before) box(n)->setChecked(true);
    click(c.clicked);
    EXPECT_EQ(ticked(c.group), c.ticked_after);
  }
}

}  // namespace korvex::tips_test
