// The menu-bar panel as a plan: which sections show for the model, in order, with their texts, colours, symbols
// and buttons. The panel widget (ui/panel.h) draws it and redraws on every change of the model.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/app_model.h"
#include "model/attention_line.h"
#include "model/style.h"
#include "model/symbols.h"
#include "model/texts.h"
#include "model/user_action.h"

namespace kestrove::app::model {

// A button and what its click does.
struct ActionButton {
  ButtonPlan look;
  Action action;
};

// "N procent" of a fraction: rounded half away from zero; a fraction that is not a number counts as 0, and one
// outside 0 to 1 is clamped to it.
double clamped_fraction(double fraction);
std::string percent_text(double fraction);

struct StatusCardPlan {
  Symbol symbol;
  Color icon_color;           // warning in a warning state, accent otherwise
  std::optional<Color> fill;  // warning_soft in a warning state, the card's default otherwise
  std::string headline;
  std::string subline;
  std::optional<double> bar;                 // while sending, with progress
  std::optional<std::string> progress_line;  // "<name>, N procent", with a current name
  std::optional<ActionButton> look;          // "Bekijken", in a warning state with attention items
};

struct ExtensionOffCardPlan {
  std::string headline;
  std::string detail;
  ActionButton button;
};

struct OtherCopiesCardPlan {
  std::string text;
  std::optional<ActionButton> reveal;  // only with copies to show
};

struct PanelAttentionPlan {
  std::vector<AttentionItem> lines;  // at most two
  ActionButton more;                 // "Bekijken" or "Alles bekijken (n)"
};

struct SharingLinePlan {
  std::string key;  // the job id, the line's identity
  std::string title;
  std::string detail;
  std::optional<double> progress;
};
struct PanelSharingPlan {
  std::vector<SharingLinePlan> lines;  // at most two
  std::optional<std::string> more;     // "En nog n mappen." with three lines or more
};

struct RecentRowPlan {
  Uuid key;
  std::string name;
  std::string time;
};

struct PanelRowPlan {
  Symbol symbol;
  std::string title;
  Action action;
};

struct PanelPlan {
  // Signed in (phase ready): the status or extension-off card and the sections after it.
  std::optional<StatusCardPlan> status;
  std::optional<ExtensionOffCardPlan> extension_off;
  std::optional<std::string> crash_resume;
  std::optional<PanelAttentionPlan> attention;
  std::optional<PanelSharingPlan> sharing;
  bool notifications_off_note = false;
  std::vector<RecentRowPlan> recent;  // at most four; empty: no section
  // Not signed in.
  bool signed_out_card = false;
  // Either phase.
  std::optional<OtherCopiesCardPlan> other_copies;
  std::vector<PanelRowPlan> menu;
};

inline constexpr std::string_view kSignedOutTitle = model::texts::kNotSignedInYet;
inline constexpr std::string_view kSignedOutDetail = "Klik op de link in je uitnodiging, of kies Aanmelden.";
inline constexpr std::string_view kRecentHeading = "Laatste wijzigingen";

// The status symbol of each case.
Symbol status_symbol(const SyncStatus& status);
bool is_warning(const SyncStatus& status);
// The attention items the panel lists: the urgent ones minus those the status area already shows.
std::vector<AttentionItem> panel_attention(const AppModel& model);

// `zone` is the time zone of the shown times (empty: the system's).
PanelPlan plan_panel(const Style& style, const AppModel& model, std::string_view zone = {});

}  // namespace kestrove::app::model
