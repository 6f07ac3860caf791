// The day's log file on the window side: the small log box's text as the
// file keeps it (see app/daily_log.h).
#pragma once

#include <filesystem>
#include <string>

#include "app/daily_log.h"

class QPlainTextEdit;

namespace korvex {

// The box's text with the entries' own line ends.
std::string daily_log_box_text(const QPlainTextEdit& box);
// Appends the box's text to the day's file beside `program_folder`.
DailyLogSave save_daily_log_box(const std::filesystem::path& program_folder, const QPlainTextEdit& box);

}  // namespace korvex
