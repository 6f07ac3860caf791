/*
 * Builds the two modal code dialogs a task's alert code is shown in, and copies their text to the
 * clipboard. show_task_alert_code reads the task id from the list row's hidden column, looks the
 * task up in the store, stores its notes in g_alert_template and opens the signal window when its
 * index is "1", the indicator window otherwise. The signal window shows the template whole; the
 * indicator window splits it with indicator_codes into open-long, open-short and close texts. Each
 * copy button reports success or failure through the UI seam's message.
 */
#include "app/gui/code_windows.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableWidget>

#include <string>

#include "app/gui/ui_seam.h"
#include "app/gui/window_host.h"
#include "app/program.h"

namespace korvex {
namespace {

using K = ControlKind;

// The names the code reads the controls by.
constexpr char kSignalEdit[] = "编辑框_信号";
constexpr char kOpenLongEdit[] = "编辑框_开多";
constexpr char kOpenShortEdit[] = "编辑框_开空";
constexpr char kCloseEdit[] = "编辑框_平仓";
constexpr char kFirstCopyButton[] = "超级按钮EX1";
constexpr char kSecondCopyButton[] = "超级按钮EX2";
constexpr char kThirdCopyButton[] = "超级按钮EX3";

// Both tables reuse names such as 超级按钮EX1 and 标签EX1; each table is built in its own dialog and
// looked up there, so the names do not clash.
const ControlSpec kSignalControls[] = {
    {"标签EX1", K::Label, "", {26, 56, 254, 26}, "请把以下报代码放在tradingview警报中"},
    {kFirstCopyButton, K::Button, "", {101, 88, 104, 40}, "点我复制"},
    {kSignalEdit, K::TextEdit, "", {17, 144, 272, 256}, ""},
    {"标签EX2", K::Label, "", {126, 416, 168, 26}, "如复制失败请手动全选复制"},
};

const ControlSpec kIndicatorControls[] = {
    {"标签EX1", K::Label, "", {26, 56, 254, 26}, "请把以下报代码放在tradingview警报中"},
    {"标签EX2", K::Label, "", {16, 96, 83, 32}, "开多代码"},
    {kFirstCopyButton, K::Button, "", {200, 96, 83, 32}, "点我复制"},
    {kOpenLongEdit, K::TextEdit, "", {16, 132, 272, 144}, ""},
    {"标签EX3", K::Label, "", {16, 285, 83, 32}, "开空代码"},
    {kSecondCopyButton, K::Button, "", {200, 289, 83, 32}, "点我复制"},
    {kOpenShortEdit, K::TextEdit, "", {16, 327, 272, 144}, ""},
    {"标签EX4", K::Label, "", {16, 482, 83, 32}, "平仓代码"},
    {kThirdCopyButton, K::Button, "", {200, 482, 83, 32}, "点我复制"},
    {kCloseEdit, K::TextEdit, "", {16, 523, 272, 144}, ""},
};

// The explicit length means the text need not end in NUL and may hold embedded zeros.
QString qtext(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// kCopyDone or kCopyFailed is chosen by what the clipboard holds right after the set.
void report_copy(UiSeam& ui, const QString& text) { ui.message(copy_text_to_clipboard(text) ? kCopyDone : kCopyFailed); }

}  // namespace

bool copy_text_to_clipboard(const QString& text) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  // Without a clipboard object the copy is reported as failed.
  if (!clipboard) return false;
  clipboard->setText(text);
  // Another program may hold the clipboard or replace it at once: only what
  // is there now counts.
  return clipboard->text() == text;
}

// ---- SignalCodeWindow ----

std::span<const ControlSpec> SignalCodeWindow::control_table() { return kSignalControls; }

SignalCodeWindow::SignalCodeWindow(UiSeam& ui, QWidget* parent) : QDialog(parent), ui_(ui) {
  setObjectName(QString::fromUtf8(kSignalCodeWindowName));
  setWindowTitle(QStringLiteral("信号代码"));
  setFixedSize(306, 449);
  const bool built = build_controls(*this, kSignalControls);
  ControlLookup lookup(*this);
  signal_ = lookup.get<QPlainTextEdit>(kSignalEdit);
  QPushButton* copy = lookup.get<QPushButton>(kFirstCopyButton);
  require_controls(kSignalCodeWindowName, built, lookup);
  connect(copy, &QPushButton::clicked, this, [this] { copy_signal_code(); });
  // The box is filled from g_alert_template during construction, so the caller must set the
  // template first, as show_task_alert_code does.
  show_signal_code();
}

void SignalCodeWindow::show_signal_code() { signal_->setPlainText(qtext(g_alert_template)); }

void SignalCodeWindow::copy_signal_code() { report_copy(ui_, signal_->toPlainText()); }

// ---- IndicatorCodeWindow ----

std::span<const ControlSpec> IndicatorCodeWindow::control_table() { return kIndicatorControls; }

IndicatorCodeWindow::IndicatorCodeWindow(UiSeam& ui, QWidget* parent) : QDialog(parent), ui_(ui) {
  setObjectName(QString::fromUtf8(kIndicatorCodeWindowName));
  setWindowTitle(QStringLiteral("指标对接代码"));
  setFixedSize(304, 680);
  const bool built = build_controls(*this, kIndicatorControls);
  ControlLookup lookup(*this);
  open_long_ = lookup.get<QPlainTextEdit>(kOpenLongEdit);
  open_short_ = lookup.get<QPlainTextEdit>(kOpenShortEdit);
  close_ = lookup.get<QPlainTextEdit>(kCloseEdit);
  QPushButton* copy_long = lookup.get<QPushButton>(kFirstCopyButton);
  QPushButton* copy_short = lookup.get<QPushButton>(kSecondCopyButton);
  QPushButton* copy_close = lookup.get<QPushButton>(kThirdCopyButton);
  require_controls(kIndicatorCodeWindowName, built, lookup);
  connect(copy_long, &QPushButton::clicked, this, [this] { copy_open_long_code(); });
  connect(copy_short, &QPushButton::clicked, this, [this] { copy_open_short_code(); });
  connect(copy_close, &QPushButton::clicked, this, [this] { copy_close_code(); });
  // Like the signal window, the three boxes are filled from g_alert_template as it stands at
  // construction.
  fill_indicator_code_boxes();
}

void IndicatorCodeWindow::fill_indicator_code_boxes() {
  // The three texts are derived from the one template each time; they are not stored separately.
  const IndicatorCodes codes = indicator_codes(g_alert_template);
  open_long_->setPlainText(qtext(codes.open_long));
  open_short_->setPlainText(qtext(codes.open_short));
  close_->setPlainText(qtext(codes.close));
}

// The box's current text is copied, so whatever the box holds now is what reaches the clipboard.
void IndicatorCodeWindow::copy_box(const QPlainTextEdit* box) { report_copy(ui_, box->toPlainText()); }
void IndicatorCodeWindow::copy_open_long_code() { copy_box(open_long_); }
void IndicatorCodeWindow::copy_open_short_code() { copy_box(open_short_); }
void IndicatorCodeWindow::copy_close_code() { copy_box(close_); }

// ---- opening ----

void open_code_window(UiSeam& ui, CodeWindowKind kind, QWidget* parent) {
  // The dialog lives on the stack and exec_modal blocks until it closes; a kind other than these
  // two opens nothing.
  if (kind == CodeWindowKind::Signal) {
    SignalCodeWindow dialog(ui, parent);
    ui.exec_modal(dialog);
  } else if (kind == CodeWindowKind::Indicator) {
    IndicatorCodeWindow dialog(ui, parent);
    ui.exec_modal(dialog);
  }
}

void show_task_alert_code(WindowHost& host, const QTableWidget& list, int row) {
  // A row outside the list does nothing and leaves g_selected_task_id as it was.
  if (row < 0 || row >= list.rowCount()) return;
  const QTableWidgetItem* cell = list.item(row, 4);  // the hidden database-id column
  // A row with no item in that column gives an empty id.
  g_selected_task_id = cell ? cell->text().toStdString() : std::string();
  const TaskAlertCode code = find_task_alert_code(host.store(), g_selected_task_id);
  // When the store has no such task, the trader gets kTaskRowGone and no window opens, though
  // g_selected_task_id keeps the id.
  if (!code.found) {
    host.ui().message(kTaskRowGone);
    return;
  }
  g_alert_template = code.notes;
  // Index "1" picks the signal window; any other value, empty included, picks the indicator
  // window.
  open_code_window(host.ui(), code.index == "1" ? CodeWindowKind::Signal : CodeWindowKind::Indicator,
                   &host.window_widget());
}

}  // namespace korvex
