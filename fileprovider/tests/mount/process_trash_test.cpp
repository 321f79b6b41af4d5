// The trash as the user finds it, through the real extension processes of two devices: files moved into and out
// of a shared folder are no removals on the device that moved them (its ".Prullenbak" stays empty, and every item
// its core keeps in its trash for them has moved on to the other folder, which the app's trash strip leaves out);
// a file removed from ".Prullenbak" for good is gone from it, cannot be moved back out, is among the ids the
// app's strip hides, and stays gone after the process starts again. (The other device learns of such a move as a
// removal in one folder and a new file in the other, and nothing tells it the two are one file.)
#include <gtest/gtest.h>

#include <string>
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

TEST_F(ProcessTrashTest, MovesBetweenFoldersAreNoRemovalsAndWhatIsRemovedForGoodStaysGone) {
  start_both();
  ASSERT_EQ(sh("printf heen > " + quoted(a_.folder() / "heen.txt") + " && printf terug > " +
               quoted(a_.folder() / "Gedeeld/terug.txt") + " && printf weg > " + quoted(a_.folder() / "weg.txt")),
            0);
  ASSERT_TRUE(eventually([&] {
    return sees(on_b_, "heen.txt") && sees(on_b_, "Gedeeld/terug.txt") && sees(on_b_, "weg.txt");
  }, 60s));

  ASSERT_EQ(sh("mv " + quoted(a_.folder() / "heen.txt") + " " + quoted(a_.folder() / "Gedeeld/heen.txt") + " && mv " +
               quoted(a_.folder() / "Gedeeld/terug.txt") + " " + quoted(a_.folder() / "terug.txt")),
            0);
  ASSERT_TRUE(eventually([&] {
    return sees(on_b_, "Gedeeld/heen.txt") && sees(on_b_, "terug.txt") && !sees(on_b_, "heen.txt") &&
           !sees(on_b_, "Gedeeld/terug.txt");
  }, 60s)) << "the moves did not reach B";
  ASSERT_TRUE(eventually([&] { return a_.client().wait_for_stabilization(1s).value_or(false); }, 30s));
  EXPECT_EQ(trash(on_a_), std::vector<std::string>{}) << "a move shows as removed on A";
  EXPECT_EQ(on_b_.read("Gedeeld/heen.txt"), std::optional<std::string>("heen"));
  EXPECT_EQ(on_b_.read("terug.txt"), std::optional<std::string>("terug"));
  {
    auto core = fileprovider::testing::open_app_core(devices_.first, *a_kek_);
    ASSERT_NE(core, nullptr);
    const auto trashed = core->trash_all();
    ASSERT_TRUE(trashed) << trashed.error().describe();
    for (const auto& item : *trashed) {
      const auto moved = core->moved_to(item.id);
      EXPECT_TRUE(moved && moved->has_value()) << item.name << " is in A's trash, not moved on";
    }
  }

  // Removed, then removed from the trash for good.
  const auto trash_folder = a_.folder() / std::string(platform::fuse::kTrashFolder);
  ASSERT_EQ(sh("rm " + quoted(a_.folder() / "weg.txt")), 0);
  ASSERT_TRUE(eventually([&] { return trash(on_a_) == std::vector<std::string>{"weg.txt"}; }, 30s));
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
  EXPECT_NE(sh("mv " + quoted(trash_folder / "weg.txt") + " " + quoted(a_.folder() / "weg.txt") + " 2>/dev/null"), 0);
  EXPECT_FALSE(sees(on_a_, "weg.txt"));
  const auto hidden = appshared::extension::RememberedIds::load(
      appshared::container::PathLayout(devices_.first.container()).group() / appshared::extension::kHiddenTrashFile);
  EXPECT_TRUE(hidden.contains(id)) << "the app's trash strip would still list it";

  a_.kill();
  a_.release_folder();
  ASSERT_TRUE(a_.start(false));
  EXPECT_TRUE(eventually([&] { return sees(on_a_, "terug.txt"); }, 30s));
  EXPECT_TRUE(trash(on_a_).empty()) << "back in A's trash after a restart";
  EXPECT_FALSE(sees(on_a_, "weg.txt"));
}

}  // namespace
}  // namespace kestrove::fileprovider::control
