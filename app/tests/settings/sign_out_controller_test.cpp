// The sign-out controller over the real shared sign-out flow, with the sync controller, the domain, the dialogs,
// the core and the logout as fakes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kestrove/appshared/signout/sign_out_mark.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/test/temp_dir.h"
#include "settings/sign_out_controller.h"
#include "unscripted_core.h"

namespace kestrove::app::settings {
namespace {

namespace signout = appshared::signout;
using kern::error::CoreError;
using kern::records::CoreItem;

// Calls that are not overridden here stay with the base class. The queue's contents, the item tree
// and the hashes are plain fields a test fills before it starts the sign-out.
struct SignOutCore : testing::UnscriptedCore {
  std::uint64_t unsent = 0;
  std::vector<kern::records::CorePendingOp> ops;
  CoreItem root{.id = "root", .is_folder = true};
  std::map<std::string, std::vector<CoreItem>> children_of;
  std::map<std::string, CoreItem> items;

  // The threads the sign-out read the queue on.
  mutable std::mutex mutex;
  mutable std::vector<std::thread::id> read_on;
  // The lock is needed because the reads come from a worker thread. The list and mutex are mutable
  // since the core's reading methods are const.
  void note_read() const {
    std::lock_guard lock(mutex);
    read_on.push_back(std::this_thread::get_id());
  }
  kern::Result<std::uint64_t> unsent_count() const override {
    note_read();
    return unsent;
  }
  kern::Result<std::vector<kern::records::CorePendingOp>> pending_ops(const std::optional<std::string>&) const override {
    note_read();
    return ops;
  }
  kern::Result<std::optional<CoreItem>> root_item() const override { return root; }
  // An id without an entry is an empty folder rather than an error, so a walk down the tree ends
  // quietly there.
  kern::Result<std::vector<CoreItem>> children(const std::string& id) const override {
    const auto found = children_of.find(id);
    return found == children_of.end() ? std::vector<CoreItem>{} : found->second;
  }
  // An unknown item is a successful answer that holds nothing, which callers can tell apart from a
  // failed read.
  kern::Result<std::optional<CoreItem>> item(const std::string& id) const override {
    const auto found = items.find(id);
    if (found == items.end()) return std::optional<CoreItem>();
    return found->second;
  }
  // The hash is the file's text behind "H-", so a file containing "a.txt" gives "H-a.txt". Tests
  // use this to make a local file equal to an item in the tree.
  kern::Result<std::string> content_hash_of_file(const std::string& path) const override {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return "H-" + text;
  }
  // The returned 6 is the number of bytes in "inhoud", and matches the size a test gives the item
  // whose content is copied.
  kern::Result<std::uint64_t> copy_op_content(const std::string&, const std::string& dest) const override {
    std::ofstream(dest) << "inhoud";
    return std::uint64_t{6};
  }
};

struct Sync : SignOutSync {
  platform::loop::MainLoop* loop = nullptr;
  CorePointer held;
  std::vector<std::string> calls;
  std::chrono::seconds round_left{0};  // how long a running round keeps the stop waiting
  CorePointer core() override { return held; }
  // The log entry keeps both arguments: "stop 30" means the lock was kept, "stop 30 los" that it
  // was released. A running round delays the stop by the smaller of its remaining time and the
  // timeout, so 45 seconds left against a timeout of 30 waits 30.
  platform::loop::Task<void> stop(std::chrono::seconds timeout, bool release) override {
    calls.push_back("stop " + std::to_string(timeout.count()) + (release ? " los" : ""));
    if (round_left > std::chrono::seconds(0)) {
      auto waiting = platform::loop::after(*loop, std::min(round_left, timeout));
      co_await waiting;
    }
  }
  // The log tells whether the sync restarts with the very core it held before or with another one.
  platform::loop::Task<void> start(CorePointer core) override {
    calls.push_back(core == held ? "start zelfde" : "start ander");
    co_return;
  }
};

// The absent answers matter here: nullopt means that nobody answered, while false or an empty list
// is a real answer. By default the domain is registered, ready and has nothing pending.
struct Domain : SignOutDomain {
  std::optional<bool> is_registered = true;
  model::DomainState state = model::DomainState::Ready;
  int ensures = 0;
  std::optional<std::filesystem::path> preserved;
  std::optional<std::vector<std::string>> pending = std::vector<std::string>{};
  platform::loop::Task<std::optional<bool>> registered() override { co_return is_registered; }
  platform::loop::Task<model::DomainState> ensure_once() override {
    ++ensures;
    co_return state;
  }
  std::vector<std::chrono::seconds> settle_limits;
  // Calls that find no extension answering (one that crashed and is being started again).
  int silent_settles = 0;
  int silent_pendings = 0;
  // The limit is noted before the silence is played out, so settle_limits counts unanswered calls
  // too. Four silent calls followed by an answer leave five entries.
  platform::loop::Task<std::optional<bool>> wait_for_stabilization(std::chrono::seconds limit) override {
    settle_limits.push_back(limit);
    if (silent_settles > 0) {
      --silent_settles;
      co_return std::nullopt;
    }
    co_return true;
  }
  int pending_asked = 0;
  // Silent calls are counted here as well, which lets a test see how often the check came back to
  // ask.
  platform::loop::Task<std::optional<std::vector<std::string>>> pending_items(std::chrono::seconds) override {
    ++pending_asked;
    if (silent_pendings > 0) {
      --silent_pendings;
      co_return std::nullopt;
    }
    co_return pending;
  }
  // Removal changes the registration, so a later question in the same sign-out gets false. A test
  // that signs out repeatedly has to set it back to true.
  platform::loop::Task<signout::StepResult<std::optional<std::filesystem::path>>> remove_keeping_changes() override {
    is_registered = false;
    co_return preserved;
  }
};

// The dialogs answer at once with what the test set. The count of questions shows whether the user
// was bothered, and an empty place means no folder was chosen for the copies.
struct Dialogs : SignOutDialogs {
  signout::SignOutChoice answer = signout::SignOutChoice::SignOutAnyway;
  std::optional<std::filesystem::path> place;
  int questions = 0;
  platform::loop::Task<signout::SignOutChoice> ask(const signout::OpenWork&) override {
    ++questions;
    co_return answer;
  }
  platform::loop::Task<std::optional<std::filesystem::path>> place_for_copies(const std::filesystem::path&) override {
    co_return place;
  }
};

// The controller is built from references to the members above it, so they are declared first and
// outlive the fixture's own pointer to it. One worker thread is enough to tell reads off the main
// loop from reads on it.
struct SignOutFixture : ::testing::Test {
  platform::clock::FakeClock clock;
  platform::loop::FakeLoop loop{clock};
  platform::loop::WorkerPool pool{1};
  test::TempDir dir{"signout"};
  platform::keychain::MemorySecretStore secrets;
  appshared::account::Keychain keychain{secrets};
  std::shared_ptr<SignOutCore> core = std::make_shared<SignOutCore>();
  Sync sync;
  Domain domain;
  Dialogs dialogs;
  // Each logout takes one answer from the front. Once the list is empty a logout succeeds, so a
  // test lists just the failures that come first.
  std::vector<kern::Result<void>> logout_answers;
  std::vector<bool> logouts;  // discard_pending of each call
  // None means the probe met no error, which counts as having a connection.
  std::optional<CoreError> probe_answer;
  std::vector<std::string> progress;
  std::shared_ptr<SignOutController> controller;

  SignOutFixture() {
    sync.loop = &loop;
    sync.held = core;
    // The logout needs this key. Three bytes are stored so that the fake logout can check that the
    // same length arrives.
    EXPECT_TRUE(keychain.save_kek(std::vector<std::uint8_t>{1, 2, 3}));
    controller = std::make_shared<SignOutController>(SignOutParts{
        sync, domain, dialogs, keychain, loop, pool, clock,
        [this]() -> signout::StepResult<SignOutPlaces> {
          return SignOutPlaces{dir.path(), dir / "home", dir / "home" / "toestand.sqlite", dir / "tmp", dir / "Bewaard"};
        },
        [this](const std::filesystem::path&, const std::filesystem::path&, const core::SecretBuffer& kek,
               bool discard) -> kern::Result<void> {
          EXPECT_EQ(kek.size(), 3u);
          // The call is recorded before its answer is chosen, so attempts that fail are part of
          // the count.
          logouts.push_back(discard);
          if (logout_answers.empty()) return {};
          auto answer = logout_answers.front();
          logout_answers.erase(logout_answers.begin());
          return answer;
        },
        [this](kern::synccore::SyncCoreProtocol&) { return probe_answer; }});
    controller->on_progress = [this](const std::string& text) { progress.push_back(text); };
  }

  template <class T>
  T drive(platform::loop::Task<T> task) {
    // Each round first gives the worker some real time to answer, and fires one timer after that
    // if the task still waits. Moving the clock first could let a time limit pass while an answer
    // was on its way. The bound on the rounds turns a stuck task into a failed expectation instead
    // of an endless test.
    for (int round = 0; round < 10000 && !task.done(); ++round) {
      loop.run_until([&task] { return task.done(); }, std::chrono::milliseconds(5));
      if (!task.done() && loop.pending_timers() > 0) loop.run_until_idle(1);
    }
    EXPECT_TRUE(task.done());
    return std::move(task.result());
  }
  // A load that fails reads as empty here too, just like a key that is absent.
  bool keychain_empty() { return !secrets.load("kek").value_or(std::nullopt).has_value(); }
};

// This is the plain path: check the queue, probe the connection, remove the domain, log out. The
// progress texts are compared as a whole list, so a changed order fails as much as a missing step.
TEST_F(SignOutFixture, NothingPendingSignsOutWithoutAQuestionAndInTheOrderOfItsTexts) {
  auto outcome = drive(controller->sign_out());
  ASSERT_TRUE(outcome.has_value());
  ASSERT_TRUE(std::holds_alternative<signout::SignOutOutcome::SignedOut>(outcome->value));
  EXPECT_EQ(dialogs.questions, 0);
  EXPECT_EQ(progress, (std::vector<std::string>{"Even kijken of alles verstuurd is.",
                                                "Even kijken of er verbinding is met Kestrove.",
                                                "De Kestrove-map gaat uit je bestandsbeheerder.", "Kestrove meldt je af."}));
  EXPECT_TRUE(keychain_empty());
  EXPECT_FALSE(signout::is_set(dir.path()));
  // There is one stop with the lock kept, and no start after it, because the core is not needed
  // again after signing out.
  EXPECT_EQ(sync.calls, (std::vector<std::string>{"stop 30"}));
  // Nothing was pending, so the logout is not told to discard anything.
  EXPECT_EQ(logouts, (std::vector<bool>{false}));
  EXPECT_EQ(outcome_kind(*outcome), "uitgelogd bewaard=false kopie=false sleutelhanger=true zonder-kopie=0");

  // Without an open core nothing happens at all.
  sync.held.reset();
  progress.clear();
  EXPECT_FALSE(drive(controller->sign_out()).has_value());
  EXPECT_TRUE(progress.empty());
}

TEST_F(SignOutFixture, TheCheckKeepsTheLockReadsTheCoreOnAWorkerAndEndsWithinThirtySeconds) {
  // Two unsent changes force the question, and the answer SendFirst ends the attempt before
  // anything is removed. That lets the same fixture run the three cases in a row.
  core->unsent = 2;
  dialogs.answer = signout::SignOutChoice::SendFirst;
  struct Case {
    std::chrono::seconds round_left;
    std::chrono::seconds settling;
  };
  // Stop and settling share one budget of thirty seconds. A round of 20 leaves 10 for the
  // settling, and a round of 45 is cut off at 30 and leaves 0.
  for (const auto& c : {Case{std::chrono::seconds(0), std::chrono::seconds(30)},
                        Case{std::chrono::seconds(20), std::chrono::seconds(10)},
                        Case{std::chrono::seconds(45), std::chrono::seconds(0)}}) {
    SCOPED_TRACE(c.round_left.count());
    sync.round_left = c.round_left;
    sync.calls.clear();
    domain.settle_limits.clear();
    core->read_on.clear();
    const auto start = clock.continuous_now();
    auto outcome = drive(controller->sign_out());
    ASSERT_TRUE(std::holds_alternative<signout::SignOutOutcome::KeptSending>(outcome->value));
    // Released, the lock would let the extension send what the user is being asked about.
    EXPECT_EQ(sync.calls.front(), "stop 30");
    // The comparison also fixes the number of calls: the settling is asked once, even when its
    // limit is zero.
    EXPECT_EQ(domain.settle_limits, std::vector<std::chrono::seconds>{c.settling});
    EXPECT_LE(clock.continuous_now() - start, std::chrono::seconds(30));
    // An empty list would let the loop below pass without having checked a thread.
    ASSERT_FALSE(core->read_on.empty());
    for (const auto& thread : core->read_on) EXPECT_NE(thread, std::this_thread::get_id()) << "read on the main loop";
  }
}

// The extension crashed as the check began, and its supervisor starts it again: the check asks again within its
// time, so the answers of the new process decide and no question is asked about work that is not there. One that
// stays silent leaves the question, asked once the check's time (or the pending list's) is up.
TEST_F(SignOutFixture, AnExtensionSilentDuringTheCheckIsAskedAgainWithinItsTime) {
  using std::chrono::seconds;
  // A count of 1000 is more silent answers than the check can use up in its time, so it acts as
  // never. The counts 4 and 2 run out early, after which the real answers decide.
  const struct {
    const char* name;
    int silent_settles;
    int silent_pendings;
    int questions;
    seconds at_most;
  } cases[] = {
      {"back after a restart", 4, 2, 0, seconds(5)},
      {"the settling never answered", 1000, 0, 1, seconds(30)},
      {"the pending list never answered", 0, 1000, 1, seconds(11)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    domain.silent_settles = c.silent_settles;
    domain.silent_pendings = c.silent_pendings;
    domain.settle_limits.clear();
    // The case that signs out removes the domain, so the registration is put back before each run.
    domain.is_registered = true;
    dialogs.questions = 0;
    dialogs.answer = signout::SignOutChoice::SendFirst;
    const auto start = clock.continuous_now();
    auto outcome = drive(controller->sign_out());
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(dialogs.questions, c.questions);
    EXPECT_LE(clock.continuous_now() - start, c.at_most);
    if (c.questions == 0) {
      EXPECT_TRUE(std::holds_alternative<signout::SignOutOutcome::SignedOut>(outcome->value)) << outcome_kind(*outcome);
      // Each question to the settling gets what is left of the check's thirty seconds.
      ASSERT_EQ(domain.settle_limits.size(), 5u);
      EXPECT_EQ(domain.settle_limits.front(), seconds(30));
      // The limits may stay equal or shrink, but a growing one would mean that a repeat got fresh
      // time instead of the remainder.
      EXPECT_TRUE(std::ranges::is_sorted(domain.settle_limits, std::greater<>()));
      EXPECT_TRUE(keychain_empty());
      // Signing out emptied the keychain, so the key is stored again for the cases that follow.
      EXPECT_TRUE(keychain.save_kek(std::vector<std::uint8_t>{1, 2, 3}));
    } else {
      EXPECT_TRUE(std::holds_alternative<signout::SignOutOutcome::KeptSending>(outcome->value)) << outcome_kind(*outcome);
      // More than ten calls together show that the silence was met by repeated questions and not
      // by one long wait.
      EXPECT_GT(domain.settle_limits.size() + static_cast<std::size_t>(domain.pending_asked), 10u);
    }
    // The counter is cleared after each case, so the sum above does not include calls from an
    // earlier one.
    domain.pending_asked = 0;
  }
}

// Two busy answers are followed by the default success, which makes three attempts with two
// pauses. At two seconds each that is at least four seconds on the fake clock, and the progress
// text is shown for each attempt.
TEST_F(SignOutFixture, ABusyLogoutIsRetriedTwoSecondsApart) {
  logout_answers = {std::unexpected(kern::Error(CoreError::busy(0))), std::unexpected(kern::Error(CoreError::busy(0)))};
  const auto start = clock.continuous_now();
  auto outcome = drive(controller->sign_out());
  ASSERT_TRUE(std::holds_alternative<signout::SignOutOutcome::SignedOut>(outcome->value));
  EXPECT_EQ(logouts.size(), 3u);
  EXPECT_EQ(std::count(progress.begin(), progress.end(), "Kestrove meldt je af."), 3);
  EXPECT_GE(clock.continuous_now() - start, std::chrono::seconds(4));
}

TEST_F(SignOutFixture, OfflineResumesWithTheSameCoreAfterAskingTheDomainTenTimes) {
  // The failed probe stops the sign-out before the domain or the key is touched. What was paused
  // has to run again, so the sync starts with the same core.
  probe_answer = CoreError::of(CoreError::Kind::Offline);
  domain.state = model::DomainState::OlderExtension;
  auto outcome = drive(controller->sign_out());
  ASSERT_TRUE(std::holds_alternative<signout::SignOutOutcome::Offline>(outcome->value));
  // A domain that keeps reporting OlderExtension is asked again until the limit is reached, and
  // after that the sync is started all the same.
  EXPECT_EQ(domain.ensures, sign_out_limits::kDomainAttempts);
  EXPECT_EQ(sync.calls, (std::vector<std::string>{"stop 30", "start zelfde"}));
  EXPECT_FALSE(keychain_empty());
  EXPECT_EQ(outcome_kind(*outcome), "geen verbinding");
}

TEST_F(SignOutFixture, ARefusalOtherThanOfflineCountsAsAConnectionAndAnEmptyKeychainAsLoggedOut) {
  // A wrong password is an answer from the other side, so the connection exists and the sign-out
  // goes on. Offline would have ended it.
  probe_answer = CoreError::of(CoreError::Kind::WrongPassword);
  // Without the key there is no login left to end, which the flow takes as success. The logout
  // function is therefore not called, and the result is still SignedOut.
  EXPECT_TRUE(keychain.delete_all());
  auto outcome = drive(controller->sign_out());
  ASSERT_TRUE(std::holds_alternative<signout::SignOutOutcome::SignedOut>(outcome->value));
  EXPECT_TRUE(logouts.empty());  // NotLoggedIn before the core was asked
}

// The operation creates a file whose content exists nowhere else yet, so the flow asks, saves a
// copy under the item's name and moves it to the chosen folder. The dialog's default answer signs
// out anyway.
TEST_F(SignOutFixture, UnsentContentIsSavedAndMovedWhereTheUserChose) {
  kern::records::CorePendingOp op;
  op.op_id = "op-1";
  // This id links the operation to the item below, from which the copy gets the name brief.txt.
  op.item = "i-1";
  op.kind.value = kern::records::CoreOpKind::CreateFile{};
  core->ops = {op};
  core->unsent = 1;
  CoreItem item;
  item.id = "i-1";
  item.name = "brief.txt";
  item.size = 6;
  core->items["i-1"] = item;
  dialogs.place = dir / "elders";
  auto outcome = drive(controller->sign_out());
  ASSERT_TRUE(outcome.has_value());
  const auto* done = std::get_if<signout::SignOutOutcome::SignedOut>(&outcome->value);
  ASSERT_NE(done, nullptr) << outcome_kind(*outcome);
  EXPECT_EQ(dialogs.questions, 1);
  EXPECT_EQ(done->copies, dir / "elders");
  EXPECT_TRUE(std::filesystem::exists(dir / "elders" / "brief.txt"));
  // True tells the logout to drop the pending operation, which the saved copy has made acceptable.
  EXPECT_EQ(logouts, (std::vector<bool>{true}));
}

TEST_F(SignOutFixture, TheSentHashWalksThePathAndOnlyASentCleanFileCounts) {
  // Each entry gets a hash, also those that must not count. A missing result in the table below
  // thus comes from the entry's state and not from an empty hash.
  auto file = [](std::string id, std::string name, std::uint64_t version, bool folder = false) {
    CoreItem entry;
    entry.id = id;
    entry.name = name;
    entry.version = version;
    entry.is_folder = folder;
    entry.content_hash = "H-" + name;
    return entry;
  };
  auto trashed = file("t", "a.txt", 3);
  trashed.trashed = true;
  auto pending = file("p", "p.txt", 3);
  pending.pending = true;
  // The trashed a.txt stands before the live one with the same name, so a walk that stops at the
  // first matching name would miss the hash. Version 0 marks nieuw.txt as not yet sent.
  core->children_of["root"] = {trashed, file("a", "a.txt", 3), file("d", "map", 1, true), file("n", "nieuw.txt", 0),
                               pending};
  core->children_of["d"] = {file("b", "b.txt", 2)};
  struct Case {
    std::vector<std::string> path;
    std::optional<std::string> hash;
  };
  // The path is followed folder by folder: "map" leads to d, where b.txt is found. A path that
  // ends at a folder, an unsent or pending file, an unknown name or nowhere at all gives no hash.
  for (const auto& c : std::vector<Case>{{{"a.txt"}, "H-a.txt"},
                                         {{"map", "b.txt"}, "H-b.txt"},
                                         {{"map"}, std::nullopt},
                                         {{"nieuw.txt"}, std::nullopt},
                                         {{"p.txt"}, std::nullopt},
                                         {{"weg.txt"}, std::nullopt},
                                         {{}, std::nullopt}}) {
    EXPECT_EQ(sent_hash(*core, c.path), c.hash) << (c.path.empty() ? "" : c.path.back());
  }
  // Tidying removes the file the service holds after all (its content hashes the same) and keeps the other.
  const auto preserved = dir / "bewaard";
  std::filesystem::create_directories(preserved);
  // The file's text is its own name because the fake hash of "a.txt" then equals the hash in the
  // tree. The other file has no sent version to compare with and has to stay.
  std::ofstream(preserved / "a.txt") << "a.txt";
  std::ofstream(preserved / "nieuw.txt") << "anders";
  const auto left = tidy_preserved_folder(preserved, *core, dir / "tmp");
  // The folder itself is returned because one file is left in it.
  EXPECT_EQ(left, preserved);
  EXPECT_FALSE(std::filesystem::exists(preserved / "a.txt"));
  EXPECT_TRUE(std::filesystem::exists(preserved / "nieuw.txt"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "tmp"));  // no comparison copy left
}

TEST(SignOutKind, LogTextsOfTheOutcomes) {
  using Outcome = signout::SignOutOutcome;
  // The log text names the kind of error and leaves out the number that busy carries.
  EXPECT_EQ(outcome_kind(Outcome::Failed{CoreError::busy(3)}), "mislukt Busy");
  EXPECT_EQ(outcome_kind(Outcome::NewWork{4}), "nieuw werk 4");
  // An interrupted outcome wraps another one. Its text starts with the interruption, says that the
  // preserved folder stays, and ends with the text of the inner outcome.
  EXPECT_EQ(outcome_kind(Outcome::interrupted(Outcome::KeptSending{}, "/b")),
            "terug na het weghalen van het domein, bewaarde map blijft: eerst versturen");
  EXPECT_EQ(outcome_kind(Outcome::CannotRead{}), "opdrachten niet te lezen");
}

}  // namespace
}  // namespace kestrove::app::settings
