// The tray icon's picture: the app's mark drawn 16 points wide in an 18-point canvas, with a 6 × 6 dot in the
// bottom-right corner when something needs the user (shell/menu_bar.h says when). TrayIconBinding keeps a tray
// icon's picture and tooltip in step with the model. Main thread only.
#pragma once

#include <QColor>
#include <QIcon>
#include <QImage>
#include <QSystemTrayIcon>
#include <cstdint>

#include "model/app_model.h"

namespace kestrove::app::ui {

inline constexpr int kTrayCanvas = 18;
inline constexpr int kTrayMark = 16;
inline constexpr double kTrayDot = 6;

// The picture at `scale` pixels per point, in `ink` (the dot too).
QImage tray_image(bool attention, double scale = 1, QColor ink = QColor(0x2b, 0x2b, 0x2b));
QIcon tray_icon(bool attention);

class TrayIconBinding {
 public:
  // Both outlive the binding.
  TrayIconBinding(model::AppModel& model, QSystemTrayIcon& tray);
  ~TrayIconBinding();
  TrayIconBinding(const TrayIconBinding&) = delete;
  TrayIconBinding& operator=(const TrayIconBinding&) = delete;

 private:
  void update();
  model::AppModel& model_;
  QSystemTrayIcon& tray_;
  std::uint64_t observer_ = 0;
  int shown_ = -1;  // the attention value drawn last; -1 before the first
};

}  // namespace kestrove::app::ui
