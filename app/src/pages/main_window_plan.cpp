/*
 * Decides what the main window shows from values passed in, testing the conditions in order so
 * that the first match wins.
 */
#include "pages/main_window_plan.h"
#include "model/texts.h"

namespace kestrove::app::pages {

MainContent main_content(model::AppModel::Phase phase, account::Mode mode, bool share_active, bool reminder_due) {
  // Both conditions must hold to get past this line: a ready app still stays in the account flow
  // until the mode is back at Welcome.
  if (phase != model::AppModel::Phase::Ready || mode != account::Mode::Welcome) return MainContent::AccountFlow;
  if (share_active) return MainContent::Share;
  if (reminder_due) return MainContent::Reminder;
  return MainContent::Overview;
}

OverviewHeader overview_header(model::AppModel::Phase phase, std::string panel_headline) {
  const bool ready = phase == model::AppModel::Phase::Ready;
  return {ready ? std::move(panel_headline) : std::string(model::texts::kNotSignedInYet), ready};
}

}  // namespace kestrove::app::pages
