#include "kestrove/appshared/policy/policy_action.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <utility>
#include <future>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kestrove/appshared/extension/remembered_ids.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/files/files.h"
#include "kestrove/platform/json/conventions.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::appshared::policy {
namespace {

using namespace std::chrono_literals;
using extension::RememberedIds;
using kern::error::CoreError;
using kern::records::CoreItem;
using kern::records::Policy;

const kern::error::CoreError kNotFound = CoreError::of(CoreError::Kind::NotFound);

struct FakeCore : PolicyCore {
  std::map<std::string, CoreItem, std::less<>> items;
  std::set<std::string, std::less<>> refuse_policy;
  std::set<std::string, std::less<>> not_evictable;
  std::map<std::string, Policy, std::less<>> effective;
  std::vector<std::string> calls;  // "<call> <id>"

  std::expected<void, kern::error::CoreError> set_policy(std::string_view id, std::optional<Policy>) override {
    calls.push_back("set " + std::string(id));
    if (refuse_policy.contains(id)) return std::unexpected(kNotFound);
    return {};
  }
  std::expected<std::optional<CoreItem>, kern::error::CoreError> item(std::string_view id) override {
    calls.push_back("item " + std::string(id));
    const auto found = items.find(id);
    if (found == items.end()) return std::optional<CoreItem>{};
    return found->second;
  }
  std::expected<bool, kern::error::CoreError> evictable(std::string_view id) override {
    calls.push_back("evictable " + std::string(id));
    return !not_evictable.contains(id);
  }
  std::expected<std::optional<Policy>, kern::error::CoreError> effective_policy(std::string_view id) override {
    calls.push_back("effective " + std::string(id));
    const auto found = effective.find(id);
    if (found == effective.end()) return Policy::OnlineOnly;
    return found->second;
  }
  bool asked_about(const std::string& id) const {
    for (const auto& call : calls) {
      if (call.ends_with(" " + id)) return true;
    }
    return false;
  }
};

struct FakeManager : ProviderManager {
  int signals = 0;
  std::vector<std::string> downloads;
  std::vector<std::string> evictions;
  std::set<std::string, std::less<>> refuse_evict;

  std::optional<ManagerError> signal_working_set() override {
    ++signals;
    return ManagerError{"systeem", 1};  // ignored
  }
  std::optional<ManagerError> download(std::string_view id) override {
    downloads.emplace_back(id);
    return ManagerError{"systeem", 2};  // ignored
  }
  std::optional<ManagerError> evict(std::string_view id) override {
    evictions.emplace_back(id);
    if (refuse_evict.contains(id)) return ManagerError{"systeem", -1005};
    return std::nullopt;
  }
};

CoreItem core_file(const std::string& id, bool local) {
  CoreItem item;
  item.id = id;
  item.parent = "U/p";
  item.materialized = local;
  return item;
}

CoreItem core_folder(const std::string& id) {
  auto item = core_file(id, false);
  item.is_folder = true;
  return item;
}

struct PolicyFixture : ::testing::Test {
  test::TempDir dir{"policy"};
  platform::clock::FakeClock clock;
  std::filesystem::path file = dir.path() / std::string(kDeferredFile);
  PolicyEnv env{clock, file, nullptr};
  FakeCore core;
  FakeManager manager;

  // apply() on another thread, moving the clock past the pause once it sleeps.
  Outcome apply_online_only(const std::vector<std::string>& ids) {
    auto running = std::async(std::launch::async, [&] { return apply(Policy::OnlineOnly, ids, core, &manager, env); });
    if (!clock.wait_for_sleepers(1)) ADD_FAILURE() << "apply did not pause";
    EXPECT_TRUE(manager.evictions.empty()) << "nothing is evicted before the pause has passed";
    clock.advance(999ms);
    EXPECT_EQ(running.wait_for(30ms), std::future_status::timeout);
    clock.advance(1ms);
    return running.get();
  }
};

TEST_F(PolicyFixture, NothingAppliedOrNoManagerReturnsAtOnceAndWritesNothing) {
  core.refuse_policy = {"U/a"};
  core.items = {{"U/a", core_file("U/a", true)}, {"U/b", core_file("U/b", true)}};
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    bool with_manager;
    Outcome outcome;
  };
  const Case cases[] = {
      {"no ids", {}, true, {0, 0, 0}},
      {"every policy refused", {"U/a"}, true, {0, 1, 0}},
      {"no manager", {"U/a", "U/b"}, false, {1, 1, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto done = std::async(std::launch::async, [&] {
      return apply(Policy::OnlineOnly, c.ids, core, c.with_manager ? &manager : nullptr, env);
    });
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "no pause";
    EXPECT_EQ(done.get(), c.outcome);
  }
  EXPECT_EQ(manager.signals, 0);
  EXPECT_TRUE(manager.evictions.empty());
  EXPECT_FALSE(platform::files::exists(file));
}

TEST_F(PolicyFixture, AlwaysLocalDownloadsTheAppliedFilesOnly) {
  core.items = {{"U/f", core_file("U/f", false)}, {"U/d", core_folder("U/d")}, {"U/x", core_file("U/x", false)}};
  core.refuse_policy = {"U/x"};
  const auto outcome = apply(Policy::AlwaysLocal, {"U/d", "U/f", "U/x", "U/gone"}, core, &manager, env);
  EXPECT_EQ(outcome, (Outcome{3, 1, 0}));
  EXPECT_EQ(manager.signals, 1);
  EXPECT_EQ(manager.downloads, std::vector<std::string>{"U/f"});
  EXPECT_TRUE(manager.evictions.empty());
  EXPECT_FALSE(platform::files::exists(file));
}

TEST_F(PolicyFixture, OnlineOnlyEvictsAfterAPauseAndRemembersWhatMustWait) {
  core.items = {{"U/local", core_file("U/local", true)},   {"U/remote", core_file("U/remote", false)},
                {"U/held", core_file("U/held", true)},     {"U/refused", core_file("U/refused", true)},
                {"U/d", core_folder("U/d")}};
  core.not_evictable = {"U/held"};
  manager.refuse_evict = {"U/refused"};
  const auto outcome = apply_online_only({"U/local", "U/remote", "U/held", "U/refused", "U/d", "U/gone"});
  EXPECT_EQ(outcome, (Outcome{6, 0, 2}));
  EXPECT_EQ(manager.signals, 1);
  EXPECT_EQ(manager.evictions, (std::vector<std::string>{"U/local", "U/refused", "U/d"}));
  EXPECT_EQ(std::count(core.calls.begin(), core.calls.end(), "evictable U/d"), 0) << "a folder is not asked";
  EXPECT_EQ(std::count(core.calls.begin(), core.calls.end(), "evictable U/remote"), 0);

  const auto remembered = RememberedIds::load(file);
  EXPECT_EQ(remembered.ids(), (std::vector<std::string>{"U/held", "U/refused"}));
  const auto when = platform::json::seconds_since_1970(clock.wall_now());
  EXPECT_NEAR(remembered.entries().at("U/held"), when, 1e-3);
}

TEST_F(PolicyFixture, ALaterRetryEvictsWhatTheCoreNowAllowsAndForgetsWhatNoLongerApplies) {
  core.items = {{"U/held", core_file("U/held", true)}, {"U/refused", core_file("U/refused", true)}};
  core.not_evictable = {"U/held"};
  manager.refuse_evict = {"U/refused"};
  ASSERT_EQ(apply_online_only({"U/held", "U/refused"}).deferred, 2);
  const auto first_time = RememberedIds::load(file).entries().at("U/refused");

  // Entries the extension could have left: an old one, and items whose situation changed since.
  ASSERT_TRUE(RememberedIds::update(file, [&](RememberedIds& ids) {
                ids.insert("U/old", clock.wall_now() - kDeferredLifetime - 1s);
                ids.insert("U/edge", clock.wall_now() - kDeferredLifetime + 2h);
                ids.insert("U/gone", clock.wall_now());
                ids.insert("U/trashed", clock.wall_now());
                ids.insert("U/kept-local", clock.wall_now());
                ids.insert("U/not-here", clock.wall_now());
                return true;
              }).has_value());
  core.items["U/old"] = core_file("U/old", true);
  core.items["U/edge"] = core_file("U/edge", true);
  auto trashed = core_file("U/trashed", true);
  trashed.trashed = true;
  core.items["U/trashed"] = trashed;
  core.items["U/kept-local"] = core_file("U/kept-local", true);
  core.effective["U/kept-local"] = Policy::AlwaysLocal;
  core.items["U/not-here"] = core_file("U/not-here", false);

  clock.advance(1h);
  core.not_evictable.clear();
  core.calls.clear();
  manager.evictions.clear();
  retry_deferred(core, &manager, env);

  EXPECT_FALSE(core.asked_about("U/old")) << "dropped without a core call";
  EXPECT_EQ(manager.evictions, (std::vector<std::string>{"U/edge", "U/held", "U/refused"}));
  const auto left = RememberedIds::load(file);
  EXPECT_EQ(left.ids(), std::vector<std::string>{"U/refused"});
  EXPECT_EQ(left.entries().at("U/refused"), first_time) << "a retry does not renew the time";
}

TEST_F(PolicyFixture, ARetryKeepsAWishTheUserRenewedMeanwhile) {
  core.items = {{"U/a", core_file("U/a", false)}};
  RememberedIds ids;
  ids.insert("U/a", clock.wall_now());
  ASSERT_TRUE(ids.save(file).has_value());
  // The item is not on this device, so the retry forgets it; but while it asks the core, the user asks again.
  struct RenewingCore : FakeCore {
    std::function<void()> on_item;
    std::expected<std::optional<CoreItem>, kern::error::CoreError> item(std::string_view id) override {
      if (on_item) std::exchange(on_item, nullptr)();
      return FakeCore::item(id);
    }
  } renewing;
  renewing.items = core.items;
  renewing.on_item = [&] {
    ASSERT_TRUE(RememberedIds::update(file, [&](RememberedIds& r) {
                  r.insert("U/a", clock.wall_now() + 1s);
                  return true;
                }).has_value());
  };
  retry_deferred(renewing, &manager, env);
  EXPECT_TRUE(RememberedIds::load(file).contains("U/a"));
}

TEST_F(PolicyFixture, ARetryWithNothingToDoWritesNothing) {
  retry_deferred(core, &manager, env);
  EXPECT_FALSE(platform::files::exists(file)) << "missing stays missing";

  ASSERT_TRUE(platform::files::write_atomic(file, std::string(R"({"entries":{}})")).has_value());
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  retry_deferred(core, &manager, env);
  struct stat after {};
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "an empty file is not replaced";

  RememberedIds one;
  one.insert("U/a", clock.wall_now());
  ASSERT_TRUE(one.save(file).has_value());
  retry_deferred(core, nullptr, env);
  EXPECT_TRUE(RememberedIds::load(file).contains("U/a")) << "no manager: nothing is done";
  EXPECT_TRUE(core.calls.empty());
}

}  // namespace
}  // namespace kestrove::appshared::policy
