#include "app/gui/tips.h"

#include "app/gui/main_window.h"

namespace korvex {

void install_tips(MainWindow&) {}

}  // namespace korvex
