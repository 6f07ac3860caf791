// Renders the program's windows into PNG files for the README: the real
// widgets, filled with a sample account and task, drawn offscreen.
//
//   korvex_screenshots <output folder>
//
// It works in a temporary folder of its own (pexor.DB from schema.sql, the
// key file) and never touches the network or the user's files.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/gui/account_window.h"
#include "app/gui/code_windows.h"
#include "app/gui/main_window.h"
#include "app/gui/startup.h"
#include "app/gui/statistics_view.h"
#include "app/gui/task_editor_page.h"
#include "app/gui/ui_seam.h"
#include "app/program.h"
#include "app/sqlite_db.h"
#include "app/task_editor.h"
#include "trading/run_log.h"
#include "util/clock.h"

#ifndef KORVEX_SOURCE_DIR
#error "KORVEX_SOURCE_DIR must name the source tree"
#endif

namespace korvex {
namespace {

bool g_failed = false;

void fail(const std::string& what) {
  std::fprintf(stderr, "korvex_screenshots: %s\n", what.c_str());
  g_failed = true;
}

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A pexor.DB as a trader has it after a few days: one account following one
// task, the task with its totals.
bool make_sample_database(const std::filesystem::path& path) {
  SqliteDb db;
  if (!db.open(path, SqliteDb::OpenMode::CreateReadWrite)) return false;
  if (!db.exec_script(read_text(std::filesystem::path(KORVEX_SOURCE_DIR) / "resources" / "schema.sql"))) return false;
  SqliteStatement user = db.prepare(
      R"(INSERT INTO "user" ("name", "apikey", "PASSPHRASE", "Skey", "ddapi", "documentary", "password")
         VALUES ('模拟盘账号', 'sample-key', 'sample-pass', 'sample-secret', '', 'BTC-USDT-SWAP', '735901'))");
  if (!user.run()) return false;
  SqliteStatement task = db.prepare(
      R"(INSERT INTO "transaction" ("jiaoyi", "password", "notes", "index", "profit", "signal", "commission")
         VALUES ('BTC-USDT-SWAP', '735901', '{}', '1', '40.5', 'short', '1.84'))");
  return task.run();
}

void save(const QPixmap& picture, const QString& folder, const char* name) {
  const QString path = QDir(folder).filePath(QString::fromUtf8(name));
  if (picture.isNull() || !picture.save(path, "PNG")) {
    fail(std::string("cannot write ") + path.toStdString());
  } else {
    std::printf("%s\n", path.toLocal8Bit().constData());
  }
}

// The main window with a pop-up (a window of its own) drawn where it shows.
QPixmap grab_with_popup(MainWindow& window, QWidget& popup) {
  QPixmap picture = window.grab();
  QPainter painter(&picture);
  painter.drawPixmap(popup.mapToGlobal(QPoint(0, 0)) - window.mapToGlobal(QPoint(0, 0)), popup.grab());
  return picture;
}

void type_into(QLineEdit* box, const char* text) {
  if (box) box->setText(QString::fromUtf8(text));
}

void render_all(MainWindow& window, const QString& folder) {
  auto click = [&](const char* name) {
    if (auto* button = window.control<QPushButton>(name)) {
      button->click();
    } else {
      fail(std::string("no button ") + name);
    }
    QCoreApplication::processEvents();
  };

  // Accounts: the list, the follow drop-down open on the account's row.
  click("超级按钮EX3");
  if (!window.wait_for_account_reload(window.reload_accounts())) fail("accounts not loaded");
  QTableWidget& accounts = window.account_list();
  if (accounts.rowCount() > 0) {
    accounts.selectRow(0);
    accounts.setCurrentCell(0, 5);
    // Both visible columns fill the list; keep the names in view and open
    // the drop-down under the row, inside the window.
    accounts.horizontalScrollBar()->setValue(0);
    const QRect cell = accounts.visualRect(accounts.model()->index(0, 5));
    window.popup_follow_list(QPoint(std::min(cell.left() + 20, accounts.width() - 210),
                                    cell.bottom() + accounts.horizontalHeader()->height()));
  }
  QCoreApplication::processEvents();
  save(window.follow_dropdown().isVisible() ? grab_with_popup(window, window.follow_dropdown()) : window.grab(),
       folder, "accounts-page.png");
  window.follow_dropdown().hide();
  accounts.clearSelection();

  // The API-account dialog, filled in.
  click("按钮_导入API");
  if (auto* dialog = window.findChild<ApiAccountWindow*>()) {
    type_into(dialog->findChild<QLineEdit*>(QStringLiteral("编辑框_用户备注")), "模拟盘账号");
    type_into(dialog->findChild<QLineEdit*>(QStringLiteral("编辑框_apikey")), "0a1b2c3d-xxxx-xxxx-xxxx-4e5f6a7b8c9d");
    type_into(dialog->findChild<QLineEdit*>(QStringLiteral("编辑框_pa")), "passphrase");
    type_into(dialog->findChild<QLineEdit*>(QStringLiteral("编辑框_skey")), "secretkey");
    type_into(dialog->findChild<QLineEdit*>(QStringLiteral("编辑框_钉钉API")), "robot-access-token");
    QCoreApplication::processEvents();
    save(dialog->grab(), folder, "account-dialog.png");
    dialog->close();
  } else {
    fail("no account dialog");
  }

  // The task editor, filled as in the README's first steps, and the code
  // window a save opens with the page's alert text.
  click("超级按钮EX2");
  if (auto* platform = window.control<QComboBox>("组合框_交易平台")) platform->setCurrentIndex(0);
  type_into(window.control<QLineEdit>("编辑框_交易币种"), "BTC");
  type_into(window.control<QLineEdit>("编辑框_杠杠倍数"), "10");
  type_into(window.control<QLineEdit>("编辑框_通信秘钥"), "735901");
  const std::pair<const char*, bool> ticks[] = {
      {"选择框_止盈止损", true}, {"选择框_开反手", true}, {"选择框_不开反手", false}};
  for (const auto& [name, ticked] : ticks) {
    if (auto* box = window.control<QCheckBox>(name)) {
      box->setChecked(ticked);
    } else {
      fail(std::string("no check box ") + name);
    }
  }
  QCoreApplication::processEvents();
  save(window.grab(), folder, "task-editor.png");
  const TaskEditorCheck check =
      check_task_editor(read_task_editor(window.root()), [](std::string_view, std::string_view) { return false; });
  if (!check.passed()) fail("the sample page does not pass its checks: " + check.message);
  g_alert_template = build_alert_template(check.args);
  {
    SignalCodeWindow code(window.ui(), &window);
    code.show();
    QCoreApplication::processEvents();
    save(code.grab(), folder, "code-window.png");
  }

  // The task list with its totals.
  click("超级按钮EX1");
  window.load_tasks_here();
  QCoreApplication::processEvents();
  save(window.grab(), folder, "tasks-page.png");

  // The home page as it looks while receiving: the figures of a refresh
  // and the run log of an alert.
  click("按钮_首页");
  make_timer_host(window)->show_profit_labels({"42.5", "40.25", "47.25"}, update_time_text(current_clock().now()));
  append_log(0, "已开始接收信号");
  append_log(0, "\r\n交易信号：long\r\n交易币种：BTC-USDT-SWAP\r\n交易数量：2\r\n开仓价格：30000");
  append_log(1, "下单成功");
  QCoreApplication::processEvents();
  save(window.grab(), folder, "home-page.png");
}

}  // namespace
}  // namespace korvex

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
    return 2;
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  const QString folder = QString::fromLocal8Bit(argv[1]);
  if (!QDir().mkpath(folder)) {
    std::fprintf(stderr, "korvex_screenshots: cannot make %s\n", argv[1]);
    return 1;
  }
  QTemporaryDir work;
  if (!work.isValid()) return 1;
  korvex::ProgramOptions options;
  options.simulated_trading = true;
  options.listen_port = 0;
  options.database_folder = work.path().toStdString();
  options.key_folder = (work.path() + QStringLiteral("/config")).toStdString();
  if (!korvex::make_sample_database(options.database_path())) {
    std::fprintf(stderr, "korvex_screenshots: cannot make the sample pexor.DB\n");
    return 1;
  }
  // A fixed time, so the pictures change only when the windows do.
  korvex::ManualClock clock(std::chrono::system_clock::from_time_t(1772443800));
  korvex::ScopedClockOverride fixed_time(clock);
  korvex::RecordingUiSeam ui;
  QTimer::singleShot(0, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* window = qobject_cast<korvex::MainWindow*>(w)) {
        korvex::render_all(*window, folder);
        window->close();
        return;
      }
    }
    korvex::fail("no main window");
    QCoreApplication::exit(1);
  });
  const int rc = korvex::program_init(app, options, &ui);
  return rc != 0 || korvex::g_failed ? 1 : 0;
}
