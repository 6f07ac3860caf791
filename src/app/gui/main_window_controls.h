// The main window's controls: the names the code reads them by, the table
// that builds them and the typed pointers filled right after the build.
#pragma once

#include <span>

#include "app/gui/control_table.h"

class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTableWidget;
class QTabWidget;
class QTimer;
class QWidget;

namespace korvex {

inline constexpr char kPageTab[] = "选择夹EX1";
inline constexpr char kHomePageName[] = "默认子夹";
inline constexpr char kSettingsPageName[] = "参数设置";
inline constexpr char kAccountPageName[] = "API管理";
inline constexpr char kTaskPageName[] = "数据统计";
inline constexpr char kLogPageName[] = "日志信息";
inline constexpr char kTodayLabel[] = "标签_今日盈亏";
inline constexpr char kYesterdayLabel[] = "标签_昨日盈亏";
inline constexpr char kWeekLabel[] = "标签_7日盈亏";
inline constexpr char kAccountChoice[] = "组合框_选择账号";
inline constexpr char kUpdateTimeLabel[] = "标签_更新时间";
inline constexpr char kStartButton[] = "按钮_开始";
inline constexpr char kStopButton[] = "按钮_停止";
inline constexpr char kMainTimer[] = "时钟1";
inline constexpr char kImportApiButton[] = "按钮_导入API";
inline constexpr char kVerifyAccountsButton[] = "按钮_导入系统";
inline constexpr char kDeleteAccountButton[] = "按钮_导入系统1";
inline constexpr char kAccountList[] = "超级列表框_账号管理";
inline constexpr char kDeleteTaskButton[] = "超级按钮EX4";
inline constexpr char kTaskList[] = "超级列表框_币种参数";
inline constexpr char kLargeLog[] = "编辑框_日志大";
inline constexpr char kSmallLog[] = "编辑框_日志";
inline constexpr char kHomeButton[] = "按钮_首页";
inline constexpr char kSettingsButton[] = "超级按钮EX2";
inline constexpr char kTaskPageButton[] = "超级按钮EX1";
inline constexpr char kAccountPageButton[] = "超级按钮EX3";

std::span<const ControlSpec> main_window_control_table();

// Every control of the table the window's code reads.
struct MainWindowControls {
  QTabWidget* tab = nullptr;
  QTableWidget* account_list = nullptr;
  QTableWidget* task_list = nullptr;
  QPlainTextEdit* small_log = nullptr;
  QPlainTextEdit* large_log = nullptr;
  QTimer* main_timer = nullptr;
  // Item i is an account's name with its id as Qt::UserRole.
  QComboBox* account_choice = nullptr;
  QLabel* today_label = nullptr;
  QLabel* yesterday_label = nullptr;
  QLabel* week_label = nullptr;
  QLabel* update_time_label = nullptr;
  QPushButton* start_button = nullptr;
  QPushButton* stop_button = nullptr;
  QPushButton* home_button = nullptr;
  QPushButton* settings_button = nullptr;
  QPushButton* task_page_button = nullptr;
  QPushButton* account_page_button = nullptr;
  QPushButton* import_api_button = nullptr;
  QPushButton* verify_accounts_button = nullptr;
  QPushButton* delete_account_button = nullptr;
  QPushButton* delete_task_button = nullptr;
};

// Looks every member up under `root`; the lookup keeps what failed.
MainWindowControls find_main_window_controls(ControlLookup& lookup);

}  // namespace korvex
