#include "app/gui/startup.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>
#include <QTimer>

#include "app/gui/main_window.h"
#include "app/gui/ui_seam.h"
#include "app/program.h"
#include "gui_fixture.h"
#include "trading/records.h"
#include "util/clock.h"
#include "util/thread_helpers.h"
#include "util/time_helpers.h"

namespace korvex {
namespace {

class Startup : public test::GuiTest {};

TEST_F(Startup, ShowsTheMainWindowAndExitsCleanlyWithAThreadWaiting) {
  QString title;
  QRect geometry;
  int pumped = 0;
  QTimer::singleShot(0, [&] {
    // A thread that would wait an hour; the exit routine must end it.
    start_registered_thread([] { delay_with_message_pump(1, 3); });
    // A wait on the window thread keeps the events flowing.
    QTimer::singleShot(0, [&] { ++pumped; });
    delay_with_message_pump(30);
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* main = qobject_cast<MainWindow*>(w)) {
        title = main->windowTitle();
        geometry = main->geometry();
        main->close();
      }
    }
  });
  EXPECT_EQ(program_init(*qApp, options, &ui), 0);
  EXPECT_EQ(title, QStringLiteral("Korvex"));
  EXPECT_EQ(geometry, QRect(50, 50, 431, 771));
  EXPECT_EQ(pumped, 1);
  EXPECT_EQ(ui.confirmations(), std::vector<std::string>{"确认关闭窗口吗"});
  EXPECT_EQ(running_thread_count(), 0u);
  EXPECT_EQ(g_accounts.size(), 0u);
  allow_thread_starts();
}

}  // namespace
}  // namespace korvex
