/*
 * Runs passes of a ShareJobQueue against a scripted backend and checks what each pass leaves
 * behind: job and person states, saved jobs, events, rounds, wake moments and the calls made. A
 * test attaches the queue, adds jobs, puts answers in the backend's lists and runs a pass; a pass
 * takes scripted answers in order and gets a default answer where none is left. Time is a fake
 * clock, so a retry happens only after the test has moved the clock to the moment the queue set.
 * The last test builds its own queues over a real job file to show that a split survives a
 * restart.
 */
#include "sharejobs/queue_fixture.h"

#include <algorithm>

#include "kestrove/appshared/sharing/lines.h"
#include "kestrove/appshared/sharing/submit.h"
#include "kestrove/platform/files/files.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::appshared::sharejobs::testing {
namespace {

using namespace std::chrono_literals;
using sharing::ShareJobFailure;
using sharing::ShareSplitPhase;
using S = ShareRecipientState;
using E = ShareJobEvent;
using Kind = CoreError::Kind;

// The job as it is in the queue now, to set up states the passes start from.
ShareJob& edit(ShareJobQueue& queue, const std::string& id) {
  // jobs() gives read access only, so the cast reaches into the queue's own list. An edit made
  // this way passes by the queue: nothing is saved or announced. The reference is good only until
  // the list changes, which is why the tests call edit again for each change.
  for (auto& job : const_cast<std::vector<ShareJob>&>(queue.jobs())) {
    if (job.id == id) return job;
  }
  // A wrong id ends the test here instead of leaving it to run on with a setup that was never
  // made.
  throw std::runtime_error("no job " + id);
}

// Three extra run() calls arrive while the first pass waits for its share. They are folded into
// one further pass, so the backend sees two share calls, not four.
TEST_F(QueueTest, RunsDuringAPassOweOneMorePass) {
  attach();
  const auto id = add({"a@x.nl"});
  edit(*queue_, id).recipients[0].state = S{S::Confirmed{"F"}};
  // More failures than the two passes use. A surplus pass would then show as a third failed share,
  // where a default success would end the job and change the rest of the test.
  for (int i = 0; i < 5; ++i) backend_->shares.push_back(std::unexpected(CoreError::of(Kind::Offline)));
  // Without latency the first pass could finish before run() returns, and there would be no
  // running pass for the other calls to meet.
  backend_->latency = 1s;

  auto first = queue_->run();
  EXPECT_TRUE(queue_->is_running());
  std::vector<platform::loop::Task<void>> more;
  for (int i = 0; i < 3; ++i) more.push_back(queue_->run());
  // An extra run returns a task that is already done, so waiting for that task says nothing about
  // whether the owed pass has taken place.
  for (const auto& task : more) EXPECT_TRUE(task.done());
  loop_.run_until_idle();
  ASSERT_TRUE(first.done());
  EXPECT_EQ(backend_->count("share"), 2);  // a confirmed person is tried at every pass, whatever its nextTry
  EXPECT_EQ(backend_->count("contact"), 0);
  EXPECT_EQ(recipient(id, "a@x.nl").state, (S{S::Confirmed{"F"}}));
  EXPECT_FALSE(queue_->is_running());
  // The two passes report one wake between them, not one each.
  ASSERT_EQ(wakes_.size(), 1u);
  EXPECT_FALSE(wakes_[0].has_value());  // a confirmed person's nextTry is no reason to wake

  queue_->detach();
  // Cleared so that the comparison below sees just what the detached run reports: a single wake of
  // none.
  wakes_.clear();
  run();  // detached: one pass that does nothing
  EXPECT_EQ(backend_->count("share"), 2);
  EXPECT_EQ(wakes_, std::vector<std::optional<Moment>>{std::nullopt});
}

// Three jobs offer a time: a person to retry at t + 100s, a split to start at t + 50s and a
// stopped split at t + 10s. The stopped one does not count, so the wake is t + 50s.
TEST_F(QueueTest, WakeIsTheEarliestCandidateOrNone) {
  attach();
  const auto t = clock_.wall_now();
  const auto ready = add({"a@x.nl", "b@x.nl"});
  edit(*queue_, ready).recipients[0].state = S{S::Retrying{}};
  edit(*queue_, ready).recipients[0].next_try = t + 100s;
  // This person waits for the user to confirm a key, so there is no moment to wake for.
  edit(*queue_, ready).recipients[1].state = S{S::ConfirmKey{"F"}};
  // A split is wanted and there is no unit yet, so the job begins in Needed and its own next_try
  // counts, not that of its people.
  const auto needed = add({"c@x.nl"}, ShareJobRole::View, true, std::nullopt, "u/2");
  edit(*queue_, needed).next_try = t + 50s;
  const auto stopped = add({"d@x.nl"}, ShareJobRole::View, true, std::nullopt, "u/3");
  edit(*queue_, stopped).split = ShareSplitPhase{ShareSplitPhase::Failed{"r"}};
  // With three attempts a failed split waits for the user. Its t + 10s is the earliest time in the
  // queue and would win if the attempts were not looked at.
  edit(*queue_, stopped).split_attempts = 3;
  edit(*queue_, stopped).next_try = t + 10s;
  run();
  // The pass runs at t, before the first of these times, so the backend is left alone.
  EXPECT_TRUE(backend_->calls.empty());
  EXPECT_EQ(wakes_.back(), t + 50s);

  // A time already past is a candidate as well; with only settled jobs there is none.
  edit(*queue_, stopped).split_attempts = 2;
  // At two attempts the failed split may restart by itself and is a candidate again. The time
  // comes back as it is, in the past, and is not raised to now.
  edit(*queue_, stopped).next_try = t - 10s;
  EXPECT_EQ(queue_->next_wake(), t - 10s);
  // Dismissing without an address takes away the whole job; with an address, as in
  // AnAnswerFindsItsJobAndPersonAgainAfterTheListMoved, it takes away one person.
  queue_->dismiss(needed, std::nullopt);
  queue_->dismiss(stopped, std::nullopt);
  // One person now has an unknown contact and the other a key to confirm. Both states wait for the
  // user, so no wake is left.
  edit(*queue_, ready).recipients[0].state = S{S::UnknownContact{}};
  EXPECT_EQ(queue_->next_wake(), std::nullopt);
}

// The hook detaches the queue while the share for a is out. When the answer comes, the pass must
// neither save, log, announce nor change the job, and must not go on to b.
TEST_F(QueueTest, ADetachDuringAShareDropsItsAnswer) {
  attach();
  const auto id = add({"a@x.nl", "b@x.nl"});
  // Starts at a value that a count of saves cannot have, so the comparison after the run fails if
  // the hook never got to a share.
  int saves = -1;
  std::size_t logs = 0;
  backend_->on_call = [&](const std::string& call) {
    // The hook sees lookups too. Skipping them lets the lookup for a finish first, so that the
    // detach falls in the share itself.
    if (!call.starts_with("share")) return;
    queue_->detach();
    // Taken after the detach, so a save or a log line made by detach itself would not be counted
    // against the answer.
    saves = store_.saves;
    logs = logs_.size();
  };
  run();
  EXPECT_EQ(store_.saves, saves);
  EXPECT_EQ(logs_.size(), logs);
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(rounds_, 0);
  // The person is still Waiting although the share was sent: an answer that arrives after a detach
  // leaves no trace in the job.
  EXPECT_EQ(recipient(id, "a@x.nl").state, S{S::Waiting{}});
  EXPECT_EQ(backend_->count("share"), 1);  // the pass ended: the second person was not tried
  EXPECT_FALSE(wakes_.back().has_value());
}

// The user dismisses the job while its share is on its way: the share happened, so it is logged, but there is
// no job left to change or to announce.
TEST_F(QueueTest, AJobDismissedDuringItsShareIsLoggedButNotAnnounced) {
  attach();
  const auto id = add({"a@x.nl"});
  backend_->on_call = [&](const std::string& call) {
    // The dismissal runs inside the share call, so by the time the answer is handled the id no
    // longer leads to a job.
    if (call.starts_with("share")) queue_->dismiss(id, std::nullopt);
  };
  run();
  EXPECT_FALSE(queue_->job(id).has_value());
  EXPECT_TRUE(store_.file.empty());
  EXPECT_TRUE(events_.empty());
  EXPECT_EQ(rounds_, 0);
  // Exactly one line must have this beginning; the rest of the line is left free.
  EXPECT_EQ(std::count_if(logs_.begin(), logs_.end(),
                          [](const std::string& line) { return line.starts_with("deelopdracht: share in "); }),
            1);
}

// While a call is out, the user changes the list: the answer lands on the job and person it was for, found
// again by id and address, whatever moved in between.
TEST_F(QueueTest, AnAnswerFindsItsJobAndPersonAgainAfterTheListMoved) {
  // The job starts at position 1 with b as its second person. During b's lookup both move to
  // position 0, so an answer stored by the old positions would miss its target.
  attach();
  const auto first = add({"x@x.nl"}, ShareJobRole::View, false, "unit0", "u/0");
  const auto second = add({"a@x.nl", "b@x.nl"});
  edit(*queue_, first).recipients[0].state = S{S::ConfirmKey{"F"}};  // nothing to do for the first job
  backend_->keys = {CoreContactKey{"ua", "a@x.nl", "FA", false, false},
                    CoreContactKey{"ub", "b@x.nl", "FB", false, true}};  // b's key changed
  // The share with a fails as Offline, so a is still an open person in the job when the lookup for
  // b begins.
  backend_->shares = {std::unexpected(CoreError::of(Kind::Offline))};
  backend_->on_call = [&](const std::string& call) {
    // The lookup for b: the job in front goes, and a is dismissed, so both positions shift by one.
    if (call == "contact b@x.nl") {
      queue_->dismiss(first, std::nullopt);
      queue_->dismiss(second, std::string("a@x.nl"));
    }
  };
  run();
  ASSERT_EQ(queue_->jobs().size(), 1u);
  ASSERT_EQ(queue_->jobs()[0].id, second);
  ASSERT_EQ(queue_->jobs()[0].recipients.size(), 1u);
  // FB is the key from b's own lookup. It landed on b although a, who stood in front, was
  // dismissed before the answer came.
  EXPECT_EQ(recipient(second, "b@x.nl").state, (S{S::ConfirmKey{"FB"}}));
  EXPECT_EQ(events_, (std::vector<ShareJobEvent>{E{E::NeedsConfirmation{second, "Foto's", "b@x.nl"}}}));
  // The file must match the list in memory, so both the dismissals made during the call and the
  // late answer have been saved.
  EXPECT_EQ(store_.file, queue_->jobs());
}

TEST_F(QueueTest, SharingWithEveryoneGivesOneEventAndRemovesTheJob) {
  attach();
  const auto id = add({"a@x.nl", "b@x.nl"});
  backend_->keys.push_back(CoreContactKey{"u", "", "FP1", true, false});  // seen first: used at once
  run();
  // People are handled one by one, lookup and then share, and the fingerprint from the lookup goes
  // into the share. The one scripted key gives a FP1; b gets the backend's default FP.
  EXPECT_EQ(backend_->calls, (std::vector<std::string>{"contact a@x.nl", "share unit1 a@x.nl edit FP1", "contact b@x.nl",
                                                       "share unit1 b@x.nl edit FP"}));
  // The job gives one event after the last person, with the addresses in the order in which they
  // were added, and not one event for each person.
  EXPECT_EQ(events_, (std::vector<ShareJobEvent>{E{E::Shared{id, "Foto's", "unit1", {"a@x.nl", "b@x.nl"}}}}));
  EXPECT_EQ(rounds_, 1);
  EXPECT_TRUE(queue_->jobs().empty());
  EXPECT_TRUE(store_.file.empty());

  // A job without people and without a split is done at once, with its unit.
  const auto link = add({});
  run();
  // With nobody to share with, the event is Ready instead of Shared, and it carries the unit.
  EXPECT_EQ(events_.back(), (E{E::Ready{link, "Foto's", "unit1"}}));
  EXPECT_TRUE(queue_->jobs().empty());
}

// An internal error counts towards a limit of twelve. Attempts 1 to 11 leave the person in
// Retrying without an event; the twelfth makes it Failed, with one event.
TEST_F(QueueTest, CountedFailuresFailAtTheTwelfthWithOneEvent) {
  attach();
  const auto id = add({"a@x.nl"});
  for (int attempt = 1; attempt <= 12; ++attempt) {
    // Each pass looks the person up again and takes one answer from this list, so one error is
    // added for each run.
    backend_->keys.push_back(std::unexpected(CoreError::internal("x")));
    run();
    const auto& r = recipient(id, "a@x.nl");
    if (attempt < 12) {
      ASSERT_EQ(r.state, S{S::Retrying{}}) << attempt;
      EXPECT_EQ(*r.next_try - clock_.wall_now(), ShareRetryRules::retry_delay(attempt, false)) << attempt;
      EXPECT_TRUE(events_.empty());
      // Moves the clock exactly to next_try. Without this the next run would find the person not
      // yet due, and the attempt would not count up.
      clock_.advance(r.next_try.value() - clock_.wall_now());
    }
  }
  const std::string text = "Het delen lukt steeds niet. Probeer het later opnieuw.";
  EXPECT_EQ(recipient(id, "a@x.nl").state, (S{S::Failed{ShareJobFailure{ShareJobFailure::Other{text}}}}));
  EXPECT_EQ(recipient(id, "a@x.nl").attempts, 12);
  EXPECT_EQ(events_, (std::vector<ShareJobEvent>{E{E::Failed{id, "Foto's", "a@x.nl", text}}}));
  // The lookup failed each time, so the pass never got as far as a share.
  EXPECT_EQ(backend_->count("share"), 0);
}

// Busy and Offline raise the attempts as well, but without a limit: 20 and 1000 failures leave the
// person in Retrying, far past the twelve that end other errors.
TEST_F(QueueTest, PassingFailuresNeverFail) {
  struct Row {
    Kind kind;
    int times;
    std::vector<int> first_delays;
    int last_delay;
  };
  // Both delays double up to a cap of 600 s. Busy starts at 2, so 512 is followed by 600 and not
  // 1024; Offline starts at 15, so 480 is followed by 600 and not 960.
  for (const auto& row : std::vector<Row>{{Kind::Busy, 20, {2, 4, 8, 16, 32, 64, 128, 256, 512, 600}, 600},
                                          {Kind::Offline, 1000, {15, 30, 60, 120, 240, 480, 600}, 600}}) {
    // A new queue takes its jobs from the store, so the file is emptied first or the job of the
    // previous row would come back.
    store_.file.clear();
    make_queue();
    attach();
    const auto id = add({"a@x.nl"});
    std::vector<int> delays;
    for (int i = 0; i < row.times; ++i) {
      // The 3 that Busy carries has no part in the delays, which begin at 2 s.
      backend_->keys.push_back(std::unexpected(row.kind == Kind::Busy ? CoreError::busy(3) : CoreError::of(row.kind)));
      run();
      const auto& r = recipient(id, "a@x.nl");
      ASSERT_EQ(r.state, S{S::Retrying{}});
      const auto delay = std::chrono::duration_cast<std::chrono::seconds>(*r.next_try - clock_.wall_now());
      if (delays.size() < row.first_delays.size()) delays.push_back(static_cast<int>(delay.count()));
      if (i == row.times - 1) {
        EXPECT_EQ(delay.count(), row.last_delay);
      }
      clock_.advance(delay);
    }
    EXPECT_EQ(delays, row.first_delays);
    EXPECT_EQ(recipient(id, "a@x.nl").attempts, row.times);
    EXPECT_TRUE(events_.empty());
  }
}

// AlreadyMember counts as shared. For the Edit person the unit is repaired afterwards; for the
// View person it is not.
TEST_F(QueueTest, ConfirmedPeopleSkipTheLookupAndAlreadyMembersAreRepaired) {
  attach();
  const auto id = add({"e@x.nl"});
  const auto viewer = add({"v@x.nl"}, ShareJobRole::View, false, "unit2", "u/2");
  edit(*queue_, id).recipients[0].state = S{S::Confirmed{"OK"}};
  // One AlreadyMember for each job, used in the order of the jobs.
  backend_->shares = {std::unexpected(CoreError::of(Kind::AlreadyMember)), std::unexpected(CoreError::of(Kind::AlreadyMember))};
  backend_->repairs = {std::unexpected(CoreError::of(Kind::Offline))};
  run();
  // The confirmed person has no contact call, and OK, the fingerprint that was confirmed, goes
  // straight into the share. The viewer was not confirmed and is looked up first.
  EXPECT_EQ(backend_->calls, (std::vector<std::string>{"share unit1 e@x.nl edit OK", "repair unit1", "contact v@x.nl",
                                                       "share unit2 v@x.nl view FP"}));
  EXPECT_TRUE(queue_->jobs().empty());  // both done, whatever the repair said
  EXPECT_EQ(events_.size(), 2u);
  (void)viewer;
}

TEST_F(QueueTest, AKeyForAnotherAddressSharesNothing) {
  attach();
  const auto id = add({"a@x.nl", "b@x.nl"});
  backend_->keys = {CoreContactKey{"u6", "aanvaller@x.nl", "FP6", true, false}, CoreContactKey{"u7", "B@X.nl", "FP7", false, false}};
  run();
  EXPECT_EQ(backend_->calls, (std::vector<std::string>{"contact a@x.nl", "contact b@x.nl", "share unit1 b@x.nl edit FP7"}));
  const std::string text(sharing::ShareFlow::kOtherAddress);
  EXPECT_EQ(recipient(id, "a@x.nl").state, (S{S::Failed{ShareJobFailure{ShareJobFailure::Other{text}}}}));
  // The failure of a does not hold up b: the pass goes on, and each of the two gives an event.
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(events_[0], (E{E::Failed{id, "Foto's", "a@x.nl", text}}));
}

// Each row is one answer to a share, with the state and the event that must follow.
// NeedsConfirmation depends on its flag: with true the user is asked to confirm the key, with
// false the person is retried without an event.
TEST_F(QueueTest, RefusalsBecomeStatesAndEvents) {
  struct Row {
    CoreResult<void> share;
    S state;
    std::optional<E> event;
  };
  // The job id is not known until add has run, so the events here leave it empty and the loop
  // fills it in.
  const std::vector<Row> rows{
      {std::unexpected(CoreError::of(Kind::NotOwner)), S{S::Failed{ShareJobFailure{ShareJobFailure::NotOwner{}}}},
       E{E::Failed{"", "Foto's", "a@x.nl", "Deze map is van iemand anders. Alleen de eigenaar kan haar delen."}}},
      {std::unexpected(CoreError::of(Kind::NotFound)), S{S::Failed{ShareJobFailure{ShareJobFailure::Gone{}}}},
       E{E::Failed{"", "Foto's", "a@x.nl", "Kestrove kan de map niet meer vinden. Misschien is ze verplaatst of weggegooid."}}},
      {std::unexpected(CoreError::of(Kind::ShareWithSelf)), S{S::Failed{ShareJobFailure{ShareJobFailure::Yourself{}}}},
       E{E::Failed{"", "Foto's", "a@x.nl", "Met je eigen adres delen kan niet."}}},
      {std::unexpected(CoreError::of(Kind::UnknownContact)), S{S::UnknownContact{}}, E{E::UnknownContact{"", "Foto's", "a@x.nl"}}},
      {std::unexpected(CoreError::needs_confirmation("NIEUW", true)), S{S::ConfirmKey{"NIEUW"}},
       E{E::NeedsConfirmation{"", "Foto's", "a@x.nl"}}},
      {std::unexpected(CoreError::needs_confirmation("NIEUW", false)), S{S::Retrying{}}, std::nullopt},
  };
  for (const auto& row : rows) {
    store_.file.clear();
    events_.clear();
    make_queue();
    attach();
    const auto id = add({"a@x.nl"});
    backend_->shares = {row.share};
    run();
    EXPECT_EQ(recipient(id, "a@x.nl").state, row.state) << row.state.value.index();
    if (row.event) {
      auto expected = *row.event;
      // The visit compiles only while each kind of event has a job_id; a kind without one would
      // have to be treated apart.
      std::visit([&id](auto& e) { e.job_id = id; }, expected.value);
      EXPECT_EQ(events_, std::vector<ShareJobEvent>{expected});
    } else {
      EXPECT_TRUE(events_.empty());
    }
  }
}

// When the core is busy, the queue asks whether a split of this very folder is running. Here it
// is, so the job takes over that unit and follows it instead of counting a failure.
TEST_F(QueueTest, ABusyStartAdoptsTheRunningSplit) {
  attach();
  const auto id = add({"a@x.nl"}, ShareJobRole::Edit, true, std::nullopt);
  backend_->made = {std::unexpected(CoreError::busy(2))};
  backend_->units = {std::optional<std::string>("unit-loopt")};
  run();
  EXPECT_EQ(backend_->calls, (std::vector<std::string>{"make_shareable u/1", "split_unit_of u/1"}));
  const auto job = *queue_->job(id);
  EXPECT_EQ(job.split, ShareSplitPhase{ShareSplitPhase::Running{}});
  EXPECT_EQ(job.unit_id, "unit-loopt");
  EXPECT_EQ(rounds_, 1);
  ASSERT_TRUE(queue_->follow_ups().contains(id));
  // Two seconds is also the first gap in AStillSplitAsksForAtMostFiveExtraRounds.
  EXPECT_EQ(wakes_.back(), clock_.wall_now() + 2s);

  run();  // the split is done: ready, and shared in the same pass
  // No state was scripted for this pass, and the backend's default lets the split count as done.
  // The share then uses the adopted unit.
  EXPECT_EQ(backend_->calls.back(), "share unit-loopt a@x.nl edit FP");
  EXPECT_TRUE(queue_->jobs().empty());
  EXPECT_TRUE(queue_->follow_ups().empty());
}

// A folder that is not found may be one whose split has already finished. Only a known unit with
// state Done is adopted; a failed split, a missing state or no unit at all ends the job as Gone.
TEST_F(QueueTest, NotFoundAdoptsAFinishedSplitOrEndsTheJob) {
  struct Row {
    std::optional<std::string> unit;
    std::optional<CoreSplitState> state;
    bool adopted;
  };
  for (const auto& row : std::vector<Row>{{"unit-af", CoreSplitState{CoreSplitState::Done{}}, true},
                                          {"unit-af", CoreSplitState{CoreSplitState::Failed{"x"}}, false},
                                          {"unit-af", std::nullopt, false},
                                          {std::nullopt, std::nullopt, false}}) {
    store_.file.clear();
    events_.clear();
    make_queue();
    attach();
    const auto id = add({"a@x.nl"}, ShareJobRole::Edit, true, std::nullopt);
    backend_->made = {std::unexpected(CoreError::of(Kind::NotFound))};
    backend_->units = {row.unit};
    backend_->states = {row.state};
    run();
    const auto job = *queue_->job(id);
    if (row.adopted) {
      // Adoption puts the job in Running although the core has just said Done; the job becomes
      // ready in a later pass.
      EXPECT_EQ(job.split, ShareSplitPhase{ShareSplitPhase::Running{}});
      EXPECT_EQ(job.unit_id, row.unit);
      EXPECT_TRUE(events_.empty());
    } else {
      EXPECT_EQ(job.split, (ShareSplitPhase{ShareSplitPhase::Impossible{ShareJobFailure{ShareJobFailure::Gone{}}}}));
      EXPECT_EQ(events_, (std::vector<ShareJobEvent>{E{E::Gone{id, "Foto's"}}}));
    }
  }
}

// Failures of the start of a split that are not the core's verdict on the folder: a busy core without a
// running split for it counts waits and stops at the 20th; offline never stops; other errors count attempts
// and stop at the 12th. A stop keeps at least 3 attempts, so it waits for the user, and gives one event.
TEST_F(QueueTest, PassingFailuresOfAStartBackOffAndStopOnlyWhenBounded) {
  struct Row {
    const char* what;
    CoreError error;
    int times;
    bool stops;
    // Waits and attempts are separate counts. Twenty busy waits lift the attempts to 3, offline
    // leaves them at 0, and other errors count attempts and leave the waits empty.
    std::int64_t attempts;                // after the last failure
    std::optional<std::int64_t> waits;    // after the last failure
  };
  const Row rows[] = {
      {"busy without a unit", CoreError::busy(1), 20, true, 3, 20},
      {"offline", CoreError::of(Kind::Offline), 40, false, 0, 40},
      {"another error", CoreError::internal("x"), 12, true, 12, std::nullopt},
  };
  const std::string stopped = sharing::ShareIssueTexts::split_stopped(sharing::ShareIssueTexts::kKeepsFailing);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    store_.file.clear();
    events_.clear();
    make_queue();
    attach();
    // Cleared so that the count of make_shareable below covers this row alone.
    backend_->calls.clear();
    const auto id = add({"a@x.nl"}, ShareJobRole::Edit, true, std::nullopt);
    std::vector<std::int64_t> delays;
    for (int i = 1; i <= row.times; ++i) {
      backend_->made.push_back(std::unexpected(row.error));
      run();
      const auto job = *queue_->job(id);
      // A row that stops has no next try to read after its last failure, so that round is checked
      // after the loop. The offline row never stops, so its last round is checked here as well.
      if (i < row.times || !row.stops) {
        ASSERT_EQ(job.split, ShareSplitPhase{ShareSplitPhase::Needed{}}) << i;
        ASSERT_TRUE(events_.empty()) << i;
        const auto delay = std::chrono::duration_cast<std::chrono::seconds>(*job.next_try - clock_.wall_now());
        // The first eight delays are enough to reach the cap: 15 doubles to 480, and the seventh
        // would be 960 but becomes 600. Busy follows this series too, and not the shorter one it
        // has for people.
        if (delays.size() < 8) delays.push_back(delay.count());
        clock_.advance(delay);
      }
    }
    const auto job = *queue_->job(id);
    EXPECT_EQ(delays, (std::vector<std::int64_t>{15, 30, 60, 120, 240, 480, 600, 600}));
    EXPECT_EQ(job.split_attempts, row.attempts);
    EXPECT_EQ(job.split_waits, row.waits);
    EXPECT_EQ(backend_->count("make_shareable"), row.times);
    if (row.stops) {
      EXPECT_EQ(job.split,
                (ShareSplitPhase{ShareSplitPhase::Failed{std::string(sharing::ShareIssueTexts::kKeepsFailing)}}));
      EXPECT_EQ(events_, (std::vector<ShareJobEvent>{E{E::Failed{id, "Foto's", std::nullopt, stopped}}}));
      clock_.advance(1h);
      run();
      // An hour is longer than the longest delay of 600 s, so a retry that was still planned would
      // have shown by now.
      EXPECT_EQ(backend_->count("make_shareable"), row.times) << "a stopped split waits for the user";
    }
    EXPECT_EQ(backend_->count("share"), 0);
  }
}

// The first two failures restart by themselves, after 15 s and then 30 s. The third leaves the
// split failed and gives the one event, so make_shareable is called three times in all.
TEST_F(QueueTest, ASplitThatKeepsFailingRestartsTwiceThenStops) {
  attach();
  const auto id = add({"a@x.nl"}, ShareJobRole::Edit, true, std::nullopt);
  std::vector<std::chrono::seconds> restarts;
  for (int failure = 1; failure <= 3; ++failure) {
    run();  // starts the split
    ASSERT_EQ(queue_->job(id)->split, ShareSplitPhase{ShareSplitPhase::Running{}}) << failure;
    // Set after the split has started, so that the next pass reads it as the state of the running
    // split.
    backend_->states = {std::optional<CoreSplitState>(CoreSplitState{CoreSplitState::Failed{"Schijf vol"}})};
    run();  // the core reports the split failed
    const auto job = *queue_->job(id);
    ASSERT_EQ(job.split, (ShareSplitPhase{ShareSplitPhase::Failed{"Schijf vol"}}));
    EXPECT_EQ(job.split_attempts, failure);
    if (failure < 3) {
      restarts.push_back(std::chrono::duration_cast<std::chrono::seconds>(*job.next_try - clock_.wall_now()));
      EXPECT_TRUE(events_.empty());
      // The clock still stands at the failure. A pass that restarted too early would raise the
      // number of make_shareable calls above three.
      run();  // not due yet: nothing happens
      clock_.advance(restarts.back());
    }
  }
  EXPECT_EQ(restarts, (std::vector<std::chrono::seconds>{15s, 30s}));
  EXPECT_EQ(events_, (std::vector<ShareJobEvent>{E{E::Failed{id, "Foto's", std::nullopt,
                                                             sharing::ShareIssueTexts::split_stopped("Schijf vol")}}}));
  EXPECT_EQ(backend_->count("make_shareable"), 3);
  clock_.advance(1h);
  const auto calls = backend_->calls.size();
  run();
  EXPECT_EQ(backend_->calls.size(), calls);  // waits for the user
  EXPECT_EQ(queue_->next_wake(), std::nullopt);
}

// A round is asked for when the split is first seen, and then after 2, 4, 8, 16 and 30 s without
// progress; the last would be 32 but is capped. After these five there is no wake any more.
TEST_F(QueueTest, AStillSplitAsksForAtMostFiveExtraRounds) {
  attach();
  const auto id = add({"a@x.nl"}, ShareJobRole::Edit, true, "unit-x");  // running from the start
  const CoreSplitState moving{CoreSplitState::Moving{1, 10}};
  // The still part of the test makes 12 passes: one at first, two for each of the five gaps and
  // one at the end. Forty answers cover them, so the default answer cannot end the split halfway.
  for (int i = 0; i < 40; ++i) backend_->states.push_back(std::optional<CoreSplitState>(moving));
  run();
  EXPECT_EQ(rounds_, 1);  // first seen
  std::vector<std::chrono::seconds> gaps;
  while (const auto wake = queue_->next_wake()) {
    const auto gap = std::chrono::duration_cast<std::chrono::seconds>(*wake - clock_.wall_now());
    gaps.push_back(gap);
    // Stops one second before the wake to show that a pass in between asks for no round and does
    // not use up one of the five.
    clock_.advance(gap - 1s);
    const int before = rounds_;
    run();  // too early: nothing
    EXPECT_EQ(rounds_, before);
    clock_.advance(1s);
    run();
    EXPECT_EQ(rounds_, before + 1);
    // Ends the test if the queue goes on planning wakes, as the loop would otherwise never finish.
    ASSERT_LT(gaps.size(), 10u);
  }
  EXPECT_EQ(gaps, (std::vector<std::chrono::seconds>{2s, 4s, 8s, 16s, 30s}));
  clock_.advance(1h);
  const int rounds = rounds_;
  run();
  EXPECT_EQ(rounds_, rounds);

  // Progress starts counting again, with a round at once.
  backend_->states = {std::optional<CoreSplitState>(CoreSplitState{CoreSplitState::Moving{2, 10}})};
  // The new list replaces the Moving{1, 10} answers that were left, so this pass reads Moving{2,
  // 10}.
  run();
  EXPECT_EQ(rounds_, rounds + 1);
  EXPECT_EQ(queue_->follow_ups().at(id).count, 0);
}

// Without an item there is nothing to ask the core to split. The job ends as Gone like a folder
// that is not found, but without a backend call and without the Gone event.
TEST_F(QueueTest, AJobWithoutItemThatNeedsASplitEndsSilently) {
  attach();
  const auto id = add({"a@x.nl"}, ShareJobRole::Edit, true, std::nullopt, std::nullopt);
  run();
  EXPECT_EQ(queue_->job(id)->split, (ShareSplitPhase{ShareSplitPhase::Impossible{ShareJobFailure{ShareJobFailure::Gone{}}}}));
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(backend_->calls.empty());
}

}  // namespace
}  // namespace kestrove::appshared::sharejobs::testing

namespace kestrove::appshared::sharejobs::testing {
namespace {

// The first queue starts a split and is destroyed while it runs. A second queue over the same file
// must take up that split and share its unit, without starting another.
TEST_F(QueueTest, AQueueMadeAgainOverTheJobFileResumesARunningSplit) {
  kestrove::test::TempDir dir("resume");
  const container::PathLayout layout(dir.path() / "group");
  const auto wall = [this] { return clock_.wall_now(); };
  std::string id;
  {
    sharing::FileShareJobStore file(layout, wall);
    ShareJobQueue first(file, {}, clock_, core::system_random());
    ASSERT_TRUE(first.attach(backend_, kAccount));
    id = std::get<ShareJobAdd::Added>(
             first.add(ShareJobTarget{"u/1", "u/0", "Foto's", std::nullopt, true}, {"a@x.nl"}, ShareJobRole::Edit)->value)
             .job_id;
    backend_->states = {std::optional<CoreSplitState>(CoreSplitState{CoreSplitState::Moving{1, 3}})};
    auto pass = first.run();
    loop_.run_until_idle();
    // The first pass starts the split and this one reads Moving{1, 3}. The loop was idle in
    // between, so the earlier pass had ended before its task is replaced.
    pass = first.run();
    loop_.run_until_idle();
    ASSERT_EQ(first.job(id)->split, sharing::ShareSplitPhase{sharing::ShareSplitPhase::Running{}});
    // The process ends here without any further save.
  }
  sharing::FileShareJobStore file(layout, wall);
  // The jobs are read from the file while the queue is made, so the job is there before attach.
  ShareJobQueue again(file, {}, clock_, core::system_random());
  ASSERT_EQ(again.jobs().size(), 1u);
  ASSERT_TRUE(again.attach(backend_, kAccount));
  auto pass = again.run();
  loop_.run_until_idle();
  EXPECT_TRUE(again.jobs().empty());
  // One call in total, the one from the first queue: the saved unit was enough to go on.
  EXPECT_EQ(backend_->count("make_shareable"), 1);
  EXPECT_EQ(backend_->calls.back(), "share unit-new a@x.nl edit FP");
  // When the last job is gone the file is removed, not left behind empty.
  EXPECT_FALSE(platform::files::exists(file.path()));
}

}  // namespace
}  // namespace kestrove::appshared::sharejobs::testing
