// Renders named states of the app's windows to PNG files, for a developer to look at: the gallery of every
// component in each state, and the attention lines of every kind of item. Run through scripts/screenshots, on
// Qt's offscreen platform unless told otherwise.
//
// Usage: kestrove_screenshots <output folder> [state name …]   (no names: every state)
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "model/app_model.h"
#include "ui/gallery.h"
#include "ui/main_window.h"
#include "ui/qt_style.h"

namespace {

using namespace kestrove::app;

bool save(QWidget& window, const QString& path) {
  window.show();
  // Wrapping texts learn their width from the first layout and then ask for the height it needs; a few rounds
  // settle every size.
  for (int round = 0; round < 4; ++round) {
    window.adjustSize();
    QApplication::processEvents();
  }
  const bool saved = window.grab().save(path, "PNG");
  window.close();
  return saved;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <output folder> [state name ...]\n", argv[0]);
    return 2;
  }
  if (!ui::install_fonts()) std::fprintf(stderr, "warning: a pinned font is missing; Qt substitutes another\n");
  const QDir out(QString::fromLocal8Bit(argv[1]));
  if (!out.mkpath(QStringLiteral("."))) {
    std::fprintf(stderr, "cannot make %s\n", argv[1]);
    return 1;
  }

  model::AppModel model;
  const std::map<std::string, std::function<std::unique_ptr<QWidget>()>> states{
      {"components-gallery", [] { return ui::make_component_gallery(); }},
      {"attention-lines", [&model] { return ui::make_attention_gallery(model); }},
      {"symbol-table", [] { return ui::make_symbol_sheet(); }},
      // The main window over the model in a few states; each state sets the model as a round or the coordinator
      // would, then draws the window.
      {"main-window-up-to-date",
       [&model] {
         model.reset_after_sign_out();
         model.set_last_checked(model::Date(std::chrono::sys_days{std::chrono::year{2026} / 12 / 18}) +
                                std::chrono::hours{13} + std::chrono::minutes{15});
         return ui::make_main_window(model);
       }},
      {"main-window-sending",
       [&model] {
         model.reset_after_sign_out();
         model.set_status(model::sync_status::Syncing{3});
         return ui::make_main_window(model);
       }},
      {"main-window-link-off",
       [&model] {
         model.reset_after_sign_out();
         model.set_domain(model::DomainState::ExtensionOff);
         return ui::make_main_window(model);
       }},
  };
  std::vector<std::string> wanted(argv + 2, argv + argc);
  if (wanted.empty()) {
    for (const auto& [name, make] : states) wanted.push_back(name);
  }
  int failures = 0;
  for (const auto& name : wanted) {
    const auto state = states.find(name);
    if (state == states.end()) {
      std::fprintf(stderr, "no state named %s\n", name.c_str());
      ++failures;
      continue;
    }
    auto window = state->second();
    const auto path = out.filePath(QString::fromStdString(name) + QStringLiteral(".png"));
    if (save(*window, path)) {
      std::printf("%s\n", path.toLocal8Bit().constData());
    } else {
      std::fprintf(stderr, "could not write %s\n", path.toLocal8Bit().constData());
      ++failures;
    }
  }
  return failures == 0 ? 0 : 1;
}
