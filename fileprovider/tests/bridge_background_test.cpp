/*
 * Checks the work CoreBridge does by itself once the core is open: the push loop and its growing
 * waits, giving way to a running app, the limits on pulls and unit refreshes, the notice about
 * lost content and the first sync. Time is a fake clock, so a test first waits until the
 * background thread sleeps on that clock and only then advances it. The short real sleeps give a
 * wrong extra action the chance to show itself before a check that nothing happened. Fields of the
 * fakes that background threads also use are read and changed under the fakes' own mutexes.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fakes/bridge_fakes.h"
#include "kestrove/appshared/container/presence.h"
#include "kestrove/appshared/provider/item_ref.h"
#include "kestrove/appshared/requests/requests.h"
#include "kestrove/fileprovider/bridge/core_bridge.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::fileprovider::bridge {
namespace {

using namespace std::chrono_literals;
using fakes::FakeCore;
using fakes::FakeManager;
using fakes::RecordingSignals;
using kern::records::CoreOpState;
using kern::records::CorePendingOp;

// Makes a waiting operation. The part of `item` before the slash is the unit that the push loop is
// expected to push.
CorePendingOp queued(std::string id, std::string item, std::optional<std::string> error = std::nullopt) {
  return CorePendingOp{.op_id = std::move(id), .item = std::move(item), .state = CoreOpState::Queued,
                       .error = std::move(error)};
}

// A configured bridge over a fake core, manager and signals; the core is opened by the first
// bridge->core() in each test.
struct BackgroundTest : ::testing::Test {
  platform::clock::FakeClock clock;
  test::TempDir dir{"bridge-background"};
  std::shared_ptr<FakeCore> fake = std::make_shared<FakeCore>(clock);
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>(clock);
  RecordingSignals signals;
  // The bridge gets a lambda that calls this member each time, so a test can replace it after
  // SetUp. False lets the background work run.
  std::function<bool()> app_running = [] { return false; };
  std::unique_ptr<CoreBridge> bridge;

  void SetUp() override {
    // With a root item present the opening starts no first sync, which keeps syncs out of the
    // tests about pushes and pulls.
    fake->root = kern::records::CoreItem{.id = "root-unit/root"};
    bridge = std::make_unique<CoreBridge>(BridgeEnv{
        .clock = clock,
        .open = [this](const std::filesystem::path&) -> CoreResult<std::shared_ptr<BridgeCore>> { return fake; },
        .app_running = [this] { return app_running(); },
        .signals = &signals,
        .container = dir.path(),
    });
    // Comes before any request, since a request for the core waits until the bridge is configured.
    bridge->configure(manager, dir.path() / "tmp");
  }
  // The bridge goes first: its environment points at the fixture's signals and clock, and its
  // callbacks read other members.
  void TearDown() override { bridge.reset(); }
  std::size_t pushes() {
    std::scoped_lock lock(fake->mutex);
    return fake->pushed.size();
  }
  // Waits until the loop has made `count` pushes and sleeps again.
  void settle(std::size_t count) {
    ASSERT_TRUE(fake->wait_for([&] { return fake->pushed.size() >= count; }));
    // The loop must be asleep before a test advances the clock. If time moved earlier, the next
    // wait would start from the later moment and the measured gap would be wrong.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    ASSERT_EQ(pushes(), count);
  }
  // The time between a pass and the one before it, counted from 0: `pass` must be at least 1 and
  // already made.
  std::chrono::nanoseconds gap(std::size_t pass) {
    std::scoped_lock lock(fake->mutex);
    return fake->push_times[pass] - fake->push_times[pass - 1];
  }
};

TEST_F(BackgroundTest, ThePushLoopWaitsLongerWhileNothingMovesAndTwoSecondsAfterNews) {
  fake->ops = {queued("op1", "unit-a/file")};
  ASSERT_TRUE(bridge->core());  // the opening asks for a push: the first pass runs at once
  struct Wait {
    std::chrono::seconds wait;
    bool news_next;  // the pass after this wait has news
  };
  // Each pass without news doubles the wait: 4, 8, 16, 32, and then 60 because 64 is over the
  // limit. The pass after the second 60 has news, so the next wait is 2 s and the one after it 4 s
  // again.
  const std::vector<Wait> waits = {{4s, false},  {8s, false}, {16s, false}, {32s, false},
                                   {60s, false}, {60s, true}, {2s, false},  {4s, false}};
  // The pass made by the opening counts as the first, so the first measured gap is that of the
  // second pass.
  std::size_t done = 1;
  for (const auto& [wait, news_next] : waits) {
    SCOPED_TRACE("wait " + std::to_string(wait.count()));
    settle(done);
    if (news_next) {
      std::scoped_lock lock(fake->mutex);
      // Set while the loop sleeps, so it is the pass after this wait that finds the news.
      fake->push_news = true;
    }
    // Stops half a second short of the expected end to show that the loop does not wake early; the
    // second advance then lands exactly on it.
    clock.advance(wait - 500ms);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pushes(), done) << "the wait is not over";
    clock.advance(500ms);
    ++done;
    ASSERT_TRUE(fake->wait_for([&] { return fake->pushed.size() >= done; }));
    EXPECT_EQ(gap(done - 1), wait);
  }
  std::scoped_lock lock(manager->mutex);
  ASSERT_EQ(manager->signalled.size(), 1u) << "only the pass with news signals the working set";
  EXPECT_EQ(manager->signalled[0].first, appshared::provider::ItemRef::working_set().raw_identifier());
}

TEST_F(BackgroundTest, AKickEndsTheWaitAtOnce) {
  fake->ops = {queued("op1", "unit-a/file")};
  ASSERT_TRUE(bridge->core());
  settle(1);
  clock.advance(2s);
  // Two seconds into the 4 s wait there is still one push, and the loop is asleep again before the
  // kick.
  settle(1);
  // The opening has already posted this signal, so the kick is measured as a difference.
  auto posted = signals.count(appshared::requests::kWorkSignal);
  bridge->kick_push();
  ASSERT_TRUE(fake->wait_for([&] { return fake->pushed.size() == 2; }));
  EXPECT_EQ(gap(1), 2s) << "the kick, not the 4 s wait, started the pass";
  EXPECT_EQ(signals.count(appshared::requests::kWorkSignal), posted + 1);
}

TEST_F(BackgroundTest, WithTheAppRunningTheLoopDoesNotStartAndARunningOneEndsAtItsNextPass) {
  auto lock_file = dir.path() / "app-draait.slot";
  // A slot held on this file stands for a running app: hold_at makes the app present and release()
  // makes it absent again.
  app_running = [lock_file] { return appshared::container::presence::is_app_running_at(lock_file); };
  fake->ops = {queued("op1", "unit-a/file")};
  auto app = appshared::container::presence::hold_at(lock_file, 1, 0us);
  ASSERT_TRUE(app);

  ASSERT_TRUE(bridge->core());
  bridge->kick_push();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(pushes(), 0u);
  EXPECT_EQ(signals.count(appshared::requests::kWorkSignal), 2) << "the opening's kick and this one";
  EXPECT_EQ(bridge->start_pull_if_due("unit-a"), false) << "no pulls either";

  app->release();
  bridge->kick_push();
  settle(1);
  app = appshared::container::presence::hold_at(lock_file, 1, 0us);
  ASSERT_TRUE(app);
  auto posted = signals.count(appshared::requests::kWorkSignal);
  // Ends the loop's first wait of 4 s. On waking it finds the app present, posts the work signal
  // and ends without a push.
  clock.advance(4s);
  // The signal comes from the loop's own thread, so it is polled for in real time, for about 10 s
  // at most.
  for (int i = 0; i < 1000 && signals.count(appshared::requests::kWorkSignal) == posted; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(signals.count(appshared::requests::kWorkSignal), posted + 1) << "the ending loop tells the app";
  EXPECT_EQ(pushes(), 1u) << "the pass after the wait found the app and ended the loop";

  app->release();
  // The earlier loop has ended, so this push shows that its end was recorded and that a kick can
  // start another.
  bridge->kick_push();
  ASSERT_TRUE(fake->wait_for([&] { return fake->pushed.size() == 2; })) << "a new loop could start";
}

TEST_F(BackgroundTest, AUnitThatStaysBlockedIsNeverPushed) {
  fake->ops = {queued("op1", "unit-b/file")};
  fake->statuses["unit-b"] = kern::records::CoreFolderStatus{kern::records::CoreFolderStatus::Blocked{"x", {}}};
  // The only operation belongs to the blocked unit, so neither the opening nor the kick leads to a
  // push.
  ASSERT_TRUE(bridge->core());
  bridge->kick_push();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(clock.sleepers(), 0u) << "the blocked unit keeps no loop waiting";
  {
    std::scoped_lock lock(fake->mutex);
    fake->ops.push_back(queued("op2", "unit-a/file"));
  }
  // op1 is still queued beside op2, but the pass takes only the unit that is not blocked.
  bridge->kick_push();
  settle(1);
  std::scoped_lock lock(fake->mutex);
  EXPECT_EQ(fake->pushed, std::vector<std::string>{"unit-a"});
}

TEST_F(BackgroundTest, AUnitIsPulledAtMostOncePerTenSeconds) {
  ASSERT_TRUE(bridge->core());
  EXPECT_TRUE(bridge->start_pull_if_due("unit-x"));
  clock.advance(5s);
  EXPECT_FALSE(bridge->start_pull_if_due("unit-x"));
  EXPECT_TRUE(bridge->start_pull_if_due("unit-y")) << "the limit is per unit";
  // Now 11 s after the first pull of unit-x and 6 s after the refused one. That the pull is
  // allowed shows that a refusal does not start the ten seconds again.
  clock.advance(6s);
  EXPECT_TRUE(bridge->start_pull_if_due("unit-x"));
  ASSERT_TRUE(fake->wait_for([&] { return fake->pulls.size() == 3; }));
  auto units = bridge->units();
  EXPECT_EQ(units.front(), "root-unit");
  // The test names unit-y only in a pull, and it is in the unit list afterwards.
  EXPECT_NE(std::ranges::find(units, "unit-y"), units.end());
}

TEST_F(BackgroundTest, LostContentIsAnnouncedOnceThroughTheRequestChannel) {
  // With the app present no push loop starts, so the operations stay as they are set here.
  app_running = [] { return true; };
  // Both operations are queued in the same unit and both carry an error; only the text tells lost
  // content from a network failure. The first gives a notice, the second none.
  fake->ops = {queued("op1", "unit-a/file", "de kopie van de inhoud is verdwenen"),
               queued("op2", "unit-a/other", "netwerk weg")};
  ASSERT_TRUE(bridge->core());
  bridge->check_pending_ops();
  // op1 is still there with the same error, and the second check must not announce it again.
  bridge->check_pending_ops();
  auto drained = appshared::requests::drain(dir.path() / "verzoeken", clock.wall_now());
  ASSERT_EQ(drained.size(), 1u);
  EXPECT_EQ(drained[0], appshared::requests::FinderRequest(
                            appshared::requests::Notice{appshared::requests::ExtensionNotice::ContentLost}));
  EXPECT_EQ(signals.count(appshared::requests::kRequestSignal), 1);
}

TEST_F(BackgroundTest, AFirstSyncWithoutRootIsRetriedAfterAPauseAndASuccessfulOneSignalsRootThenWorkingSet) {
  fake->root.reset();
  ASSERT_TRUE(bridge->core());  // no root item: the opening starts the first sync
  ASSERT_TRUE(fake->wait_for([&] { return fake->syncs == 1; }));
  ASSERT_TRUE(clock.wait_for_sleepers(1)) << "still no root: the root container pauses";
  {
    std::scoped_lock lock(fake->mutex);
    // Set during the pause and before the clock moves, so the work finds a root when it wakes.
    fake->root = kern::records::CoreItem{.id = "root-unit/root"};
  }
  clock.advance(5s);
  ASSERT_TRUE(manager->wait_for([&] { return manager->signalled.size() == 2; }));
  bridge->kick_initial_sync();  // what the root lookup does when the service lists the root again
  ASSERT_TRUE(fake->wait_for([&] { return fake->syncs == 2; }));
  ASSERT_TRUE(manager->wait_for([&] { return manager->signalled.size() == 4; }));
  bridge->kick_initial_sync();
  std::this_thread::sleep_for(20ms);
  const std::string root = appshared::provider::ItemRef::root_container().raw_identifier();
  const std::string working = appshared::provider::ItemRef::working_set().raw_identifier();
  // Takes both mutexes in one step, which cannot deadlock with a thread that holds one of them.
  std::scoped_lock lock(manager->mutex, fake->mutex);
  EXPECT_EQ(fake->syncs, 2) << "one first sync per process once it brought the root";
  ASSERT_EQ(manager->signalled.size(), 4u);
  // Entries 0 and 1 came after the pause; 2 and 3 are the pair of the second sync, the root before
  // the working set.
  EXPECT_EQ(manager->signalled[2].first, root);
  EXPECT_EQ(manager->signalled[3].first, working);
}

TEST_F(BackgroundTest, TheUnitListKeepsRootsInFrontAndIsRefreshedAtMostOncePerMinute) {
  auto folder = [](std::string id, bool root) {
    return kern::records::CoreFolder{.folder_id = std::move(id), .is_root = root};
  };
  fake->root = kern::records::CoreItem{.id = "R1/root"};
  // The list starts as R1, the unit of the root item. A is appended, R1 is already known and R2
  // goes in front as a root, which gives R2, R1, A.
  fake->listed = {folder("A", false), folder("R1", true), folder("R2", true)};
  // The refresh runs in the background, so the list is polled for up to about 5 s.
  auto units_become = [&](std::vector<std::string> expected) {
    for (int i = 0; i < 500; ++i) {
      if (bridge->units() == expected) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(bridge->core());
  EXPECT_TRUE(units_become({"R2", "R1", "A"})) << "a later root goes in front; others are appended";
  // Of the three listed units only A is pulled, not the roots R1 and R2.
  ASSERT_TRUE(fake->wait_for([&] { return fake->pulls == std::vector<std::string>{"A"}; }))
      << "a new unit is pulled";
  {
    std::scoped_lock lock(fake->mutex);
    fake->listed.push_back(folder("B", false));
  }
  clock.advance(59s);
  bridge->refresh_units_if_due(false);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(bridge->units(), (std::vector<std::string>{"R2", "R1", "A"})) << "59 s after the last refresh";
  // B has been listed since before the 59 s check; `true` skips the one-minute limit and brings it
  // in.
  bridge->refresh_units_if_due(true);
  EXPECT_TRUE(units_become({"R2", "R1", "A", "B"})) << "forced";
}

}  // namespace
}  // namespace kestrove::fileprovider::bridge
