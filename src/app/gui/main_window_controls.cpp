/*
 * Holds the main window's control table and the lookup that turns the built controls into typed
 * pointers. Each row of the table gives a control's name, kind, parent name, geometry and text,
 * and may carry a flag such as hidden, disabled or read-only; rows with an empty parent sit on the
 * window's root widget. The order of the rows is part of the layout: a parent row comes before its
 * children, and a control listed later lies over earlier ones, as the page buttons lie over the
 * log group box. find_main_window_controls fetches controls by the same names, so a name changed
 * in the table must be changed in the lookup as well.
 */
#include "app/gui/main_window_controls.h"

#include <QComboBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <QTimer>

namespace korvex {
namespace {

using K = ControlKind;

// Containers, named as parents of their controls.
constexpr char kLogGroup[] = "分组框EX1";
// The three figure group boxes on the home page: the today box is large, and the yesterday and
// week boxes are stacked beside it.
constexpr char kTodayGroup[] = "分组框EX2";
constexpr char kYesterdayGroup[] = "分组框EX3";
constexpr char kWeekGroup[] = "分组框EX4";
// One panel per list page and one for the log page; each panel is the parent of that page's
// controls.
constexpr char kAccountPanel[] = "图片框EX2";
constexpr char kTaskPanel[] = "图片框EX3";
constexpr char kLogPanel[] = "图片框EX4";


// The window's controls. A parent comes before its children; controls
// listed later lie on top of earlier ones (the page buttons over the log
// group box).
const ControlSpec kControls[] = {
    {kPageTab, K::Tab, "", {-8, 32, 440, 560}, ""},
    {kHomePageName, K::TabPage, kPageTab, {}, "默认子夹", kNoGeometry},
    {kSettingsPageName, K::TabPage, kPageTab, {}, "参数设置", kNoGeometry},
    {kAccountPageName, K::TabPage, kPageTab, {}, "API管理", kNoGeometry},
    {kTaskPageName, K::TabPage, kPageTab, {}, "数据统计", kNoGeometry},
    {kLogPageName, K::TabPage, kPageTab, {}, "日志信息", kNoGeometry},
    // Home page.
    {kTodayGroup, K::GroupBox, kHomePageName, {75, 67, 138, 149}, ""},
    {"标签EX14", K::Label, kTodayGroup, {15, 23, 96, 32}, "今日盈亏"},
    {kTodayLabel, K::Label, kTodayGroup, {13, 69, 112, 48}, ""},
    {kYesterdayGroup, K::GroupBox, kHomePageName, {220, 69, 147, 76}, ""},
    {"标签EX15", K::Label, kYesterdayGroup, {8, 12, 60, 26}, "昨日盈亏"},
    {kYesterdayLabel, K::Label, kYesterdayGroup, {16, 40, 112, 27}, ""},
    {kWeekGroup, K::GroupBox, kHomePageName, {220, 140, 147, 76}, ""},
    {"标签EX16", K::Label, kWeekGroup, {8, 14, 60, 21}, "7日盈亏"},
    {kWeekLabel, K::Label, kWeekGroup, {16, 40, 112, 20}, ""},
    {kAccountChoice, K::ComboBox, kHomePageName, {80, 32, 285, 32}, "选择账号", kHidden},
    {kUpdateTimeLabel, K::Label, kHomePageName, {112, 230, 216, 24}, "十分钟更新一次"},
    {kStartButton, K::Button, kHomePageName, {119, 351, 104, 56}, "开始接收"},
    {kStopButton, K::Button, kHomePageName, {236, 351, 104, 56}, "停止接收", kDisabled},
    {"标签EX13", K::Label, kHomePageName, {148, 435, 144, 32}, "Korvex信号接收器"},
    {kMainTimer, K::Timer, kHomePageName, {376, 517, 40, 40}, ""},
    // Account page.
    {kAccountPanel, K::Panel, kAccountPageName, {11, 0, 425, 552}, ""},
    {kImportApiButton, K::Button, kAccountPanel, {9, 20, 111, 32}, "导入API"},
    {kVerifyAccountsButton, K::Button, kAccountPanel, {131, 20, 111, 32}, "验证账号"},
    {kDeleteAccountButton, K::Button, kAccountPanel, {256, 20, 111, 32}, "删除用户"},
    {kAccountList, K::ListView, kAccountPanel, {5, 61, 416, 456}, ""},
    // Task page.
    {kTaskPanel, K::Panel, kTaskPageName, {11, 0, 426, 504}, ""},
    {kDeleteTaskButton, K::Button, kTaskPanel, {9, 26, 88, 32}, "删除交易对"},
    {"标签EX27", K::Label, kTaskPanel, {301, 25, 112, 32}, "双击可以查看代码"},
    {kTaskList, K::ListView, kTaskPanel, {9, 62, 408, 434}, ""},
    // Log page.
    {kLogPanel, K::Panel, kLogPageName, {11, 2, 425, 528}, ""},
    {kLargeLog, K::TextEdit, kLogPanel, {13, 14, 400, 504}, "", kReadOnly},
    // Below the tab.
    {kLogGroup, K::GroupBox, "", {8, 608, 416, 152}, ""},
    {kSmallLog, K::TextEdit, kLogGroup, {1, 40, 411, 113}, "", kReadOnly},
    {kHomeButton, K::Button, "", {124, 602, 68, 32}, "首页"},
    {kSettingsButton, K::Button, "", {200, 602, 68, 32}, "参数设置"},
    {kTaskPageButton, K::Button, "", {276, 602, 68, 32}, "数据展示"},
    {kAccountPageButton, K::Button, "", {353, 602, 68, 32}, "账号管理"},
};

}  // namespace

// A span over the static table, valid for the whole run.
std::span<const ControlSpec> main_window_control_table() { return kControls; }

MainWindowControls find_main_window_controls(ControlLookup& lookup) {
  MainWindowControls c;
  c.tab = lookup.get<QTabWidget>(kPageTab);
  c.account_list = lookup.get<QTableWidget>(kAccountList);
  c.task_list = lookup.get<QTableWidget>(kTaskList);
  // The small box sits in the log group below the tab, the large one on the log page.
  c.small_log = lookup.get<QPlainTextEdit>(kSmallLog);
  c.large_log = lookup.get<QPlainTextEdit>(kLargeLog);
  c.main_timer = lookup.get<QTimer>(kMainTimer);
  // This combo box is listed as hidden, so it shows only after a refill.
  c.account_choice = lookup.get<QComboBox>(kAccountChoice);
  c.today_label = lookup.get<QLabel>(kTodayLabel);
  c.yesterday_label = lookup.get<QLabel>(kYesterdayLabel);
  c.week_label = lookup.get<QLabel>(kWeekLabel);
  c.update_time_label = lookup.get<QLabel>(kUpdateTimeLabel);
  c.start_button = lookup.get<QPushButton>(kStartButton);
  c.stop_button = lookup.get<QPushButton>(kStopButton);
  // The four page buttons lie outside the tab; no button leads to the log page, which opens by a
  // click on the small box.
  c.home_button = lookup.get<QPushButton>(kHomeButton);
  c.settings_button = lookup.get<QPushButton>(kSettingsButton);
  c.task_page_button = lookup.get<QPushButton>(kTaskPageButton);
  c.account_page_button = lookup.get<QPushButton>(kAccountPageButton);
  // The account panel's three buttons.
  c.import_api_button = lookup.get<QPushButton>(kImportApiButton);
  c.verify_accounts_button = lookup.get<QPushButton>(kVerifyAccountsButton);
  c.delete_account_button = lookup.get<QPushButton>(kDeleteAccountButton);
  c.delete_task_button = lookup.get<QPushButton>(kDeleteTaskButton);
  return c;
}

}  // namespace korvex
