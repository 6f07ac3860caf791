#include "app/gui/main_window.h"

#include <QApplication>
#include <QCloseEvent>
#include <QColor>
#include <QComboBox>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabBar>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

#include <array>
#include <atomic>
#include <cstdio>
#include <thread>

#include "app/api_account.h"
#include "app/daily_log.h"
#include "app/gui/account_window.h"
#include "app/gui/code_windows.h"
#include "app/gui/daily_log_box.h"
#include "app/gui/log_boxes.h"
#include "app/gui/main_timer_view.h"
#include "app/gui/startup_log.h"
#include "app/gui/statistics_view.h"
#include "app/gui/task_editor_page.h"
#include "app/gui/tips.h"
#include "app/gui/ui_seam.h"
#include "app/gui/window_thread.h"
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

namespace {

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

std::span<const ControlSpec> MainWindow::control_table() { return main_window_control_table(); }
std::span<const ListColumn> MainWindow::account_columns() { return kAccountColumns; }
std::span<const ListColumn> MainWindow::task_columns() { return kTaskColumns; }

MainWindow::MainWindow(ProgramOptions options, UiSeam& ui, QWidget* parent)
    : QMainWindow(parent), options_(std::move(options)), ui_(ui) {
  secrets_ = std::make_shared<SecretBox>(options_.key_path());
  store_ = std::make_shared<Store>(ui_, *secrets_);
  setWindowTitle(QStringLiteral("Korvex"));
  setGeometry(50, 50, 431, 771);
  build();
  connect_handlers();
  on_main_window_created();
  start_log_journal();
  install_tips(*root_);
}

void MainWindow::start_log_journal() {
  const std::filesystem::path folder = program_folder();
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
  const bool built = build_controls(*root_, main_window_control_table());
  ControlLookup lookup(*root_);
  controls_ = find_main_window_controls(lookup);
  require_controls("主窗口", built, lookup);
  // Pages are switched by the buttons only.
  controls_.tab->tabBar()->hide();

  follow_dropdown_ = new QListWidget(this);
  follow_dropdown_->setObjectName(QStringLiteral("跟单下拉列表"));
  follow_dropdown_->setWindowFlags(Qt::Popup);
  follow_dropdown_->hide();

  editor_ = new TaskEditorPage(*this, *root_);
  timer_view_ = std::make_unique<MainTimerView>(*this, controls_, program_folder(), [this] { discard_log_journal(); });
  statistics_ = std::make_unique<StatisticsView>(*timer_view_);

  // The log: entries written before the window existed first, then the
  // window's sink from now on.
  log_sink_ = std::make_shared<WindowLogSink>(controls_.small_log, controls_.large_log);
  if (auto early = startup_log()) {
    log_sink_->insert_now(0, early->entries(0));
    log_sink_->insert_now(1, early->entries(1));
  }
  set_log_sink(log_sink_);
}

void MainWindow::connect_handlers() {
  connect(controls_.home_button, &QPushButton::clicked, this, [this] { show_home_page(); });
  connect(controls_.settings_button, &QPushButton::clicked, this, [this] { show_settings_page(); });
  connect(controls_.task_page_button, &QPushButton::clicked, this, [this] { show_task_page(); });
  connect(controls_.account_page_button, &QPushButton::clicked, this, [this] { show_account_page(); });
  connect(controls_.start_button, &QPushButton::clicked, this, [this] { start_receiving_signals(); });
  connect(controls_.stop_button, &QPushButton::clicked, this, [this] { on_stop_button(); });
  connect(controls_.import_api_button, &QPushButton::clicked, this, [this] { open_account_window(*this); });
  connect(controls_.verify_accounts_button, &QPushButton::clicked, this, [] { start_key_check(); });
  connect(controls_.delete_account_button, &QPushButton::clicked, this, [this] { delete_selected_account(); });
  connect(controls_.delete_task_button, &QPushButton::clicked, this, [this] { delete_selected_task(); });
  connect(controls_.task_list, &QTableWidget::cellDoubleClicked, this,
          [this](int row, int) { show_task_alert_code(*this, *controls_.task_list, row); });
  connect(controls_.main_timer, &QTimer::timeout, this, [this] { timer_view_->on_main_timer(); });
  connect(controls_.account_choice, &QComboBox::currentIndexChanged, this,
          [this](int index) { show_selected_account_profits(index); });
  // Picking the shown account again shows its figures again.
  connect(controls_.account_choice, &QComboBox::activated, this,
          [this](int index) { show_selected_account_profits(index); });
  connect(follow_dropdown_, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { on_follow_list_event(item->text()); });
  connect(follow_dropdown_, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* item) { on_follow_list_event(item->text()); });
  controls_.account_list->viewport()->installEventFilter(this);
  controls_.small_log->viewport()->installEventFilter(this);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton) {
      if (watched == controls_.account_list->viewport()) {
        QTableWidget* list = controls_.account_list;
        popup_follow_list(list->viewport()->mapTo(list, mouse->position().toPoint()));
      } else if (watched == controls_.small_log->viewport()) {
        show_log_page();
      }
    }
  }
  return QMainWindow::eventFilter(watched, event);
}

std::filesystem::path MainWindow::program_folder() const {
  return korvex::program_folder(options_.database_folder);
}

void on_main_timer(MainWindow& window) { window.timer_view().on_main_timer(); }

void MainWindow::show_page(Page page) { controls_.tab->setCurrentIndex(page); }

QWidget& MainWindow::page(int index) const { return *controls_.tab->widget(index); }

std::uint16_t MainWindow::listening_port() const { return receiving_ ? receiving_->port() : 0; }

// --- creation and pages ---

void MainWindow::on_main_window_created() {
  editor_->add_platform_entry();
  setup_account_list_columns();
  setup_task_list_columns();
  controls_.tab->setCurrentIndex(kHomePage);
  controls_.stop_button->setEnabled(false);
  controls_.account_choice->hide();
  store_->open_database(options_.database_path());
  // Over the open database, as the headless road makes it.
  receiving_ = std::make_unique<Receiving>(store_);
  install_task_change_hook();
}

void MainWindow::setup_account_list_columns() { setup_columns(*controls_.account_list, kAccountColumns); }
void MainWindow::setup_task_list_columns() { setup_columns(*controls_.task_list, kTaskColumns); }

void MainWindow::show_home_page() { controls_.tab->setCurrentIndex(kHomePage); }
void MainWindow::show_settings_page() { controls_.tab->setCurrentIndex(kSettingsPage); }
void MainWindow::show_log_page() { controls_.tab->setCurrentIndex(kLogPage); }

void MainWindow::show_task_page() {
  controls_.tab->setCurrentIndex(kTaskPage);
  load_tasks_thread();
}

void MainWindow::show_account_page() {
  controls_.tab->setCurrentIndex(kAccountPage);
  // The follow drop-down lists the tasks: load them first when none is.
  if (g_tasks.size() == 0) load_tasks_here();
  reload_accounts();
}

// --- the lists ---

int MainWindow::add_account_row(const std::string& name, const std::string& id) {
  const int row = controls_.account_list->rowCount();
  controls_.account_list->insertRow(row);
  set_cell(*controls_.account_list, row, 0, qtext(name));
  // Cells 1 to 4 would hold the secrets; they never reach a widget.
  for (int c = 1; c <= 4; ++c) set_cell(*controls_.account_list, row, c, QString());
  set_cell(*controls_.account_list, row, 6, qtext(id));
  return row;
}

void MainWindow::add_task_row(const std::string& jiaoyi, const std::string& profit, const std::string& commission,
                              const std::string& signal, const std::string& id, const std::string& password) {
  const int row = controls_.task_list->rowCount();
  controls_.task_list->insertRow(row);
  set_cell(*controls_.task_list, row, 0, qtext(jiaoyi));
  set_cell(*controls_.task_list, row, 4, qtext(id));
  set_cell(*controls_.task_list, row, 5, qtext(password));
  update_task_row(row, profit, commission, signal);
}

void MainWindow::update_task_row(int row, const std::string& profit, const std::string& commission,
                                 const std::string& signal) {
  if (row < 0 || row >= controls_.task_list->rowCount()) return;
  set_cell(*controls_.task_list, row, 1, qtext(profit));
  set_cell(*controls_.task_list, row, 2, qtext(commission));
  set_cell(*controls_.task_list, row, 3, qtext(signal));
}

// Rows are appended from the records, so the list follows the array however
// the loads of several threads interleave.
void MainWindow::sync_account_rows() {
  const auto records = g_accounts.snapshot();
  for (size_t i = static_cast<size_t>(controls_.account_list->rowCount()); i < records.size(); ++i) {
    std::string name, id, documentary, password;
    {
      std::lock_guard lock(records[i]->mu);
      name = records[i]->name;
      id = records[i]->id;
      documentary = records[i]->documentary;
      password = records[i]->password;
    }
    const int row = add_account_row(name, id);
    set_cell(*controls_.account_list, row, kFollowColumn, qtext(follow_text(documentary, password)));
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
    if (i >= static_cast<size_t>(controls_.task_list->rowCount())) {
      add_task_row(jiaoyi, profit, commission, signal, id, password);
    } else {
      update_task_row(static_cast<int>(i), profit, commission, signal);
    }
  }
}

void MainWindow::refresh_follow_cells() {
  const auto records = g_accounts.snapshot();
  const size_t rows = std::min(records.size(), static_cast<size_t>(controls_.account_list->rowCount()));
  for (size_t i = 0; i < rows; ++i) {
    std::string documentary, password;
    {
      std::lock_guard lock(records[i]->mu);
      documentary = records[i]->documentary;
      password = records[i]->password;
    }
    if (documentary == kFollowReleased)
      set_cell(*controls_.account_list, static_cast<int>(i), kFollowColumn, qtext(follow_text(documentary, password)));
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
  QPointer<QObject> window = this;
  const ThreadId id = start_registered_thread([store, secrets, window, this, ticket] {
    store->load_accounts();
    post_to_window(window, [this, ticket] {
      sync_account_rows();
      rebuild_follow_dropdown();
      account_reloads_done_ = std::max(account_reloads_done_, ticket);
    });
  });
  if (id == 0) account_reloads_done_ = std::max(account_reloads_done_, ticket);
  return ticket;
}

bool MainWindow::wait_for_account_reload(std::uint64_t ticket, std::chrono::milliseconds bound) {
  return wait_on_window_thread([this, ticket] { return account_reloads_done_ >= ticket; }, bound);
}

void MainWindow::load_tasks_thread() {
  std::shared_ptr<Store> store = store_;
  std::shared_ptr<SecretBox> secrets = secrets_;
  QPointer<QObject> window = this;
  start_registered_thread([store, secrets, window, this] {
    store->load_tasks();
    post_to_window(window, [this] { sync_task_rows(); });
  });
}

void MainWindow::load_tasks_here() {
  store_->load_tasks();
  sync_task_rows();
}

void MainWindow::install_task_change_hook() {
  // The writer saves the task (receiving's hook); the list shows it.
  QPointer<QObject> window = this;
  receiving_->set_task_observer([window, this](const std::shared_ptr<TaskRecord>& task) {
    post_to_window(window, [this, task] {
      const size_t index = g_tasks.index_of(task.get());
      if (index == 0) return;
      std::string profit, commission, signal;
      {
        std::lock_guard lock(task->mu);
        profit = float_text(task->profit);
        commission = float_text(task->commission);
        signal = saved_signal(*task);
      }
      update_task_row(static_cast<int>(index - 1), profit, commission, signal);
    });
  });
}

void MainWindow::on_follow_list_event(const QString& item_title) {
  follow_dropdown_->hide();
  const int row = selected_row(*controls_.account_list);
  if (row < 0) return;
  set_cell(*controls_.account_list, row, kFollowColumn, item_title);
  store_->apply_follow_choice(static_cast<size_t>(row) + 1, item_title.toStdString());
  controls_.account_list->clearSelection();
}

void MainWindow::delete_selected_account() {
  const int row = selected_row(*controls_.account_list);
  if (row < 0) return;
  if (store_->delete_account(static_cast<size_t>(row) + 1)) remove_row_unselected(*controls_.account_list, row);
}

void MainWindow::delete_selected_task() {
  const int row = selected_row(*controls_.task_list);
  if (row < 0) return;
  if (!store_->delete_task(static_cast<size_t>(row) + 1)) return;
  remove_row_unselected(*controls_.task_list, row);
  // Its followers are released: their cells now, the drop-down by a reload.
  refresh_follow_cells();
  reload_accounts();
}

void MainWindow::show_selected_account_profits(int index) {
  if (index < 0) return;
  const std::string id = controls_.account_choice->itemData(index, Qt::UserRole).toString().toStdString();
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
    controls_.today_label->setText(shown(today));
    controls_.yesterday_label->setText(shown(yesterday));
    controls_.week_label->setText(shown(week));
    return;
  }
  // The account is gone: the item does nothing.
}

void MainWindow::popup_follow_list(QPoint pos) {
  if (g_tasks.size() == 0) return;
  if (selected_row(*controls_.account_list) < 0) return;
  if (controls_.account_list->currentColumn() != kFollowColumn) return;
  const QRect r = control_screen_rect(*controls_.account_list);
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
  controls_.start_button->setEnabled(false);
  struct Done {
    MainWindow& w;
    ~Done() {
      w.starting_ = false;
      if (g_receiving != 1 && !w.closing_) w.controls_.start_button->setEnabled(true);
    }
  } done{*this};
  if (g_accounts.size() == 0) {
    const std::uint64_t ticket = reload_accounts();
    wait_for_account_reload(ticket);
    if (closing_) return;
    if (g_accounts.size() == 0) {
      ui_.message(kAddApiFirst);
      controls_.tab->setCurrentIndex(kAccountPage);
      return;
    }
  }
  if (g_tasks.size() == 0) {
    load_tasks_here();
    if (g_tasks.size() == 0) {
      ui_.message(kAddTaskFirst);
      controls_.tab->setCurrentIndex(kSettingsPage);
      return;
    }
  }
  editor_->take_dingtalk_switch();
  // The start-up notice, the log line, the listener, the watcher and the
  // task-changed hook: the same unit the headless road starts.
  std::string reason;
  if (!start_listener(reason)) {
    // The system names the port's holder where it can; the box keeps its text.
    append_log(0, listen_failure_text(options_.listen_port, reason, find_port_holder(options_.listen_port)));
    ui_.message(kPortTaken);
    return;
  }
  controls_.start_button->setEnabled(false);
  controls_.stop_button->setEnabled(true);
  controls_.main_timer->start(kMainTimerInterval);
  statistics_->start_profit_display();
}

void MainWindow::on_stop_button() { stop_receiving(); }

void MainWindow::stop_receiving() {
  receiving_->stop(g_dingtalk_push == 1);
  controls_.start_button->setEnabled(true);
  controls_.start_button->setText(qtext(kStartAgainText));
  controls_.stop_button->setEnabled(false);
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
    wait_on_window_thread([&] { return done.load(); }, std::chrono::seconds(60));
    worker.join();
  };
  receiving_->close(
      g_dingtalk_push == 1,
      [this] {
        // The day's file gets every entry written so far, the close's included.
        log_sink_->flush_all();
        const DailyLogSave saved = save_daily_log_box(program_folder(), *controls_.small_log);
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
    const JournalFiling filed = file_log_journal(program_folder());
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
