// The widget tests draw on Qt's offscreen platform: they need no display, on a developer's machine or in CI.
#include <QApplication>

#include <gtest/gtest.h>

#include "ui/qt_style.h"

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  kestrove::app::ui::install_fonts();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
