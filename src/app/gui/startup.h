#pragma once

class QApplication;

namespace korvex {

// Creates the program state, shows the main window and runs the event loop;
// the exit routine frees the state when the loop ends.
int program_init(QApplication& app, bool simulated_trading);

}  // namespace korvex
