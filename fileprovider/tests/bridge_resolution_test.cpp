/*
 * Drives a CoreBridge with a fake core, a fake manager and a fake clock, and checks when it
 * signals enumerators, when it reports an error as resolved and which ids it keeps on disk. The
 * opener in SetUp hands back the fake core, so what the bridge asks for can be read from that fake
 * afterwards. Failures start pauses on other threads: a test first waits until a pause sleeps on
 * the clock, then advances it. Short real sleeps give an unwanted extra signal the chance to
 * arrive before a count is checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/bridge_fakes.h"
#include "kestrove/appshared/extension/remembered_ids.h"
#include "kestrove/appshared/provider/item_ref.h"
#include "kestrove/fileprovider/bridge/core_bridge.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::fileprovider::bridge {
namespace {

using namespace std::chrono_literals;
using appshared::extension::RememberedIds;
using appshared::provider::ItemRef;
using errors::HostError;
using fakes::FakeCore;
using fakes::FakeManager;

const std::string kRoot = ItemRef::root_container().raw_identifier();
const std::string kWorkingSet = ItemRef::working_set().raw_identifier();

HostError provider(std::int64_t code) { return HostError{std::string(errors::kProviderDomain), code, {}, nullptr}; }
// The manager's resolved list holds such keys, so tests compare strings instead of whole errors.
std::string key(std::int64_t code) { return provider(code).key(); }

struct ResolutionTest : ::testing::Test {
  // Declared before the fakes and the bridge that are given it: members are destroyed in reverse
  // order, so the clock outlives them.
  platform::clock::FakeClock clock;
  test::TempDir dir{"bridge-resolve"};
  std::shared_ptr<FakeCore> fake = std::make_shared<FakeCore>(clock);
  std::shared_ptr<FakeManager> manager = std::make_shared<FakeManager>(clock);
  std::unique_ptr<CoreBridge> bridge;
  std::atomic<bool> app_running{true};  // no background work unless a test wants it

  void SetUp() override {
    fake->root = kern::records::CoreItem{.id = "root-unit/root"};
    // app_running is read when the bridge asks, so a test can switch it off halfway and let
    // background pulls and pushes start.
    bridge = std::make_unique<CoreBridge>(BridgeEnv{
        .clock = clock,
        .open = [this](const std::filesystem::path&) -> CoreResult<std::shared_ptr<BridgeCore>> { return fake; },
        .app_running = [this] { return app_running.load(); },
        .signals = nullptr,
        .container = dir.path(),
    });
    bridge->configure(manager, dir.path() / "tmp");
  }
  std::size_t signals() {
    std::scoped_lock lock(manager->mutex);
    return manager->signalled.size();
  }
  std::vector<std::string> resolved() {
    std::scoped_lock lock(manager->mutex);
    return manager->resolved;
  }
};

TEST_F(ResolutionTest, PausesDoubleToFiveMinutesAndStartOverAfterASuccess) {
  // Each failure is reported after the previous pause ended; a success before the last one starts over.
  const std::vector<std::chrono::seconds> expected = {5s, 10s, 20s, 40s, 80s, 160s, 300s, 300s, 5s};
  // The pause doubles from 5 s: the sixth is 160 s, the seventh would be 320 s but is held at 300
  // s. The success noted before the ninth failure brings 5 s back.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE("pause " + std::to_string(i));
    if (i + 1 == expected.size()) bridge->note_success(kRoot);
    auto before = signals();
    bridge->note_failure(provider(errors::provider_code::kServerUnreachable), kRoot);
    // Without a sleeper on the clock the advance below could come before the pause has begun, and
    // the pause would then end too late.
    ASSERT_TRUE(clock.wait_for_sleepers(1));
    auto start = clock.continuous_now();
    clock.advance(expected[i] - 1s);
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(signals(), before) << "the pause is not over yet";
    clock.advance(1s);
    ASSERT_TRUE(manager->wait_for([&] { return manager->signalled.size() == before + 2; }));
    std::scoped_lock lock(manager->mutex);
    EXPECT_EQ(manager->signalled[before].first, kRoot) << "the root first";
    EXPECT_EQ(manager->signalled[before + 1].first, kWorkingSet) << "then the working set";
    EXPECT_EQ(manager->signalled[before].second - start, expected[i]);
    EXPECT_EQ(manager->resolved.back(), key(errors::provider_code::kServerUnreachable));
  }
}

TEST_F(ResolutionTest, TheItemKeysPauseResolvesButSignalsNoEnumerator) {
  // The first two failures share the item key and so one pause; the third gets its own under the
  // working set. Both pauses are 5 s, so one advance ends them together.
  bridge->note_failure(provider(errors::provider_code::kNotAuthenticated), std::string(kItemKey));
  bridge->note_failure(provider(errors::provider_code::kNoSuchItem), std::string(kItemKey));
  bridge->note_failure(provider(errors::provider_code::kNoSuchItem), kWorkingSet);
  ASSERT_TRUE(clock.wait_for_sleepers(2)) << "one pause per container, not per failure";
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock.sleepers(), 2u);
  clock.advance(5s);
  ASSERT_TRUE(manager->wait_for([&] { return manager->resolved.size() == 1 && manager->signalled.size() == 1; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(resolved(), std::vector<std::string>{key(errors::provider_code::kNotAuthenticated)})
      << "a no-such-item error is never remembered";
  std::scoped_lock lock(manager->mutex);
  ASSERT_EQ(manager->signalled.size(), 1u);
  EXPECT_EQ(manager->signalled[0].first, kWorkingSet) << "the working set's pause signals only the working set";
}

TEST_F(ResolutionTest, AReachedServerResolvesServerUnreachableOnly) {
  ASSERT_TRUE(bridge->core());  // the opening resolves everything remembered before it
  bridge->note_failure(provider(errors::provider_code::kServerUnreachable), kRoot);
  bridge->note_failure(provider(errors::provider_code::kInsufficientQuota), kRoot);
  bridge->note_failure(provider(errors::provider_code::kServerUnreachable), "unit-a/x");
  app_running = false;
  // The pull succeeds against the fake core, which clears the unreachable error of the root as
  // well as that of unit-a/x, though only unit-a was pulled.
  ASSERT_TRUE(bridge->start_pull_if_due("unit-a"));
  // At least two ends the wait even if too many arrive; the exact comparison after the sleep
  // catches a surplus.
  ASSERT_TRUE(manager->wait_for([&] { return manager->resolved.size() >= 2; }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(resolved(), (std::vector<std::string>{key(-1004), key(-1004)})) << "of every container";
  bridge->resolve_reported(kRoot, std::nullopt);
  EXPECT_EQ(resolved().back(), key(-1003)) << "the quota error stayed until its container was resolved";
  EXPECT_EQ(resolved().size(), 3u);
}

TEST_F(ResolutionTest, ARefusedUnitIsReleasedOnceForTheBatchWhenItBecomesWritable) {
  auto file = dir.path() / std::string(kRefusedUnitsFile);
  RememberedIds refused;
  // All three units are on file before the core opens, so the first pull round below finds them as
  // if left by an earlier run.
  for (const char* unit : {"unit-ro", "unit-b", "unit-c"}) refused.insert(unit, clock.wall_now());
  ASSERT_TRUE(refused.save(file));
  fake->read_only = {{"unit-ro", true}, {"unit-b", false}, {"unit-c", false}};
  ASSERT_TRUE(bridge->core());

  bridge->start_all_pulls_if_due();
  EXPECT_EQ(RememberedIds::load(file).ids(), std::vector<std::string>{"unit-ro"});
  EXPECT_EQ(resolved(), std::vector<std::string>{key(errors::provider_code::kCannotSynchronize)});

  bridge->start_all_pulls_if_due();
  EXPECT_EQ(resolved().size(), 1u) << "nothing released, nothing signalled";
  {
    std::scoped_lock lock(fake->mutex);
    fake->read_only["unit-ro"] = false;
  }
  bridge->start_all_pulls_if_due();
  EXPECT_TRUE(RememberedIds::load(file).empty());
  EXPECT_EQ(resolved().size(), 2u);
}

TEST_F(ResolutionTest, HidingATrashedTreeTakesItsTrashedDescendantsAndDropsOldEntries) {
  auto file = dir.path() / std::string(appshared::extension::kHiddenTrashFile);
  RememberedIds earlier;
  // One second past the lifetime is dropped when the tree below is hidden; an entry of exactly the
  // lifetime stays.
  earlier.insert("too-old", clock.wall_now() - kHiddenTrashLifetime - 1s);
  earlier.insert("just-kept", clock.wall_now() - kHiddenTrashLifetime);
  ASSERT_TRUE(earlier.save(file));
  auto trashed = [](std::string id, std::optional<std::string> parent) {
    return kern::records::CoreItem{.id = std::move(id), .parent = std::move(parent), .trashed = true};
  };
  // Listed children before their parents, so one pass is not enough.
  fake->trash = {trashed("u/grandchild", "u/child"), trashed("u/child", "u/folder"), trashed("u/folder", "u/top"),
                 trashed("u/stranger", "u/elsewhere"), trashed("u/orphan", std::nullopt)};
  ASSERT_TRUE(bridge->core());

  // The walk goes down by parent: u/folder takes u/child, which takes u/grandchild. The parent
  // u/top is not added, nor items under another parent or without one.
  bridge->hide_trash_tree("u/folder");
  auto ids = RememberedIds::load(file).ids();
  EXPECT_EQ(ids, (std::vector<std::string>{"just-kept", "u/child", "u/folder", "u/grandchild"}));

  // A rewrite would give the file a new write time, so an equal time shows it was not saved again.
  auto before = std::filesystem::last_write_time(file);
  clock.advance(1s);
  bridge->unhide_trash({"not-there", "neither"});
  EXPECT_EQ(std::filesystem::last_write_time(file), before) << "nothing to show again: the file stays untouched";
  bridge->unhide_trash({"u/child", "not-there"});
  EXPECT_FALSE(RememberedIds::load(file).contains("u/child"));
}

TEST_F(ResolutionTest, MaterializedChangesReachTheCoreAsDifferences) {
  // No core is open yet, so this set leaves no trace in the marks compared below.
  bridge->materialized_changed({"before-open"});
  ASSERT_TRUE(bridge->core());
  bridge->materialized_changed({"a", "b"});
  // From {a, b} to {b, c}: c is marked, a is unmarked, and b is not sent again. New ids go before
  // the ones that left.
  bridge->materialized_changed({"b", "c"});
  using Mark = std::pair<std::string, bool>;
  EXPECT_EQ(fake->marks, (std::vector<Mark>{{"a", true}, {"b", true}, {"c", true}, {"a", false}}));
}

// A file created here is held by the host before the core has taken its creation in: the mark that failed
// is made after a push, not forgotten (or "online only" finds nothing to evict).
TEST_F(ResolutionTest, AMarkTheCoreCannotTakeYetIsMadeAfterAPush) {
  bridge->materialized_changed({"before-open"});
  ASSERT_TRUE(bridge->core());
  {
    std::scoped_lock lock(fake->mutex);
    fake->not_yet_known.insert("nieuw");
  }
  bridge->materialized_changed({"a", "nieuw"});
  using Mark = std::pair<std::string, bool>;
  {
    std::scoped_lock lock(fake->mutex);
    EXPECT_EQ(fake->marks, (std::vector<Mark>{{"a", true}}));
    fake->not_yet_known.clear();
  }
  // With the app not running the push may go ahead, and the retry of the mark follows it.
  app_running = false;
  bridge->kick_push();
  EXPECT_TRUE(fake->wait_for([&] { return fake->marks.size() == 2; }));
  // Marked once; leaving the set unmarks it.
  bridge->materialized_changed({"a"});
  std::scoped_lock lock(fake->mutex);
  EXPECT_EQ(fake->marks, (std::vector<Mark>{{"a", true}, {"nieuw", true}, {"nieuw", false}}));
}

}  // namespace
}  // namespace kestrove::fileprovider::bridge
