// The trash as the user finds it, through the real extension processes of three devices: the owner's A and B,
// and C of a second account that edits the shared folder "Gedeeld". Files moved into and out of the shared
// folder on A are no removals anywhere: ".Prullenbak" stays empty on A, on B (which moved nothing but reads
// both folders) and on C (which cannot read the owner's own folder), and every item their cores keep in the
// trash for the moves says where it went (which the app's trash strip leaves out, and which "Terughalen" then
// leaves alone); a file removed for real afterwards shows in the trash of every device. A file removed from
// ".Prullenbak" for good is gone from it, cannot be moved back out, is among the ids the app's strip hides, and
// stays gone after the process starts again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/extension/remembered_ids.h"
#include "mount/process_devices.h"

namespace kestrove::fileprovider::control {
namespace {

using fileprovider::testing::sees;
using platform::fuse::testing::eventually;
using platform::fuse::testing::quoted;
using platform::fuse::testing::sh;
using namespace std::chrono_literals;

class ProcessTrashTest : public fileprovider::testing::TwoSignedInDevicesWithAUnit {
 protected:
  static std::vector<std::string> trash(platform::fuse::testing::MountedFolder& folder) {
    return folder.list(std::string(platform::fuse::kTrashFolder)).value_or(std::vector<std::string>{"(niet te lezen)"});
  }
};

TEST_F(ProcessTrashTest, MovesBetweenFoldersAreNoRemovalsAnywhereAndWhatIsRemovedStaysSo) {
  constexpr const char* kMember = "bea@example.test";
  platform::provider::testing::TestDevice third("drie");
  if (!third.ready()) GTEST_SKIP() << third.why();
  auto member_kek = fileprovider::testing::invited_account(account_, third, kMember);
  ASSERT_TRUE(member_kek) << member_kek.error();
  {
    auto owner = fileprovider::testing::open_app_core(devices_.first, *a_kek_);
    ASSERT_NE(owner, nullptr);
    auto member = fileprovider::testing::open_app_core(third, **member_kek);
    ASSERT_NE(member, nullptr);
    ASSERT_NO_FATAL_FAILURE(fileprovider::testing::share_as_editor(
        *owner, kestrove_test_account_email(account_.fixture()), *unit_, *member, kMember));
  }
  fileprovider::testing::ExtensionProcess c(third);
  platform::fuse::testing::MountedFolder on_c(c.folder());
  start_both();
  ASSERT_TRUE(c.start());
  ASSERT_EQ(sh("printf heen > " + quoted(a_.folder() / "heen.txt") + " && printf terug > " +
               quoted(a_.folder() / "Gedeeld/terug.txt") + " && printf weg > " + quoted(a_.folder() / "Gedeeld/weg.txt")),
            0);
  ASSERT_TRUE(eventually([&] {
    return sees(on_b_, "heen.txt") && sees(on_b_, "Gedeeld/terug.txt") && sees(on_c, "Gedeeld/terug.txt") &&
           sees(on_c, "Gedeeld/weg.txt");
  }, 60s));

  ASSERT_EQ(sh("mv " + quoted(a_.folder() / "heen.txt") + " " + quoted(a_.folder() / "Gedeeld/heen.txt") + " && mv " +
               quoted(a_.folder() / "Gedeeld/terug.txt") + " " + quoted(a_.folder() / "terug.txt")),
            0);
  ASSERT_TRUE(eventually([&] {
    return sees(on_b_, "Gedeeld/heen.txt") && sees(on_b_, "terug.txt") && !sees(on_b_, "heen.txt") &&
           !sees(on_b_, "Gedeeld/terug.txt") && sees(on_c, "Gedeeld/heen.txt") && !sees(on_c, "Gedeeld/terug.txt");
  }, 60s)) << "the moves did not reach B and C";
  ASSERT_TRUE(eventually([&] { return a_.client().wait_for_stabilization(1s).value_or(false); }, 30s));
  EXPECT_EQ(on_b_.read("Gedeeld/heen.txt"), std::optional<std::string>("heen"));
  EXPECT_EQ(on_b_.read("terug.txt"), std::optional<std::string>("terug"));
  EXPECT_EQ(on_c.read("Gedeeld/heen.txt"), std::optional<std::string>("heen"));
  // What the trash strip of each device would list: its core's trashed items that went nowhere.
  const auto removed_on = [&](const platform::provider::testing::TestDevice& device, const kern::records::Secret& kek) {
    std::vector<std::string> names;
    auto core = fileprovider::testing::open_app_core(device, kek);
    if (core == nullptr) return std::vector<std::string>{"(geen core)"};
    (void)core->sync_all();
    for (const auto& item : core->trash_all().value_or(std::vector<kern::records::CoreItem>{})) {
      const auto moved = core->moved_to(item.id);
      if (!moved || !moved->has_value()) names.push_back(item.name);
    }
    std::ranges::sort(names);
    return names;
  };
  struct Device {
    const char* name;
    platform::fuse::testing::MountedFolder& folder;
    const platform::provider::testing::TestDevice& device;
    const kern::records::Secret& kek;
  };
  const std::vector<Device> every{{"A", on_a_, devices_.first, *a_kek_},
                                  {"B", on_b_, devices_.second, *a_kek_},
                                  {"C", on_c, third, **member_kek}};
  // B and C pull what A sent on their own; give them the time of a few pulls before judging.
  std::this_thread::sleep_for(3s);
  for (const auto& each : every) {
    EXPECT_TRUE(eventually([&] { return trash(each.folder).empty(); }, 20s))
        << "a move shows as removed in the trash of " << each.name << ": " << ::testing::PrintToString(trash(each.folder));
    EXPECT_EQ(removed_on(each.device, each.kek), std::vector<std::string>{})
        << "the trash strip of " << each.name << " lists a move";
  }

  // A real removal afterwards is one on every device.
  ASSERT_EQ(sh("rm " + quoted(a_.folder() / "Gedeeld/weg.txt")), 0);
  for (const auto& each : every) {
    EXPECT_TRUE(eventually([&] { return !sees(each.folder, "Gedeeld/weg.txt") && trash(each.folder) == std::vector<std::string>{"weg.txt"}; }, 60s))
        << "the removal is not in the trash of " << each.name << ": " << ::testing::PrintToString(trash(each.folder));
    EXPECT_EQ(removed_on(each.device, each.kek), std::vector<std::string>{"weg.txt"}) << "on " << each.name;
  }

  // Removed from the trash for good.
  const auto trash_folder = a_.folder() / std::string(platform::fuse::kTrashFolder);
  std::string id;
  {
    auto core = fileprovider::testing::open_app_core(devices_.first, *a_kek_);
    ASSERT_NE(core, nullptr);
    for (const auto& item : core->trash_all().value_or(std::vector<kern::records::CoreItem>{})) {
      if (item.name == "weg.txt") id = item.id;
    }
  }
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(sh("rm " + quoted(trash_folder / "weg.txt")), 0);
  EXPECT_TRUE(eventually([&] { return trash(on_a_).empty(); }, 10s)) << "still in A's trash";
  EXPECT_NE(sh("mv " + quoted(trash_folder / "weg.txt") + " " + quoted(a_.folder() / "Gedeeld/weg.txt") +
               " 2>/dev/null"),
            0);
  EXPECT_FALSE(sees(on_a_, "Gedeeld/weg.txt"));
  const auto hidden = appshared::extension::RememberedIds::load(
      appshared::container::PathLayout(devices_.first.container()).group() / appshared::extension::kHiddenTrashFile);
  EXPECT_TRUE(hidden.contains(id)) << "the app's trash strip would still list it";

  a_.kill();
  a_.release_folder();
  ASSERT_TRUE(a_.start(false));
  EXPECT_TRUE(eventually([&] { return sees(on_a_, "terug.txt"); }, 30s));
  EXPECT_TRUE(trash(on_a_).empty()) << "back in A's trash after a restart";
  EXPECT_FALSE(sees(on_a_, "Gedeeld/weg.txt"));
}

}  // namespace
}  // namespace kestrove::fileprovider::control
