/*
 * Passes the log box's plain text, as UTF-8, to daily_log_text and save_daily_log, so the saved
 * text is built from what the box shows.
 */
#include "app/gui/daily_log_box.h"

#include <QPlainTextEdit>

namespace korvex {

std::string daily_log_box_text(const QPlainTextEdit& box) { return daily_log_text(box.toPlainText().toStdString()); }

DailyLogSave save_daily_log_box(const std::filesystem::path& program_folder, const QPlainTextEdit& box) {
  return save_daily_log(program_folder, daily_log_box_text(box));
}

}  // namespace korvex
