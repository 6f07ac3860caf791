/*
 * Builds the main window and drives its pages and the start and stop of receiving. The constructor
 * runs in a set order: secrets, then the store given them, then build() creates the controls, the
 * editor page, the timer view, the statistics and the log sink. After that connect_handlers wires
 * the buttons and lists, the creation handler opens the database and makes Receiving, and the log
 * journal starts. Starting first makes sure accounts and tasks are loaded, loading them when there
 * are none, then starts the listener and the main timer; a guard object gives the start button
 * back on every early return. The destructor takes the journal and the sink out of the run log and
 * ends receiving while the members still exist.
 */
#include "app/gui/main_window.h"

#include <QApplication>
#include <QComboBox>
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

#include "app/api_account.h"
#include "app/daily_log.h"
#include "app/gui/account_window.h"
#include "app/gui/code_windows.h"
#include "app/gui/log_boxes.h"
#include "app/gui/main_timer_view.h"
#include "app/gui/startup_log.h"
#include "app/gui/statistics_view.h"
#include "app/gui/task_editor_page.h"
#include "app/gui/tips.h"
#include "app/gui/ui_seam.h"
#include "app/gui/window_thread.h"
#include "app/last_run_end.h"
#include "app/log_journal.h"
#include "app/main_timer.h"
#include "app/port_probe.h"
#include "app/program.h"
#include "app/receiving.h"
#include "app/secret_box.h"
#include "app/store.h"
#include "trading/alert_handling.h"
#include "trading/dingtalk.h"
#include "trading/records.h"
#include "trading/run_log.h"
#include "trading/task_events.h"
#include "trading/webhook_listener.h"
#include "util/clock.h"
#include "util/thread_helpers.h"

namespace korvex {

namespace {

QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

}  // namespace

// The widget's top-left corner is mapped to screen coordinates and paired with its own size: a
// 100×30 button whose corner maps to (400, 300) gives QRect(400, 300, 100, 30).
QRect control_screen_rect(const QWidget& widget) {
  return QRect(widget.mapToGlobal(QPoint(0, 0)), widget.size());
}

std::span<const ControlSpec> MainWindow::control_table() { return main_window_control_table(); }

MainWindow::MainWindow(ProgramOptions options, UiSeam& ui, QWidget* parent)
    : QMainWindow(parent), options_(std::move(options)), ui_(ui) {
  secrets_ = std::make_shared<SecretBox>(options_.key_path());
  // The store is given *secrets_, so the secret box must be made first.
  store_ = std::make_shared<Store>(ui_, *secrets_);
  setWindowTitle(QStringLiteral("Korvex"));
  setGeometry(50, 50, 431, 771);
  build();
  // Handlers are wired only after build() has filled controls_, and before the creation handler
  // runs.
  connect_handlers();
  on_main_window_created();
  start_log_journal();
  install_tips(*root_);
}

void MainWindow::start_log_journal() { journal_ = install_log_journal(program_folder()); }

void MainWindow::note_last_run_end(const LastRunEnd& end) {
  // Nothing is logged or sent unless the last run's orders are unknown.
  if (!end.orders_unknown()) return;
  const std::string text = last_run_end_text(end);
  // Box 0 is the small log box; the leading "\r\n" starts the entry with a line break.
  append_log(0, "\r\n" + text);
  // Receiving has not loaded the accounts yet: the load the account page
  // makes brings every account's robot.
  reload_accounts_then([text] { notify_every_account(text); });
}

void MainWindow::discard_log_journal() {
  // Nothing is done when no journal was started.
  if (journal_) journal_->discard();
}

MainWindow::~MainWindow() {
  // The journal is taken out of the run log before it stops, so no entry reaches it while
  // stopping.
  set_log_journal(nullptr);
  if (journal_) journal_->stop();
  // A window destroyed without its close still ends the trading it started.
  receiving_.reset();
  // The global sink is cleared only while it is still this window's, so a sink set elsewhere
  // stays; detach then drops any entry that still arrives.
  if (log_sink() == log_sink_) set_log_sink(nullptr);
  log_sink_->detach();
}

void MainWindow::build() {
  // Parented to the window, so Qt deletes it with the window.
  root_ = new QWidget(this);
  root_->setObjectName(QStringLiteral("主窗口"));
  setCentralWidget(root_);
  const bool built = build_controls(*root_, main_window_control_table());
  ControlLookup lookup(*root_);
  // Typed pointers to the controls, found by their object names.
  controls_ = find_main_window_controls(lookup);
  require_controls("主窗口", built, lookup);
  // Pages are switched by the buttons only.
  controls_.tab->tabBar()->hide();

  // Parented to the window but shown as a pop-up of its own; it stays hidden until
  // popup_follow_list shows it.
  follow_dropdown_ = new QListWidget(this);
  follow_dropdown_->setObjectName(QStringLiteral("跟单下拉列表"));
  follow_dropdown_->setWindowFlags(Qt::Popup);
  follow_dropdown_->hide();

  editor_ = new TaskEditorPage(*this, *root_);
  // The timer view must exist before the statistics, which are given *timer_view_; its callback
  // runs once the day's file holds the boxes' text.
  timer_view_ = std::make_unique<MainTimerView>(*this, controls_, program_folder(), [this] { discard_log_journal(); });
  statistics_ = std::make_unique<StatisticsView>(*timer_view_);

  // The log: entries written before the window existed first, then the
  // window's sink from now on.
  log_sink_ = std::make_shared<WindowLogSink>(controls_.small_log, controls_.large_log);
  if (auto early = startup_log()) {
    // Box 0 gets the small box's early entries, box 1 the large box's; later entries are inserted
    // above them.
    log_sink_->insert_now(0, early->entries(0));
    log_sink_->insert_now(1, early->entries(1));
  }
  // From here entries written on any thread go to this sink.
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
  // The clicked column is ignored: any cell of a row shows that task's code.
  connect(controls_.task_list, &QTableWidget::cellDoubleClicked, this,
          [this](int row, int) { show_task_alert_code(*this, *controls_.task_list, row); });
  connect(controls_.main_timer, &QTimer::timeout, this, [this] { timer_view_->on_main_timer(); });
  // Index changes made in code arrive here too, unless signals are blocked as during a refill of
  // the box.
  connect(controls_.account_choice, &QComboBox::currentIndexChanged, this,
          [this](int index) { show_selected_account_profits(index); });
  // Picking the shown account again shows its figures again.
  connect(controls_.account_choice, &QComboBox::activated, this,
          [this](int index) { show_selected_account_profits(index); });
  // A click and an activation of an item both pass the item's text on.
  connect(follow_dropdown_, &QListWidget::itemClicked, this,
          [this](QListWidgetItem* item) { on_follow_list_event(item->text()); });
  connect(follow_dropdown_, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* item) { on_follow_list_event(item->text()); });
  // Mouse events on a scroll area's contents go to its viewport, so the filter is put on the
  // viewports rather than on the list and the box.
  controls_.account_list->viewport()->installEventFilter(this);
  controls_.small_log->viewport()->installEventFilter(this);
}

bool MainWindow::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    if (mouse->button() == Qt::LeftButton) {
      if (watched == controls_.account_list->viewport()) {
        QTableWidget* list = controls_.account_list;
        // The position is in viewport coordinates; mapTo turns it into list coordinates, the frame
        // popup_follow_list expects.
        popup_follow_list(list->viewport()->mapTo(list, mouse->position().toPoint()));
      } else if (watched == controls_.small_log->viewport()) {
        // A click on the small box opens the log page, where the large box is.
        show_log_page();
      }
    }
  }
  // The event is always passed on, never consumed here.
  return QMainWindow::eventFilter(watched, event);
}

std::filesystem::path MainWindow::program_folder() const {
  return korvex::program_folder(options_.database_folder);
}

void on_main_timer(MainWindow& window) { window.timer_view().on_main_timer(); }

// The Page value is used directly as the tab index.
void MainWindow::show_page(Page page) { controls_.tab->setCurrentIndex(page); }

QWidget& MainWindow::page(int index) const { return *controls_.tab->widget(index); }

// 0 while there is no receiving unit or it is not listening.
std::uint16_t MainWindow::listening_port() const { return receiving_ ? receiving_->port() : 0; }

// --- creation and pages ---

void MainWindow::on_main_window_created() {
  editor_->add_platform_entry();
  setup_account_list_columns();
  setup_task_list_columns();
  controls_.tab->setCurrentIndex(kHomePage);
  controls_.stop_button->setEnabled(false);
  // The account choice stays hidden until a refill shows it.
  controls_.account_choice->hide();
  store_->open_database(options_.database_path());
  // Over the open database, as the headless road makes it.
  receiving_ = std::make_unique<Receiving>(store_);
  install_task_change_hook();
}

void MainWindow::show_home_page() { controls_.tab->setCurrentIndex(kHomePage); }
void MainWindow::show_settings_page() { controls_.tab->setCurrentIndex(kSettingsPage); }
void MainWindow::show_log_page() { controls_.tab->setCurrentIndex(kLogPage); }

void MainWindow::show_task_page() {
  controls_.tab->setCurrentIndex(kTaskPage);
  // Tasks load on a thread, so the page shows at once.
  load_tasks_thread();
}

void MainWindow::show_account_page() {
  controls_.tab->setCurrentIndex(kAccountPage);
  // The follow drop-down lists the tasks: load them first when none is.
  if (g_tasks.size() == 0) load_tasks_here();
  reload_accounts();
}

// --- receiving ---

bool MainWindow::start_listener(std::string& reason) {
  // The second argument is whether push is on (g_dingtalk_push == 1).
  if (receiving_->start(options_.listen_port, g_dingtalk_push == 1)) return true;
  // The reason is looked up for all interfaces on the configured port; an empty reason becomes
  // "unknown error".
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
  // The destructor runs on every return, early ones included: it clears starting_ and enables the
  // start button again unless receiving is now on or the window is closing. With no accounts even
  // after the reload, the message shows, the account page opens, and the button comes back.
  struct Done {
    MainWindow& w;
    ~Done() {
      w.starting_ = false;
      if (g_receiving != 1 && !w.closing_) w.controls_.start_button->setEnabled(true);
    }
  } done{*this};
  if (g_accounts.size() == 0) {
    const std::uint64_t ticket = reload_accounts();
    // The wait is for this reload's ticket only; closing_ is checked again afterwards before
    // anything else is touched.
    wait_for_account_reload(ticket);
    if (closing_) return;
    if (g_accounts.size() == 0) {
      ui_.message(kAddApiFirst);
      controls_.tab->setCurrentIndex(kAccountPage);
      return;
    }
  }
  if (g_tasks.size() == 0) {
    // Loaded on the window thread, so the count can be checked again right away.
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
  // The interval is in milliseconds: 100000 gives a tick every 100 seconds.
  controls_.main_timer->start(kMainTimerInterval);
  statistics_->start_profit_display();
}

void MainWindow::on_stop_button() { stop_receiving(); }

void MainWindow::stop_receiving() {
  // The stop button is disabled afterwards, so stopping runs once per start; the start button gets
  // its start-again text.
  receiving_->stop(g_dingtalk_push == 1);
  controls_.start_button->setEnabled(true);
  controls_.start_button->setText(qtext(kStartAgainText));
  controls_.stop_button->setEnabled(false);
}

}  // namespace korvex
