/*
 * Checks how CoreBridge opens the core: requests that share one opening, the 20 s limit, waiting
 * for the configuration, keeping a failure for a while, the first sync and the cleaning of the
 * temporary directory. A scripted opener hands out prepared answers and can be held to keep an
 * opening in progress. Requests that must wait run on threads of their own and sleep on the fake
 * clock, so a test waits for those sleepers before it advances the time. The last test covers the
 * opener that reads the key and calls the core.
 */
#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <future>
#include <thread>

#include "fakes/bridge_fakes.h"
#include "kestrove/fileprovider/bridge/core_bridge.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::fileprovider::bridge {
namespace {

using namespace std::chrono_literals;
using fakes::FakeCore;
using kern::error::CoreError;

// An opener whose answers the test lines up; a held opening blocks until the test lets it go.
struct ScriptedOpener {
  std::mutex mutex;
  std::condition_variable changed;
  int calls = 0;
  bool hold = false;
  // One answer is taken per call, in order. A test must queue at least as many as the calls it
  // expects, since taking one from an empty queue is undefined.
  std::deque<CoreResult<std::shared_ptr<BridgeCore>>> answers;
  std::vector<std::filesystem::path> dirs;

  CoreResult<std::shared_ptr<BridgeCore>> open(const std::filesystem::path& dir) {
    std::unique_lock lock(mutex);
    // Counted and announced before the hold, so wait_calls() sees an opening that is still
    // blocked. The wait gives the mutex up, which lets count() and release() through meanwhile.
    ++calls;
    dirs.push_back(dir);
    changed.notify_all();
    changed.wait(lock, [this] { return !hold; });
    auto answer = std::move(answers.front());
    answers.pop_front();
    return answer;
  }
  void release() {
    {
      std::scoped_lock lock(mutex);
      // Changed under the mutex, so an opening that is about to wait cannot miss the notification.
      hold = false;
    }
    changed.notify_all();
  }
  int count() {
    std::scoped_lock lock(mutex);
    return calls;
  }
  bool wait_calls(int n) { return fakes::wait_until(mutex, changed, [&] { return calls >= n; }); }
};

// A bridge that is not yet configured, with a core that has a root item. Each test calls
// configure() itself, because one of them needs a request that comes earlier.
struct OpeningTest : ::testing::Test {
  platform::clock::FakeClock clock;
  test::TempDir dir{"bridge-open"};
  std::shared_ptr<FakeCore> fake = std::make_shared<FakeCore>(clock);
  ScriptedOpener opener;
  bool app_running = true;  // keeps the background work out of these tests
  std::unique_ptr<CoreBridge> bridge;

  void SetUp() override {
    fake->root = kern::records::CoreItem{.id = "root-unit/root"};
    bridge = std::make_unique<CoreBridge>(BridgeEnv{
        .clock = clock,
        .open = [this](const std::filesystem::path& temp) { return opener.open(temp); },
        .app_running = [this] { return app_running; },
        .signals = nullptr,
        .container = dir.path(),
    });
  }
  void TearDown() override {
    // Before the bridge goes: an opening still held would stay blocked on the opener's condition.
    // The test of the 20 s limit ends in just that state.
    opener.release();
    bridge.reset();
  }
  // There is no manager here, as these tests look at no signals to the host.
  void configure() { bridge->configure(nullptr, dir.path() / "tmp"); }
  std::future<CoreResult<std::shared_ptr<BridgeCore>>> ask() {
    // core() blocks its caller until there is an answer, so it runs on another thread while the
    // test moves the clock.
    return std::async(std::launch::async, [this] { return bridge->core(); });
  }
};

bool ready(std::future<CoreResult<std::shared_ptr<BridgeCore>>>& answer) {
  // Waits 30 ms of real time, enough for a request that was woken to finish; false means it is
  // still waiting.
  return answer.wait_for(30ms) == std::future_status::ready;
}

TEST_F(OpeningTest, TwoRequestsShareOneOpeningAndTheSameCore) {
  configure();
  // Held before the first request, so the second one is sure to arrive while the opening is in
  // progress.
  opener.hold = true;
  // One answer for two requests: a second opening would find the queue empty.
  opener.answers.push_back(std::shared_ptr<BridgeCore>(fake));
  auto first = ask();
  ASSERT_TRUE(opener.wait_calls(1));
  auto second = ask();
  ASSERT_TRUE(clock.wait_for_sleepers(2)) << "both requests wait";
  opener.release();
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->get(), fake.get());
  EXPECT_EQ(b->get(), fake.get());
  EXPECT_EQ(opener.count(), 1);
  EXPECT_EQ(opener.dirs.front(), dir.path() / "tmp");
  EXPECT_EQ(bridge->units(), std::vector<std::string>{"root-unit"}) << "the root's unit comes first";
  EXPECT_EQ(fake->syncs, 0) << "a core with a root item needs no first sync";
}

TEST_F(OpeningTest, TwentySecondsWithoutAnAnswerIsBusyZero) {
  configure();
  opener.hold = true;
  opener.answers.push_back(std::shared_ptr<BridgeCore>(fake));
  auto answer = ask();
  ASSERT_TRUE(opener.wait_calls(1));
  // The request must be asleep before the clock moves, or the 20 s would be counted from a later
  // moment.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(19900ms);
  EXPECT_FALSE(ready(answer)) << "still within 20 s";
  // 19.9 s and 0.1 s make exactly 20 s, the moment at which the request gives up although the
  // opening is still held.
  clock.advance(100ms);
  ASSERT_TRUE(answer.wait_for(10s) == std::future_status::ready);
  auto got = answer.get();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CoreError::busy(0));
}

TEST_F(OpeningTest, ARequestBeforeConfigurationWaitsForIt) {
  opener.answers.push_back(std::shared_ptr<BridgeCore>(fake));
  auto answer = ask();
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(5s);
  EXPECT_FALSE(ready(answer));
  EXPECT_EQ(opener.count(), 0) << "no temporary directory, no attempt";
  // The clock does not move after this, so it is the configuration itself that wakes the request,
  // well within its 20 s.
  configure();
  ASSERT_TRUE(answer.wait_for(10s) == std::future_status::ready);
  EXPECT_TRUE(answer.get());
}

TEST_F(OpeningTest, AFailureReachesEveryWaiterAndIsKeptForFiveSeconds) {
  configure();
  opener.hold = true;
  opener.answers.push_back(std::unexpected(CoreError::of(CoreError::Kind::NotLoggedIn)));
  // The second answer differs from the first, so the error alone shows whether a later request got
  // the kept failure or a new attempt.
  opener.answers.push_back(std::unexpected(CoreError::storage("keychain")));
  auto first = ask();
  ASSERT_TRUE(opener.wait_calls(1));
  auto second = ask();
  ASSERT_TRUE(clock.wait_for_sleepers(2));
  opener.release();
  for (auto* answer : {&first, &second}) {
    auto got = answer->get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), CoreError::of(CoreError::Kind::NotLoggedIn));
  }
  // The clock has stood still since the failure, so this is 4 s after it, within the five seconds.
  // The next advance makes it 6 s, and the opener is called again.
  clock.advance(4s);
  auto early = bridge->core();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error(), CoreError::of(CoreError::Kind::NotLoggedIn)) << "4 s after the failure: the same failure";
  EXPECT_EQ(opener.count(), 1) << "and no new attempt";
  clock.advance(2s);
  auto late = bridge->core();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), CoreError::storage("keychain")) << "6 s after: the new attempt's own outcome";
  EXPECT_EQ(opener.count(), 2);
}

TEST_F(OpeningTest, OpeningWithoutRootItemStartsTheFirstSyncOnlyWhenTheAppIsAway) {
  for (bool running : {true, false}) {
    SCOPED_TRACE(running ? "app running" : "app away");
    // Each round needs a bridge that has not opened yet, so the fixture is taken down and set up
    // by hand.
    TearDown();
    SetUp();
    // After SetUp, which gives a root item to the core it finds; the fresh one that takes its
    // place has none.
    fake = std::make_shared<FakeCore>(clock);
    app_running = running;
    configure();
    opener.answers.push_back(std::shared_ptr<BridgeCore>(fake));
    ASSERT_TRUE(bridge->core());
    bridge.reset();  // joins the first sync, when one started
    // Read after the bridge is gone, when no first sync can still be running.
    EXPECT_EQ(fake->syncs, running ? 0 : 1);
  }
}

TEST_F(OpeningTest, ConfigurationCleansTheTemporaryDirectoryOnceAtTheHourBoundary) {
  auto temp = dir.path() / "tmp";
  auto other = dir.path() / "other";
  std::filesystem::create_directories(temp / "old-dir");
  std::filesystem::create_directories(other);
  // The ages are counted from the same fake clock the bridge uses, so the limit can be tested to
  // the second.
  auto now = clock.wall_now();
  auto make = [&](const std::filesystem::path& path, std::chrono::seconds age) {
    // old-dir already exists as a directory and only gets its time. For files the time is set
    // after writing, because writing would renew it.
    if (!std::filesystem::exists(path)) std::ofstream(path) << "x";
    std::filesystem::last_write_time(path, std::chrono::file_clock::from_sys(now - age));
  };
  make(temp / "older", 3601s);
  make(temp / ".hidden-older", 7200s);
  make(temp / "old-dir", 4000s);
  // Exactly 3600 s stays and 3601 s goes: only what is older than an hour is removed, directories
  // and hidden files included.
  make(temp / "exactly-an-hour", 3600s);
  make(temp / "fresh", 10s);
  make(other / "older", 7200s);

  bridge->configure(nullptr, temp);
  // Ignored as a whole: the file of 7200 s in `other` stays, and the core is later opened with the
  // first directory.
  bridge->configure(nullptr, other);

  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(temp)) left.insert(entry.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{"exactly-an-hour", "fresh"}));
  EXPECT_TRUE(std::filesystem::exists(other / "older")) << "a second configuration changes nothing";

  opener.answers.push_back(std::shared_ptr<BridgeCore>(fake));
  ASSERT_TRUE(bridge->core());
  EXPECT_EQ(opener.dirs.front(), temp) << "the first directory is the core's";
}

TEST(ContainerOpener, OpensAsTheExtensionAndTurnsItsOwnFailuresIntoCoreErrors) {
  test::TempDir dir{"bridge-opener"};
  appshared::container::PathLayout layout(dir.path() / "group");
  std::optional<appshared::container::CoreConfig> seen;
  // Keeps the configuration it is given and then fails. No real core is needed, and the error it
  // returns can be followed back to the caller.
  OpenCoreFn open_core = [&](appshared::container::CoreConfig config) -> CoreResult<std::shared_ptr<BridgeCore>> {
    seen = std::move(config);
    return std::unexpected(CoreError::of(CoreError::Kind::WrongKek));
  };
  auto no_key = container_opener(layout, [] { return platform::keychain::KeychainResult<std::optional<core::SecretBuffer>>(std::nullopt); }, open_core);
  auto got = no_key(dir.path() / "tmp");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CoreError::of(CoreError::Kind::NotLoggedIn));
  // `seen` is filled only by open_core, so its being empty proves that the missing key ended the
  // attempt earlier.
  EXPECT_FALSE(seen) << "no key, no call to the core";

  auto with_key = container_opener(
      layout,
      [] {
        return platform::keychain::KeychainResult<std::optional<core::SecretBuffer>>(
            core::SecretBuffer(std::size_t{32}));
      },
      open_core);
  got = with_key(dir.path() / "tmp");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), CoreError::of(CoreError::Kind::WrongKek)) << "the core's own error unchanged";
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->process_label, "extensie");
  // The directory given to the opener at the call, not one from the layout, reaches the core's
  // configuration.
  EXPECT_EQ(seen->temp_dir, (dir.path() / "tmp").string());
  EXPECT_EQ(seen->display_name, "");
}

}  // namespace
}  // namespace kestrove::fileprovider::bridge
