// The main window: a five-page tab switched by the page buttons, the account
// and task lists, the follow drop-down, start and stop of receiving, the two
// run-log boxes and the close confirmation.
//
// Widgets are touched on the window thread only. Loaders, trade threads and
// the log post to it with post_to_window (app/gui/window_thread.h); a posted
// call is dropped once the window is gone. Row r of each list shows record
// r + 1 of g_accounts / g_tasks.
//
// The pages and dialogs see the window as a WindowHost (app/gui/window_host.h)
// only; the window builds them and wires their controls.
//
// The window's code is in three files: main_window.cpp (building, pages,
// start and stop of receiving), main_window_lists.cpp (the account and task
// lists, the follow drop-down, the account choice) and main_window_close.cpp
// (the close).
#pragma once

#include <QMainWindow>
#include <QPoint>
#include <QRect>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "app/gui/control_table.h"
#include "app/gui/main_window_controls.h"
#include "app/gui/program_options.h"
#include "app/gui/window_host.h"
#include "app/receiving.h"

class QComboBox;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QTabWidget;
class QTimer;

namespace korvex {

class LogJournal;
struct LastRunEnd;
class MainTimerView;
class Receiving;
class SecretBox;
class Store;
class StatisticsView;
class TaskEditorPage;
class UiSeam;
class WindowLogSink;

// Texts of the window.
inline constexpr std::string_view kAddApiFirst = "请先添加API";
inline constexpr std::string_view kAddTaskFirst = "请先添加任务";
inline constexpr std::string_view kPortTaken = "端口已占用，请勿重复开启";
inline constexpr std::string_view kReceivingStarted = kReceivingStartedText;
inline constexpr std::string_view kReceivingStopped = kReceivingStoppedText;
inline constexpr std::string_view kStopNotice = kStopNoticeText;
inline constexpr std::string_view kStartAgainText = "开始运行";

// Interval of the main timer while receiving.
inline constexpr int kMainTimerInterval = 100000;

struct ListColumn {
  const char* title;
  int width;  // 0: hidden; the cells still hold their values
};

class MainWindow : public QMainWindow, public WindowHost {
  Q_OBJECT

 public:
  // Builds the window from its table and runs the creation handler (opens
  // pexor.DB; loads nothing). The log sink is the window's while it lives.
  MainWindow(ProgramOptions options, UiSeam& ui, QWidget* parent = nullptr);
  ~MainWindow() override;

  static std::span<const ControlSpec> control_table();
  static std::span<const ListColumn> account_columns();
  static std::span<const ListColumn> task_columns();

  // --- controls ---
  // The control named `name` (objectName), or null: for tests and the
  // pictures; the window and its pages read their typed controls.
  template <class T>
  T* control(const char* name) const {
    return qobject_cast<T*>(find_control(*root_, QString::fromUtf8(name)));
  }
  QWidget& root() const { return *root_; }
  QTabWidget& tab() const { return *controls_.tab; }
  QWidget& page(int index) const;
  QTableWidget& account_list() const { return *controls_.account_list; }
  QTableWidget& task_list() const { return *controls_.task_list; }
  QPlainTextEdit& small_log() const { return *controls_.small_log; }
  QPlainTextEdit& large_log() const { return *controls_.large_log; }
  QTimer& main_timer() const { return *controls_.main_timer; }
  // 组合框_选择账号: item i is an account's name with its id as Qt::UserRole.
  QComboBox& account_choice() const { return *controls_.account_choice; }
  QLabel& today_label() const { return *controls_.today_label; }
  QLabel& yesterday_label() const { return *controls_.yesterday_label; }
  QLabel& week_label() const { return *controls_.week_label; }
  QLabel& update_time_label() const { return *controls_.update_time_label; }
  QPushButton& start_button() const { return *controls_.start_button; }
  QPushButton& stop_button() const { return *controls_.stop_button; }
  // The follow drop-down (a pop-up list owned by the window).
  QListWidget& follow_dropdown() const { return *follow_dropdown_; }

  Store& store() const override { return *store_; }
  UiSeam& ui() const override { return ui_; }
  QWidget& window_widget() override { return *this; }
  std::filesystem::path program_folder() const override;
  void show_page(Page page) override;
  const ProgramOptions& options() const { return options_; }
  // The port listened on while receiving, else 0.
  std::uint16_t listening_port() const;

  // --- handlers ---
  void on_main_window_created();
  void show_home_page();
  void show_settings_page();
  void show_task_page();
  void show_account_page();
  void show_log_page();
  void start_receiving_signals();
  void on_stop_button();
  void stop_receiving();
  // The close question; on OK shuts down (stop receiving, let the trades end
  // within a bound, daily log, totals, database) and returns true.
  bool confirm_close_main_window();

  // --- the lists ---
  // Appends an account row (cells 0 and 6; cells 1 to 4, the secrets, stay
  // empty) and returns its index.
  int add_account_row(const std::string& name, const std::string& id);
  void add_task_row(const std::string& jiaoyi, const std::string& profit, const std::string& commission,
                    const std::string& signal, const std::string& id, const std::string& password);
  void update_task_row(int row, const std::string& profit, const std::string& commission, const std::string& signal);
  // Empties the follow drop-down and loads the new accounts on a thread; the
  // result is a ticket for wait_for_account_reload.
  std::uint64_t reload_accounts() override;
  bool wait_for_account_reload(std::uint64_t ticket, std::chrono::milliseconds bound = kReloadWaitBound) override;
  // Loads the new tasks on a thread / on the window thread.
  void load_tasks_thread();
  void load_tasks_here() override;
  // A drop-down item chosen for the selected account row.
  void on_follow_list_event(const QString& item_title);
  void delete_selected_account();
  void delete_selected_task();
  // 组合框_选择账号's item `index` chosen: the profit labels show that account's figures.
  void show_selected_account_profits(int index);
  // A click at `pos` (inside the account list) pops the follow drop-down up
  // when tasks are loaded, a row is selected and the current column is 5.
  void popup_follow_list(QPoint pos);

  // The shutdown of an OK close: the close of receiving (see app/receiving.h:
  // nothing trades afterwards, what did not run is named), the day's log
  // file, the totals, the database. Runs once; safe to call again.
  void shut_down();
  bool shutting_down() const { return shut_down_; }
  // The day's file holds the boxes' text: the run log's journal starts anew.
  void discard_log_journal();
  // At the start, when the last run may have left orders at OKX without
  // their rows: the run-log line, and the notice to every account's robot
  // once the accounts are loaded.
  void note_last_run_end(const LastRunEnd& end);
  // The process is ending inside the event loop (exit() called under it, as
  // Qt does when the display goes): the same close without the event loop
  // and without a widget, before the exit handlers free what the threads use.
  void end_at_exit();
  // The home page's figures while receiving.
  StatisticsView& statistics() const { return *statistics_; }
  // 时钟1's tick and the timer's view of the window.
  MainTimerView& timer_view() const { return *timer_view_; }
  // The receiving unit the start and stop buttons drive.
  Receiving& receiving() const { return *receiving_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build();
  void setup_account_list_columns();
  void setup_task_list_columns();
  void connect_handlers();
  void sync_account_rows();
  // reload_accounts(), then `loaded` on the window thread once they are.
  std::uint64_t reload_accounts_then(std::function<void()> loaded);
  void sync_task_rows();
  void refresh_follow_cells();
  void rebuild_follow_dropdown();
  void install_task_change_hook();
  void start_log_journal();
  bool start_listener(std::string& reason);

  const ProgramOptions options_;
  UiSeam& ui_;
  // Shared with the loader threads, which may end after the window.
  std::shared_ptr<SecretBox> secrets_;
  std::shared_ptr<Store> store_;
  std::unique_ptr<Receiving> receiving_;
  std::shared_ptr<WindowLogSink> log_sink_;
  // The run log on disk as it is written (see app/log_journal.h).
  std::shared_ptr<LogJournal> journal_;

  QWidget* root_ = nullptr;
  MainWindowControls controls_;
  TaskEditorPage* editor_ = nullptr;
  // Before the figures, which show through it.
  std::unique_ptr<MainTimerView> timer_view_;
  std::unique_ptr<StatisticsView> statistics_;
  QListWidget* follow_dropdown_ = nullptr;

  std::uint64_t account_reloads_started_ = 0;
  std::uint64_t account_reloads_done_ = 0;
  bool shut_down_ = false;
  bool ended_at_exit_ = false;
  bool starting_ = false;
  bool closing_ = false;
};

// A tick of the window's 时钟1.
void on_main_timer(MainWindow& window);

// The rectangle of `widget` on the screen.
QRect control_screen_rect(const QWidget& widget);

}  // namespace korvex
