// What sharing a folder leaves in the trash: the emptied folder and the old nodes of its children are not the
// user's trash, on the device that shared it nor on the account's other device that learns the split from the
// chains; what the user threw away, inside the folder before it was shared or beside it, stays listed.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/sync/intake.h"
#include "kestrove/sync/items.h"

#include "engine/splits_share_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

class ShareTrashTest : public ShareFolderTest {
 protected:
  void throw_away(const model::ItemId& item) {
    auto row = a_->with_read([&](store::Connection& c) { return store::tables::get_node(c, item.folder_id, item.node_id); });
    ASSERT_TRUE(row.has_value() && row->has_value());
    auto ops = delete_tree(*a_, item, (*row)->version);
    ASSERT_TRUE(ops.has_value()) << ops.error().message();
  }
  static std::vector<std::string> sorted_names(const Result<std::vector<Item>>& items) {
    EXPECT_TRUE(items.has_value()) << items.error().message();
    std::vector<std::string> names;
    for (const auto& item : items.value_or(std::vector<Item>{})) names.push_back(item.name);
    std::ranges::sort(names);
    return names;
  }
};

TEST_F(ShareTrashTest, SharingLeavesNothingOfTheFolderInTheTrashOfEitherDevice) {
  const core::Id16 folder = make_source();
  // Thrown away before the share: a file inside the folder, and a folder with a file beside it.
  add_file({unit(), folder}, "oud.txt", "weggegooid voor het delen");
  auto beside = create_folder(*a_, root(), "weg");
  ASSERT_TRUE(beside.has_value()) << beside.error().message();
  const core::Id16 beside_node = node_of(*a_, *beside);
  add_file({unit(), beside_node}, "los.txt", "ook weg");
  push_and_pull(*a_);
  auto old_file = a_->with_read([&](store::Connection& c) { return store::tables::live_children(c, unit(), folder); });
  ASSERT_TRUE(old_file.has_value());
  for (const auto& child : *old_file) {
    if (std::string(child.name.begin(), child.name.end()) == "oud.txt") throw_away({unit(), child.node_id});
  }
  throw_away({unit(), beside_node});
  contents_.erase("oud.txt");
  contents_.erase("los.txt");
  push_and_pull(*a_);
  pull_everything(*b_);
  const std::vector<std::string> thrown{"los.txt", "oud.txt", "weg"};
  ASSERT_EQ(sorted_names(trash_all(*a_)), thrown);

  auto shared = make_shareable(*a_, {unit(), folder});
  ASSERT_TRUE(shared.has_value()) << shared.error().message();
  push_and_pull(*a_);
  EXPECT_LT(drive_passes(*a_), 12);
  pull_everything(*b_);

  for (Engine* engine : {a_.get(), b_.get()}) {
    SCOPED_TRACE(engine == a_.get() ? "the sharing device" : "the account's other device");
    EXPECT_EQ(sorted_names(trash_all(*engine)), thrown);
    EXPECT_EQ(sorted_names(trash(*engine, unit())), thrown);
    EXPECT_EQ(sorted_names(trash(*engine, *shared)), std::vector<std::string>{});
  }
  // The content is in the tree once: in the shared unit, under the mount point that took the folder's place.
  expect_shared(*a_, a_device_, *shared);
  expect_shared(*b_, b_device_, *shared);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
