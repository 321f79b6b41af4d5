// The menu-bar panel: a 340-point column over the model (header, status or signed-out card, the sections of a
// signed-in device, a divider and the menu rows), rebuilt after every change of the model. And its host: the
// tray icon that opens the panel as a frameless window under it, or, when no tray answers, the main window's
// button that opens it there. Main thread only.
#pragma once

#include <QSystemTrayIcon>
#include <QWidget>
#include <memory>
#include <string>

#include "model/app_model.h"
#include "model/user_action.h"
#include "ui/view_parts.h"

namespace kestrove::app::ui {

class MenuBarPanel : public RebuildingView {
 public:
  static constexpr int kWidth = 340;
  // `zone`: the time zone of the shown times (empty: the system's).
  MenuBarPanel(model::AppModel& model, model::HostWindows host, std::string zone = {}, QWidget* parent = nullptr);

 protected:
  void build(QVBoxLayout& column) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  void perform(const model::Action& action) const;

  model::HostWindows host_;
  std::string zone_;
};

// A row of the panel's menu: a borderless button whose whole rectangle reacts.
class PanelRow : public QAbstractButton {
 public:
  PanelRow(model::Symbol symbol, std::string title, std::function<void()> action, QWidget* parent = nullptr);
  QSize sizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  model::Symbol symbol_;
  QString title_;
};

// Opens the panel from the tray icon (over the desktop's status-notifier protocol), as a frameless window under
// the icon; without a tray the panel opens under `fallback_anchor` (the main window's menu button).
class PanelHost : public QObject {
 public:
  PanelHost(model::AppModel& model, model::HostWindows host, QObject* parent = nullptr);
  // Whether a tray answered; without one the main window offers the panel.
  bool has_tray() const { return tray_ != nullptr; }
  // Shows the panel under `anchor` (global coordinates of the rectangle to drop from).
  void show_panel_under(const QRect& anchor);
  QWidget* panel_window() const { return window_.get(); }
  // The tray icon, null without a tray; its picture and tooltip follow the model (ui/tray_icon.h).
  QSystemTrayIcon* tray() const { return tray_.get(); }

 private:
  model::AppModel& model_;
  model::HostWindows host_;
  std::unique_ptr<QSystemTrayIcon> tray_;
  std::unique_ptr<QWidget> window_;
};

}  // namespace kestrove::app::ui
