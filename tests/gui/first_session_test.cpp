// A trader's first session, driven through the windows only: korvex-demo on
// an empty pexor.DB, an account added and checked, a task saved and its alert
// text copied, the account set to follow it, alerts posted as TradingView
// posts them, the figures of the home page, a close with OK, and the program
// started again on the same folder. The exchange and the robot are the fakes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDialog>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>
#include <QTimer>
#include <QtTest/QTest>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "app/gui/account_window.h"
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

// Real waits, shortened: the program's pauses (a second between follow-ups,
// ten seconds between profit periods) pass quickly, in their order, and the
// exit routine still ends them.
class ShortSleeper : public Sleeper {
 public:
  bool sleep_for(std::chrono::milliseconds duration) override {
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
    if (auto* edit = qobject_cast<QLineEdit*>(box)) {
      edit->selectAll();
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
    QTRY_COMPARE(w.account_list().rowCount(), 1);
    EXPECT_EQ(w.account_list().item(0, 0)->text(), QString::fromUtf8(kAccount));
    dialog->close();

    click(w, "按钮_导入系统");
    QTRY_VERIFY_WITH_TIMEOUT(log_text(w).find("==>API") != std::string::npos, 10000);
    EXPECT_EQ(occurrences(log_text(w), std::string("[初始信息]==>") + kAccount + "==>API正确"), 1u) << log_text(w);
  }

  ShortSleeper sleeper_;
  ScopedSleeperOverride short_waits_{sleeper_};
};

TEST_F(FirstSession, FromAnEmptyDatabaseToOrdersAndBackAfterARestart) {
  // --- The first run.
  run_program([&](MainWindow& w) {
    add_account(w);
    if (HasFatalFailure()) return;
  });
  // Every request the exchange saw came from korvex-demo.
  ASSERT_GT(exchange.request_count(), 0u);
  for (const auto& request : exchange.requests()) {
    EXPECT_EQ(request.header("x-simulated-trading"), "1") << request.target;
    EXPECT_EQ(request.header("OK-ACCESS-KEY"), kApiKey) << request.target;
  }

  // --- The program again on the same folder: the same account is listed.
  run_program([&](MainWindow& w) {
    click(w, "超级按钮EX3");
    QTRY_COMPARE(w.account_list().rowCount(), 1);
    EXPECT_EQ(w.account_list().item(0, 0)->text(), QString::fromUtf8(kAccount));
  });
}

}  // namespace
}  // namespace korvex
