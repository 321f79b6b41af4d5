// The share controller with the real share-job queue over a scripted backend and a core answering from a table.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "kestrove/appshared/sharing/lines.h"
#include "kestrove/appshared/sharing/submit.h"
#include "kestrove/appshared/texts/user_text.h"
#include "sharing/share_cards.h"

namespace kestrove::app::sharing::testing {
namespace {

using namespace std::chrono_literals;
using appshared::sharing::ShareJobTarget;
using appshared::sharing::ShareRecipientState;
using appshared::sharing::ShareSplitPhase;

// ---- opening for an item

// The tree of one account: unit "u" (owned) with its root "u/root", folder "u/docs" (1,000 + 24 bytes below it,
// and a mount point of 7 bytes that is not entered), file "u/f1"; a mount of unit "m" (owned) and one of unit
// "o" (someone else's) under the root; a trashed mount; a file in unit "o".
void fill_tree(TableCore& core) {
  // Ids read as unit, slash, node: the cases below expect "u/f1" to open as node "f1" of unit "u".
  // The unit part names where an entry sits, so the mount "u/mnt" has an id in "u" although it
  // stands for "m".
  core.items["u/root"] = folder_item("u/root", std::nullopt, "Kestrove");
  // Naming the root here is one of two ways to recognise it. The item "u/root" also has no parent,
  // which a later test relies on after resetting this id.
  core.root_id = "u/root";
  core.items["u/docs"] = folder_item("u/docs", "u/root", "Documenten");
  core.items["u/f1"] = file_item("u/f1", "u/docs", "brief.txt", 10);
  auto mount = folder_item("u/mnt", "u/root", "Gedeeld");
  mount.mount = "m";
  core.items["u/mnt"] = mount;
  auto theirs = folder_item("u/theirs", "u/root", "Van Bo");
  theirs.mount = "o";
  core.items["u/theirs"] = theirs;
  auto trashed = folder_item("u/trashed", "u/root", "Weg");
  trashed.mount = "m";
  trashed.trashed = true;
  core.items["u/trashed"] = trashed;
  core.items["o/f2"] = file_item("o/f2", "o/root", "foto.jpg", 5);
  core.owned = {"u", "m"};
  // "u/sub" and "u/inner" appear in child listings but not in the item table, so the size walk has
  // to find them through children_of rather than by looking them up.
  auto sub = folder_item("u/sub", "u/docs", "Sub");
  auto inner_mount = folder_item("u/inner", "u/docs", "Binnen");
  inner_mount.mount = "m";
  inner_mount.size = 7;
  core.children_of["u/docs"] = {core.items["u/f1"], sub, inner_mount};
  core.children_of["u/sub"] = {file_item("u/f3", "u/sub", "a", 1000), file_item("u/f4", "u/sub", "b", 14)};
  core.members_of["m"] = {member("me", kMe, true, true), member("bo", "bo@x.nl")};
  // A link without a node id belongs to the whole unit, while one with a node id belongs to that
  // file. The three links together let a test tell apart a unit-wide link, a link to a file and a
  // revoked link.
  CoreLinkInfo folder_link;
  folder_link.link_id = "L1";
  CoreLinkInfo file_link;
  file_link.link_id = "L2";
  file_link.node_id = "f2";
  CoreLinkInfo revoked;
  revoked.link_id = "L3";
  revoked.node_id = "f2";
  revoked.revoked = true;
  core.links_of["m"] = {folder_link, file_link, revoked};
  // Unit "o" gets the same links as "m". The empty lists expected for its folder and file
  // therefore come from the missing ownership and not from an empty table.
  core.links_of["o"] = {folder_link, file_link, revoked};
}

// Each case opens over the result of the one before, on a single controller. Resolving is
// asynchronous: the screen has to fall back to Loading at once, and the outcome may show only
// after settling.
TEST_F(ControllerTest, OpeningAnItemShowsWhatItAllows) {
  fill_tree(*core_);
  struct Case {
    std::string item;
    Screen screen;
    std::string name;
    // The number of member listings one opening may cause: 1 for a folder that is already a unit,
    // 0 for a folder that still has to be split, a file link or a refusal.
    int member_loads;
    std::vector<std::string> links;
  };
  // This text is held against its literal at the end because no case below produces it: someone
  // else's mount still opens as a folder screen, with its ownership flag false.
  const std::string not_owner(appshared::sharing::impossible_text(appshared::sharing::ShareImpossible::NotOwner));
  // The folder targets read as item, parent, unit, owned, needs a split, size. An ordinary folder
  // has no unit yet and carries the size of its tree, while a mount has its unit already and a
  // size of 0.
  const std::vector<Case> cases = {
      {"u/mnt", Screen{Screen::Folder{FolderTarget{"u/mnt", "u/root", "m", true, false, 0}}}, "Gedeeld", 1, {"L1", "L2"}},
      {"u/theirs", Screen{Screen::Folder{FolderTarget{"u/theirs", "u/root", "o", false, false, 0}}}, "Van Bo", 1, {}},
      // 10 + 7 (the mount point with its own size) + 1,000 + 14: the mount is not entered.
      {"u/docs", Screen{Screen::Folder{FolderTarget{"u/docs", "u/root", std::nullopt, true, true, 1031}}}, "Documenten",
       0, {}},
      {"u/f1", Screen{Screen::FileLink{"u", "f1", true}}, "brief.txt", 0, {}},
      {"o/f2", Screen{Screen::FileLink{"o", "f2", false}}, "foto.jpg", 0, {}},
      {"u/root",
       Screen{Screen::NotPossible{std::string(appshared::sharing::impossible_text(appshared::sharing::ShareImpossible::Root))}},
       "Kestrove", 0, {}},
      {"u/trashed",
       Screen{Screen::NotPossible{
           std::string(appshared::sharing::impossible_text(appshared::sharing::ShareImpossible::Trashed))}},
       "Weg", 0, {}},
      {"u/nothing", Screen{Screen::NotPossible{std::string(ShareControllerTexts::kNotFound)}}, "", 0, {}},
  };
  attach();
  settle();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    // Calls pile up over the cases, so each case measures the difference from this baseline. The
    // prefix without a unit counts member loads of whichever unit.
    const int loads = core_->count("members ");
    controller_->open_item(c.item);
    EXPECT_TRUE(controller_->active());
    // Checked before settling, so that the previous case's screen cannot stay visible under the
    // new item.
    EXPECT_EQ(controller_->screen(), Screen{Screen::Loading{}});
    settle();
    EXPECT_EQ(controller_->screen(), c.screen);
    EXPECT_EQ(controller_->name(), c.name);
    EXPECT_EQ(core_->count("members ") - loads, c.member_loads);
    std::vector<std::string> links;
    for (const auto& link : controller_->links().links()) links.push_back(link.link_id);
    EXPECT_EQ(links, c.links);
  }
  // The main window comes forward once per opening, also for the openings that end in a refusal or
  // find no item.
  EXPECT_EQ(opened_main_, static_cast<int>(cases.size()));
  // A file link of an owned unit lists only that file's live links.
  core_->links_of["u"] = core_->links_of["o"];
  // Index 1 is L2, now moved to file "f1". L1 has no node and L3 is revoked and names "f2", so one
  // of the three links passes the filter.
  core_->links_of["u"][1].node_id = "f1";
  controller_->open_item("u/f1");
  settle();
  ASSERT_EQ(controller_->links().links().size(), 1u);
  EXPECT_EQ(controller_->links().links()[0].link_id, "L2");
  EXPECT_EQ(not_owner, "Deze map is van iemand anders. Alleen de eigenaar kan haar delen.");
}

// With the core's root id gone, the absent parent of "u/root" is the remaining sign, and it must
// lead to the same refusal.
TEST_F(ControllerTest, TheRootIsKnownByItsMissingParentWhenTheCoreCannotNameIt) {
  fill_tree(*core_);
  core_->root_id.reset();
  attach();
  controller_->open_item("u/root");
  settle();
  EXPECT_EQ(controller_->screen(), Screen{Screen::NotPossible{std::string(
                                       appshared::sharing::impossible_text(appshared::sharing::ShareImpossible::Root))}});
  // An id without "/" asks about the whole id.
  core_->items["loose"] = folder_item("loose", "u/root", "Los");
  controller_->open_item("loose");
  settle();
  EXPECT_EQ(core_->count("owned loose"), 1);
}

// The same stored job is opened in two phases. While its split runs, the folder already points at
// the new unit but still counts as unsplit. Once the split is ready, the folder opens as a unit
// and its members load.
TEST_F(ControllerTest, AFolderWhoseJobFinishedItsSplitOpensOnTheNewUnit) {
  fill_tree(*core_);
  core_->members_of["unit-new"] = {member("me", kMe, true, true)};
  // A recipient that waits for the user keeps the job in the queue once its split is ready.
  const auto waiting = appshared::sharing::ShareRecipient::make(
      "bo@x.nl", ShareJobRole::Edit, ShareRecipientState{ShareRecipientState::UnknownContact{}});
  // The job is stored under kMe because a queue that is bound to an address keeps just the jobs of
  // that account.
  ShareJob splitting = ShareJob::make("j1", kMe, "u/docs", "u/root", "Documenten", "unit-new", true, {waiting}, {});
  // The store is filled before the controller is rebuilt, so that the new queue starts from this
  // job.
  store_.file = {splitting};
  make_controller();
  // The repeated Creating answers hold the split open for as long as the queue asks during this
  // half of the test.
  backend_->states.assign(20, std::optional<CoreSplitState>(CoreSplitState{CoreSplitState::Creating{}}));
  attach();
  controller_->open_item("u/docs");
  // A small fixed step is used because settle() moves the clock over pending waits, which can add
  // up to seconds.
  pass_time(50ms);
  EXPECT_EQ(folder_target(), (FolderTarget{"u/docs", "u/root", "unit-new", true, true, 1031}));
  // No members are asked for while the unit is still being made, even though its id is known.
  EXPECT_EQ(core_->count("members unit-new"), 0);

  auto ready = splitting;
  ready.split = ShareSplitPhase{ShareSplitPhase::Ready{}};
  store_.file = {ready};
  make_controller();
  attach();
  controller_->open_item("u/docs");
  pass_time(50ms);
  // The waiting recipient must still hold the job in the queue here, since it is the job that
  // leads from "u/docs" to "unit-new".
  ASSERT_EQ(controller_->jobs().job_list().size(), 1u);
  // The size is 0 although the tree below still adds up to 1,031: an opening that finds a finished
  // unit treats the folder like a mount.
  EXPECT_EQ(folder_target(), (FolderTarget{"u/docs", "u/root", "unit-new", true, false, 0}));
  EXPECT_EQ(core_->count("members unit-new"), 1);
  ASSERT_EQ(controller_->members().members().size(), 1u);
}

// Neither way of opening may ask the core or activate the window before an attach, so the call
// list stays empty.
TEST_F(ControllerTest, WithoutACoreNothingOpens) {
  fill_tree(*core_);
  controller_->open_item("u/mnt");
  controller_->open_folder("m", "Gedeeld");
  settle();
  EXPECT_FALSE(controller_->active());
  EXPECT_EQ(controller_->screen(), Screen{Screen::Loading{}});
  EXPECT_TRUE(core_->calls.empty());
}

// The window closes before the loop has delivered the item. The late answer may then set neither
// screen nor name, nor start the member load that normally follows a resolved mount.
TEST_F(ControllerTest, ClosingWhileResolvingDropsTheAnswer) {
  fill_tree(*core_);
  attach();
  controller_->open_item("u/mnt");
  controller_->close();
  settle();
  EXPECT_EQ(controller_->screen(), Screen{Screen::Loading{}});
  EXPECT_EQ(controller_->name(), "");
  EXPECT_EQ(core_->count("members "), 0);
}

TEST_F(ControllerTest, ALateLoadOfAnEarlierOpeningIsDropped) {
  fill_tree(*core_);
  core_->members_of["u2"] = {member("cy", "cy@x.nl", true)};
  core_->owned.insert("u2");
  // The member load of "m" hangs until release(), which lets the second opening finish first and
  // the first answer arrive last.
  core_->hold_members_of = "m";
  attach();
  controller_->open_folder("m", "Gedeeld");
  // The first load must have reached the core before the second opening starts. Otherwise the test
  // could pass without a late answer ever existing.
  ASSERT_TRUE(wait_for([&] { return core_->count("members m") == 1; }));
  controller_->open_folder("u2", "Ander");
  ASSERT_TRUE(wait_for([&] { return controller_->members().members().size() == 1; }));
  core_->release();
  settle();
  // "u2" has one member and "m" has two, so the count shows whose list is on screen after the late
  // answer came in.
  ASSERT_EQ(controller_->members().members().size(), 1u);
  EXPECT_EQ(controller_->members().members()[0].user_id, "cy");
  EXPECT_EQ(controller_->name(), "Ander");
  EXPECT_EQ(folder_target().unit_id, "u2");
  // The first opening's links were never listed over the second's.
  EXPECT_EQ(core_->count("links m"), 0);
}

TEST_F(ControllerTest, ALinkMadeForAnEarlierOpeningDoesNotShowInTheNextOne) {
  fill_tree(*core_);
  core_->owned.insert("u2");
  core_->hold_link_create = true;
  attach();
  controller_->open_folder("m", "Gedeeld");
  // The opening's own loads finish first, so that the link creation below is the one action in
  // progress.
  settle_now();
  controller_->links().create_link("m", std::nullopt, std::nullopt, std::nullopt);
  // Waiting for the call to arrive makes sure that the creation is in flight when the window moves
  // on to "u2".
  ASSERT_TRUE(wait_for([&] { return core_->count("link_create m") == 1; }));
  controller_->open_folder("u2", "Ander");
  EXPECT_FALSE(controller_->working());  // the new opening takes actions at once
  ASSERT_TRUE(wait_for([&] { return core_->count("links u2") == 1; }));
  core_->release();
  settle();
  // The link was made for "m", so neither its text nor its success message may appear under "u2".
  // The late completion must also leave the working state of the new opening alone.
  EXPECT_EQ(controller_->links().link_text(), std::nullopt);
  EXPECT_EQ(controller_->message(), std::nullopt);
  EXPECT_FALSE(controller_->working());
  EXPECT_EQ(folder_target().unit_id, "u2");
}

// Listing members and listing links are separate steps, and a failure of the first must not skip
// the second. Two links show because the third in the table is revoked.
TEST_F(ControllerTest, AFailedMemberLoadShowsItsTextAndStillListsTheLinks) {
  fill_tree(*core_);
  core_->member_failures = {core_error(CoreError::Kind::Offline)};
  attach();
  controller_->open_folder("m", "Gedeeld");
  settle();
  EXPECT_EQ(controller_->message(), std::string(ShareControllerTexts::kOffline));
  EXPECT_EQ(controller_->links().links().size(), 2u);
}

// ---- attaching without an address

TEST_F(ControllerTest, AnAttachWithoutTheAddressLeavesTheQueueUnboundAndTheStoredJobsKept) {
  fill_tree(*core_);
  // The stored job belongs to another address than kMe. Without an address the queue cannot tell
  // whose jobs it holds, so this one has to survive the attach both in memory and in the store.
  store_.file = {ShareJob::make("j1", "ander@x.nl", "u/docs", "u/root", "Documenten", "unit-new", false,
                                {appshared::sharing::ShareRecipient::make("bo@x.nl", ShareJobRole::Edit, {})}, {})};
  make_controller(std::nullopt);
  attach();
  settle();
  EXPECT_FALSE(controller_->jobs().queue().is_attached());
  EXPECT_EQ(controller_->jobs().queue().jobs().size(), 1u);
  EXPECT_EQ(store_.file.size(), 1u);
  controller_->open_folder("m", "Gedeeld");
  settle();
  // The opened folder is an owned unit and the address is well formed, so the refusal comes from
  // the unbound queue, and the user is told why.
  EXPECT_FALSE(controller_->jobs().submit("cy@x.nl", ShareJobRole::View));
  EXPECT_EQ(controller_->message(), std::string(appshared::sharing::ShareSubmit::kNotReady));

  // The next attach that reads an address binds the queue (which keeps only that account's jobs).
  controller_->detach();
  // The address has to be in place before attach(), which is when it is read. It matches the
  // stored job, so the binding is to the account that owns it.
  email_ = "ander@x.nl";
  attach();
  settle();
  EXPECT_TRUE(controller_->jobs().queue().is_attached());
  EXPECT_EQ(controller_->account_email(), "ander@x.nl");
}

// ---- busy retries

TEST_F(ControllerTest, BusyIsRetriedFiveRunsAtMostASecondApart) {
  // A busy answer is tried again after a pause of one second, up to five runs in total. The pauses
  // lie between runs, so five runs take four seconds and no wait follows the last one.
  attach();
  struct Case {
    int busy_answers;
    int runs;
    std::chrono::seconds paused;
    bool succeeds;
  };
  // Five busy answers use up all five runs and fail after 4 s. With seven the outcome is the same
  // and the last two are not reached. With two, the third run succeeds after 2 s, and with none a
  // single run succeeds without a pause.
  for (const auto& c : {Case{5, 5, 4s, false}, Case{7, 5, 4s, false}, Case{2, 3, 2s, true}, Case{0, 1, 0s, true}}) {
    SCOPED_TRACE(c.busy_answers);
    // The closure owns a share of the counter, which stays valid for as long as the task keeps the
    // closure. A fresh counter for each case makes the run count start at 0.
    auto runs = std::make_shared<std::atomic<int>>(0);
    auto task = controller_->calls().retrying_busy<int>([runs, c]() -> kern::Result<int> {
      // fetch_add returns the number of earlier runs. With two busy answers, runs 1 and 2 see 0
      // and 1 and fail, and run 3 sees 2 and returns 42.
      if (runs->fetch_add(1) < c.busy_answers) return std::unexpected(busy_error());
      return 42;
    });
    // settle() moves the test clock exactly over the pending pauses, so the difference afterwards
    // is the sum of the waits and no real time passes.
    const auto before = clock_.continuous_now();
    settle();
    ASSERT_TRUE(task.done());
    EXPECT_EQ(runs->load(), c.runs);
    EXPECT_EQ(clock_.continuous_now() - before, std::chrono::nanoseconds(c.paused));
    EXPECT_EQ(task.result().has_value(), c.succeeds);
    // The error may be read only when there is no value, hence the condition.
    if (!c.succeeds) {
      EXPECT_EQ(task.result().error().kind(), CoreError::Kind::Busy);
    }
  }
}

// Busy is the one failure shown to be worth a second run: NotMember comes back unchanged after
// one. A fault of the binding layer is not a CoreError at all and is turned into the internal
// error tagged "delen", so callers have one error type to handle.
TEST_F(ControllerTest, OtherFailuresAreNotRetriedAndABindingsFaultReadsAsInternal) {
  attach();
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto offline = controller_->calls().retrying_busy<void>([runs]() -> kern::Result<void> {
    ++*runs;
    return std::unexpected(core_error(CoreError::Kind::NotMember));
  });
  auto fault = controller_->calls().retrying_busy<void>([]() -> kern::Result<void> {
    return std::unexpected(kern::Error(kern::error::BindingError::core_panic("x")));
  });
  // Both tasks were started above without waiting, and this one settle finishes them together.
  settle();
  EXPECT_EQ(runs->load(), 1);
  EXPECT_EQ(offline.result().error().kind(), CoreError::Kind::NotMember);
  EXPECT_EQ(fault.result().error(), CoreError::internal("delen"));
}

// Some failures have wording of their own for sharing, a file that cannot be shared takes the
// shared library's text, and an internal error falls through to the general user text. Details
// such as the fingerprint or the retry number do not reach the user.
TEST(ShareFailureText, EachCaseHasItsText) {
  EXPECT_EQ(failure_text(CoreError::needs_confirmation("fp", true)),
            "De controlecode veranderde net. Probeer het nog eens.");
  EXPECT_EQ(failure_text(CoreError::busy(2)), "Kestrove is nog even bezig. Probeer het zo nog eens.");
  EXPECT_EQ(failure_text(CoreError::of(CoreError::Kind::Unavailable)),
            "Er is geen verbinding. Probeer het straks nog eens.");
  EXPECT_EQ(failure_text(CoreError::of(CoreError::Kind::NotShareable)),
            appshared::sharing::ShareTexts::kFileNotShareable);
  EXPECT_EQ(failure_text(CoreError::internal("delen")),
            appshared::texts::user_text(CoreError::internal("delen")));
}

// ---- submitting

TEST_F(ControllerTest, ASubmissionQueuesAJobAndTheWindowClosesAMomentLaterUnlessReopened) {
  fill_tree(*core_);
  attach();
  controller_->open_folder("m", "Gedeeld");
  settle_now();
  // A malformed address is refused before anything is queued, and the message it leaves is what
  // the next, accepted submission has to clear.
  EXPECT_FALSE(controller_->jobs().submit("niet-een-adres", ShareJobRole::Edit));
  EXPECT_TRUE(controller_->message().has_value());
  EXPECT_TRUE(controller_->jobs().queue().jobs().empty());

  ASSERT_TRUE(controller_->jobs().submit("cy@x.nl", ShareJobRole::Edit));
  EXPECT_EQ(controller_->message(), std::nullopt);
  ASSERT_TRUE(controller_->jobs().confirmation().has_value());
  ASSERT_EQ(controller_->jobs().job_list().size(), 1u);
  EXPECT_EQ(controller_->jobs().job_list()[0].unit_id, "m");
  EXPECT_EQ(controller_->jobs().job_list()[0].recipients[0].email, "cy@x.nl");
  pass_time(100ms);
  // The queue has already called the backend while the window is still open, so sharing does not
  // wait for the close.
  EXPECT_EQ(backend_->count("share m cy@x.nl edit"), 1);
  // The two steps add up to 1,450 ms, just before the window closes. The next 50 ms bring the
  // total to 1,500 ms, by which time it must be closed.
  pass_time(1350ms);
  EXPECT_TRUE(controller_->active());
  pass_time(50ms);
  EXPECT_FALSE(controller_->active());
  EXPECT_EQ(closed_main_, 1);
  EXPECT_EQ(controller_->jobs().confirmation(), std::nullopt);

  // Reopened within the moment: the window stays.
  controller_->open_folder("m", "Gedeeld");
  settle_now();
  ASSERT_TRUE(controller_->jobs().submit("dirk@x.nl", ShareJobRole::View));
  // The reopening falls inside the 1,500 ms after the submission. The 2,000 ms that follow run
  // well past the old closing time, so a close that was still pending would show.
  pass_time(1000ms);
  controller_->open_folder("m", "Gedeeld");
  pass_time(2000ms);
  EXPECT_TRUE(controller_->active());
  EXPECT_EQ(closed_main_, 1);
}

// A folder of someone else and a file link both refuse a submission silently: it returns false,
// sets no message and queues nothing.
TEST_F(ControllerTest, ASubmissionOnAScreenThatIsNotAnOwnedFolderChangesNothing) {
  fill_tree(*core_);
  attach();
  controller_->open_item("u/theirs");
  settle();
  EXPECT_FALSE(controller_->jobs().submit("cy@x.nl", ShareJobRole::Edit));
  controller_->open_item("u/f1");
  settle();
  EXPECT_FALSE(controller_->jobs().submit("cy@x.nl", ShareJobRole::Edit));
  EXPECT_EQ(controller_->message(), std::nullopt);
  EXPECT_TRUE(controller_->jobs().queue().jobs().empty());
}

TEST_F(ControllerTest, AFolderThatMustBecomeAUnitMovesToItWhenTheQueueFinishesTheSplit) {
  fill_tree(*core_);
  // The new unit has two members, so the count at the end proves that its list was loaded after
  // the screen moved over.
  core_->members_of["unit-new"] = {member("me", kMe, true, true), member("cy", "cy@x.nl")};
  // A requested round is followed by a pass of the queue, as the sync round and the wake timer bring one.
  on_round_ = [this] { loop_.post([this] { controller_->jobs().run_jobs(); }); };
  attach();
  controller_->open_item("u/docs");
  settle_now();
  ASSERT_TRUE(folder_target().needs_split);
  ASSERT_TRUE(controller_->jobs().submit("cy@x.nl", ShareJobRole::Edit));
  // The queue splits (the backend makes "unit-new", whose split is done at once) and shares; the screen follows
  // before the window closes itself.
  pass_time(200ms);
  EXPECT_EQ(backend_->count("make_shareable u/docs"), 1);
  // The size stays at 1,031 because the target on screen is carried over to the new unit. Opening
  // the finished folder afresh gives 0 instead.
  EXPECT_EQ(folder_target(), (FolderTarget{"u/docs", "u/root", "unit-new", true, false, 1031}));
  EXPECT_EQ(controller_->members().members().size(), 2u);
  EXPECT_GE(working_sets_, 1);
  // Stops the test when no event came, as back() on an empty vector is undefined.
  ASSERT_FALSE(events_.empty());
  EXPECT_TRUE(std::holds_alternative<ShareJobEvent::Shared>(events_.back().value));
}

TEST_F(ControllerTest, AChangedKeyIsConfirmedOnlyWhileItIsTheOneShown) {
  fill_tree(*core_);
  // The backend holds a key for this contact that needs the user's approval, so the submission
  // below halts at ConfirmKey instead of sharing.
  backend_->keys.push_back(kern::records::CoreContactKey{"u-cy", "cy@x.nl", "NEW", false, true});
  attach();
  controller_->open_folder("m", "Gedeeld");
  settle_now();
  ASSERT_TRUE(controller_->jobs().submit("cy@x.nl", ShareJobRole::Edit));
  pass_time(100ms);
  // A copy, so that the job id stays usable after the window is reopened and the queue has run
  // again.
  const auto job = controller_->jobs().job_list().at(0);
  ASSERT_EQ(job.recipients[0].state, ShareRecipientState{ShareRecipientState::ConfirmKey{"NEW"}});
  // Reopening cancels the close that follows a submission, which keeps the window there for the
  // confirmation.
  controller_->open_folder("m", "Gedeeld");
  settle_now();
  // The caller passes the key the user was looking at. A key other than the waiting "NEW" approves
  // nothing and explains itself, so a key that changed in the meantime cannot be accepted by an
  // old click.
  controller_->jobs().confirm_key(job.id, "cy@x.nl", "OLD");
  EXPECT_EQ(controller_->message(), std::string(ShareControllerTexts::kKeyChangedAgain));
  controller_->jobs().confirm_key(job.id, "cy@x.nl", "NEW");
  pass_time(100ms);
  // The approved key travels with the share call, which ties the approval to that one key.
  EXPECT_EQ(backend_->count("share m cy@x.nl edit NEW"), 1);
}

TEST_F(ControllerTest, PreparingForALinkQueuesAJobWithoutRecipientsAndKeepsTheWindowOpen) {
  fill_tree(*core_);
  // One Creating answer keeps the split from finishing on the first question, so the job can still
  // be seen in the list below.
  backend_->states.push_back(std::optional<CoreSplitState>(CoreSplitState{CoreSplitState::Creating{}}));
  attach();
  controller_->open_folder("m", "Gedeeld");
  settle_now();
  controller_->jobs().prepare_for_link();  // a unit already: nothing
  EXPECT_TRUE(controller_->jobs().queue().jobs().empty());
  controller_->open_item("u/docs");
  settle_now();
  controller_->jobs().prepare_for_link();
  EXPECT_EQ(controller_->message(), std::string(appshared::sharing::ShareWindowTexts::kLinkWaitsForSplit));
  // The job has no recipients and exists just to bring about the split; the link itself has to
  // wait until the folder is a unit.
  ASSERT_EQ(controller_->jobs().jobs_for_screen().size(), 1u);
  EXPECT_TRUE(controller_->jobs().jobs_for_screen()[0].recipients.empty());
  // Three seconds is twice the moment after which a submission closes the window. Preparing a link
  // must not start that countdown, because the user still has a link to make.
  clock_.advance(3s);
  settle_now();
  EXPECT_TRUE(controller_->active());
}

TEST_F(ControllerTest, EventsForAnotherUnitOrAClosedWindowReloadNothing) {
  fill_tree(*core_);
  attach();
  controller_->open_folder("m", "Gedeeld");
  settle_now();
  // Taken after the opening has loaded its own members, so that a load caused by the foreign event
  // would stand out.
  const int loads = core_->count("members ");
  // Queued for another unit: its shared event signals the working set but reloads nothing here.
  ASSERT_TRUE(controller_->jobs().queue().add(ShareJobTarget{std::nullopt, std::nullopt, "X", "other", false},
                                              {"cy@x.nl"}, ShareJobRole::Edit));
  controller_->jobs().run_jobs();
  pass_time(100ms);
  // The event is still passed on and signals the working set once. What depends on the unit is the
  // reload and the list of jobs for this screen.
  EXPECT_EQ(working_sets_, 1);
  EXPECT_EQ(core_->count("members ") - loads, 0);
  EXPECT_EQ(events_.size(), 1u);
  EXPECT_GE(jobs_changed_, 1);
  EXPECT_TRUE(controller_->jobs().jobs_for_screen().empty());
}

// ---- links

TEST_F(ControllerTest, LinkPasswordsAndExpiriesFollowTheRules) {
  fill_tree(*core_);
  // A fixed wall clock makes the expiries exact. Seven days are 604,800 s, so 1,700,000,000 s
  // becomes 1,700,604,800 s, or 1700604800000 ms.
  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  attach();
  controller_->open_folder("m", "Gedeeld");
  settle_now();

  struct Case {
    std::optional<std::string> password;
    std::optional<int> days;
    std::optional<std::string> message;
    bool reaches_core;
    std::optional<std::int64_t> expiry;
  };
  // The length rule counts characters and trims nothing, so eight spaces pass. An absent password
  // makes an open link and skips the rule. Without days there is no expiry, and 30 days add
  // 2,592,000 s to the clock.
  const std::vector<Case> cases = {
      {"1234567", 7, "Kies een wachtwoord van minstens 8 tekens.", false, std::nullopt},
      {"", std::nullopt, "Kies een wachtwoord van minstens 8 tekens.", false, std::nullopt},
      {"12345678", 7, std::string(ShareControllerTexts::kLinkMadeWithPassword), true, 1700604800000},
      {"        ", 30, std::string(ShareControllerTexts::kLinkMadeWithPassword), true, 1702592000000},
      {"wachtwoordje", std::nullopt, std::string(ShareControllerTexts::kLinkMadeWithPassword), true, std::nullopt},
      {std::nullopt, std::nullopt, std::string(ShareControllerTexts::kLinkMade), true, std::nullopt},
      // Seven Unicode scalars in more bytes are still too short.
      {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 7, "Kies een wachtwoord van minstens 8 tekens.",
       false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password.value_or("(geen)"));
    const int before = core_->count("link_create ");
    // A refused password must stop here, before the core is called, and must not leave the
    // controller marked as working.
    controller_->links().create_link("m", std::nullopt, c.password, c.days);
    settle_now();
    EXPECT_EQ(controller_->message(), c.message);
    EXPECT_FALSE(controller_->working());
    EXPECT_EQ(core_->count("link_create ") - before, c.reaches_core ? 1 : 0);
    // Link text, expiry and password are compared just for the cases that reach the core, as an
    // earlier case's values may still be present after a refusal.
    if (c.reaches_core) {
      EXPECT_EQ(core_->last_expiry, c.expiry);
      EXPECT_EQ(core_->last_password, c.password);
      ASSERT_TRUE(controller_->links().link_text().has_value());
      EXPECT_TRUE(controller_->links().link_text()->text().starts_with("https://x.test/l/link-"));
    }
  }
  EXPECT_EQ(expiry_ms(7, std::chrono::system_clock::time_point(std::chrono::seconds(1700000000))),
            1700604800000);
}

TEST_F(ControllerTest, MakingCopyingAndRevokingALink) {
  fill_tree(*core_);
  attach();
  controller_->open_folder("m", "Gedeeld");
  settle_now();
  const auto before = controller_->links().links().size();

  controller_->links().create_link("m", std::nullopt, std::nullopt, 7);
  // The creation has not settled yet, so the revoke that follows meets a controller that is busy.
  // It is dropped and not saved for later, as the count after settling shows.
  EXPECT_TRUE(controller_->working());
  // A second action while one runs does nothing.
  controller_->links().revoke_link("L1", "m", std::nullopt);
  settle_now();
  EXPECT_EQ(core_->count("link_revoke "), 0);
  ASSERT_TRUE(controller_->links().link_text().has_value());
  // The list is read again after a creation, so the new link stands beside the two live ones from
  // the table.
  EXPECT_EQ(controller_->links().links().size(), before + 1);

  // A clipboard that records what it is given. It counts clears separately, so the test can prove
  // that a copied link is not wiped after a while.
  struct Pasted : account::Clipboard {
    std::vector<std::string> puts;
    int clears = 0;
    void put_secret(std::string_view text) override { puts.emplace_back(text); }
    std::uint64_t change_count() const override { return puts.size(); }
    void clear() override { ++clears; }
  } clipboard;
  controller_->links().copy_link(clipboard);
  controller_->links().copy_link(clipboard);
  EXPECT_TRUE(controller_->links().link_copied());
  // Copying again puts the text on the clipboard again, even though the link is already marked as
  // copied.
  ASSERT_EQ(clipboard.puts.size(), 2u);
  EXPECT_EQ(clipboard.puts[0], controller_->links().link_text()->text());
  clock_.advance(10min);
  settle_now();
  EXPECT_EQ(clipboard.clears, 0);  // the link stays for the user to paste

  // A failed creation leaves the link shown; a new one clears the copied state.
  core_->link_failures = {core_error(CoreError::Kind::Offline)};
  // Copied into a string of its own, so that the comparison does not depend on what the next
  // creation does to the held link.
  const std::string shown(controller_->links().link_text()->text());
  controller_->links().create_link("m", std::nullopt, std::nullopt, std::nullopt);
  settle_now();
  EXPECT_EQ(controller_->message(), std::string(ShareControllerTexts::kOffline));
  EXPECT_EQ(controller_->links().link_text()->text(), shown);
  EXPECT_TRUE(controller_->links().link_copied());

  // Revoking any link clears the shown one and reloads the list.
  controller_->links().revoke_link("L1", "m", std::nullopt);
  settle_now();
  EXPECT_EQ(controller_->links().link_text(), std::nullopt);
  EXPECT_EQ(controller_->message(), std::string(ShareControllerTexts::kLinkRevoked));
  // One link was added and L1 has gone, which brings the count back to where it began.
  EXPECT_EQ(controller_->links().links().size(), before);
  EXPECT_FALSE(controller_->working());

  // A failed revoke shows its text and lists the links all the same.
  core_->revoke_failures = {core_error(CoreError::Kind::Offline)};
  // The baseline separates the listing after the failed revoke from the earlier ones. The list is
  // refreshed even then, so the screen shows what the core has.
  const int lists = core_->count("links m");
  controller_->links().revoke_link("L2", "m", std::nullopt);
  settle_now();
  EXPECT_EQ(controller_->message(), std::string(ShareControllerTexts::kOffline));
  EXPECT_EQ(core_->count("links m") - lists, 1);
}

// ---- stopping sharing

TEST_F(ControllerTest, StoppingSharingWithAMemberWhoIsGoneRepairsQuietly) {
  fill_tree(*core_);
  attach();
  controller_->open_folder("m", "Gedeeld");
  settle_now();
  ASSERT_EQ(controller_->members().members().size(), 2u);
  // The entry is copied out, because the member list is loaded again between the cases and a
  // reference into it would not last.
  const auto bo = controller_->members().members()[1];
  ASSERT_EQ(bo.user_id, "bo");

  // Nothing pending: nothing happens.
  controller_->members().confirm_revoke("m");
  EXPECT_FALSE(controller_->working());

  struct Case {
    std::optional<kern::Error> failure;
    std::string message;
    int repairs;
    int rounds;
  };
  // NotMember means that the goal is already reached: the user sees plain success, one repair runs
  // and a second round is requested. Offline is a real failure and points to the repair in the
  // overview. The success stands last because it removes "bo" from the table.
  const std::vector<Case> cases = {
      {core_error(CoreError::Kind::NotMember), "Gestopt met delen.", 1, 2},
      {core_error(CoreError::Kind::Offline),
       "Er is geen verbinding. Probeer het straks nog eens. Kies zo nodig In orde maken in het overzicht.", 0, 1},
      {std::nullopt, "Gestopt met delen. " + std::string(appshared::sharing::ShareTexts::kRevoke), 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The failure is scripted for one call, so it cannot leak into the next case.
    if (c.failure) core_->unshare_failures = {*c.failure};
    const int repairs = core_->count("repair m");
    const int rounds = rounds_;
    // Stopping takes two steps: the member is marked first, and the confirmation acts on that
    // mark. Every outcome has to clear the mark, so that a second confirmation does nothing.
    controller_->members().set_pending_revoke(bo);
    controller_->members().confirm_revoke("m");
    EXPECT_TRUE(controller_->working());
    settle_now();
    EXPECT_EQ(controller_->message(), c.message);
    EXPECT_EQ(controller_->members().pending_revoke(), std::nullopt);
    EXPECT_FALSE(controller_->working());
    EXPECT_EQ(core_->count("repair m") - repairs, c.repairs);
    EXPECT_EQ(rounds_ - rounds, c.rounds);
  }
  EXPECT_EQ(controller_->members().members().size(), 1u);
}

// ---- split watches

TEST_F(ControllerTest, WatchesLoadFromTheSettingsAndDismissingOneForgetsItsWholeUnit) {
  // Unit "w1" is watched for two items. Dismissing either one has to remove both, since watches
  // are matched by unit.
  const std::vector<SplitWatch> stored = {{"w1", "u/a", "A"}, {"w2", "u/b", "B"}, {"w1", "u/c", "C"}};
  ASSERT_TRUE(appshared::sharing::save_split_watches(settings_, stored).has_value());
  // The watches are read while the controller is built, without an attach, so they must be saved
  // before this line.
  make_controller();
  EXPECT_EQ(controller_->splits().list(), stored);
  controller_->splits().dismiss({"w1", "u/c", "C"});
  const std::vector<SplitWatch> rest = {{"w2", "u/b", "B"}};
  EXPECT_EQ(controller_->splits().list(), rest);
  // The stored list is compared as well, because a removal that lived just in memory would come
  // back at the next start.
  EXPECT_EQ(appshared::sharing::load_split_watches(settings_), rest);

  // A value that is not a list of watches reads as none and is replaced at the next removal.
  ASSERT_TRUE(settings_.set(appshared::sharing::kSplitWatchesKey, std::string("kapot")).has_value());
  make_controller();
  EXPECT_TRUE(controller_->splits().list().empty());
  // This watch is not in the empty list, yet dismissing it still writes. That is how the
  // unreadable value gets replaced by an empty list.
  controller_->splits().dismiss({"w2", "u/b", "B"});
  const auto bytes = settings_.bytes(appshared::sharing::kSplitWatchesKey);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "[]");
}

// The cards call the controller by the ids the model holds: a dismissed split is named by its unit and asks for a
// round even when nothing was watched; opening from a card brings the main window forward.
TEST_F(ControllerTest, TheCardsCallsNameTheirUnitsAndJobsByTheirIds) {
  const std::vector<SplitWatch> stored = {{"w1", "u/a", "A"}, {"w2", "u/b", "B"}, {"w1", "u/c", "C"}};
  ASSERT_TRUE(appshared::sharing::save_split_watches(settings_, stored).has_value());
  make_controller();
  ShareCards share_cards(*controller_);
  // The calls go through the interface the model uses, so the test covers the mapping from ids to
  // watches and not the controller alone.
  model::ShareActions& cards = share_cards;
  cards.dismiss_split("w1");
  const std::vector<SplitWatch> rest = {{"w2", "u/b", "B"}};
  EXPECT_EQ(controller_->splits().list(), rest);
  EXPECT_EQ(appshared::sharing::load_split_watches(settings_), rest);
  EXPECT_EQ(rounds_, 1);
  cards.dismiss_split("u/b");  // an item id is not a unit id
  EXPECT_EQ(controller_->splits().list(), rest);
  EXPECT_EQ(rounds_, 2);

  // No core is attached, so no share screen can open, but the main window is still brought forward
  // for both calls.
  cards.open_share("w2", "B");
  cards.open_share_for_item("item-1");
  EXPECT_EQ(opened_main_, 2);
  EXPECT_EQ(cards.share_job_split_phase("geen-opdracht"), std::nullopt);
}

TEST_F(ControllerTest, AFinishedSplitOfTheShownFolderEndsItsWaitUnlessAJobFollowsIt) {
  fill_tree(*core_);
  core_->members_of["w1"] = {member("me", kMe, true, true)};
  // "w1" belongs to the folder that will be opened and "w9" to one that is not on screen, so the
  // test can tell which watch a finished split removes.
  ASSERT_TRUE(appshared::sharing::save_split_watches(settings_, {{"w1", "u/docs", "Documenten"}, {"w9", "u/x", "X"}})
                  .has_value());
  make_controller();
  attach();
  controller_->open_item("u/docs");
  settle_now();
  // A stored watch is enough, without any job, to point the folder at its coming unit while the
  // split is still needed.
  ASSERT_EQ(folder_target(), (FolderTarget{"u/docs", "u/root", "w1", true, true, 1031}));
  const SplitWatch watch{"w1", "u/docs", "Documenten"};

  // Other states, and a done split of a folder not on screen, change nothing.
  controller_->jobs().note_splits({{watch, CoreSplitState{CoreSplitState::Failed{"x"}}},
                            {watch, CoreSplitState{CoreSplitState::Moving{1, 4}}},
                            {watch, std::nullopt},
                            {{"w9", "u/x", "X"}, CoreSplitState{CoreSplitState::Done{}}}});
  settle_now();
  EXPECT_TRUE(folder_target().needs_split);
  EXPECT_EQ(controller_->splits().list().size(), 2u);

  controller_->jobs().note_splits({{watch, CoreSplitState{CoreSplitState::Done{}}}});
  settle_now();
  // The unit and size stay as they were and only the need for a split goes away. The finished
  // watch disappears from the list and the settings, and the members of the unit are loaded.
  EXPECT_EQ(folder_target(), (FolderTarget{"u/docs", "u/root", "w1", true, false, 1031}));
  const std::vector<SplitWatch> rest = {{"w9", "u/x", "X"}};
  EXPECT_EQ(controller_->splits().list(), rest);
  EXPECT_EQ(appshared::sharing::load_split_watches(settings_), rest);
  EXPECT_EQ(controller_->members().members().size(), 1u);
}

TEST_F(ControllerTest, AFinishedSplitThatAJobFollowsIsLeftToTheQueue) {
  fill_tree(*core_);
  ASSERT_TRUE(appshared::sharing::save_split_watches(settings_, {{"w1", "u/docs", "Documenten"}}).has_value());
  // The job is for another item but the same unit "w1", and that is enough to count as following
  // the split. The queue then brings the finish, and the watch and the screen are left as they
  // were.
  store_.file = {ShareJob::make("j1", kMe, "u/other", "u/root", "Ander", "w1", true, {}, {})};
  backend_->states.assign(50, std::optional<CoreSplitState>(CoreSplitState{CoreSplitState::Creating{}}));
  make_controller();
  attach();
  controller_->open_item("u/docs");
  settle_now();
  ASSERT_TRUE(folder_target().needs_split);
  controller_->jobs().note_splits({{{"w1", "u/docs", "Documenten"}, CoreSplitState{CoreSplitState::Done{}}}});
  EXPECT_TRUE(folder_target().needs_split);
  EXPECT_EQ(controller_->splits().list().size(), 1u);
}

TEST_F(ControllerTest, RetryingASplitAsksTheCoreAgainAndRequestsARound) {
  fill_tree(*core_);
  ASSERT_TRUE(appshared::sharing::save_split_watches(settings_, {{"w1", "u/docs", "Documenten"}}).has_value());
  make_controller();
  const SplitWatch watch{"w1", "u/docs", "Documenten"};
  // Called before attach() to show that a retry without a core asks nothing later either: the
  // count stays 0 after settling.
  controller_->jobs().retry_split(watch);  // no core: nothing
  settle_now();
  EXPECT_EQ(core_->count("make_shareable "), 0);
  attach();
  const int rounds = rounds_;
  controller_->jobs().retry_split(watch);
  settle_now();
  EXPECT_EQ(core_->count("make_shareable u/docs"), 1);
  EXPECT_EQ(controller_->message(), std::nullopt);
  // The watch remains after a successful retry, because asking again starts the split anew and
  // does not mean it has finished.
  EXPECT_EQ(controller_->splits().list().size(), 1u);
  EXPECT_EQ(rounds_ - rounds, 1);
  core_->split_failures = {core_error(CoreError::Kind::Offline)};
  controller_->jobs().retry_split(watch);
  settle_now();
  EXPECT_EQ(controller_->message(), std::string(ShareControllerTexts::kOffline));
  // The failed attempt requests a round too, so the two retries since the baseline make two.
  EXPECT_EQ(rounds_ - rounds, 2);
}

TEST_F(ControllerTest, SubmittingForAWatchedFolderAdoptsItsWatch) {
  fill_tree(*core_);
  ASSERT_TRUE(
      appshared::sharing::save_split_watches(settings_, {{"w1", "u/docs", "Documenten"}, {"w1", "u/z", "Z"}}).has_value());
  make_controller();
  attach();
  controller_->open_item("u/docs");
  settle_now();
  // Taking over a watch covers its whole unit: the entry for "u/z" goes along with that of
  // "u/docs". Otherwise the job and a watch would both track "w1".
  ASSERT_TRUE(controller_->jobs().submit("cy@x.nl", ShareJobRole::Edit));
  EXPECT_TRUE(controller_->splits().list().empty());
}

TEST_F(ControllerTest, SplitStatesAreKeptAsTheRoundHandsThemOver) {
  std::map<std::string, CoreSplitState> states{{"w1", CoreSplitState{CoreSplitState::Moving{2, 5}}}};
  int changes = 0;
  controller_->observe([&] { ++changes; });
  controller_->splits().set_states(states);
  EXPECT_EQ(controller_->splits().states(), states);
  // Handing over the states tells the observers once, and no attach is needed for it.
  EXPECT_EQ(changes, 1);
}

// Detaching has to undo what an attach and an opening set up: the window, the queue's binding, the
// loaded members and the wake timer, which could otherwise still start a pass without a core.
TEST_F(ControllerTest, DetachingClosesTheWindowAndUnbindsTheQueue) {
  fill_tree(*core_);
  attach();
  controller_->open_folder("m", "Gedeeld");
  settle_now();
  controller_->detach();
  EXPECT_FALSE(controller_->active());
  EXPECT_FALSE(controller_->attached());
  EXPECT_FALSE(controller_->jobs().queue().is_attached());
  EXPECT_TRUE(controller_->members().members().empty());
  EXPECT_FALSE(controller_->jobs().wake_timer().is_set());
}

}  // namespace
}  // namespace kestrove::app::sharing::testing

namespace kestrove::app::sharing::testing {
namespace {

// The walk stops once the entries listed so far reach the limit: a folder further down is then never listed.
TEST(ShareTreeSize, TheWalkStopsAtTheEntryLimit) {
  // With the folder itself counted, limit - 2 files make limit - 1 entries, and the walk goes on.
  // One file more makes exactly the limit, and the walk stops.
  for (const std::size_t files : {kTreeEntryLimit - 2, kTreeEntryLimit - 1}) {
    SCOPED_TRACE(files);
    TableCore core;
    std::vector<CoreItem> top;
    top.reserve(files + 1);
    // The folder comes first in the listing, so it is the entry count and not its position that
    // keeps it from being listed.
    top.push_back(folder_item("u/deep", "u/top", "diep"));
    // The files share one id on purpose of the count: entries are counted as listed, and at one
    // byte each the expected sum equals the number of files.
    for (std::size_t i = 0; i < files; ++i) top.push_back(file_item("u/f", "u/top", "f", 1));
    core.children_of["u/top"] = std::move(top);
    core.children_of["u/deep"] = {file_item("u/g", "u/deep", "g", 1000)};
    const bool listed_deep = files + 1 < kTreeEntryLimit;
    // Below the limit the sum is the files plus the 1,000 bytes in the deep folder. At the limit
    // it is the files alone, so the size is then a lower bound.
    EXPECT_EQ(tree_size(core, "u/top"), files + (listed_deep ? 1000 : 0));
    EXPECT_EQ(core.count("children u/deep"), listed_deep ? 1 : 0);
  }
}

}  // namespace
}  // namespace kestrove::app::sharing::testing
