/*
 * Turns attention items and the notifications-off note into plain plans of symbols, colours and
 * texts that a view can draw without knowing the cases. The plans carry no callbacks: the note's
 * buttons are served by the two functions at the end, which pass the click to the model's actions.
 */
#include "model/attention_line.h"

#include "model/reworded_texts.h"

namespace kestrove::app::model {

using namespace symbol_literals;

Symbol symbol_of(const AttentionItem& item) {
  using namespace attention;
  if (const auto* share_issue = std::get_if<ShareIssue>(&item)) {
    // A share issue is the one item whose symbol depends on more than its case. A kind not listed
    // leaves the switch and takes the share issue entry of the table below.
    switch (share_issue->issue.kind) {
      case ShareJobIssue::Kind::ConfirmKey:
        return "exclamationmark.shield"_sym;
      case ShareJobIssue::Kind::UnknownContact:
        return "person.crop.circle.badge.questionmark"_sym;
      case ShareJobIssue::Kind::Failed:
      case ShareJobIssue::Kind::SplitFailed:
      case ShareJobIssue::Kind::Impossible:
      case ShareJobIssue::Kind::Gone:
        return "folder.badge.person.crop"_sym;
    }
  }
  // Indexed by the item's case, in the order of AttentionItem.
  constexpr Symbol by_case[] = {
      "folder.badge.person.crop"_sym,  // invite
      "exclamationmark.shield"_sym,    // blocked
      "hourglass"_sym,                 // stalled
      "exclamationmark.icloud"_sym,    // send failed
      "folder.badge.person.crop"_sym,  // mount refused
      "folder.badge.person.crop"_sym,  // share not in tree
      "folder.badge.person.crop"_sym,  // mount held back
      "info.circle"_sym,               // notice
      "wrench.and.screwdriver"_sym,    // needs repair
      "trash.slash"_sym,               // stuck operation
      "folder.badge.person.crop"_sym,  // splitting
      "person.2"_sym,                  // sharing
      "folder.badge.person.crop"_sym,  // share issue (by kind above)
      "puzzlepiece.extension"_sym,     // extension off
      "arrow.clockwise.circle"_sym,    // older extension
      "exclamationmark.icloud"_sym,    // content lost
  };
  // Catches a case added without a symbol, but compares only the counts. Reordering the cases of
  // AttentionItem still compiles and gives items each other's symbols, so the table must be moved
  // along with them.
  static_assert(std::size(by_case) == std::variant_size_v<AttentionItem>);
  return by_case[item.index()];
}

AttentionLinePlan plan_attention_line(const Style& style, const AttentionItem& item) {
  // Decides both colours together, so the symbol and its box stay in the same tint.
  const bool invite = std::holds_alternative<attention::Invite>(item);
  return AttentionLinePlan{
      .symbol = symbol_of(item),
      .symbol_color = invite ? style.accent : style.warning,
      .box_color = invite ? style.accent_soft : style.warning_soft,
      .title = attention_title(item),
      .detail = attention_detail(item),
      .detail_lines = 2,
  };
}

NotificationsOffNotePlan plan_notifications_off_note() {
  return NotificationsOffNotePlan{
      .symbol = "bell.slash"_sym,
      .title = "Meldingen van Kestrove staan uit",
      .detail = std::string(reworded::kNotificationsOffDetail),
      .turn_on = {.title = "Meldingen aanzetten", .symbol = "bell"_sym, .kind = ButtonKind::Quiet},
      .hide = {.title = "Verbergen", .symbol = std::nullopt, .kind = ButtonKind::Text},
  };
}

// Locking the weak pointer yields a shared one that keeps the object alive until the call returns,
// even if its last other owner lets go meanwhile.
void turn_on_notifications(const AppModel& model) {
  if (auto actions = model.actions()) actions->turn_on_notifications();
}

// Nothing is hidden here directly: the note goes away once the actions object has updated
// notifications_off in the model.
void hide_notifications_off_note(const AppModel& model) {
  if (auto actions = model.actions()) actions->hide_notifications_off_note();
}

}  // namespace kestrove::app::model
