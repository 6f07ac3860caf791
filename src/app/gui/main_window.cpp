#include "app/gui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QColor>
#include <QComboBox>
#include <QEventLoop>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

#include <array>
#include <atomic>
#include <cstdio>
#include <thread>

#include "app/gui/account_window.h"
#include "app/gui/code_windows.h"
#include "app/gui/log_boxes.h"
#include "app/gui/statistics_view.h"
#include "app/gui/task_editor_page.h"
#include "app/gui/tips.h"
#include "app/gui/ui_seam.h"
#include "app/log_journal.h"
#include "app/main_timer.h"
#include "app/port_probe.h"
#include "app/program.h"
#include "app/receiving.h"
#include "app/secret_box.h"
#include "app/store.h"
#include "trading/alert_handling.h"
#include "trading/dingtalk.h"
#include "trading/pending_watcher.h"
#include "trading/records.h"
#include "trading/run_log.h"
#include "trading/task_events.h"
#include "trading/webhook_listener.h"
#include "util/clock.h"
#include "util/thread_helpers.h"

namespace korvex {

struct MainWindow::Guard {
  MainWindow* window = nullptr;  // read and cleared on the window thread only
};

namespace {

using K = ControlKind;

// The window's controls. A parent comes before its children; controls
// listed later lie on top of earlier ones (the page buttons over the log
// group box).
const ControlSpec kControls[] = {
    {"选择夹EX1", K::Tab, "", {-8, 32, 440, 560}, ""},
    {"默认子夹", K::TabPage, "选择夹EX1", {}, "默认子夹", kNoGeometry},
    {"参数设置", K::TabPage, "选择夹EX1", {}, "参数设置", kNoGeometry},
    {"API管理", K::TabPage, "选择夹EX1", {}, "API管理", kNoGeometry},
    {"数据统计", K::TabPage, "选择夹EX1", {}, "数据统计", kNoGeometry},
    {"日志信息", K::TabPage, "选择夹EX1", {}, "日志信息", kNoGeometry},
    // Home page.
    {"分组框EX2", K::GroupBox, "默认子夹", {75, 67, 138, 149}, ""},
    {"标签EX14", K::Label, "分组框EX2", {15, 23, 96, 32}, "今日盈亏"},
    {"标签_今日盈亏", K::Label, "分组框EX2", {13, 69, 112, 48}, ""},
    {"分组框EX3", K::GroupBox, "默认子夹", {220, 69, 147, 76}, ""},
    {"标签EX15", K::Label, "分组框EX3", {8, 12, 60, 26}, "昨日盈亏"},
    {"标签_昨日盈亏", K::Label, "分组框EX3", {16, 40, 112, 27}, ""},
    {"分组框EX4", K::GroupBox, "默认子夹", {220, 140, 147, 76}, ""},
    {"标签EX16", K::Label, "分组框EX4", {8, 14, 60, 21}, "7日盈亏"},
    {"标签_7日盈亏", K::Label, "分组框EX4", {16, 40, 112, 20}, ""},
    {"组合框_选择账号", K::ComboBox, "默认子夹", {80, 32, 285, 32}, "选择账号", kHidden},
    {"标签_更新时间", K::Label, "默认子夹", {112, 230, 216, 24}, "十分钟更新一次"},
    {"按钮_开始", K::Button, "默认子夹", {119, 351, 104, 56}, "开始接收"},
    {"按钮_停止", K::Button, "默认子夹", {236, 351, 104, 56}, "停止接收", kDisabled},
    {"标签EX13", K::Label, "默认子夹", {148, 435, 144, 32}, "Korvex信号接收器"},
    {"时钟1", K::Timer, "默认子夹", {376, 517, 40, 40}, ""},
    // Account page.
    {"图片框EX2", K::Panel, "API管理", {11, 0, 425, 552}, ""},
    {"按钮_导入API", K::Button, "图片框EX2", {9, 20, 111, 32}, "导入API"},
    {"按钮_导入系统", K::Button, "图片框EX2", {131, 20, 111, 32}, "验证账号"},
    {"按钮_导入系统1", K::Button, "图片框EX2", {256, 20, 111, 32}, "删除用户"},
    {"超级列表框_账号管理", K::ListView, "图片框EX2", {5, 61, 416, 456}, ""},
    // Task page.
    {"图片框EX3", K::Panel, "数据统计", {11, 0, 426, 504}, ""},
    {"超级按钮EX4", K::Button, "图片框EX3", {9, 26, 88, 32}, "删除交易对"},
    {"标签EX27", K::Label, "图片框EX3", {301, 25, 112, 32}, "双击可以查看代码"},
    {"超级列表框_币种参数", K::ListView, "图片框EX3", {9, 62, 408, 434}, ""},
    // Log page.
    {"图片框EX4", K::Panel, "日志信息", {11, 2, 425, 528}, ""},
    {"编辑框_日志大", K::TextEdit, "图片框EX4", {13, 14, 400, 504}, "", kReadOnly},
    // Below the tab.
    {"分组框EX1", K::GroupBox, "", {8, 608, 416, 152}, ""},
    {"编辑框_日志", K::TextEdit, "分组框EX1", {1, 40, 411, 113}, "", kReadOnly},
    {"按钮_首页", K::Button, "", {124, 602, 68, 32}, "首页"},
    {"超级按钮EX2", K::Button, "", {200, 602, 68, 32}, "参数设置"},
    {"超级按钮EX1", K::Button, "", {276, 602, 68, 32}, "数据展示"},
    {"超级按钮EX3", K::Button, "", {353, 602, 68, 32}, "账号管理"},
};

const ListColumn kAccountColumns[] = {
    {"账号备注", 210},
    {"apikey", 0},
    {"PASSPHRASE", 0},
    {"Skey", 0},
    {"钉钉API", 0},
    {"跟单交易对", 210},
    {"数据id", 0},
};

const ListColumn kTaskColumns[] = {
    {"币种", 128},
    {"累计盈亏", 80},
    {"累计手续费", 80},
    {"最后一次信号", 120},
    {"数据库id", 0},
    {"通信秘钥", 0},
};

// Column of the follow text in the account list.
constexpr int kFollowColumn = 5;

QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

void set_cell(QTableWidget& list, int row, int column, const QString& text) {
  if (QTableWidgetItem* item = list.item(row, column)) {
    item->setText(text);
  } else {
    list.setItem(row, column, new QTableWidgetItem(text));
  }
}


void setup_columns(QTableWidget& list, std::span<const ListColumn> columns) {
  list.setColumnCount(static_cast<int>(columns.size()));
  QStringList titles;
  for (const ListColumn& c : columns) titles << QString::fromUtf8(c.title);
  list.setHorizontalHeaderLabels(titles);
  for (int i = 0; i < static_cast<int>(columns.size()); ++i) {
    list.setColumnWidth(i, columns[i].width);
    // Width 0 hides the column; its cells still hold their values.
    list.setColumnHidden(i, columns[i].width == 0);
    if (QTableWidgetItem* header = list.horizontalHeaderItem(i)) header->setForeground(QColor(0, 0, 0, 254));
  }
  // The last shown column takes what the list's width leaves, so the
  // columns never run past it (no sideways scrolling that would hide the
  // start of the first column).
  int last_shown = -1;
  for (int i = 0; i < static_cast<int>(columns.size()); ++i)
    if (columns[i].width > 0) last_shown = i;
  if (last_shown >= 0) list.horizontalHeader()->setSectionResizeMode(last_shown, QHeaderView::Stretch);
  list.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
}

int selected_row(const QTableWidget& list) {
  const QModelIndexList rows = list.selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.first().row();
}

// Removes a deleted row and leaves no row chosen: the view would choose the
// next one, and a second click (a double-click) would delete that too.
void remove_row_unselected(QTableWidget& list, int row) {
  list.removeRow(row);
  list.clearSelection();
  list.setCurrentIndex(QModelIndex());
}

}  // namespace

QRect control_screen_rect(const QWidget& widget) {
  return QRect(widget.mapToGlobal(QPoint(0, 0)), widget.size());
}

std::span<const ControlSpec> MainWindow::control_table() { return kControls; }
std::span<const ListColumn> MainWindow::account_columns() { return kAccountColumns; }
std::span<const ListColumn> MainWindow::task_columns() { return kTaskColumns; }

MainWindow::MainWindow(ProgramOptions options, UiSeam& ui, QWidget* parent)
    : QMainWindow(parent), options_(std::move(options)), ui_(ui), guard_(std::make_shared<Guard>()) {
  guard_->window = this;
  secrets_ = std::make_shared<SecretBox>(options_.key_path());
  store_ = std::make_shared<Store>(ui_, *secrets_);
  setWindowTitle(QStringLiteral("Korvex"));
  setGeometry(50, 50, 431, 771);
  build();
  connect_handlers();
  on_main_window_created();
  start_log_journal();
  install_tips(*this);
}

void MainWindow::start_log_journal() {
  const std::filesystem::path folder = program_folder_of(*this);
  // A journal left behind: the last run ended without a close (a kill, a
  // crash, a power cut). Its entries go into their day's file first.
  const JournalFiling filed = file_log_journal(folder);
  journal_ = std::make_shared<LogJournal>(folder);
  set_log_journal(journal_);
  if (!filed.found) return;
  if (filed.ok) {
    append_log(0, "\r\n上次运行未正常关闭，其运行日志已补存到" + filed.file.string());
  } else {
    append_log(0, "\r\n上次运行未正常关闭，其运行日志未能补存到" + filed.file.string() + "：" + filed.reason +
                      "（仍保留在" + journal_->path().string() + "）");
  }
}

void MainWindow::discard_log_journal() {
  if (journal_) journal_->discard();
}

MainWindow::~MainWindow() {
  guard_->window = nullptr;
  set_log_journal(nullptr);
  if (journal_) journal_->stop();
  // A window destroyed without its close still ends the trading it started.
  receiving_.reset();
  if (log_sink() == log_sink_) set_log_sink(nullptr);
  log_sink_->detach();
}

void MainWindow::build() {
  root_ = new QWidget(this);
  root_->setObjectName(QStringLiteral("主窗口"));
  setCentralWidget(root_);
  build_controls(*root_, kControls);
  tab_ = control<QTabWidget>("选择夹EX1");
  // Pages are switched by the buttons only.
  tab_->tabBar()->hide();
  account_list_ = control<QTableWidget>("超级列表框_账号管理");
  task_list_ = control<QTableWidget>("超级列表框_币种参数");
  small_log_ = control<QPlainTextEdit>("编辑框_日志");
  large_log_ = control<QPlainTextEdit>("编辑框_日志大");
  main_timer_ = control<QTimer>("时钟1");
  account_choice_ = control<QComboBox>("组合框_选择账号");
  today_label_ = control<QLabel>("标签_今日盈亏");
  yesterday_label_ = control<QLabel>("标签_昨日盈亏");
  week_label_ = control<QLabel>("标签_7日盈亏");
  update_time_label_ = control<QLabel>("标签_更新时间");
  start_button_ = control<QPushButton>("按钮_开始");
  stop_button_ = control<QPushButton>("按钮_停止");

  follow_dropdown_ = new QListWidget(this);
  follow_dropdown_->setObjectName(QStringLiteral("跟单下拉列表"));
  follow_dropdown_->setWindowFlags(Qt::Popup);
  follow_dropdown_->hide();

  build_task_editor_page(*this);

  // The log: entries written before the window existed first, then the
  // window's sink from now on.
  log_sink_ = std::make_shared<WindowLogSink>(small_log_, large_log_);
  if (auto early = startup_log()) {
    log_sink_->insert_now(0, early->entries(0));
    log_sink_->insert_now(1, early->entries(1));
  }
  set_log_sink(log_sink_);
}

void MainWindow::connect_handlers() {
  connect(control<QPushButton>("按钮_首页"), &QPushButton::clicked, this, [this] { show_home_page(); });
  connect(control<QPushButton>("超级按钮EX2"), &QPushButton::clicked, this, [this] { show_settings_page(); });
  connect(control<QPushButton>("超级按钮EX1"), &QPushButton::clicked, this, [this] { show_task_page(); });
  connect(control<QPushButton>("超级按钮EX3"), &QPushButton::clicked, this, [this] { show_account_page(); });
  connect(start_button_, &QPushButton::clicked, this, [this] { start_receiving_signals(); });
  connect(stop_button_, &QPushButton::clicked, this, [this] { on_stop_button(); });
  connect(control<QPushButton>("按钮_导入API"), &QPushButton::clicked, this, [this] { open_account_window(*this); });
  connect(control<QPushButton>("按钮_导入系统"), &QPushButton::clicked, this, [this] { start_account_test(*this); });
  connect(control<QPushButton>("按钮_导入系统1"), &QPushButton::clicked, this, [this] { delete_selected_account(); });
  connect(control<QPushButton>("超级按钮EX4"), &QPushButton::clicked, this, [this] { delete_selected_task(); });
  connect(task_list_, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { show_task_alert_code(*this, row); });
  connect(main_timer_, &QTimer::timeout, this, [this] { on_main_timer(*this); });
  connect(account_choice_, &QComboBox::currentIndexChanged, this,
          [this](int index) { show_selected_account_profits(index); });
  // Picking the shown account again shows its figures again.
  connect(account_choice_, &QComboBox::activated, this, [this](int index) { show_selected_account_profits(index); });
  connect(follow_dropdown_, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { on_follow_list_event(item->text()); });
  connect(follow_dropdown_, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* item) { on_follow_list_event(item->text()); });
  account_list_->viewport()->installEventFilter(this);
  small_log_->viewport()->installEventFilter(this);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton) {
      if (watched == account_list_->viewport()) {
        popup_follow_list(account_list_->viewport()->mapTo(account_list_, mouse->position().toPoint()));
      } else if (watched == small_log_->viewport()) {
        show_log_page();
      }
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

QWidget& MainWindow::page(int index) const { return *tab_->widget(index); }

std::uint16_t MainWindow::listening_port() const { return receiving_ ? receiving_->port() : 0; }

void MainWindow::post(std::function<void(MainWindow&)> f) const {
  std::shared_ptr<Guard> guard = guard_;
  QMetaObject::invokeMethod(
      qApp,
      [guard, f = std::move(f)] {
        if (guard->window) f(*guard->window);
      },
      Qt::QueuedConnection);
}

bool MainWindow::wait_responsive(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  if (done()) return true;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  QEventLoop loop;
  QTimer poll;
  connect(&poll, &QTimer::timeout, &loop, [&] {
    if (done() || std::chrono::steady_clock::now() >= deadline) loop.quit();
  });
  poll.start(2);
  loop.exec();
  return done();
}

// --- creation and pages ---

void MainWindow::on_main_window_created() {
  add_platform_entry(*this);
  setup_account_list_columns();
  setup_task_list_columns();
  tab_->setCurrentIndex(kHomePage);
  stop_button_->setEnabled(false);
  account_choice_->hide();
  store_->open_database(options_.database_path());
  // Over the open database, as the headless road makes it.
  receiving_ = std::make_unique<Receiving>(store_);
  install_task_change_hook();
}

void MainWindow::setup_account_list_columns() { setup_columns(*account_list_, kAccountColumns); }
void MainWindow::setup_task_list_columns() { setup_columns(*task_list_, kTaskColumns); }

void MainWindow::show_home_page() { tab_->setCurrentIndex(kHomePage); }
void MainWindow::show_settings_page() { tab_->setCurrentIndex(kSettingsPage); }
void MainWindow::show_log_page() { tab_->setCurrentIndex(kLogPage); }

void MainWindow::show_task_page() {
  tab_->setCurrentIndex(kTaskPage);
  load_tasks_thread();
}

void MainWindow::show_account_page() {
  tab_->setCurrentIndex(kAccountPage);
  // The follow drop-down lists the tasks: load them first when none is.
  if (g_tasks.size() == 0) load_tasks_here();
  reload_accounts();
}

// --- the lists ---

int MainWindow::add_account_row(const std::string& name, const std::string& id) {
  const int row = account_list_->rowCount();
  account_list_->insertRow(row);
  set_cell(*account_list_, row, 0, qtext(name));
  // Cells 1 to 4 would hold the secrets; they never reach a widget.
  for (int c = 1; c <= 4; ++c) set_cell(*account_list_, row, c, QString());
  set_cell(*account_list_, row, 6, qtext(id));
  return row;
}

void MainWindow::add_task_row(const std::string& jiaoyi, const std::string& profit, const std::string& commission,
                              const std::string& signal, const std::string& id, const std::string& password) {
  const int row = task_list_->rowCount();
  task_list_->insertRow(row);
  set_cell(*task_list_, row, 0, qtext(jiaoyi));
  set_cell(*task_list_, row, 4, qtext(id));
  set_cell(*task_list_, row, 5, qtext(password));
  update_task_row(row, profit, commission, signal);
}

void MainWindow::update_task_row(int row, const std::string& profit, const std::string& commission,
                                 const std::string& signal) {
  if (row < 0 || row >= task_list_->rowCount()) return;
  set_cell(*task_list_, row, 1, qtext(profit));
  set_cell(*task_list_, row, 2, qtext(commission));
  set_cell(*task_list_, row, 3, qtext(signal));
}

// Rows are appended from the records, so the list follows the array however
// the loads of several threads interleave.
void MainWindow::sync_account_rows() {
  const auto records = g_accounts.snapshot();
  for (size_t i = static_cast<size_t>(account_list_->rowCount()); i < records.size(); ++i) {
    std::string name, id, documentary, password;
    {
      std::lock_guard lock(records[i]->mu);
      name = records[i]->name;
      id = records[i]->id;
      documentary = records[i]->documentary;
      password = records[i]->password;
    }
    const int row = add_account_row(name, id);
    set_cell(*account_list_, row, kFollowColumn, qtext(follow_text(documentary, password)));
  }
}

void MainWindow::sync_task_rows() {
  const auto records = g_tasks.snapshot();
  for (size_t i = 0; i < records.size(); ++i) {
    std::string jiaoyi, profit, commission, signal, id, password;
    {
      std::lock_guard lock(records[i]->mu);
      jiaoyi = records[i]->jiaoyi;
      profit = float_text(records[i]->profit);
      commission = float_text(records[i]->commission);
      signal = saved_signal(*records[i]);
      id = records[i]->id;
      password = records[i]->password;
    }
    if (i >= static_cast<size_t>(task_list_->rowCount())) {
      add_task_row(jiaoyi, profit, commission, signal, id, password);
    } else {
      update_task_row(static_cast<int>(i), profit, commission, signal);
    }
  }
}

void MainWindow::refresh_follow_cells() {
  const auto records = g_accounts.snapshot();
  const size_t rows = std::min(records.size(), static_cast<size_t>(account_list_->rowCount()));
  for (size_t i = 0; i < rows; ++i) {
    std::string documentary, password;
    {
      std::lock_guard lock(records[i]->mu);
      documentary = records[i]->documentary;
      password = records[i]->password;
    }
    if (documentary == kFollowReleased)
      set_cell(*account_list_, static_cast<int>(i), kFollowColumn, qtext(follow_text(documentary, password)));
  }
}

void MainWindow::rebuild_follow_dropdown() {
  follow_dropdown_->clear();
  for (const std::string& title : store_->follow_items()) {
    auto* item = new QListWidgetItem(qtext(title), follow_dropdown_);
    item->setSizeHint(QSize(0, 20));
    item->setForeground(QColor(0, 0, 255));
  }
}

std::uint64_t MainWindow::reload_accounts() {
  store_->clear_follow_items();
  follow_dropdown_->clear();
  const std::uint64_t ticket = ++account_reloads_started_;
  std::shared_ptr<Store> store = store_;
  std::shared_ptr<SecretBox> secrets = secrets_;
  std::shared_ptr<Guard> guard = guard_;
  auto finish = [ticket](MainWindow& w) {
    w.sync_account_rows();
    w.rebuild_follow_dropdown();
    w.account_reloads_done_ = std::max(w.account_reloads_done_, ticket);
  };
  const ThreadId id = start_registered_thread([store, secrets, guard, finish] {
    store->load_accounts();
    QMetaObject::invokeMethod(
        qApp,
        [guard, finish] {
          if (guard->window) finish(*guard->window);
        },
        Qt::QueuedConnection);
  });
  if (id == 0) account_reloads_done_ = std::max(account_reloads_done_, ticket);
  return ticket;
}

bool MainWindow::wait_for_account_reload(std::uint64_t ticket, std::chrono::milliseconds bound) {
  return wait_responsive([this, ticket] { return account_reloads_done_ >= ticket; }, bound);
}

void MainWindow::load_tasks_thread() {
  std::shared_ptr<Store> store = store_;
  std::shared_ptr<SecretBox> secrets = secrets_;
  std::shared_ptr<Guard> guard = guard_;
  start_registered_thread([store, secrets, guard] {
    store->load_tasks();
    QMetaObject::invokeMethod(
        qApp,
        [guard] {
          if (guard->window) guard->window->sync_task_rows();
        },
        Qt::QueuedConnection);
  });
}

void MainWindow::load_tasks_here() {
  store_->load_tasks();
  sync_task_rows();
}

void MainWindow::install_task_change_hook() {
  // The writer saves the task (receiving's hook); the list shows it.
  std::shared_ptr<Guard> guard = guard_;
  receiving_->set_task_observer([guard](const std::shared_ptr<TaskRecord>& task) {
    QMetaObject::invokeMethod(
        qApp,
        [guard, task] {
          MainWindow* w = guard->window;
          if (!w) return;
          const size_t index = g_tasks.index_of(task.get());
          if (index == 0) return;
          std::string profit, commission, signal;
          {
            std::lock_guard lock(task->mu);
            profit = float_text(task->profit);
            commission = float_text(task->commission);
            signal = saved_signal(*task);
          }
          w->update_task_row(static_cast<int>(index - 1), profit, commission, signal);
        },
        Qt::QueuedConnection);
  });
}

void MainWindow::on_follow_list_event(const QString& item_title) {
  follow_dropdown_->hide();
  const int row = selected_row(*account_list_);
  if (row < 0) return;
  set_cell(*account_list_, row, kFollowColumn, item_title);
  store_->apply_follow_choice(static_cast<size_t>(row) + 1, item_title.toStdString());
  account_list_->clearSelection();
}

void MainWindow::delete_selected_account() {
  const int row = selected_row(*account_list_);
  if (row < 0) return;
  if (store_->delete_account(static_cast<size_t>(row) + 1)) remove_row_unselected(*account_list_, row);
}

void MainWindow::delete_selected_task() {
  const int row = selected_row(*task_list_);
  if (row < 0) return;
  if (!store_->delete_task(static_cast<size_t>(row) + 1)) return;
  remove_row_unselected(*task_list_, row);
  // Its followers are released: their cells now, the drop-down by a reload.
  refresh_follow_cells();
  reload_accounts();
}

void MainWindow::show_selected_account_profits(int index) {
  if (index < 0) return;
  const std::string id = account_choice_->itemData(index, Qt::UserRole).toString().toStdString();
  for (const auto& account : g_accounts.snapshot()) {
    std::string today, yesterday, week;
    {
      std::lock_guard lock(account->mu);
      if (account->id != id) continue;
      today = account->pnl_today;
      yesterday = account->pnl_yesterday;
      week = account->pnl_7days;
    }
    auto shown = [](const std::string& t) { return t.empty() ? QStringLiteral("0.00") : qtext(t); };
    today_label_->setText(shown(today));
    yesterday_label_->setText(shown(yesterday));
    week_label_->setText(shown(week));
    return;
  }
  // The account is gone: the item does nothing.
}

void MainWindow::popup_follow_list(QPoint pos) {
  if (g_tasks.size() == 0) return;
  if (selected_row(*account_list_) < 0) return;
  if (account_list_->currentColumn() != kFollowColumn) return;
  const QRect r = control_screen_rect(*account_list_);
  follow_dropdown_->setGeometry(r.left() + pos.x(), r.top() + pos.y(), 200, 200);
  follow_dropdown_->show();
}

// --- receiving ---

bool MainWindow::start_listener(std::string& reason) {
  if (receiving_->start(options_.listen_port, g_dingtalk_push == 1)) return true;
  reason = listen_failure_reason("0.0.0.0", options_.listen_port);
  if (reason.empty()) reason = "unknown error";
  return false;
}

void MainWindow::start_receiving_signals() {
  // One start at a time: a second click while the first waits for its
  // account reload would start twice.
  if (closing_ || starting_) return;
  starting_ = true;
  start_button_->setEnabled(false);
  struct Done {
    MainWindow& w;
    ~Done() {
      w.starting_ = false;
      if (g_receiving != 1 && !w.closing_) w.start_button_->setEnabled(true);
    }
  } done{*this};
  if (g_accounts.size() == 0) {
    const std::uint64_t ticket = reload_accounts();
    wait_for_account_reload(ticket);
    if (closing_) return;
    if (g_accounts.size() == 0) {
      ui_.message(kAddApiFirst);
      tab_->setCurrentIndex(kAccountPage);
      return;
    }
  }
  if (g_tasks.size() == 0) {
    load_tasks_here();
    if (g_tasks.size() == 0) {
      ui_.message(kAddTaskFirst);
      tab_->setCurrentIndex(kSettingsPage);
      return;
    }
  }
  take_dingtalk_switch_from_page(*this);
  // The start-up notice, the log line, the listener, the watcher and the
  // task-changed hook: the same unit the headless road starts.
  std::string reason;
  if (!start_listener(reason)) {
    // The system names the port's holder where it can; the box keeps its text.
    append_log(0, listen_failure_text(options_.listen_port, reason, find_port_holder(options_.listen_port)));
    ui_.message(kPortTaken);
    return;
  }
  start_button_->setEnabled(false);
  stop_button_->setEnabled(true);
  main_timer_->start(kMainTimerInterval);
  start_profit_display(*this);
}

void MainWindow::on_stop_button() { stop_receiving(); }

void MainWindow::stop_receiving() {
  receiving_->stop(g_dingtalk_push == 1);
  start_button_->setEnabled(true);
  start_button_->setText(qtext(kStartAgainText));
  stop_button_->setEnabled(false);
}

// --- closing ---

bool MainWindow::confirm_close_main_window() {
  if (!ui_.confirm_close()) return false;
  shut_down();
  return true;
}

void MainWindow::shut_down() {
  if (shut_down_) return;
  shut_down_ = true;
  closing_ = true;
  if (g_receiving == 1 || receiving_->listening()) stop_receiving();
  // The close's waits (each bounded) run beside the window, which stays
  // responsive and shows the lines they write.
  auto beside_window = [this](const std::function<void()>& steps) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      steps();
      done = true;
    });
    // The steps end by their own bounds; should the event loop be told to
    // quit meanwhile, the join waits for them without it.
    wait_responsive([&] { return done.load(); }, std::chrono::seconds(60));
    worker.join();
  };
  receiving_->close(
      g_dingtalk_push == 1,
      [this] {
        // The day's file gets every entry written so far, the close's included.
        log_sink_->flush_all();
        const DailyLogSave saved = save_daily_log(*this);
        if (saved) {
          // Later entries (the exit's) belong to no day's file.
          set_log_journal(nullptr);
          journal_->stop();
          journal_->discard();
        } else {
          // The journal keeps the day for the next start to file.
          append_log(0, daily_log_failure_text(saved));
        }
      },
      CloseBounds{}, beside_window);
}

void MainWindow::end_at_exit() {
  if (ended_at_exit_) return;
  ended_at_exit_ = true;
  closing_ = true;
  // The boxes are widgets: the entries from now on reach only the journal.
  log_sink_->detach();
  if (!shut_down_) append_log(0, "\r\n程序被系统结束（显示器连接断开或注销），已按确定关闭的方式保存日志和累计数据");
  // The day's file from the journal: it holds what the small box holds, and
  // no widget may be touched once the display is gone.
  auto file_journal = [this] {
    set_log_journal(nullptr);
    journal_->stop();
    const JournalFiling filed = file_log_journal(program_folder_of(*this));
    if (filed.found && !filed.ok)
      std::fprintf(stderr, "korvex: %s: %s\n", filed.file.string().c_str(), filed.reason.c_str());
  };
  if (receiving_->closed()) {
    // An OK close was under way: what it saved stands; the rest is filed.
    file_journal();
  } else {
    // The close of receiving with every wait on this thread: no event may run.
    receiving_->close(g_dingtalk_push == 1, file_journal);
  }
  // The threads go before the libraries and statics they use.
  on_program_exit();
}

void MainWindow::closeEvent(QCloseEvent* event) {
  if (shut_down_ || confirm_close_main_window()) {
    event->accept();
  } else {
    event->ignore();
  }
}

}  // namespace korvex
