// Tips of the main window's controls.
#pragma once

namespace korvex {

class MainWindow;

// Installs the tips; called once after every control of the window exists.
void install_tips(MainWindow& window);

}  // namespace korvex
