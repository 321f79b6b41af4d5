// What the share window's views show, from their plans over a real controller fed by the table core.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "kestrove/appshared/sharing/lines.h"
#include "sharing/share_plans.h"

namespace kestrove::app::sharing::testing {
namespace {

using namespace std::chrono_literals;
using appshared::sharing::ShareJobFailure;
using appshared::sharing::ShareRecipient;
using appshared::sharing::ShareRecipientState;
using appshared::sharing::ShareSplitPhase;

// These tests build plans, the plain values that say what each share view shows, and compare their
// texts, flags and row counts with fixed expectations; no widget is drawn. The fixture fills the
// core's tables, opens the folder through the controller and lets the work settle before a plan is
// read. A test that needs stored jobs calls stored_jobs before show_unit, because stored_jobs
// makes a new controller and show_unit then attaches it and opens the folder in it. The job row
// and key confirmation tests take plain values and need no controller.
class PlanTest : public ControllerTest {
 protected:
  // A unit "u" (owned unless told) with these members (the owner first, then n others) and live links.
  void show_unit(std::size_t others, std::size_t links = 0, bool owned = true) {
    // Assigning a fresh list drops the members of an earlier call, so one test can call this
    // repeatedly. The owner stays at index 0 and p0 at index 1, which the tests below rely on when
    // they index rows.
    core_->members_of["u"] = {member("me", kMe, owned, true)};
    for (std::size_t i = 0; i < others; ++i) {
      core_->members_of["u"].push_back(member("p" + std::to_string(i), "p" + std::to_string(i) + "@x.nl"));
    }
    // The loop below appends, so without this the link card cases, which run with 0, 1, 4 and 2
    // links on one fixture, would add up.
    core_->links_of["u"].clear();
    for (std::size_t i = 0; i < links; ++i) {
      CoreLinkInfo link;
      link.link_id = "L" + std::to_string(i);
      core_->links_of["u"].push_back(link);
    }
    if (owned) core_->owned.insert("u");
    // Later calls in the same test find the controller attached and just open the folder again to
    // pick up the changed tables.
    if (!controller_->attached()) attach();
    controller_->open_folder("u", "Map");
    settle_now();
  }
  // Stored jobs for unit "u", each with one recipient in the given state; the queue stays unbound (no address),
  // so they keep their states.
  void stored_jobs(const std::vector<ShareRecipientState>& states) {
    store_.file.clear();
    int n = 0;
    for (const auto& state : states) {
      const auto id = "j" + std::to_string(++n);
      store_.file.push_back(ShareJob::make(id, kMe, std::nullopt, std::nullopt, "Map", "u", false,
                                           {ShareRecipient::make("r" + std::to_string(n) + "@x.nl",
                                                                 ShareJobRole::Edit, state)},
                                           {}));
    }
    // The store is filled first, so the new controller starts with these jobs in its file.
    make_controller(std::nullopt);
  }
  PeoplePlan people(PeopleInput input = {}) { return people_plan(*controller_, folder_target(), input); }
};

TEST_F(PlanTest, TheWindowShowsTheHeaderTheOutcomeAndTheScreen) {
  // Nothing has been opened yet, so the plan falls back to the general title and subtitle.
  auto plan = window_plan(*controller_);
  EXPECT_EQ(plan.title, "Delen");
  EXPECT_EQ(plan.subtitle, "Delen met anderen");
  EXPECT_EQ(plan.content, WindowPlan::Content::Loading);
  EXPECT_FALSE(plan.file_symbol);
  EXPECT_FALSE(plan.fair_note);

  core_->items["u/f"] = file_item("u/f", "u/root", "brief.txt", 3);
  core_->owned.insert("u");
  attach();
  controller_->open_item("u/f");
  settle_now();
  plan = window_plan(*controller_);
  EXPECT_TRUE(plan.file_symbol);
  EXPECT_EQ(plan.title, "brief.txt");
  EXPECT_EQ(plan.subtitle, "Een deellink maken");
  EXPECT_EQ(plan.content, WindowPlan::Content::FileLink);
  EXPECT_TRUE(plan.fair_note);

  // No table holds this item, so the open ends in a notice. The subtitle must return to the
  // general one and the fair note must go, although a file was showing just before.
  controller_->open_item("weg/niets");
  settle_now();
  plan = window_plan(*controller_);
  EXPECT_EQ(plan.content, WindowPlan::Content::NotPossible);
  EXPECT_EQ(plan.notice, ShareControllerTexts::kNotFound);
  EXPECT_FALSE(plan.fair_note);
  EXPECT_EQ(plan.subtitle, "Delen met anderen");

  // A confirmation wins over a message; a message alone shows.
  show_unit(0);
  // The refused submit comes first, so that the message is seen by itself before the accepted
  // address brings the confirmation.
  EXPECT_FALSE(controller_->jobs().submit("geen adres", ShareJobRole::Edit));
  plan = window_plan(*controller_);
  EXPECT_EQ(plan.outcome, WindowPlan::Outcome::Message);
  ASSERT_TRUE(controller_->jobs().submit("cy@x.nl", ShareJobRole::Edit));
  plan = window_plan(*controller_);
  EXPECT_EQ(plan.outcome, WindowPlan::Outcome::Confirmation);
  EXPECT_EQ(plan.outcome_text, *controller_->jobs().confirmation());
}

TEST_F(PlanTest, ThePeopleListShowsAtMostFivePeopleAndCountsTheRest) {
  struct Case {
    // Does not count the owner: 5 others make 6 people.
    std::size_t others;
    std::vector<ShareRecipientState> pending;
    std::size_t rows;
    std::size_t pending_rows;
    std::optional<std::string> rest;
    bool extra;
  };
  const ShareRecipientState waiting{};
  const ShareRecipientState confirm{ShareRecipientState::ConfirmKey{"FP"}};
  // Five rows are shared by members and pending recipients. With 7 others there are 8 people, so 5
  // rows and 3 in the rest line. With 3 members and 5 waiting, one row stays for a member and 4 go
  // to pending, which leaves 2 + 1 = 3. A recipient whose key must be confirmed narrows the list
  // further: of 3 members and 1 pending, one of each shows and 2 are counted, though all four
  // would fit in five.
  const std::vector<Case> cases = {
      {5, {}, 5, 0, "En nog 1 ander.", true},
      {7, {}, 5, 0, "En nog 3 anderen.", true},
      {2, {waiting, waiting, waiting, waiting, waiting}, 1, 4, "En nog 3 anderen.", true},
      {2, {confirm}, 1, 1, "En nog 2 anderen.", false},
      {0, {}, 1, 0, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.others);
    stored_jobs(c.pending);
    show_unit(c.others);
    const auto plan = people();
    EXPECT_EQ(plan.members.size(), c.rows);
    EXPECT_EQ(plan.pending.size(), c.pending_rows);
    EXPECT_EQ(plan.rest_line, c.rest);
    EXPECT_EQ(plan.extra_section, c.extra);
  }
}

TEST_F(PlanTest, EmptyListsSayWhoHasAccess) {
  // No member lines at all (the load failed): the empty line depends on whether the folder is a unit yet.
  core_->member_failures = {core_error(CoreError::Kind::Offline)};
  show_unit(0);
  EXPECT_EQ(people().empty_line, std::string(PeopleTexts::kNobodyElse));
  // The target is a local copy handed to the plan, so changing it tries another case without
  // opening the folder again.
  auto waiting_for_split = folder_target();
  waiting_for_split.needs_split = true;
  EXPECT_EQ(people_plan(*controller_, waiting_for_split, {}).empty_line, std::string(PeopleTexts::kOnlyYou));
  auto no_unit = folder_target();
  no_unit.unit_id.reset();
  EXPECT_EQ(people_plan(*controller_, no_unit, {}).empty_line, std::string(PeopleTexts::kOnlyYou));
}

TEST_F(PlanTest, StopButtonsCodesAndTheShareButtonFollowTheRules) {
  show_unit(2);
  auto plan = people();
  // Stops the test here if the count is off, since the lines below index these rows.
  ASSERT_EQ(plan.members.size(), 3u);
  EXPECT_FALSE(plan.members[0].stop);  // the owner
  EXPECT_TRUE(plan.members[1].stop);
  EXPECT_EQ(plan.members[0].role_text, "Eigenaar");
  EXPECT_EQ(plan.members[1].role_text, "Kijken");
  EXPECT_FALSE(plan.members[1].warning.has_value());  // closed section: no warnings, no codes
  EXPECT_FALSE(plan.share_enabled);

  // Spaces and tabs alone count as nothing typed, while a lone newline does enable the button.
  for (const auto& [typed, enabled] : std::vector<std::pair<std::string, bool>>{
           {"", false}, {" \t ", false}, {"\n", true}, {" x", true}}) {
    SCOPED_TRACE(typed);
    EXPECT_EQ(people({typed, 0, std::nullopt}).share_enabled, enabled);
  }
  // The third value opens the section that was closed above; with it left empty the plan decides
  // for itself.
  plan = people({"", 0, true});
  EXPECT_TRUE(plan.show_codes);
  // The other members' codes are not verified: a warning with the code beside it, no "Controlecode" line.
  EXPECT_TRUE(plan.members[1].warning.has_value());
  EXPECT_EQ(plan.members[1].warning_code, "FP-p0");
  EXPECT_FALSE(plan.members[1].code.has_value());

  // A folder without a unit shows no stop buttons; someone else's folder neither, and no form.
  auto no_unit = folder_target();
  no_unit.unit_id.reset();
  for (const auto& row : people_plan(*controller_, no_unit, {}).members) EXPECT_FALSE(row.stop);
  auto theirs = folder_target();
  theirs.owner = false;
  const auto other = people_plan(*controller_, theirs, {});
  EXPECT_FALSE(other.add_form);
  for (const auto& row : other.members) EXPECT_FALSE(row.stop);

  // Asking to stop replaces the list with the question; a running action disables the yes.
  controller_->members().set_pending_revoke(controller_->members().members()[1]);
  plan = people();
  EXPECT_EQ(plan.revoke_question, "Stoppen met delen met p0@x.nl?");
  EXPECT_TRUE(plan.members.empty());
  EXPECT_TRUE(plan.revoke_enabled);
}

TEST(JobRowPlan, EachRecipientStateHasItsLine) {
  struct Case {
    ShareRecipientState state;
    bool split_ready;
    std::string status;
    bool spinner;
    bool buttons;
    JobRowPlan::Under under;
  };
  // A confirmed key reads the same as plain waiting. The changed key has neither spinner nor
  // buttons, as its answer is given in the panel under the row.
  const std::vector<Case> cases = {
      {{}, true, "Wordt nu toegevoegd", true, false, JobRowPlan::Under::Nothing},
      {{}, false, "Wordt toegevoegd als de map klaar is", true, false, JobRowPlan::Under::Nothing},
      {{ShareRecipientState::Confirmed{"FP"}}, true, "Wordt nu toegevoegd", true, false, JobRowPlan::Under::Nothing},
      {{ShareRecipientState::Retrying{}}, true, "Wacht op verbinding", true, false, JobRowPlan::Under::Nothing},
      {{ShareRecipientState::UnknownContact{}}, true, "Heeft nog geen Kestrove", false, true, JobRowPlan::Under::Text},
      {{ShareRecipientState::Failed{ShareJobFailure{ShareJobFailure::Yourself{}}}}, true, "Niet gedeeld", false, true,
       JobRowPlan::Under::Text},
      {{ShareRecipientState::ConfirmKey{"FP"}}, true, "Controlecode veranderd, kijk even", false, false,
       JobRowPlan::Under::ConfirmKey},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The flag is the reverse of split_ready: true means the folder must still become a unit. The
    // job's own recipient list can stay empty because the row gets its recipient separately.
    auto job = ShareJob::make("j", kMe, std::nullopt, std::nullopt, "   ", "u", !c.split_ready, {}, {});
    const auto recipient = ShareRecipient::make("bo@x.nl", ShareJobRole::View, c.state);
    const auto plan = job_row_plan(job, recipient);
    EXPECT_EQ(plan.status, c.status);
    EXPECT_EQ(plan.spinner, c.spinner);
    // The warning has no column of its own: a row shows either the spinner or the warning.
    EXPECT_EQ(plan.warning, !c.spinner);
    EXPECT_EQ(plan.buttons, c.buttons);
    EXPECT_EQ(plan.under, c.under);
    EXPECT_EQ(plan.role, "Kijken");
  }
  const auto own = job_row_plan(ShareJob::make("j", kMe, std::nullopt, std::nullopt, "  ", "u", false, {}, {}),
                                ShareRecipient::make("ik@x.nl", ShareJobRole::Edit,
                                                     {ShareRecipientState::Failed{ShareJobFailure{ShareJobFailure::Yourself{}}}}));
  EXPECT_EQ(own.under_text, "Met je eigen adres delen kan niet.");
  // A name of nothing but whitespace, here a space and a newline, is replaced by a general one in
  // the text.
  const auto unknown = job_row_plan(ShareJob::make("j", kMe, std::nullopt, std::nullopt, " \n", "u", false, {}, {}),
                                    ShareRecipient::make("bo@x.nl", ShareJobRole::Edit, {ShareRecipientState::UnknownContact{}}));
  EXPECT_TRUE(unknown.under_text.starts_with("De map \u201cEen gedeelde map\u201d is niet met bo@x.nl gedeeld."))
      << unknown.under_text;
}

TEST(ConfirmKeyPlan, TheConfirmationWaitsForTheTick) {
  // The last two arguments are the compact form and the tick. The compact form leaves out the
  // title and keeps the address out of the detail; the full form names the address in its title.
  const auto compact = confirm_key_plan("Map", "bo@x.nl", "FP", true, false);
  EXPECT_FALSE(compact.title.has_value());
  EXPECT_FALSE(compact.confirm_enabled);
  EXPECT_EQ(compact.acknowledge, "Ik weet zeker dat dit de juiste persoon is");
  EXPECT_EQ(compact.detail.find("bo@x.nl"), std::string::npos);
  const auto full = confirm_key_plan("Map", "bo@x.nl", "FP", false, true);
  EXPECT_EQ(full.title, "Let op: de controlecode van bo@x.nl is veranderd");
  EXPECT_TRUE(full.confirm_enabled);
}

TEST_F(PlanTest, TheLinkCardSummarisesAndOffersWhatFits) {
  struct Case {
    std::size_t links;
    bool needs_split;
    std::string summary;
  };
  // While the folder still needs a split, the summary reads as if there were no links, even with 2
  // in the table.
  for (const auto& c : std::vector<Case>{{0, false, "Voor iemand zonder Kestrove-account."},
                                         {1, false, "Er is 1 deellink actief."},
                                         {4, false, "Er zijn 4 deellinks actief."},
                                         {2, true, "Voor iemand zonder Kestrove-account."}}) {
    SCOPED_TRACE(c.summary);
    show_unit(0, c.links);
    auto target = folder_target();
    target.needs_split = c.needs_split;
    const auto plan = link_card_plan(*controller_, target);
    EXPECT_EQ(plan.summary, c.summary);
    EXPECT_EQ(plan.body, c.needs_split ? LinkCardPlan::Body::NeedsSplit : LinkCardPlan::Body::Form);
  }
  show_unit(0, 4);
  // Of the 4 links the form lists at most three rows, while the card's summary counts all 4.
  EXPECT_EQ(link_form_plan(*controller_, std::nullopt, true, {}).rows.size(), 3u);
  auto theirs = folder_target();
  theirs.owner = false;
  EXPECT_EQ(link_card_plan(*controller_, theirs).body, LinkCardPlan::Body::OwnerOnly);
  EXPECT_TRUE(link_form_plan(*controller_, std::nullopt, false, {}).owner_only);
}

TEST_F(PlanTest, TheLinkFormChecksThePasswordAndSendsWhatIsSwitchedOn) {
  show_unit(0);
  struct Case {
    LinkInput input;
    bool enabled;
    LinkRequest request;
  };
  // The fields are password on, password, expiry on and expiry choice, where choices 0, 1 and 2
  // give 7, 30 and 90 days. Seven characters are too few and eight are enough; spaces count, so
  // eight of them pass untrimmed. With the password switched off, "kort" is neither checked nor
  // sent.
  const std::vector<Case> cases = {
      {{true, "1234567", true, 1}, false, {"1234567", 30}},
      {{true, "12345678", true, 1}, true, {"12345678", 30}},
      {{true, "        ", true, 0}, true, {"        ", 7}},
      {{false, "kort", true, 2}, true, {std::nullopt, 90}},
      {{true, "lang genoeg", false, 1}, true, {"lang genoeg", std::nullopt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.password);
    EXPECT_EQ(link_form_plan(*controller_, std::nullopt, true, c.input).create_enabled, c.enabled);
    // The request is built from the input even where the button is off, as in the first case: the
    // length check sits in the form plan, not here.
    EXPECT_EQ(link_request(c.input), c.request);
  }
  const auto folder = link_form_plan(*controller_, std::nullopt, true, {});
  EXPECT_EQ(folder.expiry_options, (std::vector<std::string>{"7 dagen", "30 dagen", "90 dagen"}));
  EXPECT_TRUE(folder.warning.find("alle bestanden in deze map") != std::string::npos);
  // Giving an item id makes the warning speak of a file; without one it speaks of the whole
  // folder.
  EXPECT_TRUE(link_form_plan(*controller_, "f1", true, {}).warning.find("dit bestand") != std::string::npos);
  EXPECT_EQ(folder.copy_title, "Kopieer");
  EXPECT_FALSE(folder.made_link);

  EXPECT_EQ(expiry_text(std::nullopt), "Zonder vervaldatum");
  // Midday, so that every time zone reads the same day.
  EXPECT_EQ(expiry_text(1773316800000), "Tot 12 maart 2026");
}

}  // namespace
}  // namespace kestrove::app::sharing::testing
