#include <QApplication>

#include "app/gui/startup.h"

// Builds the Qt application and hands it to program_init, with simulated trading fixed at compile
// time.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
#ifdef KORVEX_SIMULATED_TRADING
  const bool simulated_trading = true;
#else
  const bool simulated_trading = false;
#endif
  return korvex::program_init(app, simulated_trading);
}
