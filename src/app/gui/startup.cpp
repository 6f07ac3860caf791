#include "app/gui/startup.h"

#include <QApplication>
#include <QMainWindow>

#include "app/program.h"

namespace korvex {

int program_init(QApplication& app, bool simulated_trading) {
  create_globals(simulated_trading);
  int rc = 0;
  {
    QMainWindow window;
    window.setWindowTitle(QStringLiteral("Korvex"));
    window.resize(431, 771);
    window.show();
    rc = app.exec();
  }
  free_globals();
  return rc;
}

}  // namespace korvex
