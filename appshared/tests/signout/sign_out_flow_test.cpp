/*
 * Drives sign_out_flow::run with scripted answers and checks how a run ends: its outcome, the
 * steps it took and whether the sign-out mark is left on disk. A test sets answers on env,
 * run_flow() starts the coroutine and returns its result, and the test then reads what env
 * recorded. The mark is real file state in the temporary directory, which successive environments
 * in one test share, so it outlives an environment. Scripted answers come at once, except for a
 * logout told to hang, so no event loop is needed.
 */
#include "kestrove/appshared/signout/sign_out_flow.h"

#include <algorithm>
#include <coroutine>
#include <deque>
#include <functional>

#include <gtest/gtest.h>

#include "kestrove/appshared/signout/sign_out_mark.h"
#include "kestrove/test/temp_dir.h"
#include "signout/fake_backend.h"

namespace kestrove::appshared::signout {
namespace {

namespace fs = std::filesystem;
using fakes::pending;
using platform::loop::Task;

// A modify that is still open has content to copy before the logout; a rename counts as open work
// but has nothing to copy. The tests mix the two to tell those rules apart.
const CoreOpKind kModifyOp{CoreOpKind::Modify{}};
const CoreOpKind kRenameOp{CoreOpKind::Rename{}};

// An awaiter nothing ever resumes: a run waiting on it stops there, as when the process is killed.
struct Never {
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<>) const noexcept {}
  void await_resume() const noexcept {}
};

// Answers as scripted and records every call in order. The mark is the real file in a temporary container.
class ScriptedEnvironment : public SignOutEnvironment {
 public:
  explicit ScriptedEnvironment(fs::path group_root) : group(std::move(group_root)) {}

  fs::path group;
  // The defaults describe a device with nothing open where each step succeeds, which ends in
  // SignedOut. A test changes just the answers it is about.
  bool settles = true;
  std::optional<std::uint64_t> unsent = 0;
  // The flow reads the operations once before the domain removal and again after it, so the first
  // entry answers the early read and the second the late one. A nullopt entry is a failed read; an
  // empty vector is a good read that found nothing.
  std::deque<std::optional<std::vector<CorePendingOp>>> reads;  // once used up, an empty list
  std::optional<std::vector<std::string>> system = std::vector<std::string>{};
  std::optional<CoreError> unreachable;
  SignOutChoice choice = SignOutChoice::SignOutAnyway;
  StepResult<SavedCopies> copies = SavedCopies{};
  // An error means the removal failed, nullopt that it left no files behind, and a path that files
  // were kept there. The outcome reports left_after_tidy rather than this path.
  StepResult<std::optional<fs::path>> removed = std::optional<fs::path>{};
  std::optional<fs::path> left_after_tidy;
  bool mark_fails = false;
  std::deque<StepResult<void>> logouts;  // once used up, success
  bool logout_hangs = false;              // the logout never answers: the process stops there
  bool keychain_fails = false;

  std::vector<std::string> calls;
  std::optional<OpenWork> asked;
  std::vector<CorePendingOp> to_save;
  // Gets one entry per logout attempt, as does mark_at_logout, so retries show up as extra
  // entries.
  std::vector<bool> discards;
  std::vector<double> pauses;
  std::vector<bool> mark_at_logout;
  std::optional<bool> mark_at_keychain;

  int count(const std::string& call) const { return static_cast<int>(std::ranges::count(calls, call)); }

  Task<void> stop_sync() override {
    calls.emplace_back("stop_sync");
    co_return;
  }
  Task<void> resume() override {
    calls.emplace_back("resume");
    co_return;
  }
  Task<bool> wait_for_stabilization() override {
    calls.emplace_back("wait");
    co_return settles;
  }
  Task<std::optional<std::uint64_t>> unsent_count() override {
    calls.emplace_back("unsent");
    co_return unsent;
  }
  Task<std::optional<std::vector<CorePendingOp>>> pending_ops() override {
    calls.emplace_back("pending_ops");
    if (reads.empty()) co_return std::vector<CorePendingOp>{};
    auto next = reads.front();
    reads.pop_front();
    co_return next;
  }
  Task<std::optional<std::vector<std::string>>> system_pending_items() override {
    calls.emplace_back("system");
    co_return system;
  }
  Task<std::optional<CoreError>> check_connection() override {
    calls.emplace_back("connection");
    co_return unreachable;
  }
  Task<SignOutChoice> ask(OpenWork work) override {
    calls.emplace_back("ask");
    asked = work;
    co_return choice;
  }
  Task<StepResult<SavedCopies>> save_copies(std::vector<CorePendingOp> ops) override {
    calls.emplace_back("save_copies");
    to_save = std::move(ops);
    co_return copies;
  }
  Task<StepResult<std::optional<fs::path>>> remove_domain() override {
    calls.emplace_back("remove_domain");
    co_return removed;
  }
  Task<std::optional<fs::path>> tidy_preserved(fs::path) override {
    calls.emplace_back("tidy");
    co_return left_after_tidy;
  }
  // Recorded before the write is tried, so a count of "mark" counts attempts, failed ones
  // included. On success the real mark file is written, so is_set() on the same directory sees it.
  StepResult<void> set_signing_out(bool on) override {
    calls.emplace_back(on ? "mark" : "unmark");
    if (!on) {
      clear(group);
      return {};
    }
    if (mark_fails) return std::unexpected(StepFailure::other("read-only"));
    if (auto made = set(group); !made) return std::unexpected(StepFailure::file(made.error()));
    return {};
  }
  void release_core() override { calls.emplace_back("release_core"); }
  // The call, the discard flag and the state of the mark are recorded before the logout can hang,
  // so a test can inspect a run that stopped here.
  Task<StepResult<void>> logout(bool discard_pending) override {
    calls.emplace_back("logout");
    discards.push_back(discard_pending);
    mark_at_logout.push_back(is_set(group));
    if (logout_hangs) co_await Never{};
    if (logouts.empty()) co_return StepResult<void>{};
    auto next = logouts.front();
    logouts.pop_front();
    co_return next;
  }
  StepResult<void> clear_keychain() override {
    calls.emplace_back("clear_keychain");
    mark_at_keychain = is_set(group);
    if (keychain_fails) return std::unexpected(StepFailure(CoreError::storage("keychain")));
    return {};
  }
  // Records the wait without waiting, so the 180 seconds of a fully retried logout pass at once.
  Task<void> pause(double seconds) override {
    calls.emplace_back("pause");
    pauses.push_back(seconds);
    co_return;
  }
};

class SignOutFlowTest : public testing::Test {
 protected:
  // Declared before env, whose initialiser uses dir.path(): members are initialised in order of
  // declaration.
  test::TempDir dir{"signout"};
  std::shared_ptr<ScriptedEnvironment> env = std::make_shared<ScriptedEnvironment>(dir.path());

  // Starts a run on the current env, so a test that wants another script replaces env first. It
  // does not suit logout_hangs: that task stays unfinished and has no result to return.
  SignOutOutcome run_flow() {
    auto task = sign_out_flow::run(env);
    // Every scripted wait answers at once, so the run ends without a loop turning.
    EXPECT_TRUE(task.done());
    return task.result();
  }
};

CoreError core(CoreError::Kind kind) { return CoreError::of(kind); }

// Each row scripts one way out of the flow. Where the device stays signed in, the run must end
// with a single resume and no mark; after a sign-out there is no resume, and the mark stays just
// when the keychain could not be cleared.
TEST_F(SignOutFlowTest, EveryExitResumesOnceAndLeavesTheMarkAsItShould) {
  const fs::path preserved = dir / "preserved";
  const auto open_modify = pending("9", kModifyOp, "u/9", CoreOpState::Failed);
  struct Case {
    const char* name;
    std::function<void(ScriptedEnvironment&)> script;
    SignOutOutcome outcome;
    bool resumed;
    bool mark_after;
    const char* never_called;  // a step the run must not have reached
  };
  // A CoreError inside Failed or CopyFailed is the step's own, unchanged, while a
  // StepFailure::other is replaced by a fixed error for that step: "domein" for the removal, "io"
  // for the copies, "uitloggen" for the logout.
  const Case cases[] = {
      {"operations unreadable", [](auto& e) { e.reads = {std::nullopt}; }, SignOutOutcome::CannotRead{}, true, false,
       "remove_domain"},
      {"offline", [](auto& e) { e.unreachable = core(CoreError::Kind::Offline); }, SignOutOutcome::Offline{}, true,
       false, "remove_domain"},
      {"unavailable", [](auto& e) { e.unreachable = core(CoreError::Kind::Unavailable); }, SignOutOutcome::Offline{},
       true, false, "ask"},
      {"not logged in at the check", [](auto& e) { e.unreachable = core(CoreError::Kind::NotLoggedIn); },
       SignOutOutcome::Failed{core(CoreError::Kind::NotLoggedIn)}, true, false, "remove_domain"},
      {"send first",
       [](auto& e) {
         e.unsent = 2;
         e.choice = SignOutChoice::SendFirst;
       },
       SignOutOutcome::KeptSending{}, true, false, "remove_domain"},
      {"domain removal refused", [](auto& e) { e.removed = std::unexpected(StepFailure(CoreError::of(CoreError::Kind::ReadOnly))); },
       SignOutOutcome::Failed{core(CoreError::Kind::ReadOnly)}, true, false, "logout"},
      {"domain removal failed otherwise", [](auto& e) { e.removed = std::unexpected(StepFailure::other("x")); },
       SignOutOutcome::Failed{CoreError::internal("domein")}, true, false, "logout"},
      {"unreadable after the removal, files kept",
       [&](auto& e) {
         // The first read succeeds and the one after the removal fails. By then files have been
         // set aside, so the outcome is wrapped with the path where they remain.
         e.removed = std::optional(preserved);
         e.left_after_tidy = preserved;
         e.reads = {std::vector<CorePendingOp>{}, std::nullopt};
       },
       SignOutOutcome::interrupted(SignOutOutcome::CannotRead{}, preserved), true, false, "release_core"},
      {"unreadable after the removal, all tidied away",
       [&](auto& e) {
         // left_after_tidy stays nullopt: nothing remains to point to, so the outcome is the bare
         // CannotRead.
         e.removed = std::optional(preserved);
         e.reads = {std::vector<CorePendingOp>{}, std::nullopt};
       },
       SignOutOutcome::CannotRead{}, true, false, "release_core"},
      {"copies failed",
       [&](auto& e) {
         // The unsent change brings up the question and the default answer is to sign out anyway,
         // so the open modify at the second read leads to copies instead of NewWork.
         e.unsent = 1;
         e.reads = {std::vector<CorePendingOp>{}, std::vector{open_modify}};
         e.copies = std::unexpected(StepFailure(core(CoreError::Kind::NotFound)));
       },
       SignOutOutcome::CopyFailed{core(CoreError::Kind::NotFound)}, true, false, "logout"},
      {"copies failed otherwise, files kept",
       [&](auto& e) {
         e.unsent = 1;
         e.removed = std::optional(preserved);
         e.left_after_tidy = preserved;
         e.reads = {std::vector<CorePendingOp>{}, std::vector{open_modify}};
         e.copies = std::unexpected(StepFailure::other("disk"));
       },
       SignOutOutcome::interrupted(SignOutOutcome::CopyFailed{CoreError::storage("io")}, preserved), true, false,
       "logout"},
      {"new work without a question",
       [&](auto& e) {
         // With nothing unsent no question was asked, so nobody agreed to lose what the second
         // read finds and the run stops. The failed modify and the queued rename count, the
         // finished modify does not: 2.
         e.removed = std::optional(preserved);
         e.left_after_tidy = preserved;
         e.reads = {std::vector<CorePendingOp>{},
                    std::vector{open_modify, pending("8", kRenameOp, "u/8", CoreOpState::Queued),
                                pending("7", kModifyOp, "u/7", CoreOpState::Done)}};
       },
       SignOutOutcome::interrupted(SignOutOutcome::NewWork{2}, preserved), true, false, "logout"},
      {"logout refused: changes wait", [](auto& e) { e.logouts = {std::unexpected(StepFailure(CoreError::busy(5)))}; },
       SignOutOutcome::NewWork{5}, true, false, "clear_keychain"},
      {"logout failed", [](auto& e) { e.logouts = {std::unexpected(StepFailure(core(CoreError::Kind::Offline)))}; },
       SignOutOutcome::Failed{core(CoreError::Kind::Offline)}, true, false, "clear_keychain"},
      {"logout failed otherwise, files kept",
       [&](auto& e) {
         e.removed = std::optional(preserved);
         e.left_after_tidy = preserved;
         e.logouts = {std::unexpected(StepFailure::other("x"))};
       },
       SignOutOutcome::interrupted(SignOutOutcome::Failed{CoreError::internal("uitloggen")}, preserved), true, false,
       "clear_keychain"},
      {"signed out", [](auto&) {}, SignOutOutcome::SignedOut{std::nullopt, std::nullopt, true, 0}, false, false,
       "resume"},
      {"signed out already", [](auto& e) { e.logouts = {std::unexpected(StepFailure(core(CoreError::Kind::NotLoggedIn)))}; },
       SignOutOutcome::SignedOut{std::nullopt, std::nullopt, true, 0}, false, false, "resume"},
      {"keychain not cleared", [](auto& e) { e.keychain_fails = true; },
       SignOutOutcome::SignedOut{std::nullopt, std::nullopt, false, 0}, false, true, "resume"},
      {"mark not written: the sign-out still ends", [](auto& e) { e.mark_fails = true; },
       SignOutOutcome::SignedOut{std::nullopt, std::nullopt, true, 0}, false, false, "resume"},
      {"signed out with files kept and copies",
       [&](auto& e) {
         // The question makes copies possible, the paths come from the tidying and from
         // SavedCopies, and its 3 is passed on as the last field of SignedOut.
         e.unsent = 1;
         e.removed = std::optional(preserved);
         e.left_after_tidy = preserved;
         e.reads = {std::vector<CorePendingOp>{}, std::vector{open_modify}};
         e.copies = SavedCopies{dir / "copies", 3};
       },
       SignOutOutcome::SignedOut{preserved, dir / "copies", true, 3}, false, false, "resume"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new environment for the row, because calls add up and scripted answers are used up.
    env = std::make_shared<ScriptedEnvironment>(dir.path());
    c.script(*env);
    EXPECT_EQ(run_flow(), c.outcome);
    EXPECT_EQ(env->count("resume"), c.resumed ? 1 : 0);
    if (c.resumed) {
      EXPECT_EQ(env->calls.back(), "resume");
    }
    EXPECT_EQ(is_set(dir.path()), c.mark_after);
    EXPECT_EQ(env->count(c.never_called), 0);
    // The rows share one directory; the mark left by the keychain row would otherwise still be set
    // for the rows after it.
    clear(dir.path());
  }
}

TEST_F(SignOutFlowTest, RetriesABusyLogoutNinetyTimesTwoSecondsApart) {
  // One first attempt plus 90 retries. A 92nd attempt would find the list used up, succeed and
  // change the outcome to SignedOut, so the exact limit is tested.
  for (int i = 0; i < 91; ++i) env->logouts.push_back(std::unexpected(StepFailure(CoreError::busy(0))));
  EXPECT_EQ(run_flow(), SignOutOutcome(SignOutOutcome::Failed{CoreError::busy(0)}));
  EXPECT_EQ(env->count("logout"), 91);
  // A pause falls between two attempts and not after the last, hence 90 for 91 logouts.
  EXPECT_EQ(env->pauses, std::vector<double>(90, 2.0));
  EXPECT_EQ(env->count("resume"), 1);
  EXPECT_FALSE(is_set(dir.path()));

  env = std::make_shared<ScriptedEnvironment>(dir.path());
  env->logouts = {std::unexpected(StepFailure(CoreError::busy(0))), std::unexpected(StepFailure(CoreError::busy(0)))};
  EXPECT_EQ(run_flow(), SignOutOutcome(SignOutOutcome::SignedOut{std::nullopt, std::nullopt, true, 0}));
  EXPECT_EQ(env->pauses.size(), 2u);
  EXPECT_EQ(env->count("logout"), 3);
}

// Busy with 5 waiting changes ends a run in NewWork{5} when nothing may be discarded. After the
// answer to sign out anyway it is retried like busy(0), and the discard flag is passed again on
// the retry.
TEST_F(SignOutFlowTest, SigningOutAnywayRetriesEvenWhileChangesWait) {
  env->unsent = 4;
  env->logouts = {std::unexpected(StepFailure(CoreError::busy(5)))};
  EXPECT_EQ(run_flow(), SignOutOutcome(SignOutOutcome::SignedOut{std::nullopt, std::nullopt, true, 0}));
  ASSERT_TRUE(env->asked.has_value());
  EXPECT_EQ(*env->asked, (OpenWork{4, 0, true}));
  EXPECT_EQ(env->discards, (std::vector<bool>{true, true}));
  EXPECT_EQ(env->pauses.size(), 1u);
  // Nothing open with content at the second read: no copies are made.
  EXPECT_EQ(env->count("save_copies"), 0);
}

TEST_F(SignOutFlowTest, AsksOnlyWhenTheMeasureIsUncertainOrCountsSomething) {
  // Nothing pending, settled: no question, nothing discarded.
  EXPECT_EQ(run_flow(), SignOutOutcome(SignOutOutcome::SignedOut{std::nullopt, std::nullopt, true, 0}));
  EXPECT_EQ(env->count("ask"), 0);
  EXPECT_EQ(env->discards, std::vector<bool>{false});
  // Not settled: asked although both counts are 0.
  env = std::make_shared<ScriptedEnvironment>(dir.path());
  env->settles = false;
  env->choice = SignOutChoice::SendFirst;
  EXPECT_EQ(run_flow(), SignOutOutcome(SignOutOutcome::KeptSending{}));
  ASSERT_TRUE(env->asked.has_value());
  EXPECT_EQ(*env->asked, (OpenWork{0, 0, false}));
}

TEST_F(SignOutFlowTest, SavesCopiesOfOpenContentChangesOnly) {
  env->unsent = 3;
  const auto open_new = pending("1", CoreOpKind{CoreOpKind::CreateFile{}}, "u/1", CoreOpState::Uploading);
  const auto open_modify = pending("2", kModifyOp, "u/2", CoreOpState::Failed);
  // The rename drops out because it has no content and the modify with id 4 because it is done;
  // ids 1 and 2 remain, in the order read.
  env->reads = {std::vector<CorePendingOp>{},
                std::vector{open_new, pending("3", kRenameOp, "u/3", CoreOpState::Failed),
                            pending("4", kModifyOp, "u/4", CoreOpState::Done), open_modify}};
  env->copies = SavedCopies{dir / "copies", 0};
  EXPECT_EQ(run_flow(), SignOutOutcome(SignOutOutcome::SignedOut{std::nullopt, dir / "copies", true, 0}));
  EXPECT_EQ(env->to_save, (std::vector{open_new, open_modify}));
}

TEST_F(SignOutFlowTest, ARunStoppedDuringTheLogoutLeavesNoMark) {
  // Signing out anyway, with preserved files and copies: every step before the logout has run.
  const auto open_modify = pending("9", kModifyOp, "u/9", CoreOpState::Failed);
  env->unsent = 1;
  env->removed = std::optional(dir / "preserved");
  env->left_after_tidy = dir / "preserved";
  env->reads = {std::vector<CorePendingOp>{}, std::vector{open_modify}};
  env->copies = SavedCopies{dir / "copies", 0};
  env->logout_hangs = true;
  {
    // Run directly, since run_flow() expects a finished task; this one is still suspended inside
    // the logout when it goes out of scope.
    auto task = sign_out_flow::run(env);
    EXPECT_FALSE(task.done());
  }  // the process ends here
  EXPECT_EQ(env->count("logout"), 1);
  EXPECT_EQ(env->count("save_copies"), 1);
  EXPECT_EQ(env->count("mark"), 0);
  EXPECT_EQ(env->count("clear_keychain"), 0);
  // The next start finds no mark: the device is still signed in and its keychain stays.
  EXPECT_FALSE(is_set(dir.path()));
}

TEST_F(SignOutFlowTest, MarksTheSignOutOnlyOnceTheLogoutHappened) {
  // A stop at the logout (before it answered) leaves no mark: the device is still signed in and the next
  // start must not clear its keychain. A stop at the keychain clearing leaves the mark, so the next start
  // finishes it.
  env->keychain_fails = true;
  run_flow();
  EXPECT_EQ(env->mark_at_logout, std::vector<bool>{false});
  // Comparing an optional with true also fails when the keychain step never ran.
  EXPECT_EQ(env->mark_at_keychain, true);
  // A missing call gives the end iterator, which compares as later than the others, so a missing
  // logout, mark or release_core fails one of the comparisons below.
  const auto logout = std::ranges::find(env->calls, "logout");
  const auto mark = std::ranges::find(env->calls, "mark");
  const auto keychain = std::ranges::find(env->calls, "clear_keychain");
  EXPECT_LT(logout, mark);
  EXPECT_LT(mark, keychain);
  EXPECT_LT(std::ranges::find(env->calls, "release_core"), logout);
}

}  // namespace
}  // namespace kestrove::appshared::signout
