// The app's entry: one application object, the pinned fonts, the one model, and the main window. The coordinator,
// the panel and the account windows are built on this frame.
#include <QApplication>

#include "model/app_model.h"
#include "ui/main_window.h"
#include "ui/qt_style.h"

int main(int argc, char** argv) {
  using namespace kestrove::app;
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kestrove"));
  ui::install_fonts();
  model::AppModel model;
  auto window = ui::make_main_window(model);
  window->resize(480, 160);
  window->show();
  return QApplication::exec();
}
