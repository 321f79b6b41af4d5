/*
 * Checks the plans behind the overview: the attention cards, the invite card, the trash strip, and
 * how the page divides its items among them. A test fills an AppModel, asks for a plan and
 * compares its texts, colours and buttons. Buttons hold their action as data; perform turns that
 * into calls on the coordinator, which must be installed in the model and kept alive by the
 * caller. A card's open question is not kept in the model: a clicked button yields it, and the
 * caller passes it to the next plan_attention_card.
 */
#include "model/overview_plan.h"

#include <memory>
#include <set>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "recording_actions.h"

namespace kestrove::app::model {
namespace {

using namespace symbol_literals;

// The plans and the expected colours have to use the same style, so both get it here.
const Style& style() { return Style::moss_on_washi(); }

// Only the folder id differs between invites, so tests tell them apart by that id, and it is also
// what the recorded calls contain.
PendingInvite invite(std::string folder, bool already_in_tree = false) {
  return PendingInvite{folder, "Vakantie", "AB12 CD34 EF56", "anna@example.nl", already_in_tree};
}

// The folder id is fixed at "f", which is the id that the expected reload, release and trust calls
// end with.
BlockInfo block(BlockInfo::Reason reason) {
  return BlockInfo{.folder_id = "f", .name = "Foto's", .reason = reason, .fingerprint = {}};
}

// Both ids are derived from the name: "a.txt" gives "op-a.txt" and "item-a.txt". That is why
// revealing this file is recorded with "item-a.txt".
FailedSend failed(std::string name, CoreOpKind kind = {CoreOpKind::Modify{}}, bool lost = false) {
  return FailedSend{"op-" + name, "item-" + name, name, std::move(kind), lost};
}

// Comparing the whole list checks the number and the order of the buttons along with their titles.
std::vector<std::string> titles(const std::vector<CardButton>& buttons) {
  std::vector<std::string> out;
  for (const auto& b : buttons) out.push_back(b.look.title);
  return out;
}

// Clicks a card button as the card widget does: carries out its action through a recording coordinator and
// returns the calls, and the card's confirmation after the click.
struct Clicked {
  std::vector<std::string> calls;
  // Empty when the card has no open question after the click.
  std::optional<Confirm> confirming;
};
// Each click gets a fresh coordinator, so the calls returned belong to this click alone. The model
// does not keep it alive, so after the return the model has no coordinator until a test installs
// another.
Clicked click(AppModel& model, const CardButton& button, std::optional<Confirm> confirming = std::nullopt) {
  auto coordinator = std::make_shared<testing::RecordingActions>();
  // With this phase a share link opens by item and not by unit; the test that varies the phase
  // installs its own coordinator.
  coordinator->split_phase = ShareSplitPhase::Running;
  model.set_actions(coordinator);
  // Ending comes before starting, so a button that does both leaves the new question open.
  if (button.ends_confirming) confirming.reset();
  if (button.starts_confirming) confirming = button.starts_confirming;
  // A button that only opens or closes a question has no action, and then nothing reaches the
  // coordinator.
  if (button.action) perform(model, *button.action);
  return {coordinator->calls, confirming};
}

TEST(AttentionCard, UrgencyDecidesFillAndSymbolColour) {
  struct Case {
    const char* name;
    AttentionItem item;
    bool urgent;
  };
  const auto split = [](std::optional<CoreSplitState> state) {
    return attention::Splitting{SplitWatch{"u", "i", "Map"}, state};
  };
  // Urgency depends on the state as well as on the type. Postponing an invite takes it away unless
  // the invite stalls the file manager, and of the three split states tried here only Failed is
  // urgent.
  const Case cases[] = {
      {"fresh invite", attention::Invite{invite("a"), false, false}, true},
      {"postponed invite", attention::Invite{invite("a"), true, false}, false},
      {"postponed stalling invite", attention::Invite{invite("a"), true, true}, true},
      {"blocked", attention::Blocked{block(BlockInfo::Reason::Tamper), false}, true},
      {"share not in tree", attention::ShareNotInTree{"m", "Map"}, false},
      {"held back", attention::MountHeldBack{"m", "Map"}, false},
      {"notice", attention::Notice{}, false},
      {"sharing", attention::Sharing{}, false},
      {"split without state", split(std::nullopt), false},
      {"split moving", split(CoreSplitState{CoreSplitState::Moving{}}), false},
      {"split failed", split(CoreSplitState{CoreSplitState::Failed{}}), true},
      {"share issue", attention::ShareIssue{}, true},
      {"stuck", attention::StuckOp{}, true},
      {"content lost", attention::ContentLost{}, true},
  };
  // The model stays empty on purpose: urgency has to follow from the item alone, even for cards
  // whose texts and buttons use the model's lists.
  AppModel model;
  for (const auto& c : cases) {
    const auto card = plan_attention_card(style(), model, c.item, std::nullopt);
    EXPECT_EQ(card.urgent, c.urgent) << c.name;
    // A card that is not urgent has no fill at all, rather than a neutral colour.
    EXPECT_EQ(card.fill, c.urgent ? std::optional(style().warning_soft) : std::nullopt) << c.name;
    EXPECT_EQ(card.symbol_color, c.urgent ? style().warning : style().accent) << c.name;
    EXPECT_EQ(card.title, attention_title(c.item)) << c.name;
  }
}

TEST(AttentionCard, ButtonTableRowByRow) {
  AppModel model;
  // The cards for failed sends and lost content take their buttons from these two lists, not from
  // the item; with empty lists those rows would have no buttons.
  model.set_failed_sends({failed("a.txt")});
  model.set_lost_sends({failed("b.txt", CoreOpKind{CoreOpKind::CreateFile{}}, true)});
  struct Row {
    const char* name;
    AttentionItem item;
    std::vector<std::string> titles;
    std::vector<std::string> first_click;  // the coordinator's calls of the first button, when it acts
  };
  const auto split = [](std::optional<CoreSplitState> state) {
    return attention::Splitting{SplitWatch{"u", "i", "Map"}, state};
  };
  // The address is a parameter because it decides what a retry is recorded with: the address
  // itself, or "-" when there is none.
  const auto issue = [](ShareJobIssue::Kind kind, std::optional<std::string> email) {
    return attention::ShareIssue{ShareJobIssue{.job_id = "j",
                                               .name = "Map",
                                               .email = std::move(email),
                                               .item_id = "it",
                                               .unit_id = {},
                                               .kind = kind,
                                               .kind_text = "FP",
                                               .title = "t",
                                               .detail = "d"}};
  };
  // A row with titles but no calls has a first button that only opens a question in the card, as
  // reloading, releasing and stopping do. Impossible and gone issues are dismissed with "-"
  // although they have an address, so the dismissal is not limited to that one person. Where two
  // calls are listed, their order counts too.
  const Row rows[] = {
      {"invite", attention::Invite{invite("a"), true, false}, {"Accepteren"}, {"accept_invite a"}},
      {"needs owner", attention::Blocked{block(BlockInfo::Reason::NeedsOwnerConfirmation), false}, {}, {}},
      {"own key", attention::Blocked{block(BlockInfo::Reason::OwnKeyChanged), false}, {}, {}},
      {"tamper", attention::Blocked{block(BlockInfo::Reason::Tamper), false}, {"Opnieuw laden en controleren"}, {}},
      {"other, stalling",
       attention::Blocked{block(BlockInfo::Reason::Other), true},
       {"Opnieuw laden en controleren", "Deze map loslaten"},
       {}},
      {"key changed",
       attention::Blocked{block(BlockInfo::Reason::KeyChanged), false},
       {"Wie zit erin", "Nieuwe code bekijken"},
       {"open_share f Foto's", "bring_main_window_forward"}},
      {"stalled", attention::Stalled{"s", "Werk"}, {"Deze map loslaten"}, {}},
      {"send failed",
       attention::SendFailed{{"a"}},
       {"Toon in bestandsbeheerder", "Stop met versturen"},
       {"reveal item-a.txt"}},
      {"mount refused", attention::MountRefused{"m", "Map"}, {"Opnieuw proberen"}, {"retry_mount m"}},
      {"not in tree", attention::ShareNotInTree{"mi", "Map"}, {"Terugzetten in mijn map"}, {"restore_share mi"}},
      {"held back", attention::MountHeldBack{"m", "Map"}, {}, {}},
      {"notice", attention::Notice{ExtensionNotice::MoveRefused}, {"Gezien"}, {"dismiss_notice 4"}},
      {"repair", attention::NeedsRepair{"r", "Werk"}, {"Nu in orde maken"}, {"repair_unit r"}},
      {"stuck", attention::StuckOp{"op", {}, "it"}, {"Stoppen"}, {}},
      {"split failed",
       split(CoreSplitState{CoreSplitState::Failed{"x"}}),
       {"Opnieuw proberen", "Laat maar"},
       {"retry_split u"}},
      {"split no state", split(std::nullopt), {"Gezien"}, {"dismiss_split u", "request_round"}},
      {"split done",
       split(CoreSplitState{CoreSplitState::Done{}}),
       {"Nu delen"},
       {"dismiss_split u", "open_share u Map"}},
      {"split moving", split(CoreSplitState{CoreSplitState::Moving{1, 2}}), {}, {}},
      {"sharing", attention::Sharing{}, {}, {}},
      {"confirm key", issue(ShareJobIssue::Kind::ConfirmKey, "b@x.nl"), {}, {}},
      {"failed",
       issue(ShareJobIssue::Kind::Failed, "b@x.nl"),
       {"Opnieuw proberen", "Laat maar"},
       {"retry_share_job j b@x.nl"}},
      {"split failed job",
       issue(ShareJobIssue::Kind::SplitFailed, std::nullopt),
       {"Opnieuw proberen", "Laat maar"},
       {"retry_share_job j -"}},
      {"unknown contact",
       issue(ShareJobIssue::Kind::UnknownContact, "b@x.nl"),
       {"Opnieuw proberen", "Deellink maken", "Laat maar"},
       {"retry_share_job j b@x.nl"}},
      {"impossible", issue(ShareJobIssue::Kind::Impossible, "b@x.nl"), {"Gezien"}, {"dismiss_share_job j -"}},
      {"gone", issue(ShareJobIssue::Kind::Gone, "b@x.nl"), {"Gezien"}, {"dismiss_share_job j -"}},
      {"extension off", attention::ExtensionOff{}, {"Koppeling aanzetten"}, {"switch_on_file_manager_link"}},
      {"older extension", attention::OlderExtension{}, {}, {}},
      {"content lost", attention::ContentLost{}, {"Stop met versturen"}, {}},
  };
  for (const auto& row : rows) {
    const auto card = plan_attention_card(style(), model, row.item, std::nullopt);
    EXPECT_EQ(titles(card.buttons), row.titles) << row.name;
    // Indexing an empty list would be undefined behaviour, so rows without buttons stop at the
    // comparison of titles.
    if (!card.buttons.empty()) {
      EXPECT_EQ(click(model, card.buttons[0]).calls, row.first_click) << row.name;
    }
  }
}

TEST(AttentionCard, EmptyFailedListsFallBackToTheItemDetailWithoutButtons) {
  AppModel model;
  // The item names a failed send, but the model's list is empty, and the list decides.
  for (const AttentionItem& item :
       {AttentionItem{attention::SendFailed{{"a"}}}, AttentionItem{attention::ContentLost{}}}) {
    const auto card = plan_attention_card(style(), model, item, std::nullopt);
    EXPECT_EQ(card.detail, attention_detail(item));
    EXPECT_TRUE(card.buttons.empty());
  }
  // Only the first file is named and the rest are counted: three in the list leave "nog 2".
  model.set_failed_sends({failed("a.txt"), failed("b.txt"), failed("c.txt")});
  auto card = plan_attention_card(style(), model, attention::SendFailed{{"a", "b", "c"}}, std::nullopt);
  EXPECT_EQ(card.detail,
            "a.txt staat nog veilig op dit systeem. Bewaar het nog eens, of stop met versturen; Kestrove bewaart dan "
            "eerst een kopie. Daarna nog 2.");
  // With a single file nothing is left to count, so the text ends without the last sentence.
  model.set_failed_sends({failed("a.txt")});
  card = plan_attention_card(style(), model, attention::SendFailed{{"a"}}, std::nullopt);
  EXPECT_TRUE(card.detail->ends_with("eerst een kopie."));
  // These entries are not marked as lost, yet the card uses its wording for lost content: the list
  // they are in decides that.
  model.set_lost_sends({failed("d.txt"), failed("e.txt")});
  card = plan_attention_card(style(), model, attention::ContentLost{}, std::nullopt);
  EXPECT_EQ(card.detail,
            "Kestrove kon d.txt niet versturen omdat de kopie ervan verdwenen is. Bewaar het bestand nog eens, of stop "
            "met versturen. Daarna nog 1.");
}

TEST(AttentionCard, EveryBusyButtonAndEveryConfirmButtonIsDisabledWhileAnActionRuns) {
  AppModel model;
  model.set_failed_sends({failed("a.txt")});
  // The keys of this map are folder ids. Folder "k" has a changed code to show, while folder "f"
  // has none.
  model.set_changed_keys({{"k", ChangedKeyShown{"b@x.nl", "FP"}}});
  // Together with the block on "f" this covers both stages of a changed key: "f" still offers to
  // look at the new code, "k" already offers to trust it.
  auto keyed = block(BlockInfo::Reason::KeyChanged);
  keyed.folder_id = "k";
  const AttentionItem items[] = {
      attention::Invite{invite("a"), false, false},
      attention::Blocked{block(BlockInfo::Reason::KeyChanged), true},
      attention::Blocked{keyed, false},
      attention::MountRefused{"m", "Map"},
      attention::ShareNotInTree{"mi", "Map"},
      attention::NeedsRepair{"r", "Werk"},
      attention::Notice{},
      attention::SendFailed{{"a"}},
      attention::ShareIssue{ShareJobIssue{.job_id = "j", .kind = ShareJobIssue::Kind::Failed}},
      attention::Splitting{SplitWatch{"u", "i", "M"}, CoreSplitState{CoreSplitState::Failed{}}},
  };
  // "Opnieuw proberen" is left out because several cards use that title and only a refused mount
  // has to wait. It is matched together with its item type below.
  const std::set<std::string> busy = {"Accepteren", "Nieuwe code bekijken", "Ja, ik vertrouw deze code",
                                      "Terugzetten in mijn map", "Nu in orde maken"};
  for (const auto working : {false, true}) {
    // One value in the model disables busy buttons on different cards, so a running action blocks
    // them all and not just those of its own card.
    model.set_working(working ? std::optional<std::string>("hangt-x") : std::nullopt);
    for (const auto& item : items) {
      for (const auto& button : plan_attention_card(style(), model, item, std::nullopt).buttons) {
        const bool busy_button =
            busy.contains(button.look.title) ||
            (button.look.title == "Opnieuw proberen" && std::holds_alternative<attention::MountRefused>(item));
        // This checks both directions: busy buttons are enabled when nothing runs, and buttons
        // that only open a question or dismiss something stay enabled while an action runs.
        EXPECT_EQ(button.look.disabled, working && busy_button) << button.look.title;
      }
    }
    // Every confirm button, in every kind of confirmation; "Toch niet" never.
    const std::pair<AttentionItem, Confirm> confirmations[] = {
        {attention::Stalled{"s", "Werk"}, confirm::Release{}},
        {attention::Blocked{block(BlockInfo::Reason::Tamper), false}, confirm::Reload{}},
        {attention::SendFailed{{"a"}}, confirm::Stop{StopChoice{"op", "it", {}, "a.txt", false}}},
    };
    for (const auto& [item, confirming] : confirmations) {
      const auto buttons = plan_attention_card(style(), model, item, confirming).buttons;
      // Stops the test here when the number is wrong, since both buttons are indexed next.
      ASSERT_EQ(buttons.size(), 2u);
      // The question can still be shown and cancelled during a running action; only its
      // confirmation waits.
      EXPECT_EQ(buttons[0].look.disabled, working);
      EXPECT_EQ(buttons[1].look.title, "Toch niet");
      EXPECT_FALSE(buttons[1].look.disabled);
    }
  }
}

TEST(AttentionCard, ReleaseAsksInTheCardAndTochNietBringsTheButtonsBack) {
  AppModel model;
  // The stalling flag is what adds the second button; the same block without it offers only the
  // reload.
  const AttentionItem item = attention::Blocked{block(BlockInfo::Reason::Tamper), true};
  auto card = plan_attention_card(style(), model, item, std::nullopt);
  ASSERT_EQ(titles(card.buttons), (std::vector<std::string>{"Opnieuw laden en controleren", "Deze map loslaten"}));
  // The first click must not reach the coordinator. Releasing takes a second click, on the button
  // that the question brings.
  auto clicked = click(model, card.buttons[1]);
  EXPECT_TRUE(clicked.calls.empty());
  ASSERT_EQ(clicked.confirming, std::optional<Confirm>(confirm::Release{}));

  // The answer of the click goes back in by hand, because neither the model nor the item remembers
  // that a question is open.
  card = plan_attention_card(style(), model, item, clicked.confirming);
  EXPECT_TRUE(card.confirm_text->starts_with("De bestanden van deze map verdwijnen uit je Kestrove-map"));
  // The question takes the place of the detail; the two are not shown together.
  EXPECT_FALSE(card.detail);
  ASSERT_EQ(titles(card.buttons), (std::vector<std::string>{"Ja, loslaten", "Toch niet"}));
  EXPECT_EQ(card.buttons[0].look.kind, ButtonKind::Danger);
  EXPECT_FALSE(card.buttons[0].look.symbol);

  // Both clicks start from the same open question, since click works on its own copy. Cancelling
  // here therefore does not affect the confirmation after it.
  const auto cancelled = click(model, card.buttons[1], clicked.confirming);
  EXPECT_TRUE(cancelled.calls.empty());
  EXPECT_FALSE(cancelled.confirming);
  const auto confirmed = click(model, card.buttons[0], clicked.confirming);
  EXPECT_EQ(confirmed.calls, std::vector<std::string>{"release_unit f"});
  EXPECT_FALSE(confirmed.confirming);

  // Reload asks with its own text; a release confirmation on a block that does not stall shows only "Toch niet".
  card = plan_attention_card(style(), model, item, confirm::Reload{});
  EXPECT_EQ(titles(card.buttons), (std::vector<std::string>{"Ja, opnieuw laden", "Toch niet"}));
  EXPECT_EQ(click(model, card.buttons[0], confirm::Reload{}).calls, std::vector<std::string>{"reload f"});
  // A question is held apart from its item, so the two may not match. The card then offers no
  // confirmation for something the block itself does not offer, only the way back.
  card = plan_attention_card(style(), model, attention::Blocked{block(BlockInfo::Reason::Tamper), false},
                             confirm::Release{});
  EXPECT_EQ(titles(card.buttons), std::vector<std::string>{"Toch niet"});
}

TEST(AttentionCard, StopConfirmationsPerKindOfChange) {
  AppModel model;
  struct Case {
    const char* name;
    AttentionItem item;
    CoreOpKind kind;
    bool lost;
    std::string text_start;
    std::string button;
    ButtonKind button_kind;
  };
  // The wording follows what happens to the content. A stuck delete loses nothing, a modification
  // is copied first and so gets the primary button, and a rename simply does not reach the server.
  // For lost content a copy is only attempted, so the button does not promise one and keeps the
  // danger look.
  const Case cases[] = {
      {"stuck delete", attention::StuckOp{"op", CoreOpKind{CoreOpKind::Delete{}}, "it"},
       CoreOpKind{CoreOpKind::Delete{}}, false,
       "Het weggegooide komt dan weer in je map te staan. Er gaat niets verloren.",
       "Ja, stoppen", ButtonKind::Danger},
      {"stuck modify", attention::StuckOp{"op", CoreOpKind{CoreOpKind::Modify{}}, "it"},
       CoreOpKind{CoreOpKind::Modify{}}, false, "Kestrove zet eerst een kopie van dit onderdeel in de map Bewaard",
       "Ja, bewaar en stop", ButtonKind::Primary},
      {"failed rename", attention::SendFailed{{"a"}}, CoreOpKind{CoreOpKind::Rename{}}, false,
       "Deze wijziging aan a.txt gaat dan niet naar de server.", "Ja, stoppen", ButtonKind::Danger},
      {"lost new file", attention::ContentLost{}, CoreOpKind{CoreOpKind::CreateFile{}}, true,
       "Kestrove probeert eerst nog een kopie van a.txt in de map Bewaard te zetten.", "Ja, stoppen",
       ButtonKind::Danger},
  };
  for (const auto& c : cases) {
    // Both lists are filled so that one loop serves both cards. A stuck change ignores them, as it
    // has its own kind in the item.
    model.set_failed_sends({failed("a.txt", c.kind, c.lost)});
    model.set_lost_sends({failed("a.txt", c.kind, c.lost)});
    const auto card = plan_attention_card(style(), model, c.item, std::nullopt);
    // Stopping is the last button on each of these cards; a failed send has its reveal button
    // before it.
    const auto& stop = card.buttons.back();
    // The optional is dereferenced on the next line, so the test has to stop if it is empty.
    ASSERT_TRUE(stop.starts_confirming) << c.name;
    const auto confirming = *stop.starts_confirming;
    const auto asking = plan_attention_card(style(), model, c.item, confirming);
    EXPECT_TRUE(asking.confirm_text->starts_with(c.text_start)) << c.name << ": " << *asking.confirm_text;
    EXPECT_EQ(asking.buttons[0].look.title, c.button) << c.name;
    EXPECT_EQ(asking.buttons[0].look.kind, c.button_kind) << c.name;
    const auto calls = click(model, asking.buttons[0], confirming).calls;
    ASSERT_EQ(calls.size(), 1u);
    // Only the start is compared because the ids differ: "op" for a stuck change and "op-a.txt"
    // for an entry from the lists.
    EXPECT_TRUE(calls[0].starts_with("stop_sending op")) << calls[0];
  }
}

// The app holds the core's own kind of a change: a stuck change's stop hands back what the core reported.
TEST(AttentionCard, KindsReachTheCoreAsTheyAre) {
  using K = kern::records::CoreOpKind;
  AppModel model;
  // Takes the kind from the confirmation that the stop button opens, since that is where the
  // choice to be carried out is held.
  const auto stopped_kind = [&](K kind) {
    const AttentionItem stuck = attention::StuckOp{"op", std::move(kind), "it"};
    const auto card = plan_attention_card(style(), model, stuck, std::nullopt);
    // std::get throws when the button opens some other kind of question, so that also fails the
    // test.
    return std::get<confirm::Stop>(*card.buttons.back().starts_confirming).choice.kind;
  };
  // This kind has a value of its own, "u9", so the comparison also fails if only the type of
  // change survives.
  EXPECT_EQ(stopped_kind(K{K::CreateMount{"u9"}}), (K{K::CreateMount{"u9"}}));
  EXPECT_EQ(stopped_kind(K{K::Restore{}}), (K{K::Restore{}}));
}

TEST(AttentionCard, MiddleBlocksAndBars) {
  AppModel model;
  auto keyed = block(BlockInfo::Reason::KeyChanged);
  AttentionItem item = attention::Blocked{keyed, false};
  // A changed key alone is not enough for the block with the code; the model must also have an
  // entry for the folder.
  EXPECT_FALSE(plan_attention_card(style(), model, item, std::nullopt).changed_key);
  // The entry is found by the folder id of the block, "f".
  model.set_changed_keys({{"f", ChangedKeyShown{"b@x.nl", "12 34"}}});
  auto card = plan_attention_card(style(), model, item, std::nullopt);
  ASSERT_TRUE(card.changed_key);
  EXPECT_EQ(card.changed_key->heading, "De controlecode van b@x.nl is veranderd sinds de vorige keer");
  EXPECT_EQ(card.changed_key->fingerprint, "12 34");
  EXPECT_FALSE(card.detail);
  EXPECT_EQ(titles(card.buttons), (std::vector<std::string>{"Ja, ik vertrouw deze code", "Toch niet"}));
  // Trusting passes on the code that the card showed, so the call says which code was accepted and
  // not merely which folder.
  EXPECT_EQ(click(model, card.buttons[0]).calls, std::vector<std::string>{"trust_changed_key f 12 34"});
  EXPECT_EQ(click(model, card.buttons[1]).calls, std::vector<std::string>{"forget_changed_key f"});
  // Without an address the heading leaves it out, but the code and its block remain.
  model.set_changed_keys({{"f", ChangedKeyShown{std::nullopt, "12 34"}}});
  EXPECT_EQ(plan_attention_card(style(), model, item, std::nullopt).changed_key->heading,
            "De controlecode is veranderd sinds de vorige keer");

  // A share job's changed key: the block with the address; without an address the detail and no buttons.
  ShareJobIssue issue{.job_id = "j",
                      .name = "Vakantie",
                      .email = "b@x.nl",
                      .kind = ShareJobIssue::Kind::ConfirmKey,
                      .kind_text = "FP 1",
                      .detail = "uitleg"};
  card = plan_attention_card(style(), model, attention::ShareIssue{issue}, std::nullopt);
  // The confirm and decline buttons are part of this block and not of the card's own list, which
  // is why the table above expects no buttons for this kind.
  ASSERT_TRUE(card.share_key);
  EXPECT_NE(card.share_key->detail.find("Kestrove deelt de map \u201cVakantie\u201d pas als jij dat bevestigt."),
            std::string::npos);
  // The issue has its code in kind_text, and that text is passed on with the job and the address.
  EXPECT_EQ(click(model, card.share_key->confirm).calls, std::vector<std::string>{"confirm_share_key j b@x.nl FP 1"});
  // Declining names the address, unlike the dismissals in the table above that are recorded with
  // "-".
  EXPECT_EQ(click(model, card.share_key->decline).calls, std::vector<std::string>{"dismiss_share_job j b@x.nl"});
  // Confirming needs an address to pass on, so without one the card falls back to plain text and
  // offers nothing to click.
  issue.email.reset();
  card = plan_attention_card(style(), model, attention::ShareIssue{issue}, std::nullopt);
  EXPECT_FALSE(card.share_key);
  EXPECT_EQ(card.detail, "uitleg");
  EXPECT_TRUE(card.buttons.empty());

  const auto moving = [](std::uint32_t done, std::uint32_t total) {
    return attention::Splitting{SplitWatch{"u", "i", "M"}, CoreSplitState{CoreSplitState::Moving{done, total}}};
  };
  // The bar is the part already moved: 3 of 12 is 0.25.
  EXPECT_EQ(plan_attention_card(style(), model, moving(3, 12), std::nullopt).bar, 0.25);
  // A total of zero gives no bar, which also avoids dividing by zero.
  EXPECT_EQ(plan_attention_card(style(), model, moving(0, 0), std::nullopt).bar, std::nullopt);
  EXPECT_EQ(plan_attention_card(style(), model, attention::Sharing{ShareJobLine{.progress = 0.6}}, std::nullopt).bar,
            0.6);
  // Progress is optional as well; a job that reports none has no bar, rather than an empty one.
  EXPECT_EQ(plan_attention_card(style(), model, attention::Sharing{}, std::nullopt).bar, std::nullopt);
}

TEST(AttentionCard, MakeShareLinkOpensTheUnitOnlyWhenItsSplitIsReady) {
  AppModel model;
  auto coordinator = std::make_shared<testing::RecordingActions>();
  model.set_actions(coordinator);
  struct Case {
    std::optional<std::string> unit;
    std::optional<std::string> item;
    std::optional<ShareSplitPhase> phase;
    std::vector<std::string> calls;
  };
  // With both ids the phase decides: Ready opens the unit, while Running or no phase goes through
  // the item. A unit without an item is opened even without a phase, an item without a unit always
  // goes through the item, and with neither id nothing is called.
  const Case cases[] = {
      {"u", "it", ShareSplitPhase::Ready, {"open_share u Map", "bring_main_window_forward"}},
      {"u", "it", ShareSplitPhase::Running, {"open_share_for_item it"}},
      {"u", "it", std::nullopt, {"open_share_for_item it"}},
      {"u", std::nullopt, std::nullopt, {"open_share u Map", "bring_main_window_forward"}},
      {std::nullopt, "it", ShareSplitPhase::Ready, {"open_share_for_item it"}},
      {std::nullopt, std::nullopt, ShareSplitPhase::Ready, {}},
  };
  for (const auto& c : cases) {
    // The rows share one coordinator, so calls left from the previous row would end up in this
    // comparison.
    coordinator->calls.clear();
    coordinator->split_phase = c.phase;
    perform(model,
            action::MakeShareLink{ShareJobIssue{.job_id = "j", .name = "Map", .item_id = c.item, .unit_id = c.unit}});
    EXPECT_EQ(coordinator->calls, c.calls);
  }
}

TEST(AttentionOverview, TopInviteGridLimitAndOverflow) {
  AppModel model;
  std::vector<AttentionItem> items;
  // Seven cards are one more than the grid holds, so the overflow text has to count exactly 1.
  for (int i = 0; i < 7; ++i) items.push_back(attention::NeedsRepair{"r" + std::to_string(i), "Werk"});
  model.set_attention(items);
  auto plan = plan_overview(model);
  EXPECT_EQ(plan.grid.size(), 6u);
  EXPECT_EQ(plan.more, std::optional<std::string>("En nog 1 andere punten. Handel eerst deze af."));
  EXPECT_FALSE(plan.invite);
  EXPECT_FALSE(plan.empty_subline);

  // A filled trash strip lowers the limit from 6 to 3, so 7 - 3 = 4 items are left for the text.
  model.set_trashed({TrashedEntry{"t", "oud.txt", false}});
  plan = plan_overview(model);
  EXPECT_EQ(plan.grid.size(), 3u);
  EXPECT_EQ(plan.more, std::optional<std::string>("En nog 4 andere punten. Handel eerst deze af."));
  EXPECT_TRUE(plan.trash);

  // Two fresh invites: the first is the invite card, the second a grid card; L is 3 with an invite.
  model.set_trashed({});
  // The trash is empty again, so the lower limit can now come only from the invite. After the
  // three inserts the order is p, a, b and then the seven repairs, ten items in all.
  items.insert(items.begin(), attention::Invite{invite("b"), false, false});
  items.insert(items.begin(), attention::Invite{invite("p"), true, false});
  items.insert(items.begin() + 1, attention::Invite{invite("a"), false, true});
  model.set_attention(items);
  plan = plan_overview(model);
  ASSERT_TRUE(plan.invite);
  // The postponed "p" comes first but is passed over, so "a" is the first fresh invite and gets
  // the card.
  EXPECT_EQ(plan.invite->invite.folder_id, "a");
  EXPECT_TRUE(plan.invite->stalls_file_manager);
  ASSERT_EQ(plan.grid.size(), 3u);
  // The remaining items keep their order, and a postponed invite is not moved to the back.
  EXPECT_EQ(attention_id(plan.grid[0].item), "uitnodiging-p");
  EXPECT_EQ(attention_id(plan.grid[1].item), "uitnodiging-b");
  // Being in the grid does not make an invite postponed: "b" is still fresh and so still urgent.
  EXPECT_TRUE(plan_attention_card(style(), model, plan.grid[1].item, std::nullopt).urgent);
  // Ten items less the invite card and three grid cards leaves 6.
  EXPECT_EQ(plan.more, std::optional<std::string>("En nog 6 andere punten. Handel eerst deze af."));
}

TEST(AttentionOverview, EmptyStateAndInviteAlone) {
  AppModel model;
  model.set_status({sync_status::Offline{}});
  model.set_feedback("Opnieuw geprobeerd.");
  // The time zone is fixed and also passed to the expected subline, so the result does not depend
  // on the machine's own zone.
  auto plan = plan_overview(model, "UTC");
  EXPECT_EQ(plan.feedback, std::optional<std::string>("Opnieuw geprobeerd."));
  EXPECT_EQ(plan.empty_subline, subline({sync_status::Offline{}}, std::nullopt, 0, "UTC"));
  EXPECT_TRUE(plan.grid.empty());

  // One invite leaves the grid empty, but the page is no longer in its empty state, so the subline
  // has to go.
  model.set_attention({attention::Invite{invite("a"), false, false}});
  plan = plan_overview(model);
  EXPECT_TRUE(plan.invite);
  EXPECT_FALSE(plan.empty_subline);
  EXPECT_TRUE(plan.grid.empty());
  EXPECT_FALSE(plan.more);
}

TEST(AttentionOverview, TwoItemsWithOneIdAreTwoCardsWithTheirOwnKeys) {
  AppModel model;
  const ShareJobIssue issue{.job_id = "j", .email = "b@x.nl", .kind = ShareJobIssue::Kind::Failed};
  // The same issue appears twice with another item in between, so the keys cannot rely on equal
  // items being neighbours.
  model.set_attention({attention::ShareIssue{issue}, attention::Stalled{"s", "A"}, attention::ShareIssue{issue}});
  const auto plan = plan_overview(model);
  ASSERT_EQ(plan.grid.size(), 3u);
  EXPECT_EQ(plan.grid[0].key, "delen-j-b@x.nl#0");
  EXPECT_EQ(plan.grid[1].key, "stilstand-s#0");
  // The number counts earlier items with the same id, not the position in the list: the third card
  // gets 1, and the stalled one between them starts at 0 for its own id.
  EXPECT_EQ(plan.grid[2].key, "delen-j-b@x.nl#1");
}

TEST(InviteCard, TextsButtonsAndDisclosure) {
  AppModel model;
  // The last two arguments say that the invite stalls the file manager and that the extra part is
  // closed. The flag inside the invite means it was accepted elsewhere, which changes both
  // headline and detail.
  auto plan = plan_invite_card(model, invite("a", true), true, false);
  EXPECT_EQ(plan.headline, "Accepteer de gedeelde map \"Vakantie\" ook op dit systeem");
  EXPECT_EQ(plan.detail,
            "Je hebt deze map op een ander systeem al geaccepteerd. Accepteer haar hier ook, dan zie je de bestanden "
            "op dit systeem. Tot je dit afhandelt, werkt je bestandsbeheerder je Kestrove-map niet bij.");
  EXPECT_TRUE(plan.accept.look.large);
  EXPECT_FALSE(plan.later.look.large);
  EXPECT_EQ(plan.chevron, "chevron.right"_sym);
  EXPECT_FALSE(plan.fingerprint);
  EXPECT_FALSE(plan.notifications_off_note);

  // Opening the card turns the chevron and brings the code and the extra text together. This
  // invite does not stall, so the closing sentence about the file manager is gone.
  plan = plan_invite_card(model, invite("a"), false, true);
  EXPECT_EQ(plan.chevron, "chevron.down"_sym);
  EXPECT_EQ(plan.fingerprint, std::optional<std::string>("AB12 CD34 EF56"));
  EXPECT_EQ(plan.extra_text, std::optional<std::string>(InviteTexts::kExtraDetail));
  EXPECT_FALSE(plan.detail.ends_with("niet bij."));

  // While an action runs only "Accepteren" waits; "Niet nu" still postpones.
  model.set_working("mislukt");
  // The note follows the model and not the invite; the two plans above were made before this was
  // set and have none.
  model.set_notifications_off(true);
  plan = plan_invite_card(model, invite("a"), false, false);
  EXPECT_TRUE(plan.accept.look.disabled);
  EXPECT_FALSE(plan.later.look.disabled);
  EXPECT_TRUE(plan.notifications_off_note);
  auto coordinator = std::make_shared<testing::RecordingActions>();
  model.set_actions(coordinator);
  perform(model, plan.later.action);
  // The action still goes through although its button is disabled. Disabling belongs to the look,
  // so whoever handles the click has to respect it before calling perform.
  perform(model, plan.accept.action);
  EXPECT_EQ(coordinator->calls, (std::vector<std::string>{"postpone_invite a", "accept_invite a"}));
}

TEST(TrashStrip, ThreeEntriesAndTheOverflowText) {
  AppModel model;
  std::vector<TrashedEntry> trashed;
  // Only the first entry is a folder, which gives one row with the folder symbol and the rest with
  // the document symbol.
  for (int i = 0; i < 3; ++i) trashed.push_back({"t" + std::to_string(i), "ding" + std::to_string(i), i == 0});
  model.set_trashed(trashed);
  auto plan = plan_trash_strip(model);
  ASSERT_EQ(plan.entries.size(), 3u);
  EXPECT_EQ(plan.entries[0].symbol, "folder"_sym);
  EXPECT_EQ(plan.entries[1].symbol, "doc"_sym);
  EXPECT_EQ(plan.entries[2].key, "t2");
  // Exactly three entries fit, so the text appears only from the fourth on.
  EXPECT_FALSE(plan.more);
  EXPECT_FALSE(plan.entries[0].restore.look.disabled);

  trashed.push_back({"t3", "x", false});
  trashed.push_back({"t4", "y", false});
  model.set_trashed(trashed);
  model.set_working("x");
  plan = plan_trash_strip(model);
  EXPECT_EQ(plan.entries.size(), 3u);
  // Five entries less the three shown leaves 2.
  EXPECT_EQ(plan.more, std::optional<std::string>("En nog 2. Oudere dingen haal je terug op kestrove.nl."));
  EXPECT_TRUE(plan.entries[0].restore.look.disabled);
  auto coordinator = std::make_shared<testing::RecordingActions>();
  model.set_actions(coordinator);
  // The second entry restores "t1": the call contains the entry's id and not its name "ding1".
  perform(model, plan.entries[1].restore.action);
  EXPECT_EQ(coordinator->calls, std::vector<std::string>{"restore_from_trash t1"});
}

}  // namespace
}  // namespace kestrove::app::model
