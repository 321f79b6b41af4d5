// The sync controller's start and stop, its reactions to the core, the extension and the system, and its rounds:
// the step order, every exit of a round that went stale, the 600 s checks and the older extension.
#include <gtest/gtest.h>

#include "sync/sign_out_sync.h"
#include "sync_fakes.h"

namespace kestrove::app::sync {
namespace {

using namespace fakes;
using namespace std::chrono_literals;
namespace presence = appshared::container::presence;
namespace requests = appshared::requests;

TEST_F(SyncFixture, StartTwiceKeepsTheLockAndRegistersEverythingOnceAndStopUndoesItOnce) {
  start_and_finish_first_round();
  EXPECT_TRUE(controller->holds_presence());
  EXPECT_TRUE(presence::is_app_running_at(lock_file()));

  run(controller->start(core));  // a restart: stopped first, the lock kept
  EXPECT_TRUE(presence::is_app_running_at(lock_file()));
  EXPECT_EQ(journal.count("watch"), 2u);
  EXPECT_EQ(journal.count("watch.stop"), 1u);
  EXPECT_EQ(wake.handlers.size(), 1u);
  const int drained = drains;
  requests::notify_app(signals);
  loop.run_ready();
  EXPECT_EQ(drains, drained + 1);  // one observer, not two

  run(controller->stop(10s, true));
  run(controller->stop(10s, true));
  EXPECT_FALSE(controller->running());
  EXPECT_FALSE(controller->holds_presence());
  EXPECT_FALSE(presence::is_app_running_at(lock_file()));
  EXPECT_EQ(journal.count("watch.stop"), 2u);
  EXPECT_TRUE(wake.handlers.empty());
  requests::notify_app(signals);
  loop.run_ready();
  EXPECT_EQ(drains, drained + 1);  // cancelled
}

TEST_F(SyncFixture, StopPostsWorkForTheExtensionOnlyWhenChangesMayBeUnsent) {
  struct Row {
    kern::Result<std::uint64_t> unsent;
    bool posts;
  };
  const std::vector<Row> rows = {
      {std::uint64_t{0}, false},
      {std::uint64_t{3}, true},
      {std::unexpected(refusal(Kind::Storage)), true},  // not known: the extension looks itself
  };
  int works = 0;
  auto observed = signals.observe(requests::kWorkSignal, [&works] { ++works; });
  ASSERT_TRUE(observed);
  for (const auto& row : rows) {
    {
      std::scoped_lock lock(core->mutex);
      core->unsent = row.unsent;
    }
    controller.reset();
    make();
    const auto rounds = journal.count("sync_all");
    auto starting = controller->start(core);
    ASSERT_TRUE(loop.run_until([&] {
      return starting.done() && journal.count("sync_all") > rounds && !controller->rounds().round_in_flight();
    }));
    works = 0;
    run(controller->stop(10s, false));
    loop.run_ready();
    EXPECT_EQ(works, 0) << "the lock kept: nothing posted";
    run(controller->stop(10s, true));
    loop.run_ready();
    EXPECT_EQ(works, row.posts ? 1 : 0) << row.posts;
  }
}

TEST_F(SyncFixture, AfterACrashTheWaitingCountShowsUntilEverythingIsSent) {
  struct Row {
    kern::Result<std::uint64_t> unsent;
    std::optional<std::uint64_t> shown;
  };
  const std::vector<Row> rows = {
      {std::uint64_t{4}, 4},
      {std::uint64_t{0}, std::nullopt},
      {std::unexpected(refusal(Kind::Storage)), std::nullopt},
  };
  for (const auto& row : rows) {
    // As at launch: no round has finished yet.
    model.set_resumed_after_crash(std::nullopt);
    model.set_last_checked(std::nullopt);
    {
      std::scoped_lock lock(core->mutex);
      core->unsent = row.unsent;
    }
    controller.reset();
    make();
    controller->set_after_crash(true);
    auto starting = controller->start(core);
    ASSERT_TRUE(loop.run_until([&] { return starting.done(); }));
    EXPECT_EQ(model.resumed_after_crash(), row.shown);
  }
  EXPECT_TRUE(log.has("na een onverwachte stop: 4 wijzigingen klaar"));

  // The first row again, through its rounds: the count stays while changes wait, and goes once none do.
  controller.reset();
  model.set_resumed_after_crash(std::nullopt);
  model.set_last_checked(std::nullopt);
  {
    std::scoped_lock lock(core->mutex);
    core->unsent = std::uint64_t{4};
  }
  make();
  controller->set_after_crash(true);
  start_and_finish_first_round();
  EXPECT_EQ(model.resumed_after_crash(), 4u);
  run(controller->start(core));  // consumed: a restart does not count again
  {
    std::scoped_lock lock(core->mutex);
    core->unsent = std::uint64_t{0};
  }
  next_round();
  EXPECT_EQ(model.resumed_after_crash(), std::nullopt);
}

TEST_F(SyncFixture, RequestsAreHandledOnceAndOnlyLostContentAsksForARound) {
  start_and_finish_first_round();
  const std::string share_id = "0f8fad5b-d9cb-469f-a165-70867728950e/7c9e6679-7425-40de-944b-e07fc1f90ae7";
  write_request(requests::Notice{requests::ExtensionNotice::ReadOnlyRefused});
  write_request(requests::Notice{requests::ExtensionNotice::ReadOnlyRefused});
  write_request(requests::Share{share_id});
  write_request(requests::ShowStatus{});
  const auto rounds = journal.count("sync_all");
  requests::notify_app(signals);
  loop.run_ready();
  EXPECT_EQ(controller->notices(), (std::vector<model::ExtensionNotice>{requests::ExtensionNotice::ReadOnlyRefused}));
  EXPECT_EQ(share.opened, (std::vector<std::string>{share_id}));
  EXPECT_EQ(opened_main, 1);
  EXPECT_TRUE(std::ranges::any_of(model.attention(), [](const auto& item) {
    return std::holds_alternative<model::attention::Notice>(item);
  }));
  clock.advance(5s);
  EXPECT_FALSE(loop.run_until([&] { return journal.count("sync_all") > rounds; }, 200ms));

  write_request(requests::Notice{requests::ExtensionNotice::ContentLost});
  write_request(requests::Notice{requests::ExtensionNotice::ContentLost});
  requests::notify_app(signals);
  loop.run_ready();
  EXPECT_EQ(controller->notices(), (std::vector<model::ExtensionNotice>{requests::ExtensionNotice::ReadOnlyRefused,
                                                                        requests::ExtensionNotice::ContentLost}));
  EXPECT_TRUE(drive([&] { return journal.count("sync_all") > rounds; }));

  controller->dismiss(requests::ExtensionNotice::ReadOnlyRefused);
  EXPECT_EQ(controller->notices(), (std::vector<model::ExtensionNotice>{requests::ExtensionNotice::ContentLost}));
}

TEST_F(SyncFixture, WakeWorkAndTheCoresNewsAskForRounds) {
  start_and_finish_first_round();
  const auto folders = journal.count("folders");
  const auto rounds = journal.count("sync_all");
  wake.wake();
  EXPECT_TRUE(drive([&] { return journal.count("sync_all") == rounds + 1 && !controller->rounds().round_in_flight(); }));
  requests::notify_work(signals);
  EXPECT_TRUE(drive([&] { return journal.count("sync_all") == rounds + 2 && !controller->rounds().round_in_flight(); }));
  EXPECT_EQ(journal.count("folders"), folders);  // within 600 s

  // A status change makes the next round read the folder list again; changed content signals the file manager.
  ASSERT_TRUE(core->listener);
  const auto signalled = journal.count("domain.signal");
  ASSERT_TRUE(core->listener->status_changed());
  ASSERT_TRUE(core->listener->changed(std::string("u1")));
  EXPECT_TRUE(drive([&] { return journal.count("sync_all") == rounds + 3 && !controller->rounds().round_in_flight(); }));
  EXPECT_EQ(journal.count("folders"), folders + 1);
  EXPECT_TRUE(loop.run_until([&] { return journal.count("domain.signal") > signalled; }));
}

// Work the extension queued while a round's pass ran goes in the same round: one more push of every unit that
// has operations waiting and may send, at most once a round; its outcomes count as the pass's, and the round the
// notice asked for still comes after the rest.
TEST_F(SyncFixture, WorkQueuedWhileThePassRanIsPushedOnceMoreInTheSameRound) {
  using State = records::CoreOpState;
  const auto waiting = [](std::string item, State state) {
    auto made = op(item, records::CoreOpKind{records::CoreOpKind::CreateFile{}}, state);
    made.item = std::move(item);
    return made;
  };
  records::CorePushReport pushed_a;
  pushed_a.folder_id = "a";
  pushed_a.outcomes.push_back(records::CoreOpOutcome{
      .op_id = "a/1", .kind = records::CoreOpKind{records::CoreOpKind::CreateFile{}},
      .result = records::CoreOpResult{records::CoreOpResult::Done{.item = "a/1"}}});
  {
    std::scoped_lock lock(core->mutex);
    // a: two waiting (one push); b: blocked; c: only a failed one; d: paused; e: its status cannot be read.
    core->ops = std::vector{waiting("a/1", State::Queued), waiting("a/2", State::Uploading),
                            waiting("b/1", State::Committing), waiting("c/1", State::Failed),
                            waiting("d/1", State::Queued), waiting("e/1", State::Queued)};
    core->statuses["a"] = ok();
    core->statuses["b"] = invited("f");
    core->statuses["c"] = ok();
    core->statuses["d"] = {records::CoreFolderStatus::Paused{}};
    core->pushes["a"] = pushed_a;
  }
  start_and_finish_first_round();
  // The round's workers read the gates while it runs.
  const auto gate_at = [this](const std::string& call, Gate* gate) {
    std::scoped_lock lock(journal.mutex);
    if (gate != nullptr) {
      journal.gates[call] = gate;
    } else {
      journal.gates.erase(call);
    }
  };

  struct Case {
    const char* name;
    bool notice_during_pass;
    bool pass_fails;
    std::size_t pushes;  // push_now of unit a in the round
  };
  const Case cases[] = {
      {"no notice while the pass ran", false, false, 0},
      {"a notice while the pass ran", true, false, 1},
      {"a notice, but the pass failed", true, true, 0},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.name);
    {
      std::scoped_lock lock(core->mutex);
      core->pass = row.pass_fails ? kern::Result<records::CoreSyncReport>(std::unexpected(refusal(Kind::Offline)))
                                  : kern::Result<records::CoreSyncReport>(records::CoreSyncReport{});
    }
    // Past the rest of the round before, so this round is only the one asked for here.
    drive([] { return false; }, 500ms, 6);
    Gate gate;
    gate.close();
    gate_at("sync_all", &gate);
    const auto pushes = journal.count("push_now a");
    const auto outcomes = log.count("app-ronde: 1 uitkomsten");
    const auto checked = model.last_checked();
    controller->request_round();
    ASSERT_TRUE(settle([&] { return gate.waiting(); }));
    if (row.notice_during_pass) {
      requests::notify_work(signals);
      loop.run_ready();
    }
    gate_at("sync_all", nullptr);
    gate.open();
    ASSERT_TRUE(settle([&] { return model.last_checked() != checked && !controller->rounds().round_in_flight(); }));
    EXPECT_EQ(journal.count("push_now a"), pushes + row.pushes);
    for (const char* other : {"push_now b", "push_now c", "push_now d", "push_now e"}) EXPECT_EQ(journal.count(other), 0u);
    // The second push's outcome is counted and read like the pass's own.
    EXPECT_EQ(log.count("app-ronde: 1 uitkomsten"), outcomes + row.pushes);
    // The notice's round comes, and not before the rest after this one.
    const auto ended = clock.continuous_now();
    const auto rounds = journal.count("sync_all");
    ASSERT_TRUE(drive([&] { return journal.count("sync_all") > rounds || !row.notice_during_pass; }, 100ms));
    if (row.notice_during_pass) {
      EXPECT_GE(clock.continuous_now() - ended, 2s - 100ms);
    }
    ASSERT_TRUE(drive([&] { return !controller->rounds().round_in_flight(); }, 100ms));
  }

  // A notice during the second push makes no third one in that round: the next round takes it.
  {
    std::scoped_lock lock(core->mutex);
    core->pass = records::CoreSyncReport{};
  }
  drive([] { return false; }, 500ms, 6);
  Gate pass_gate;
  Gate push_gate;
  pass_gate.close();
  push_gate.close();
  gate_at("sync_all", &pass_gate);
  gate_at("push_now a", &push_gate);
  const auto pushes = journal.count("push_now a");
  const auto rounds = journal.count("sync_all");
  controller->request_round();
  ASSERT_TRUE(settle([&] { return pass_gate.waiting(); }));
  requests::notify_work(signals);
  loop.run_ready();
  gate_at("sync_all", nullptr);
  pass_gate.open();
  ASSERT_TRUE(settle([&] { return push_gate.waiting(); }));
  requests::notify_work(signals);
  loop.run_ready();
  gate_at("push_now a", nullptr);
  push_gate.open();
  ASSERT_TRUE(settle([&] { return !controller->rounds().round_in_flight() && journal.count("sync_all") == rounds + 1; }));
  EXPECT_EQ(journal.count("push_now a"), pushes + 1);
  // The notice heard during that push asked for the next round, whose own pass takes what it queued.
  ASSERT_TRUE(drive([&] { return journal.count("sync_all") == rounds + 2 && !controller->rounds().round_in_flight(); }));
  EXPECT_EQ(journal.count("push_now a"), pushes + 1);
}

TEST_F(SyncFixture, ARoundTakesItsStepsInOrder) {
  {
    std::scoped_lock lock(core->mutex);
    core->folder_list = std::vector{folder("root", "Wat dan ook", true)};
    core->statuses["root"] = ok();
  }
  start_and_finish_first_round();
  EXPECT_EQ(journal.all(), (std::vector<std::string>{"share.attach", "watch", "sync_all", "folders", "folder_status root",
                                                     "folder_owned root", "pending_ops", "units_stalling_scan", "scan_may_touch_copies",
                                                     "unsent_count", "trash_all", "share.split_states",
                                                     "share.run_jobs", "share.note_splits", "retry", "domain.list"}));
  EXPECT_EQ(controller->unit_names(), (std::map<std::string, std::string>{{"root", "Je Kestrove-map"}}));
  EXPECT_EQ(model.domain(), model::DomainState::Ready);
  EXPECT_TRUE(log.has("ronde begint"));
  EXPECT_TRUE(log.has("ronde klaar na "));
}

TEST_F(SyncFixture, ThePassDecidesTheLastErrorAndAnUnknownUnitForcesTheFolderList) {
  start_and_finish_first_round();
  const auto set_pass = [this](kern::Result<kern::records::CoreSyncReport> pass) {
    std::scoped_lock lock(core->mutex);
    core->pass = std::move(pass);
  };
  set_pass(std::unexpected(refusal(Kind::Offline)));
  next_round();
  EXPECT_EQ(controller->last_error(), CoreError::of(Kind::Offline));
  EXPECT_EQ(model.status(), model::SyncStatus(model::sync_status::Offline{}));
  for (const Kind passing : {Kind::Busy, Kind::Cancelled}) {
    set_pass(std::unexpected(refusal(passing)));
    next_round();
    EXPECT_EQ(controller->last_error(), CoreError::of(Kind::Offline));
  }
  kern::records::CoreSyncReport report;
  kern::records::CorePullReport pull;
  pull.folder_id = "nieuw";
  report.pulls.push_back(pull);
  set_pass(report);
  const auto folders = journal.count("folders");
  next_round();
  EXPECT_EQ(controller->last_error(), std::nullopt);
  EXPECT_EQ(journal.count("folders"), folders + 1);  // forced, within 600 s
}

TEST_F(SyncFixture, TheFolderListAndTheDomainAreCheckedEvery600Seconds) {
  start_and_finish_first_round();
  ASSERT_EQ(journal.count("folders"), 1u);
  ASSERT_EQ(journal.count("domain.list"), 1u);
  const auto rounds = journal.count("sync_all");
  clock.advance(599s);  // the loop's own timer starts the next round
  ASSERT_TRUE(drive([&] { return journal.count("sync_all") > rounds && !controller->rounds().round_in_flight(); }, 1ms));
  EXPECT_EQ(journal.count("folders"), 1u);
  EXPECT_EQ(journal.count("domain.list"), 1u);
  clock.advance(2s);
  next_round();
  EXPECT_EQ(journal.count("folders"), 2u);
  EXPECT_EQ(journal.count("domain.list"), 2u);

  // A domain that is not ready is checked every round.
  {
    std::scoped_lock lock(service.mutex);
    service.enabled = false;
  }
  clock.advance(601s);
  next_round();
  EXPECT_EQ(model.domain(), model::DomainState::ExtensionOff);
  const auto checks = journal.count("domain.list");
  next_round();
  EXPECT_EQ(journal.count("domain.list"), checks + 1);
}

TEST_F(SyncFixture, AnOlderExtensionIsTriedTenTimesThreeSecondsApartAndAStopEndsTheTries) {
  {
    std::scoped_lock lock(service.mutex);
    service.older = true;
  }
  make();
  const auto began = clock.continuous_now();
  auto starting = controller->start(core);
  ASSERT_TRUE(drive([&] { return model.domain() == model::DomainState::OlderExtension; }, 250ms));
  EXPECT_EQ(journal.count("domain.add"), 10u);
  EXPECT_GE(clock.continuous_now() - began, 27s);
  EXPECT_LT(clock.continuous_now() - began, 29s);

  model.set_domain(model::DomainState::ExtensionOff);
  controller->request_round();
  ASSERT_TRUE(drive([&] { return journal.count("domain.add") == 12; }, 250ms));
  run(controller->stop(0ms, true));
  drive([] { return false; }, 1s, 10);
  EXPECT_EQ(journal.count("domain.add"), 12u);
  EXPECT_EQ(model.domain(), model::DomainState::ExtensionOff);  // the stale round's Unknown is not published
}

TEST_F(SyncFixture, ARoundOutlivingAStopKeepsItsOwnCoreAlive) {
  Gate gate;
  gate.close();
  journal.gates["sync_all"] = &gate;
  make();
  auto starting = controller->start(core);
  ASSERT_TRUE(settle([&] { return gate.waiting(); }));
  run(controller->stop(0ms, true));
  EXPECT_EQ(controller->core(), nullptr);
  std::weak_ptr<FakeCore> held = core;
  core.reset();
  EXPECT_FALSE(held.expired()) << "the running round holds it";
  gate.open();
  ASSERT_TRUE(drive([&] { return !controller->rounds().round_in_flight(); }, 10ms));
  // Let go once the round ended (the worker drops its copy of the call right after it answered).
  EXPECT_TRUE(settle([&] { return held.expired(); }));
}

TEST_F(SyncFixture, AControllerDestroyedWhileItsRoundWaitsLeavesTheRoundNothingToTouch) {
  for (const char* wait : {"sync_all", "folders", "pending_ops", "domain.list"}) {
    SCOPED_TRACE(wait);
    Gate gate;
    gate.close();
    journal.gates[wait] = &gate;
    make();
    auto starting = controller->start(core);
    ASSERT_TRUE(settle([&] { return gate.waiting(); }));
    controller.reset();
    const auto ended = log.count("ronde klaar");
    gate.open();
    loop.run_until([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_EQ(log.count("ronde klaar"), ended) << "the round touched the controller after it was gone";
    journal.gates.clear();
  }
}

// Every wait of a round, with the loop stopped while the round waits there: the round writes nothing more.
struct StaleRound {
  std::string gate;         // the call the round waits in when the loop stops
  std::string first_after;  // the first step that must not follow
  bool read_taken = false;  // the snapshot was taken over before that wait
};

class StaleRoundTest : public SyncFixture, public ::testing::WithParamInterface<StaleRound> {};

TEST_P(StaleRoundTest, WritesNothingAfterTheWait) {
  const auto& row = GetParam();
  {
    std::scoped_lock lock(core->mutex);
    core->pass = std::unexpected(refusal(Kind::Offline));
    core->folder_list = std::vector{folder("u1", "Nieuw")};
    core->statuses["u1"] = ok();
  }
  model.set_domain(model::DomainState::ExtensionOff);
  Gate gate;
  gate.close();
  journal.gates[row.gate] = &gate;
  make();
  auto starting = controller->start(core);
  ASSERT_TRUE(settle([&] { return gate.waiting(); }));
  run(controller->stop(0ms, true));
  EXPECT_TRUE(log.has("stoppen: een ronde loopt nog door en doet daarna niets meer"));
  const auto before = journal.all();
  gate.open();
  ASSERT_TRUE(drive([&] { return !controller->rounds().round_in_flight(); }, 10ms));
  loop.run_ready();

  const auto after = journal.all();
  EXPECT_EQ(std::ranges::count(after, row.first_after), std::ranges::count(before, row.first_after));
  if (row.gate != "sync_all") {
    EXPECT_EQ(controller->last_error(), CoreError::of(Kind::Offline));  // the pass's, from before the stop
  } else {
    EXPECT_EQ(controller->last_error(), std::nullopt);
  }
  EXPECT_TRUE(controller->unit_names().empty() || row.gate != "folders");
  EXPECT_EQ(controller->snapshot() == Snapshot{}, !row.read_taken);
  EXPECT_EQ(model.last_checked(), std::nullopt);
  EXPECT_EQ(model.domain(), model::DomainState::ExtensionOff);
  EXPECT_TRUE(log.has("ronde klaar na "));
}

INSTANTIATE_TEST_SUITE_P(EveryWait, StaleRoundTest,
                         ::testing::Values(StaleRound{"sync_all", "folders"}, StaleRound{"folders", "folder_status u1"},
                                           StaleRound{"pending_ops", "share.split_states"},
                                           StaleRound{"retry", "domain.list", true},
                                           StaleRound{"domain.list", "domain.list", true}),
                         [](const ::testing::TestParamInfo<StaleRound>& row) {
                           std::string name = row.param.gate;
                           std::erase_if(name, [](char c) { return c == '.' || c == '_'; });
                           return name;
                         });

TEST_F(SyncFixture, TheSignOutStopsAndStartsThroughItsAdapterAndTheNextRoundChecksTheDomain) {
  start_and_finish_first_round();
  SignOutSyncAdapter adapter(*controller);
  EXPECT_EQ(adapter.core(), core);
  run(adapter.stop(120s, true));
  EXPECT_EQ(adapter.core(), nullptr);
  EXPECT_FALSE(presence::is_app_running_at(lock_file()));
  const auto checks = journal.count("domain.list");
  run(adapter.start(core));
  EXPECT_EQ(adapter.core(), core);
  EXPECT_TRUE(presence::is_app_running_at(lock_file()));
  // The domain may have gone while syncing stood still (a sign-out removes it): the first round after the start
  // looks again, though its last check is well within 600 s.
  next_round();
  EXPECT_EQ(journal.count("domain.list"), checks + 1);
}

}  // namespace
}  // namespace kestrove::app::sync
