// Removals as programs make them, through the real extension processes of two signed-in devices: `rm -r`
// removes a folder entry by entry, the folder last, and the extension must see one removal of the folder. A
// folder removed with `rm -r` and moved out of ".Prullenbak" comes back with every file on both devices; `rm -r`
// of a folder that holds the owner's shared folder is refused (the app hears that the shared folder must go
// on its own first) and everything comes back, on both devices, still shared.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/requests/requests.h"
#include "mount/process_devices.h"

namespace kestrove::fileprovider::control {
namespace {

using fileprovider::testing::sees;
using platform::fuse::testing::eventually;
using platform::fuse::testing::quoted;
using platform::fuse::testing::sh;
using namespace std::chrono_literals;

class ProcessRemovalsTest : public fileprovider::testing::TwoSignedInDevices {
 protected:
  // Whether the app of A was told `notice` since the test began (the requests are kept as they come).
  bool told(appshared::requests::ExtensionNotice notice) {
    auto drained = appshared::requests::drain(appshared::container::PathLayout(devices_.first.container()).requests(),
                                              std::chrono::system_clock::now());
    notices_.insert(notices_.end(), drained.begin(), drained.end());
    return std::ranges::find(notices_, appshared::requests::FinderRequest{appshared::requests::Notice{notice}}) !=
           notices_.end();
  }
  // How many entries `path` holds on a device, listed as a user gets there (from the root down, which is
  // also what makes that device's extension pull).
  std::size_t count(platform::fuse::testing::MountedFolder& folder, const std::string& path) {
    if (!sees(folder, path)) return 0;
    return folder.list(path).value_or(std::vector<std::string>{}).size();
  }

  std::vector<appshared::requests::FinderRequest> notices_;
};

TEST_F(ProcessRemovalsTest, AFolderRemovedWithRmComesBackWholeFromTheTrash) {
  start_both();
  constexpr int kFiles = 20;
  ASSERT_EQ(sh("mkdir -p " + quoted(a_.folder() / "Map/Sub") + " && for i in $(seq " + std::to_string(kFiles) +
               "); do printf \"$i\" > " + quoted(a_.folder() / "Map") + "/f$i.txt; done && printf diep > " +
               quoted(a_.folder() / "Map/Sub/diep.txt")),
            0);
  ASSERT_TRUE(eventually([&] { return count(on_b_, "Map") == kFiles + 1 && sees(on_b_, "Map/Sub/diep.txt"); }, 120s))
      << count(on_a_, "Map") << " entries on A, " << count(on_b_, "Map") << " on B";
  ASSERT_TRUE(eventually([&] { auto s = a_.client().wait_for_stabilization(1s); return s && *s; }, 30s));

  ASSERT_EQ(sh("rm -r " + quoted(a_.folder() / "Map")), 0);
  ASSERT_TRUE(eventually([&] { return !sees(on_b_, "Map"); }, 30s));
  const auto trash = a_.folder() / std::string(platform::fuse::kTrashFolder);
  ASSERT_TRUE(eventually([&] { return sh("test -d " + quoted(trash / "Map")) == 0; }, 30s));
  const auto top = on_a_.list(std::string(platform::fuse::kTrashFolder)).value_or(std::vector<std::string>{});
  EXPECT_EQ(top, std::vector<std::string>{"Map"}) << "the folder's files went into the trash on their own";

  ASSERT_EQ(sh("mv " + quoted(trash / "Map") + " " + quoted(a_.folder() / "Map")), 0);
  EXPECT_TRUE(eventually([&] { return count(on_a_, "Map") == kFiles + 1 && sees(on_a_, "Map/Sub/diep.txt"); }, 60s))
      << count(on_a_, "Map") << " entries came back on A";
  EXPECT_TRUE(eventually([&] { return count(on_b_, "Map") == kFiles + 1 && sees(on_b_, "Map/Sub/diep.txt"); }, 60s))
      << count(on_b_, "Map") << " entries came back on B";
  EXPECT_EQ(on_b_.read("Map/f7.txt"), std::optional<std::string>("7"));
}

TEST_F(ProcessRemovalsTest, RmOfAFolderHoldingTheOwnersSharedFolderIsRefusedAndEverythingStays) {
  {
    auto core = fileprovider::testing::open_app_core(devices_.first, *a_kek_);
    ASSERT_NE(core, nullptr);
    ASSERT_TRUE(fileprovider::testing::make_unit_folder(*core, "Gedeeld"));
  }
  start_both();
  ASSERT_EQ(sh("printf binnen > " + quoted(a_.folder() / "Gedeeld/binnen.txt") + " && mkdir " +
               quoted(a_.folder() / "Buiten") + " && printf naast > " + quoted(a_.folder() / "Buiten/naast.txt")),
            0);
  ASSERT_TRUE(eventually([&] { return sees(on_b_, "Buiten/naast.txt") && sees(on_b_, "Gedeeld/binnen.txt"); }, 60s));
  ASSERT_EQ(sh("mv " + quoted(a_.folder() / "Gedeeld") + " " + quoted(a_.folder() / "Buiten/")), 0);
  ASSERT_TRUE(eventually([&] { return sees(on_b_, "Buiten/Gedeeld/binnen.txt"); }, 60s));
  ASSERT_TRUE(eventually([&] { auto s = a_.client().wait_for_stabilization(1s); return s && *s; }, 30s));
  (void)told(appshared::requests::ExtensionNotice::OwnerMustUseSharing);
  notices_.clear();

  ASSERT_EQ(sh("rm -r " + quoted(a_.folder() / "Buiten")), 0);
  EXPECT_TRUE(eventually([&] { return told(appshared::requests::ExtensionNotice::OwnerMustUseSharing); }, 30s))
      << "the app was not told why the folder stays";
  EXPECT_FALSE(told(appshared::requests::ExtensionNotice::OwnerStoppedSharing)) << "the shared folder was stopped";
  EXPECT_TRUE(eventually([&] { return sees(on_a_, "Buiten/Gedeeld/binnen.txt") && sees(on_a_, "Buiten/naast.txt"); }, 30s))
      << "the refused removal did not come back on A";
  EXPECT_EQ(on_a_.read("Buiten/Gedeeld/binnen.txt"), std::optional<std::string>("binnen"));
  // B never lost anything.
  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(sees(on_b_, "Buiten/Gedeeld/binnen.txt"));
  EXPECT_TRUE(sees(on_b_, "Buiten/naast.txt"));
}

}  // namespace
}  // namespace kestrove::fileprovider::control
