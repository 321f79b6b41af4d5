/*
 * Checks how single attention items are shown as lines, and the note that notifications are off.
 * Each test builds a variant case directly, asks for its symbol or its planned line, and compares
 * the result with literal symbol names, style colours and Dutch texts. The last test goes a step
 * further: it carries out the note's two buttons through an AppModel, which passes them to a
 * coordinator it does not own. A coordinator therefore has to be installed and kept alive by the
 * caller for a button to have any effect.
 */
#include "model/attention_line.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "recording_actions.h"

namespace kestrove::app::model {
namespace {

// Leaves everything but the kind the same, so a difference in symbol between two share issues can
// come only from the kind.
ShareJobIssue issue_of(ShareJobIssue::Kind kind) { return ShareJobIssue{.job_id = "job", .kind = kind}; }

TEST(AttentionSymbol, EachCaseAndShareIssueKindHasItsSymbol) {
  struct Case {
    const char* name;
    AttentionItem item;
    std::string_view symbol;
  };
  // A share issue has one row per kind because its symbol depends on it: ConfirmKey gives the
  // shield, UnknownContact the person with a question mark, and the other four kinds the shared
  // folder badge.
  const Case cases[] = {
      {"invite", attention::Invite{}, "folder.badge.person.crop"},
      {"blocked", attention::Blocked{}, "exclamationmark.shield"},
      {"stalled", attention::Stalled{}, "hourglass"},
      {"send failed", attention::SendFailed{}, "exclamationmark.icloud"},
      {"mount refused", attention::MountRefused{}, "folder.badge.person.crop"},
      {"share not in tree", attention::ShareNotInTree{}, "folder.badge.person.crop"},
      {"mount held back", attention::MountHeldBack{}, "folder.badge.person.crop"},
      {"notice", attention::Notice{}, "info.circle"},
      {"needs repair", attention::NeedsRepair{}, "wrench.and.screwdriver"},
      {"stuck op", attention::StuckOp{}, "trash.slash"},
      {"splitting", attention::Splitting{}, "folder.badge.person.crop"},
      {"sharing", attention::Sharing{}, "person.2"},
      {"confirm key", attention::ShareIssue{issue_of(ShareJobIssue::Kind::ConfirmKey)}, "exclamationmark.shield"},
      {"unknown contact", attention::ShareIssue{issue_of(ShareJobIssue::Kind::UnknownContact)},
       "person.crop.circle.badge.questionmark"},
      {"failed", attention::ShareIssue{issue_of(ShareJobIssue::Kind::Failed)}, "folder.badge.person.crop"},
      {"split failed", attention::ShareIssue{issue_of(ShareJobIssue::Kind::SplitFailed)}, "folder.badge.person.crop"},
      {"impossible", attention::ShareIssue{issue_of(ShareJobIssue::Kind::Impossible)}, "folder.badge.person.crop"},
      {"gone", attention::ShareIssue{issue_of(ShareJobIssue::Kind::Gone)}, "folder.badge.person.crop"},
      {"extension off", attention::ExtensionOff{}, "puzzlepiece.extension"},
      {"older extension", attention::OlderExtension{}, "arrow.clockwise.circle"},
      {"content lost", attention::ContentLost{}, "exclamationmark.icloud"},
  };
  for (const auto& c : cases) {
    // The rows all fail on the same source line, so the trace is what tells which row it was.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(symbol_of(c.item).name(), c.symbol);
  }
}

TEST(AttentionLine, OnlyInvitationsAreTintedWithTheAccent) {
  const auto& style = Style::moss_on_washi();
  // The title puts the sharer before the folder name and sets only the folder name in quotes.
  const auto invite = plan_attention_line(style, attention::Invite{.invite = {.name = "Foto's", .sharer = "Anna"}});
  EXPECT_EQ(invite.symbol_color, style.accent);
  EXPECT_EQ(invite.box_color, style.accent_soft);
  EXPECT_EQ(invite.title, "Anna wil de map \"Foto's\" met je delen");
  // The elements are wrapped in AttentionItem because a braced list needs one element type.
  for (const AttentionItem& item :
       {AttentionItem{attention::Notice{}}, AttentionItem{attention::Sharing{}}, AttentionItem{attention::Blocked{}}}) {
    const auto line = plan_attention_line(style, item);
    EXPECT_EQ(line.symbol_color, style.warning);
    EXPECT_EQ(line.box_color, style.warning_soft);
    EXPECT_EQ(line.detail_lines, 2u);
  }
}

TEST(AttentionLine, TextsNamingTheFileManagerAreWordedForLinux) {
  const auto& style = Style::moss_on_washi();
  // The flag adds a last sentence to the detail. The expected ending starts with a space, so it
  // has to follow the explanation of the block and not replace it.
  const auto stalling = plan_attention_line(
      style,
      attention::Blocked{.block = {.name = "Werk", .reason = BlockInfo::Reason::Tamper}, .stalls_file_manager = true});
  EXPECT_EQ(stalling.title, "Werk is stilgezet");
  EXPECT_TRUE(stalling.detail.ends_with(" Tot je dit afhandelt, werkt je bestandsbeheerder je Kestrove-map niet bij."));
  // The first value is the id and the second the name; only the name shows up in the title.
  EXPECT_EQ(plan_attention_line(style, attention::Stalled{"f", "Werk"}).title, "Werk houdt je bestandsbeheerder op");
  EXPECT_EQ(plan_attention_line(style, attention::ExtensionOff{}).title, "Zet Kestrove aan in je bestandsbeheerder");
}

struct FakeCoordinator : testing::RecordingActions {
  int turned_on = 0;
  int hidden = 0;
  void turn_on_notifications() override { ++turned_on; }
  void hide_notifications_off_note() override { ++hidden; }
};

TEST(NotificationsOffNote, ButtonsReachTheCoordinatorOnlyWhileItExists) {
  const auto plan = plan_notifications_off_note();
  EXPECT_EQ(plan.symbol.name(), "bell.slash");
  EXPECT_EQ(plan.title, "Meldingen van Kestrove staan uit");
  EXPECT_EQ(plan.turn_on.title, "Meldingen aanzetten");
  EXPECT_EQ(plan.turn_on.symbol->name(), "bell");
  EXPECT_EQ(plan.turn_on.kind, ButtonKind::Quiet);
  EXPECT_EQ(plan.hide.title, "Verbergen");
  // The symbol is optional, and this button has none.
  EXPECT_FALSE(plan.hide.symbol);
  EXPECT_EQ(plan.hide.kind, ButtonKind::Text);
  EXPECT_FALSE(plan.turn_on.disabled || plan.turn_on.large || plan.hide.disabled || plan.hide.large);

  AppModel model;
  auto coordinator = std::make_shared<FakeCoordinator>();
  // The model must not keep the coordinator alive; the second half of the test depends on that.
  model.set_actions(coordinator);
  turn_on_notifications(model);
  hide_notifications_off_note(model);
  EXPECT_EQ(coordinator->turned_on, 1);
  EXPECT_EQ(coordinator->hidden, 1);

  std::weak_ptr<FakeCoordinator> gone = coordinator;
  coordinator.reset();
  // An assertion that stops the test, because with a live coordinator the calls below would show
  // nothing about a missing one.
  ASSERT_TRUE(gone.expired());
  turn_on_notifications(model);  // nothing to reach, nothing happens
  hide_notifications_off_note(model);
  EXPECT_EQ(model.actions(), nullptr);
}

}  // namespace
}  // namespace kestrove::app::model
