// The share window: the main window shows it as its whole content while the share controller is active. It draws
// the header (the item's name, "Sluiten"), the outcome line (the confirmation, or else the message) and the screen
// the controller decided: a folder (people card and link card), a file (its link form), why nothing can be shared,
// or loading. It redraws after every change of the controller, keeping the cards' own fields (ShareViewState),
// which start afresh whenever the window is opened again or the folder screen is entered again. "Sluiten" only
// makes the controller inactive and resets it: queued share jobs go on.
//
// Main thread only; the controller and the clipboard outlive the window.
#pragma once

#include <QVBoxLayout>
#include <QWidget>
#include <cstdint>
#include <memory>

#include "account/recovery_output.h"
#include "sharing/share_controller.h"
#include "ui/share_views.h"

namespace kestrove::app::ui {

class ShareWindow : public QWidget {
 public:
  static constexpr int kWidth = 960;
  static constexpr int kHeight = 680;

  ShareWindow(sharing::ShareController& share, account::Clipboard& clipboard, QWidget* parent = nullptr);
  ~ShareWindow() override;
  ShareWindow(const ShareWindow&) = delete;
  ShareWindow& operator=(const ShareWindow&) = delete;

  void schedule_rebuild();
  void rebuild_now();
  const ShareViewState& view_state() const { return state_; }
  // For a caller that sets up a state to show (the screenshots); redraw with rebuild_now() after.
  ShareViewState& view_state() { return state_; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QWidget* build();

  sharing::ShareController& share_;
  account::Clipboard& clipboard_;
  std::uint64_t token_ = 0;
  ShareViewState state_;
  // What the cards' fields belong to: they start afresh when the window opens or the folder screen is entered.
  bool was_active_ = false;
  std::size_t screen_kind_ = 0;
  QWidget* content_ = nullptr;
  bool scheduled_ = false;
};

// The share window for the main window's share branch: a widget of 960 × 680 over `share`, with the style of the
// app. Link copies go to `clipboard` (ui/recovery_print.h's QtClipboard in the app). Requires: both outlive it.
std::unique_ptr<QWidget> make_share_view(sharing::ShareController& share, account::Clipboard& clipboard);

}  // namespace kestrove::app::ui
