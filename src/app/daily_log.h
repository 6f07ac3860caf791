// The daily log file: program_folder/日志/yyyy_M_d.txt, beside the executable
// (or the chosen database folder), to which the nightly rollover and the close
// append the small log box's text. The run log's journal (log_journal.h)
// files what a killed run left behind into the same file.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "util/time_helpers.h"

namespace korvex {

// Creates every missing level of `path`; true when it is a directory now.
bool ensure_directory(std::string_view path);

// The folder of the running executable.
std::filesystem::path executable_folder();

// program_folder/日志/yyyy_M_d.txt for the local date of `now`.
std::filesystem::path daily_log_path(const std::filesystem::path& program_folder, DateTime now);

// What a save of the daily file did: the file, and the system's reason when
// it could not be written.
struct DailyLogSave {
  bool ok = false;
  std::filesystem::path file;
  std::string reason;
  explicit operator bool() const { return ok; }
};

// Appends `log_text` + CR LF to the file of the local date of `when` (now:
// current_clock()), creating the folder and the file when missing; never
// truncates.
DailyLogSave save_daily_log(const std::filesystem::path& program_folder, std::string_view log_text);
DailyLogSave save_daily_log(const std::filesystem::path& program_folder, std::string_view log_text, DateTime when);
// The run-log line of a failed save: names the file and the reason, and
// that the boxes keep the entries.
std::string daily_log_failure_text(const DailyLogSave& save);

// The folder that holds the daily log folder: the chosen database folder, or
// the executable's when none was chosen.
std::filesystem::path program_folder(const std::filesystem::path& database_folder);

// The small log box's text as the file keeps it: the box shows an entry's
// "\r\n" as "\n", the file keeps the entries' own line ends.
std::string daily_log_text(std::string_view box_text);

}  // namespace korvex
