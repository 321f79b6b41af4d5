/*
 * Builds an AppModel by hand, asks plan_panel what the panel would show for it, and compares the
 * returned plan with the expected Dutch texts, symbols, colours and actions; no window is opened.
 * A plan reflects the model as it stood at the call, so a test that changes its model asks for a
 * new plan before checking again. The last test covers the other half of the path: perform takes
 * an action like those a plan's rows and buttons carry and sends it to the coordinator registered
 * on the model or to a callback of the host.
 */
#include "model/panel_plan.h"

#include <cmath>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "recording_actions.h"

namespace kestrove::app::model {
namespace {

using namespace symbol_literals;

// The tests plan with this one shared style, so a colour found in a plan can be compared directly
// with the fields of the same object.
const Style& panel_style() { return Style::moss_on_washi(); }

// Reduces the menu to its titles, so one comparison checks the texts, the number of rows and their
// order together.
std::vector<std::string> menu_titles(const PanelPlan& plan) {
  std::vector<std::string> titles;
  for (const auto& row : plan.menu) titles.push_back(row.title);
  return titles;
}

// Fixes every field but folder and reason, so two calls with the same arguments give equal values.
// The attention test relies on that: an item counts as already shown only if its block equals the
// one in the status.
BlockInfo block(std::string folder, BlockInfo::Reason reason = BlockInfo::Reason::Tamper) {
  return BlockInfo{.folder_id = std::move(folder), .name = "Foto's", .reason = reason, .fingerprint = {}};
}

// Signing in is planned exactly like being signed out: the same card and the same four menu rows.
// The ready phase is then checked on a fresh model.
TEST(PanelPlan, OnlyReadyShowsTheStatusAndTheFolderRows) {
  for (const auto phase : {AppModel::Phase::SignedOut, AppModel::Phase::SigningIn}) {
    AppModel model;
    model.set_phase(phase);
    // This and the crash count are set so that the checks for absence mean something: there is
    // content to show, and the phase alone keeps it out.
    model.set_notifications_off(true);
    model.set_resumed_after_crash(2);
    const auto plan = plan_panel(panel_style(), model);
    EXPECT_TRUE(plan.signed_out_card);
    // One expectation covers four optional parts; it fails as soon as one of them is filled.
    EXPECT_FALSE(plan.status || plan.extension_off || plan.crash_resume || plan.notifications_off_note);
    EXPECT_EQ(menu_titles(plan),
              (std::vector<std::string>{"Aanmelden", "kestrove.nl", "Instellingen", "Kestrove stoppen"}));
    EXPECT_EQ(plan.menu[0].action, Action{action::OpenMain{}});
    EXPECT_EQ(plan.menu[0].symbol.name(), "person.crop.circle");
  }
  // Nothing but the phase is set here, so the status card must also exist for a model that has not
  // been given a status.
  AppModel model;
  model.set_phase(AppModel::Phase::Ready);
  const auto plan = plan_panel(panel_style(), model);
  EXPECT_FALSE(plan.signed_out_card);
  ASSERT_TRUE(plan.status);
  EXPECT_EQ(menu_titles(plan), (std::vector<std::string>{"Open Kestrove-map", "Open in de browser", "kestrove.nl",
                                                         "Instellingen", "Kestrove stoppen"}));
  // The actions follow the order of the titles above, so index 2 is the website row and index 4
  // the row that quits.
  EXPECT_EQ(plan.menu[0].action, Action{action::OpenKestroveFolder{}});
  EXPECT_EQ(plan.menu[1].action, Action{action::OpenWebAccess{}});
  EXPECT_EQ(plan.menu[2].action, Action{action::OpenWebsite{}});
  EXPECT_EQ(plan.menu[3].action, Action{action::OpenSettings{}});
  EXPECT_EQ(plan.menu[4].action, Action{action::Quit{}});
}

// The two cards exclude each other: for each domain state exactly one of extension_off and status
// is filled.
TEST(PanelPlan, TheFileManagerLinkSwitchedOffReplacesTheStatusCardWhateverTheStatus) {
  struct Case {
    DomainState domain;
    bool card;
  };
  // Of these four states only ExtensionOff brings the card. An older extension or an unknown state
  // leaves the status card in place.
  for (const auto [domain, card] : {Case{DomainState::ExtensionOff, true}, Case{DomainState::OlderExtension, false},
                                    Case{DomainState::Unknown, false}, Case{DomainState::Ready, false}}) {
    AppModel model;
    model.set_phase(AppModel::Phase::Ready);
    model.set_domain(domain);
    // A problem is a status with a warning look, so the first case shows that the card replaces
    // even that.
    model.set_status({sync_status::Problem{"kapot"}});
    // Both items are set for every domain state. The first must be dropped even when the domain
    // does not report the extension as off, which leaves one line.
    model.set_attention({attention::ExtensionOff{}, attention::OlderExtension{}});
    const auto plan = plan_panel(panel_style(), model);
    EXPECT_EQ(plan.extension_off.has_value(), card);
    EXPECT_EQ(plan.status.has_value(), !card);
    // The extension-off item is never listed; the card stands for it.
    ASSERT_TRUE(plan.attention);
    // ASSERT ends the test here if the count is wrong, because the next line reads the first
    // element.
    ASSERT_EQ(plan.attention->lines.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<attention::OlderExtension>(plan.attention->lines[0]));
    // The card's contents are read only when it is expected, since the optional is empty in the
    // other three cases.
    if (card) {
      EXPECT_EQ(plan.extension_off->headline, "De koppeling met je bestandsbeheerder staat uit");
      EXPECT_EQ(plan.extension_off->button.action, Action{action::SwitchOnFileManagerLink{}});
      EXPECT_EQ(plan.extension_off->button.look.kind, ButtonKind::Primary);
    }
  }
}

// The warning column decides three things at once: the icon colour, the soft fill and whether a
// button may appear.
TEST(PanelPlan, StatusCardPerStatus) {
  struct Case {
    SyncStatus status;
    std::string_view symbol;
    bool warning;
  };
  const Case cases[] = {
      {sync_status::Syncing{2}, "arrow.triangle.2.circlepath", false},
      {sync_status::Blocked{block("f")}, "exclamationmark.shield.fill", true},
      {sync_status::Problem{"x"}, "exclamationmark.circle.fill", true},
      {sync_status::UpToDate{}, "checkmark.circle.fill", false},
      {sync_status::Offline{}, "wifi.slash", false},
      {sync_status::QuotaFull{}, "externaldrive.fill.badge.exclamationmark", true},
  };
  for (const auto& c : cases) {
    // Each status runs without and with an attention item, because the button needs a warning
    // status and something to look at. Blocked with an item gets it; Blocked without one and
    // UpToDate with one do not.
    for (const bool with_attention : {false, true}) {
      AppModel model;
      model.set_phase(AppModel::Phase::Ready);
      model.set_status(c.status);
      // A calm item: not urgent, yet the full list is what "Bekijken" asks for.
      if (with_attention) model.set_attention({attention::MountHeldBack{"m", "Map"}});
      // The plan is a temporary, so the card is taken out as a value that outlives it.
      // Dereferencing is allowed because a ready model whose link is not switched off has a status
      // card.
      const auto card = *plan_panel(panel_style(), model).status;
      EXPECT_EQ(card.symbol.name(), c.symbol);
      EXPECT_EQ(card.icon_color, c.warning ? panel_style().warning : panel_style().accent);
      // A calm status has no fill at all, which is different from a fill in a neutral colour.
      EXPECT_EQ(card.fill, c.warning ? std::optional(panel_style().warning_soft) : std::nullopt);
      EXPECT_EQ(card.headline, headline(c.status));
      EXPECT_EQ(card.look.has_value(), c.warning && with_attention) << c.symbol;
      if (card.look) {
        EXPECT_EQ(card.look->look.title, "Bekijken");
        EXPECT_EQ(card.look->look.symbol, std::optional<Symbol>("eye"_sym));
        EXPECT_EQ(card.look->action, Action{action::OpenMain{}});
      }
    }
  }
}

// The bar needs a syncing status and a fraction; the text line needs a file name as well. Up to
// date and offline show neither, even when the model still holds progress.
TEST(PanelPlan, ProgressShowsOnlyWhileSendingAndClampsItsFraction) {
  struct Case {
    SyncStatus status;
    std::optional<double> fraction;
    std::optional<std::string> current;
    std::optional<double> bar;
    std::optional<std::string> line;
  };
  // NaN compares false with everything, so a clamp made of comparisons alone could let it through.
  // The plan must turn it into 0, while infinity ends at 1.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The bar keeps the clamped fraction and only the text rounds to whole percents: 0.125 is 12.5
  // and reads as 13, 0.994 is 99.4 and reads as 99. Below zero becomes 0 and above one becomes 1,
  // in both bar and text.
  const Case cases[] = {
      {sync_status::Syncing{1}, std::nullopt, "a.txt", std::nullopt, std::nullopt},
      {sync_status::Syncing{1}, 0.5, std::nullopt, 0.5, std::nullopt},
      {sync_status::Syncing{1}, 0.125, "a.txt", 0.125, "a.txt, 13 procent"},
      {sync_status::Syncing{1}, 0.994, "a.txt", 0.994, "a.txt, 99 procent"},
      {sync_status::Syncing{1}, nan, "a.txt", 0.0, "a.txt, 0 procent"},
      {sync_status::Syncing{1}, -0.5, "a.txt", 0.0, "a.txt, 0 procent"},
      {sync_status::Syncing{1}, 1.7, "a.txt", 1.0, "a.txt, 100 procent"},
      {sync_status::Syncing{1}, inf, "a.txt", 1.0, "a.txt, 100 procent"},
      {sync_status::UpToDate{}, 0.5, "a.txt", std::nullopt, std::nullopt},
      {sync_status::Offline{}, 0.5, "a.txt", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    AppModel model;
    model.set_phase(AppModel::Phase::Ready);
    model.set_status(c.status);
    // Without a fraction no progress is set at all, so the first row tests a known name with
    // unknown progress.
    if (c.fraction) model.set_progress(UploadProgress{1, *c.fraction, c.current});
    model.set_current_name(c.current);
    const auto card = *plan_panel(panel_style(), model).status;
    EXPECT_EQ(card.bar, c.bar);
    EXPECT_EQ(card.progress_line, c.line);
  }
}

// Items pass a filter before they are counted, so the number on the button never includes what the
// status card already tells or what is too calm for the panel.
TEST(PanelPlan, AttentionLeavesOutWhatTheStatusShowsAndCountsAfterTheFilter) {
  AppModel model;
  model.set_phase(AppModel::Phase::Ready);
  model.set_status({sync_status::Blocked{block("f")}});
  // Folder and reason stay the same and only the fingerprint changes, which shows that the filter
  // compares the whole block and not just its folder.
  auto other_reason = block("f");
  other_reason.fingerprint = "AB";
  model.set_attention({
      attention::Blocked{block("f"), false},    // the status shows it
      attention::SendFailed{{"a"}},             // stays: the status is not a problem
      attention::Blocked{other_reason, false},  // differs in one field: stays
      attention::ShareNotInTree{"m", "Map"},    // calm: never in the panel
      attention::ContentLost{},                 // stays
  });
  auto plan = plan_panel(panel_style(), model);
  ASSERT_TRUE(plan.attention);
  ASSERT_EQ(plan.attention->lines.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<attention::SendFailed>(plan.attention->lines[0]));
  EXPECT_EQ(plan.attention->lines[1], (AttentionItem{attention::Blocked{other_reason, false}}));
  // Five items go in; the one equal to the status and the calm one drop out, which leaves three.
  // Two of them get a line, and the title gives the total of three, not the one left over.
  EXPECT_EQ(plan.attention->more.look.title, "Alles bekijken (3)");
  EXPECT_EQ(plan.attention->more.look.kind, ButtonKind::Quiet);
  EXPECT_EQ(plan.attention->more.action, Action{action::OpenMain{}});

  // A problem status takes failed sends and lost content; two remain, so the button says "Bekijken".
  model.set_status({sync_status::Problem{"kapot"}});
  model.set_attention({attention::SendFailed{{"a"}}, attention::Blocked{block("f"), false}, attention::ContentLost{},
                       attention::NeedsRepair{"r", "Werk"}});
  plan = plan_panel(panel_style(), model);
  ASSERT_TRUE(plan.attention);
  EXPECT_EQ(plan.attention->lines.size(), 2u);
  EXPECT_EQ(plan.attention->more.look.title, "Bekijken");

  // With every item taken by the problem status the section is absent, rather than present with an
  // empty list.
  model.set_attention({attention::SendFailed{{"a"}}, attention::ContentLost{}});
  EXPECT_FALSE(plan_panel(panel_style(), model).attention);
}

// Sharing jobs enter through the attention list but come out in a section of their own, with at
// most two lines.
TEST(PanelPlan, SharingShowsTwoLinesKeyedByJobAndCountsTheRest) {
  AppModel model;
  model.set_phase(AppModel::Phase::Ready);
  // The job id serves as key and as part of the title, so each line can be told apart in the plan.
  const auto line = [](std::string job, std::optional<double> progress) {
    return attention::Sharing{ShareJobLine{job, "n", "Delen " + job, "bezig", progress}};
  };
  model.set_attention({line("j1", 0.4), line("j2", std::nullopt)});
  auto plan = plan_panel(panel_style(), model);
  ASSERT_TRUE(plan.sharing);
  ASSERT_EQ(plan.sharing->lines.size(), 2u);
  EXPECT_EQ(plan.sharing->lines[0].key, "j1");
  EXPECT_EQ(plan.sharing->lines[0].progress, 0.4);
  // A job without known progress keeps its line and has no value, which is not the same as
  // progress 0.
  EXPECT_EQ(plan.sharing->lines[1].progress, std::nullopt);
  // Two jobs fit exactly, so there is no text about further ones.
  EXPECT_EQ(plan.sharing->more, std::nullopt);

  model.set_attention({line("j1", 0.4), line("j2", std::nullopt), line("j3", 1)});
  plan = plan_panel(panel_style(), model);
  EXPECT_EQ(plan.sharing->lines.size(), 2u);
  // Three jobs minus two lines leaves the 1 in this text.
  EXPECT_EQ(plan.sharing->more, std::optional<std::string>("En nog 1 mappen."));
}

TEST(PanelPlan, CardsAndSectionsThatComeAndGo) {
  AppModel model;
  model.set_phase(AppModel::Phase::Ready);
  // A model that was never given a count has no crash card.
  EXPECT_FALSE(plan_panel(panel_style(), model).crash_resume);
  model.set_resumed_after_crash(1);
  EXPECT_EQ(plan_panel(panel_style(), model).crash_resume,
            "Kestrove stopte onverwacht. Er stond nog 1 wijziging klaar; die wordt nu verstuurd.");
  // One change and two changes differ in more than the number: the verbs and the pronoun change
  // too, so both forms are checked in full.
  model.set_resumed_after_crash(2);
  EXPECT_EQ(plan_panel(panel_style(), model).crash_resume,
            "Kestrove stopte onverwacht. Er stonden nog 2 wijzigingen klaar; die worden nu verstuurd.");

  // Five files are noted, bestand0 to bestand4, and the plan keeps the newest four, newest first.
  // So bestand4 leads and bestand0 drops out.
  for (int i = 0; i < 5; ++i) model.note_recent({"bestand" + std::to_string(i)}, Date{});
  // Naming the time zone keeps the expected 00:00 independent of the machine the test runs on.
  const auto plan = plan_panel(panel_style(), model, "UTC");
  ASSERT_EQ(plan.recent.size(), 4u);
  EXPECT_EQ(plan.recent[0].name, "bestand4");
  EXPECT_EQ(plan.recent[3].name, "bestand1");
  EXPECT_EQ(plan.recent[0].time, "00:00");
  // A row takes its key from the model's entry, so it does not depend on the file name.
  EXPECT_EQ(plan.recent[0].key, model.recent_entries()[0].id);

  model.set_notifications_off(true);
  EXPECT_TRUE(plan_panel(panel_style(), model).notifications_off_note);
}

// The warning text alone brings the card; the list of copies only adds the button. Both hold
// whether or not someone is signed in.
TEST(PanelPlan, OtherCopiesCardInEitherPhaseWithItsButtonOnlyForCopies) {
  for (const auto phase : {AppModel::Phase::Ready, AppModel::Phase::SignedOut}) {
    AppModel model;
    model.set_phase(phase);
    EXPECT_FALSE(plan_panel(panel_style(), model).other_copies);
    model.set_copy_warning("Er staat nog een Kestrove op dit systeem.");
    auto card = plan_panel(panel_style(), model).other_copies;
    ASSERT_TRUE(card);
    EXPECT_EQ(card->text, "Er staat nog een Kestrove op dit systeem.");
    EXPECT_FALSE(card->reveal);
    model.set_other_copies({"/opt/oud/kestrove"});
    // The earlier card is a value from an older plan and does not follow the model, so it is
    // planned again after the copies are set.
    card = plan_panel(panel_style(), model).other_copies;
    ASSERT_TRUE(card->reveal);
    EXPECT_EQ(card->reveal->action, Action{action::RevealOtherCopies{}});
    EXPECT_EQ(card->reveal->look.title, "Toon in bestandsbeheerder");
  }
}

// Each action has one destination: the coordinator the model knows, or the callbacks passed as
// host.
TEST(PanelActions, CoordinatorActionsNeedTheCoordinatorAndHostWindowsDoNot) {
  AppModel model;
  int mains = 0;
  int settings = 0;
  // The callbacks count by reference, first the main window and then the settings, so both
  // counters must outlive the host.
  const HostWindows host{[&] { ++mains; }, [&] { ++settings; }};
  auto coordinator = std::make_shared<testing::RecordingActions>();
  model.set_actions(coordinator);
  // Six coordinator actions and two window actions go through the same call. The full list of
  // recorded calls then also proves that the two window actions never reached the coordinator.
  for (const Action& a :
       {Action{action::OpenKestroveFolder{}}, Action{action::OpenWebAccess{}}, Action{action::OpenWebsite{}},
        Action{action::RevealOtherCopies{}}, Action{action::Quit{}}, Action{action::SwitchOnFileManagerLink{}},
        Action{action::OpenMain{}}, Action{action::OpenSettings{}}})
    perform(model, a, host);
  EXPECT_EQ(coordinator->calls,
            (std::vector<std::string>{"open_kestrove_folder", "open_web_access", "open_website", "reveal_other_copies",
                                      "quit", "switch_on_file_manager_link"}));
  EXPECT_EQ(mains, 1);
  EXPECT_EQ(settings, 1);
  // Without the coordinator a coordinator action does nothing; the host's windows still open.
  const std::weak_ptr<AppActions> gone = std::make_shared<testing::RecordingActions>();
  // The only shared owner was a temporary in the declaration above, so this pointer has already
  // expired when the model receives it.
  model.set_actions(gone);
  perform(model, action::Quit{}, host);
  perform(model, action::OpenMain{}, host);
  // Still the six calls from before: Quit reached neither the expired coordinator nor the one it
  // replaced.
  EXPECT_EQ(coordinator->calls.size(), 6u);
  EXPECT_EQ(mains, 2);
}

}  // namespace
}  // namespace kestrove::app::model
