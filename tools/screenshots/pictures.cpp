// Draws the README's pictures of the windows (see pictures.h).
#include "pictures.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScrollBar>
#include <QStyleHints>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "app/gui/account_window.h"
#include "app/gui/code_windows.h"
#include "app/gui/control_table.h"
#include "app/gui/main_window.h"
#include "app/gui/main_window_controls.h"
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

// The run being drawn (the window thread only).
PictureRun* g_run = nullptr;

void fail(const std::string& what) { g_run->errors.push_back(what); }

void save(const QPixmap& picture, const char* name) {
  if (picture.isNull()) {
    fail(std::string("cannot draw ") + name);
    return;
  }
  g_run->pictures.push_back({name, picture.toImage()});
}

// Notes every control of `table` under `root` whose text is cut.
void check_texts(const QWidget& root, std::span<const ControlSpec> table) {
  for (std::string& line : cut_texts(root, table))
    if (std::find(g_run->cut_texts.begin(), g_run->cut_texts.end(), line) == g_run->cut_texts.end())
      g_run->cut_texts.push_back(std::move(line));
}

void check_main_window(const MainWindow& window) {
  check_texts(window.root(), MainWindow::control_table());
  check_texts(window.root(), task_editor_controls());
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

void render_all(MainWindow& window) {
  auto click = [&](const char* name) {
    if (auto* button = window.control<QPushButton>(name)) {
      button->click();
    } else {
      fail(std::string("no button ") + name);
    }
    QCoreApplication::processEvents();
  };

  // Accounts: the list, the follow drop-down open on the account's row.
  click(kAccountPageButton);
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
  check_main_window(window);
  save(window.follow_dropdown().isVisible() ? grab_with_popup(window, window.follow_dropdown()) : window.grab(),
       "accounts-page.png");
  window.follow_dropdown().hide();
  accounts.clearSelection();

  // The API-account dialog, filled in.
  click(kImportApiButton);
  if (auto* dialog = window.findChild<ApiAccountWindow*>()) {
    type_into(dialog->findChild<QLineEdit*>(QStringLiteral("编辑框_用户备注")), "模拟盘账号");
    type_into(dialog->findChild<QLineEdit*>(QStringLiteral("编辑框_apikey")), "0a1b2c3d-xxxx-xxxx-xxxx-4e5f6a7b8c9d");
    type_into(dialog->findChild<QLineEdit*>(QStringLiteral("编辑框_pa")), "passphrase");
    type_into(dialog->findChild<QLineEdit*>(QStringLiteral("编辑框_skey")), "secretkey");
    type_into(dialog->findChild<QLineEdit*>(QStringLiteral("编辑框_钉钉API")), "robot-access-token");
    QCoreApplication::processEvents();
    check_texts(*dialog, ApiAccountWindow::control_table());
    save(dialog->grab(), "account-dialog.png");
    dialog->close();
  } else {
    fail("no account dialog");
  }

  // The task editor, filled as in the README's first steps, and the code
  // window a save opens with the page's alert text.
  click(kSettingsButton);
  if (auto* platform = window.control<QComboBox>(kPlatformBox)) platform->setCurrentIndex(0);
  type_into(window.control<QLineEdit>(kCoinEdit), "BTC");
  type_into(window.control<QLineEdit>(kLeverageEdit), "10");
  type_into(window.control<QLineEdit>(kCommKeyBox), "735901");
  const std::pair<const char*, bool> ticks[] = {
      {kTakeProfitStopLossBox, true}, {kReverseBox, true}, {kNoReverseBox, false}};
  for (const auto& [name, ticked] : ticks) {
    if (auto* box = window.control<QCheckBox>(name)) {
      box->setChecked(ticked);
    } else {
      fail(std::string("no check box ") + name);
    }
  }
  QCoreApplication::processEvents();
  check_main_window(window);
  save(window.grab(), "task-editor.png");
  const TaskEditorCheck check =
      check_task_editor(read_task_editor(window.root()), [](std::string_view, std::string_view) { return false; });
  if (!check.passed()) fail("the sample page does not pass its checks: " + check.message);
  g_alert_template = build_alert_template(check.args);
  {
    SignalCodeWindow code(window.ui(), &window);
    code.show();
    QCoreApplication::processEvents();
    check_texts(code, SignalCodeWindow::control_table());
    save(code.grab(), "code-window.png");
  }
  {
    IndicatorCodeWindow code(window.ui(), &window);
    code.show();
    QCoreApplication::processEvents();
    check_texts(code, IndicatorCodeWindow::control_table());
  }

  // The task list with its totals.
  click(kTaskPageButton);
  window.load_tasks_here();
  QCoreApplication::processEvents();
  check_main_window(window);
  save(window.grab(), "tasks-page.png");

  // The home page as it looks while receiving: the figures of a refresh
  // and the run log of an alert.
  click(kHomeButton);
  window.timer_view().timer_host()->show_profit_labels({"42.5", "40.25", "47.25"},
                                                       update_time_text(current_clock().now()));
  append_log(0, "已开始接收信号");
  append_log(0, "\r\n交易信号：long\r\n交易币种：BTC-USDT-SWAP\r\n交易数量：2\r\n开仓价格：30000");
  append_log(1, "下单成功");
  QCoreApplication::processEvents();
  check_main_window(window);
  save(window.grab(), "home-page.png");
}

}  // namespace

PictureRun draw_readme_pictures(QApplication& app) {
  PictureRun run;
  g_run = &run;
  QTemporaryDir work;
  if (!work.isValid()) {
    fail("no temporary folder");
    g_run = nullptr;
    return run;
  }
  ProgramOptions options;
  options.simulated_trading = true;
  options.listen_port = 0;
  options.database_folder = work.path().toStdString();
  options.key_folder = (work.path() + QStringLiteral("/config")).toStdString();
  if (!make_sample_database(options.database_path())) {
    fail("cannot make the sample pexor.DB");
    g_run = nullptr;
    return run;
  }
  // A fixed time, so the pictures change only when the windows do.
  ManualClock clock(std::chrono::system_clock::from_time_t(1772443800));
  ScopedClockOverride fixed_time(clock);
  // A steady text cursor: a blinking one would be drawn or not depending on
  // how long the drawing took.
  QStyleHints* hints = QGuiApplication::styleHints();
  const int flash_time = hints->cursorFlashTime();
  hints->setCursorFlashTime(0);
  RecordingUiSeam ui;
  QTimer::singleShot(0, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* window = qobject_cast<MainWindow*>(w)) {
        render_all(*window);
        window->close();
        return;
      }
    }
    fail("no main window");
    QCoreApplication::exit(1);
  });
  if (program_init(app, options, &ui) != 0) fail("the program ended with an error");
  hints->setCursorFlashTime(flash_time);
  g_run = nullptr;
  return run;
}

}  // namespace korvex
