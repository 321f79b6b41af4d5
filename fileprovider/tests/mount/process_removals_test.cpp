// Removals as programs make them, through the real extension processes of two signed-in devices: `rm -r`
// removes a folder entry by entry, the folder last, and the extension must see one removal of the folder. A
// folder removed with `rm -r` and moved out of ".Prullenbak" comes back with every file on both devices; `rm -r`
// of a folder that holds the owner's shared folder is refused (the app hears that the shared folder must go
// on its own first) and everything comes back, on both devices, still shared; a member's `rm -r` of the shared
// folder (a second account on a third device, editor) takes it out of the member's folder and leaves every
// file of the owner on both of the owner's devices.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/requests/requests.h"
#include "kestrove/kern/account/enrollment.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "mount/process_devices.h"

namespace kestrove::fileprovider::control {
namespace {

using fileprovider::testing::sees;
using platform::fuse::testing::eventually;
using platform::fuse::testing::quoted;
using platform::fuse::testing::sh;
using namespace std::chrono_literals;
namespace records = kern::records;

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

// A folder moved out of another right before that other is removed (`mv Oud/Sub Elders && rm -r Oud`): the
// moved folder stays where it went, with its file, on both devices, and the trash holds only the removed folder.
TEST_F(ProcessRemovalsTest, AFolderMovedOutRightBeforeItsOldParentIsRemovedStaysWhereItWent) {
  start_both();
  ASSERT_EQ(sh("mkdir -p " + quoted(a_.folder() / "Oud/Sub") + " && printf blijft > " +
               quoted(a_.folder() / "Oud/Sub/b.txt") + " && printf weg > " + quoted(a_.folder() / "Oud/a.txt")),
            0);
  ASSERT_TRUE(eventually([&] { return sees(on_b_, "Oud/Sub/b.txt") && sees(on_b_, "Oud/a.txt"); }, 60s));
  ASSERT_TRUE(eventually([&] { auto s = a_.client().wait_for_stabilization(1s); return s && *s; }, 30s));

  ASSERT_EQ(sh("mv " + quoted(a_.folder() / "Oud/Sub") + " " + quoted(a_.folder() / "Elders") + " && rm -r " +
               quoted(a_.folder() / "Oud")),
            0);
  const std::string trash(platform::fuse::kTrashFolder);
  const auto trashed = [&](platform::fuse::testing::MountedFolder& folder) {
    return folder.list(trash).value_or(std::vector<std::string>{}) == std::vector<std::string>{"Oud"};
  };
  ASSERT_TRUE(eventually([&] { return !sees(on_b_, "Oud") && trashed(on_b_); }, 60s));
  ASSERT_TRUE(eventually([&] { auto s = a_.client().wait_for_stabilization(1s); return s && *s; }, 30s));
  for (auto* folder : {&on_a_, &on_b_}) {
    SCOPED_TRACE(folder == &on_a_ ? "the device that moved and removed" : "the other device");
    EXPECT_TRUE(eventually([&] { return sees(*folder, "Elders/b.txt"); }, 30s)) << "the moved folder is gone";
    EXPECT_EQ(folder->read("Elders/b.txt"), std::optional<std::string>("blijft"));
    EXPECT_TRUE(trashed(*folder)) << "the trash holds more than the removed folder";
  }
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

// A second account, made by the first one's invitation, signed in on a third device of its own.
TEST_F(ProcessRemovalsTest, AMembersRmOfTheSharedFolderLeavesTheOwnersFiles) {
  constexpr const char* kMember = "bea@example.test";
  platform::provider::testing::TestDevice third("drie");
  if (!third.ready()) GTEST_SKIP() << third.why();
  auto invited = fileprovider::testing::invited_account(account_, third, kMember);
  ASSERT_TRUE(invited) << invited.error();
  const std::shared_ptr<records::Secret> member_kek = *invited;
  std::optional<std::string> unit;
  {
    auto owner = fileprovider::testing::open_app_core(devices_.first, *a_kek_);
    ASSERT_NE(owner, nullptr);
    unit = fileprovider::testing::make_unit_folder(*owner, "Project");
    ASSERT_TRUE(unit);
  }
  fileprovider::testing::ExtensionProcess c(third);
  platform::fuse::testing::MountedFolder on_c(c.folder());
  start_both();
  constexpr int kFiles = 20;
  ASSERT_EQ(sh("mkdir " + quoted(a_.folder() / "Project/Sub") + " && for i in $(seq " + std::to_string(kFiles) +
               "); do printf \"$i\" > " + quoted(a_.folder() / "Project") + "/f$i.txt; done && printf diep > " +
               quoted(a_.folder() / "Project/Sub/diep.txt")),
            0);
  ASSERT_TRUE(eventually([&] { return count(on_b_, "Project") == kFiles + 1 && sees(on_b_, "Project/Sub/diep.txt"); }, 120s));
  ASSERT_TRUE(eventually([&] { auto s = a_.client().wait_for_stabilization(1s); return s && *s; }, 30s));
  {
    auto owner = fileprovider::testing::open_app_core(devices_.first, *a_kek_);
    ASSERT_NE(owner, nullptr);
    auto member = fileprovider::testing::open_app_core(third, *member_kek);
    ASSERT_NE(member, nullptr);
    ASSERT_NO_FATAL_FAILURE(fileprovider::testing::share_as_editor(
        *owner, kestrove_test_account_email(account_.fixture()), *unit, *member, kMember));
  }
  ASSERT_TRUE(c.start());
  ASSERT_TRUE(eventually([&] { return count(on_c, "Project") == kFiles + 1 && sees(on_c, "Project/Sub/diep.txt"); }, 120s))
      << count(on_c, "Project") << " entries of the shared folder on the member's device";
  (void)appshared::requests::drain(appshared::container::PathLayout(third.container()).requests(),
                                   std::chrono::system_clock::now());

  ASSERT_EQ(sh("rm -r " + quoted(c.folder() / "Project")), 0);
  EXPECT_TRUE(eventually([&] { return !sees(on_c, "Project"); }, 30s));
  bool left = false;
  EXPECT_TRUE(eventually([&] {
    const auto drained = appshared::requests::drain(appshared::container::PathLayout(third.container()).requests(),
                                                    std::chrono::system_clock::now());
    left = left || std::ranges::find(drained, appshared::requests::FinderRequest{appshared::requests::Notice{
                                                  appshared::requests::ExtensionNotice::MemberLeftShare}}) != drained.end();
    return left;
  }, 30s)) << "the member's app was not told that the owner keeps the folder";
  // Once the member's device has handed everything over, the server holds all of the owner's files and none
  // is in the owner's trash (as the owner's own core sees it after a sync); both devices of the owner show them.
  ASSERT_TRUE(eventually([&] { auto s = c.client().wait_for_stabilization(1s); return s && *s; }, 30s));
  {
    auto member = fileprovider::testing::open_app_core(third, *member_kek);
    ASSERT_NE(member, nullptr);
    ASSERT_TRUE(eventually([&] {
      auto ops = member->pending_ops(std::nullopt);
      return ops && std::ranges::none_of(*ops, [](const records::CorePendingOp& op) {
               return op.state == records::CoreOpState::Queued || op.state == records::CoreOpState::Uploading ||
                      op.state == records::CoreOpState::Committing;
             });
    }, 30s)) << "the member's removal was never sent";
  }
  {
    auto owner = fileprovider::testing::open_app_core(devices_.first, *a_kek_);
    ASSERT_NE(owner, nullptr);
    ASSERT_TRUE(owner->sync_all());
    auto root = owner->root_item();
    ASSERT_TRUE(root && *root);
    std::optional<records::CoreItem> project;
    for (const auto& item : owner->children((**root).id).value_or(std::vector<records::CoreItem>{})) {
      if (item.name == "Project") project = item;
    }
    ASSERT_TRUE(project) << "the owner's shared folder is gone";
    EXPECT_EQ(owner->children(project->id).value_or(std::vector<records::CoreItem>{}).size(),
              static_cast<std::size_t>(kFiles + 1));
    const auto trashed = owner->trash_all();
    ASSERT_TRUE(trashed) << trashed.error().describe();
    EXPECT_TRUE(trashed->empty()) << trashed->size() << " of the owner's items are in the owner's trash";
  }
  for (auto* folder : {&on_a_, &on_b_}) {
    EXPECT_TRUE(eventually([&] { return count(*folder, "Project") == kFiles + 1 && sees(*folder, "Project/Sub/diep.txt"); }, 30s))
        << count(*folder, "Project") << " entries left of the owner's folder";
    EXPECT_EQ(folder->read("Project/f3.txt"), std::optional<std::string>("3"));
  }
  EXPECT_TRUE(on_a_.list(std::string(platform::fuse::kTrashFolder)).value_or(std::vector<std::string>{}).empty());
}

}  // namespace
}  // namespace kestrove::fileprovider::control
