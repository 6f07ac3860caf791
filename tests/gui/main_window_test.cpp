#include "app/gui/main_window.h"

#include <gtest/gtest.h>

#include <QHeaderView>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

#include "app/gui/control_table.h"
#include "gui_fixture.h"

namespace korvex {
namespace {

class MainWindowTest : public test::GuiTest {};

TEST_F(MainWindowTest, InventoryMatchesTheTable) {
  MainWindow& w = open_window();
  EXPECT_EQ(w.windowTitle(), QStringLiteral("Korvex"));
  EXPECT_EQ(w.geometry(), QRect(50, 50, 431, 771));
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
  };
  for (const ListCase& c : {ListCase{&w.account_list(), MainWindow::account_columns()},
                            ListCase{&w.task_list(), MainWindow::task_columns()}}) {
    ASSERT_EQ(c.list->columnCount(), static_cast<int>(c.columns.size()));
    for (int i = 0; i < c.list->columnCount(); ++i) {
      SCOPED_TRACE(c.columns[i].title);
      EXPECT_EQ(c.list->horizontalHeaderItem(i)->text(), QString::fromUtf8(c.columns[i].title));
      EXPECT_EQ(c.list->isColumnHidden(i), c.columns[i].width == 0);
      if (c.columns[i].width > 0) {
        EXPECT_EQ(c.list->columnWidth(i), c.columns[i].width);
      }
    }
    EXPECT_EQ(c.list->rowCount(), 0);
  }
}

}  // namespace
}  // namespace korvex
