// The attention overview of the main window: the feedback line, the invite card, the grid of attention cards
// and the trash strip, rebuilt from the model after every change. The overview keeps the only state there is:
// each card's confirmation (by the card's key, so two cards of one item id keep their own), the tick of a share
// card's check box, and whether the invite card shows the check code. Main thread only.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "model/overview_plan.h"
#include "ui/view_parts.h"

namespace kestrove::app::ui {

class AttentionOverview : public RebuildingView {
 public:
  // `zone`: the time zone of the shown times (empty: the system's).
  explicit AttentionOverview(model::AppModel& model, std::string zone = {}, QWidget* parent = nullptr);
  // The confirmation of the card with that key, none when it asks nothing.
  std::optional<model::Confirm> confirming(const std::string& key) const;

 protected:
  void build(QVBoxLayout& column) override;

 private:
  QWidget* make_card(const model::GridCell& cell, QWidget* owner);
  QWidget* make_invite_card(const model::TopInvite& invite, QWidget* owner);
  QWidget* make_trash_strip(QWidget* owner);
  void click(const std::string& key, const model::CardButton& button);

  std::string zone_;
  std::map<std::string, model::Confirm> confirming_;
  std::set<std::string> acknowledged_;
  // The folder whose invitation shows its check code.
  std::optional<std::string> expanded_invite_;
};

}  // namespace kestrove::app::ui
