// What the panel and the cards ask of the object that carries out the user's actions (the app's coordinator).
// The model holds it weakly: once the coordinator is gone a button does nothing. Main thread only.
#pragma once

namespace kestrove::app::model {

class AppActions {
 public:
  virtual ~AppActions() = default;

  // Asks the desktop for permission to notify when it was never asked; otherwise opens its notification settings.
  virtual void turn_on_notifications() = 0;
  // Records the identifiers not yet notified as the state in which the notifications-off note was hidden, then
  // recomputes the model's notifications_off, which is false for that state.
  virtual void hide_notifications_off_note() = 0;
};

}  // namespace kestrove::app::model
