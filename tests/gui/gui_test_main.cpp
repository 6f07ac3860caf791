// The gui tests share one QApplication, made here before any test runs.
#include <gtest/gtest.h>

#include <QApplication>

#include <cstdlib>

#include "support/trading_state.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
