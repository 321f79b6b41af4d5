// The evictions that had to wait, tried again by the app's rounds: an entry of "nog-ontruimen.json" leaves
// the file once its item is evicted or gone, and stays while the core still holds the content.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "kestrove/appshared/extension/remembered_ids.h"
#include "kestrove/appshared/policy/policy_action.h"
#include "sync/deferred_evictions.h"
#include "sync_fakes.h"

namespace kestrove::app::sync {
namespace {

using namespace fakes;
using appshared::extension::RememberedIds;

struct RecordingManager final : appshared::policy::ProviderManager {
  std::mutex mutex;
  std::vector<std::string> evicted;
  std::optional<appshared::policy::ManagerError> signal_working_set() override { return std::nullopt; }
  std::optional<appshared::policy::ManagerError> download(std::string_view) override { return std::nullopt; }
  std::optional<appshared::policy::ManagerError> evict(std::string_view id) override {
    std::scoped_lock lock(mutex);
    evicted.emplace_back(id);
    return std::nullopt;
  }
  std::vector<std::string> seen() {
    std::scoped_lock lock(mutex);
    return evicted;
  }
};

records::CoreItem local_file(std::string id) {
  auto file = item(id, id + ".txt");
  file.materialized = true;
  return file;
}

struct DeferredEvictionsTest : SyncFixture {
  RecordingManager manager;
  std::filesystem::path file() const { return group() / std::string(appshared::policy::kDeferredFile); }
  std::vector<std::string> waiting() const { return RememberedIds::load(file()).ids(); }
};

TEST_F(DeferredEvictionsTest, ARoundEvictsWhatMayGoNowAndForgetsWhatIsGone) {
  {
    std::scoped_lock lock(core->mutex);
    core->items["u/vrij"] = local_file("u/vrij");      // the core allows it now
    core->items["u/bezet"] = local_file("u/bezet");    // still held (changes not sent yet)
    core->evictable_ids.insert("u/vrij");
    // "u/weg" is no longer known to the core.
  }
  std::filesystem::create_directories(group());
  RememberedIds remembered;
  for (const char* id : {"u/vrij", "u/bezet", "u/weg"}) remembered.insert(id, clock.wall_now());
  ASSERT_TRUE(remembered.save(file()));

  retry = deferred_retry(manager, clock, [this]() -> appshared::SharedResult<appshared::container::PathLayout> {
    return appshared::container::PathLayout(group());
  });
  start_and_finish_first_round();
  EXPECT_EQ(manager.seen(), std::vector<std::string>{"u/vrij"});
  EXPECT_EQ(waiting(), std::vector<std::string>{"u/bezet"});

  // Once its changes went, the next round evicts the last one and the file holds nothing.
  {
    std::scoped_lock lock(core->mutex);
    core->evictable_ids.insert("u/bezet");
  }
  next_round();
  EXPECT_EQ(manager.seen(), (std::vector<std::string>{"u/vrij", "u/bezet"}));
  EXPECT_TRUE(waiting().empty());
}

TEST_F(DeferredEvictionsTest, NothingIsTriedWhileTheContainerCannotBeNamed) {
  std::filesystem::create_directories(group());
  RememberedIds remembered;
  remembered.insert("u/vrij", clock.wall_now());
  ASSERT_TRUE(remembered.save(file()));
  {
    std::scoped_lock lock(core->mutex);
    core->items["u/vrij"] = local_file("u/vrij");
    core->evictable_ids.insert("u/vrij");
  }
  retry = deferred_retry(manager, clock, []() -> appshared::SharedResult<appshared::container::PathLayout> {
    return std::unexpected(appshared::SharedError::io());
  });
  start_and_finish_first_round();
  EXPECT_TRUE(manager.seen().empty());
  EXPECT_EQ(waiting(), std::vector<std::string>{"u/vrij"});
}

}  // namespace
}  // namespace kestrove::app::sync
