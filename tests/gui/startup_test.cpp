#include "app/gui/startup.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLockFile>
#include <QTableWidget>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

#include "app/gui/main_window.h"
#include "app/gui/ui_seam.h"
#include "app/gui/window_thread.h"
#include "app/program.h"
#include "gui_fixture.h"
#include "trading/records.h"
#include "util/clock.h"
#include "util/thread_helpers.h"
#include "util/time_helpers.h"

namespace korvex {
namespace {

class Startup : public test::GuiTest {
 protected:
  // The whole program in this process; exits 0 when everything held. The
  // exit routine ends process-wide services for good, so it runs in a child.
  [[noreturn]] void run_program() {
    QString title;
    QRect geometry;
    int pumped = 0;
    int rows = -1;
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
          // The folder of pexor.DB is the one chosen.
          main->show_account_page();
          wait_on_window_thread([&] { return main->account_list().rowCount() == 1; }, std::chrono::seconds(5));
          rows = main->account_list().rowCount();
          main->close();
        }
      }
    });
    const int rc = program_init(*qApp, options, &ui);
    bool ok = true;
    auto check = [&](bool condition, const char* what) {
      if (!condition) {
        std::fprintf(stderr, "failed: %s\n", what);
        ok = false;
      }
    };
    check(rc == 0, "event loop result");
    check(title == QStringLiteral("Korvex"), "title");
    check(geometry == QRect(50, 50, 431, 771), "geometry");
    check(pumped == 1, "events flowed during the wait");
    check(rows == 1, "accounts of the chosen pexor.DB listed");
    check(ui.confirmations() == std::vector<std::string>{"确认关闭窗口吗"}, "close confirmation");
    check(running_thread_count() == 0, "no thread left");
    check(g_accounts.size() == 0, "records freed");
    std::fflush(stderr);
    std::_Exit(ok ? 0 : 1);
  }
};

TEST_F(Startup, RunsTheWholeWindowAndExitsWithNoThreadLeft) {
  add_user("alice");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(run_program(), ::testing::ExitedWithCode(0), "");
}

TEST_F(Startup, ARefusedBaseUrlStopsTheStartWithItsMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("KORVEX_OKX_BASE_URL", "http://www.okx.example", 1);  // mistyped: plain http, not loopback
        const int rc = program_init(*qApp, options, &ui);
        const auto boxes = ui.boxes();
        const bool ok = rc == 1 && boxes.size() == 1 &&
                        boxes[0].text.find("KORVEX_OKX_BASE_URL") != std::string::npos &&
                        QApplication::topLevelWidgets().isEmpty();
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "KORVEX_OKX_BASE_URL");
}

// A copy that has made its lock file and not yet written its number into it:
// the second copy reads again and names that copy, never process 0.
TEST(InstanceLock, AFileWithoutItsNumberYetIsReadAgain) {
  using namespace std::chrono_literals;
  test::TempDir dir;
  const QString path = QString::fromStdString(database_lock_path(dir.path() / "pexor.DB").string());
  QLockFile first(path);
  ASSERT_TRUE(first.tryLock(0));
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::ReadOnly));
  const QByteArray written = file.readAll();
  file.close();
  ASSERT_FALSE(written.isEmpty());
  auto rewrite = [&](const QByteArray& contents) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(contents), contents.size());
  };

  QLockFile second(path);
  second.setStaleLockTime(0);
  rewrite({});
  int pauses = 0;
  const std::string named = take_instance_lock(second, 60s, [&] {
    if (++pauses == 2) rewrite(written);
  });
  EXPECT_EQ(named, running_copy_message(QCoreApplication::applicationPid()));
  EXPECT_EQ(pauses, 2);
  EXPECT_FALSE(second.isLocked());

  // A number that never comes: the box names the file, not a process.
  rewrite({});
  const std::string unnamed = take_instance_lock(second, 0ms, [] {});
  EXPECT_EQ(unnamed, unnamed_copy_message(path.toStdString()));
  EXPECT_EQ(unnamed.find("进程号"), std::string::npos);
  EXPECT_FALSE(second.isLocked());

  // Once the first copy lets go, the lock is this copy's.
  first.unlock();
  EXPECT_EQ(take_instance_lock(second, 0ms, [] {}), "");
  EXPECT_TRUE(second.isLocked());
}

}  // namespace
}  // namespace korvex
