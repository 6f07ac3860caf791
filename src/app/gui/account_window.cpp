#include "app/gui/account_window.h"

#include "app/gui/main_window.h"

namespace korvex {

void open_account_window(MainWindow&) {}

void start_account_test(MainWindow&) {}

}  // namespace korvex
