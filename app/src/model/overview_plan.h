// The attention overview of the main window as a plan: the feedback line, the top invitation, the grid of
// attention cards (each with its own plan) and the trash strip. The widgets of ui/overview.h draw these plans;
// a card's confirmation and the invite card's disclosure are the only state, kept by the widgets and passed in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/app_model.h"
#include "model/panel_plan.h"
#include "model/style.h"
#include "model/symbols.h"
#include "model/user_action.h"

namespace kestrove::app::model {

// What a card asks before it drops, stops or reloads something.
namespace confirm {
struct Stop {
  StopChoice choice;
  friend bool operator==(const Stop&, const Stop&) = default;
};
struct Release {
  friend bool operator==(const Release&, const Release&) = default;
};
struct Reload {
  friend bool operator==(const Reload&, const Reload&) = default;
};
}  // namespace confirm
using Confirm = std::variant<confirm::Stop, confirm::Release, confirm::Reload>;

// A card's button: an action, a change of the card's confirmation, or both (a confirm button first ends the
// confirmation, then starts its action).
struct CardButton {
  ButtonPlan look;
  std::optional<Action> action;
  std::optional<Confirm> starts_confirming;
  bool ends_confirming = false;
};

bool is_urgent(const AttentionItem& item);

struct ChangedKeyPlan {
  std::string heading;      // body 12.5 semibold, warning
  std::string fingerprint;  // monospaced, at most 3 lines
  std::string warning;      // body 12, warning
};

struct ShareConfirmKeyPlan {
  std::string detail;
  std::string fingerprint;
  std::string acknowledge;  // the check box that must be ticked before the confirm button works
  CardButton confirm;       // disabled until acknowledged (the block's widget keeps that tick)
  CardButton decline;
};

struct CardPlan {
  bool urgent = false;
  std::optional<Color> fill;  // warning_soft when urgent, the card's default when calm
  Symbol symbol;
  Color symbol_color;
  std::string title;
  // The middle block: one of these.
  std::optional<std::string> confirm_text;  // body 12.5, text
  std::optional<ChangedKeyPlan> changed_key;
  std::optional<ShareConfirmKeyPlan> share_key;
  std::optional<std::string> detail;  // body 12.5, text_soft
  std::optional<double> bar;          // a split moving, or a share job with progress
  std::vector<CardButton> buttons;
};

CardPlan plan_attention_card(const Style& style, const AppModel& model, const AttentionItem& item,
                             const std::optional<Confirm>& confirming);

struct InviteCardPlan {
  std::string headline;
  std::string detail;
  ActionButton accept;  // large, disabled while an action runs
  ActionButton later;
  bool notifications_off_note = false;
  Symbol chevron;  // right while collapsed, down while expanded
  std::string extra;
  std::optional<std::string> fingerprint;  // while expanded, with the explanation below
  std::optional<std::string> extra_text;
};
InviteCardPlan plan_invite_card(const AppModel& model, const PendingInvite& invite, bool stalls_file_manager,
                                bool expanded);

struct TrashEntryPlan {
  std::string key;  // the item id
  Symbol symbol;    // folder or doc
  std::string name;
  ActionButton restore;
};
struct TrashStripPlan {
  std::string title;
  std::string note;
  std::vector<TrashEntryPlan> entries;  // at most three
  std::optional<std::string> more;
};
TrashStripPlan plan_trash_strip(const AppModel& model);

struct TopInvite {
  PendingInvite invite;
  bool stalls_file_manager = false;
};

struct GridCell {
  // The card's key: the item's id and how many earlier cells have the same id, so two items with one id are two
  // cards that each keep their own confirmation.
  std::string key;
  AttentionItem item;
};

struct OverviewPlan {
  std::optional<std::string> feedback;
  std::optional<TopInvite> invite;
  // The empty state: nothing needs the user.
  std::optional<std::string> empty_subline;
  std::vector<GridCell> grid;  // at most L = 3 (with an invite or trash) or 6
  std::optional<std::string> more;
  bool trash = false;
};

inline constexpr std::string_view kEmptyTitle = "Niets dat je aandacht vraagt";

std::optional<TopInvite> top_invite(const AppModel& model);
// `zone` is the time zone of the subline's time (empty: the system's).
OverviewPlan plan_overview(const AppModel& model, std::string_view zone = {});

}  // namespace kestrove::app::model
