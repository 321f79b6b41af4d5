// The app's entry: one application object, the pinned fonts, the one model, the panel in the tray (or behind the
// main window's menu button when no tray answers) and the main window. The coordinator and the account windows
// are built on this frame.
#include <QApplication>
#include <memory>

#include "model/app_model.h"
#include "ui/main_window.h"
#include "ui/panel.h"
#include "ui/qt_style.h"

int main(int argc, char** argv) {
  using namespace kestrove::app;
  QApplication application(argc, argv);
  QApplication::setApplicationName(QStringLiteral("Kestrove"));
  ui::install_fonts();
  model::AppModel model;
  std::unique_ptr<ui::Window> window;
  const auto open_main = [&window] {
    window->show();
    window->raise();
    window->activateWindow();
  };
  // The settings window is not built yet: until then the panel's settings row brings up the main window.
  ui::PanelHost panel(model, {open_main, open_main});
  window = ui::make_main_window(model, &panel);
  window->resize(800, 360);
  window->show();
  return QApplication::exec();
}
