// The process entry on the window side: program state, the main window and
// the event loop, then the exit routine.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/gui/program_options.h"

class QApplication;
class QLockFile;

namespace korvex {

class UiSeam;

// Creates the program state, shows the main window and runs the event loop
// until the window has closed; then the exit routine frees the state.
// SIGTERM, SIGINT and SIGHUP close the window as an OK in the close question
// does, and the event loop ends with 0. A second copy on the same pexor.DB
// shows running_copy_message and returns 1 without opening the database.
// `ui` answers the message boxes (null: real message boxes). Returns the
// event loop's result. A setting that start-up refuses (a base URL) is shown
// in a box and ends the start at once with 1, without a window.
int program_init(QApplication& app, const ProgramOptions& options, UiSeam* ui = nullptr);
int program_init(QApplication& app, bool simulated_trading);

// The lock file that keeps a second copy off pexor.DB: pexor.DB.lock beside it.
std::filesystem::path database_lock_path(const std::filesystem::path& database);
// What a second copy shows before it ends: names the running copy's process.
std::string running_copy_message(long long pid);
// The same when the lock file never showed a process number: names the file.
std::string unnamed_copy_message(const std::filesystem::path& lock_file);

// Takes `lock` for this copy. Empty when it was taken, or cannot be made at
// all (a read-only folder); otherwise the text naming the copy that holds it.
// A copy that has made the file but not yet written its number is read again
// every `pause` for up to `patience`.
std::string take_instance_lock(QLockFile& lock, std::chrono::milliseconds patience,
                               const std::function<void()>& pause);

}  // namespace korvex
