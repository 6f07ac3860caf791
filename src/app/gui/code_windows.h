// The alert-code windows: SignalCodeWindow shows a strategy task's alert text
// as it is; IndicatorCodeWindow shows an indicator task's three texts (the
// position placeholder written as "long", "short" and "flat"). Each text has
// a copy button. They open modally after a save and on a double-click of a
// task row.
#pragma once

#include <QDialog>
#include <QString>

#include <span>
#include <string_view>

#include "app/gui/control_table.h"
#include "app/task_editor.h"

class QPlainTextEdit;
class QTableWidget;

namespace korvex {

class WindowHost;
class UiSeam;

inline constexpr std::string_view kCopyDone = "复制成功";
inline constexpr std::string_view kCopyFailed = "复制失败，请手动全选复制";
inline constexpr std::string_view kTaskRowGone = "未找到该任务，请刷新数据";

inline constexpr char kSignalCodeWindowName[] = "SignalCodeWindow";
inline constexpr char kIndicatorCodeWindowName[] = "IndicatorCodeWindow";

// Puts the text on the clipboard and reads it back: true when the clipboard
// now holds it.
bool copy_text_to_clipboard(const QString& text);

class SignalCodeWindow : public QDialog {
 public:
  static std::span<const ControlSpec> control_table();

  // Shows g_alert_template as it is at creation.
  explicit SignalCodeWindow(UiSeam& ui, QWidget* parent = nullptr);

  // Creation: 编辑框_信号 := g_alert_template.
  void show_signal_code();
  // 超级按钮EX1: copies what 编辑框_信号 holds now.
  void copy_signal_code();

 private:
  UiSeam& ui_;
  QPlainTextEdit* signal_ = nullptr;
};

class IndicatorCodeWindow : public QDialog {
 public:
  static std::span<const ControlSpec> control_table();

  explicit IndicatorCodeWindow(UiSeam& ui, QWidget* parent = nullptr);

  // Creation: the three boxes from g_alert_template.
  void fill_indicator_code_boxes();
  void copy_open_long_code();
  void copy_open_short_code();
  void copy_close_code();

 private:
  void copy_box(const QPlainTextEdit* box);

  UiSeam& ui_;
  QPlainTextEdit* open_long_ = nullptr;
  QPlainTextEdit* open_short_ = nullptr;
  QPlainTextEdit* close_ = nullptr;
};

// Opens the window of `kind` modally through the seam (nothing for None).
void open_code_window(UiSeam& ui, CodeWindowKind kind, QWidget* parent);

// A double-click on row `row` (0-based) of the task list: looks the task up
// by the row's id, keeps its alert text in g_alert_template and opens the
// window of its hook-up kind; a row whose task is gone is said so.
void show_task_alert_code(WindowHost& host, const QTableWidget& task_list, int row);

}  // namespace korvex
