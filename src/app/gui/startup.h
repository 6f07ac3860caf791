// The process entry on the window side: program state, the main window and
// the event loop, then the exit routine.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

class QApplication;
class QMainWindow;

namespace korvex {

class MemoryLogSink;

// Creates the program state, shows the main window and runs the event loop
// until the window has closed; then the exit routine frees the state.
// Returns the event loop's result. When start-up refuses a setting, its
// message is shown (a message box) and 1 is returned without a window.
int program_init(QApplication& app, bool simulated_trading);

// Replaces the message box that shows a start-up refusal (tests); an empty
// hook restores it.
void set_startup_refusal_hook(std::function<void(const std::string&)> hook);

// Loads the main window (no parent), shown.
std::unique_ptr<QMainWindow> load_main_window();

// Run-log entries written before the main window took over the log (the
// settings' refusals); the main window copies them into its boxes.
std::shared_ptr<MemoryLogSink> startup_log();

// The window thread's form of delay_with_message_pump: a local event loop
// ended by a timer (or by the exit interrupt), so the window stays
// responsive. Installed by program_init.
void gui_delay(std::chrono::milliseconds wait);

}  // namespace korvex
