// What sharing a folder leaves in the trash: the emptied folder and the old nodes of its children are not the
// user's trash, on the device that shared it nor on the account's other device that learns the split from the
// chains; what the user threw away, inside the folder before it was shared or beside it, stays listed.
#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/sync/cancel.h"
#include "kestrove/sync/intake.h"
#include "kestrove/sync/items.h"
#include "kestrove/sync/moves.h"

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

// The folder being shared is thrown away right after a file in it was edited and the file's move into the new
// unit was refused (its edit still on its way): the folder takes the edited file along into the trash, on both
// devices, and the file comes back from there with the edit.
TEST_F(ShareTrashTest, AnEditInAFolderThrownAwayWhileItIsSharedStaysInTheTrash) {
  const core::Id16 folder = make_source();
  auto shared = make_shareable(*a_, {unit(), folder});
  ASSERT_TRUE(shared.has_value()) << shared.error().message();
  auto children = a_->with_read([&](store::Connection& c) { return store::tables::live_children(c, unit(), folder); });
  ASSERT_TRUE(children.has_value());
  std::optional<store::tables::NodeRow> file;
  for (const auto& child : *children) {
    if (std::string(child.name.begin(), child.name.end()) == "een.txt") file = child;
  }
  ASSERT_TRUE(file.has_value());
  const model::ItemId edited{unit(), file->node_id};
  const std::string edit = "de bewerking die de gebruiker zag slagen";
  const auto source = a_device_.home->path() / "bron-bestanden" / "bewerkt";
  std::ofstream(source, std::ios::binary | std::ios::trunc) << edit;
  auto measured = content_hash_of_file(*a_, source);
  ASSERT_TRUE(measured.has_value()) << measured.error().message();
  auto modified = modify_file(*a_, edited, file->version, source);
  ASSERT_TRUE(modified.has_value()) << modified.error().message();

  auto top = root_row(*a_, *shared);
  ASSERT_TRUE(top.has_value());
  const core::CancelFlag never;
  auto moved = move_across(*a_, edited, {*shared, top->node_id}, std::nullopt, never, engine_content_fetch(*a_));
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().kind(), SyncError::Kind::Busy);
  throw_away({unit(), folder});
  push_and_pull(*a_);
  drive_passes(*a_);
  pull_everything(*b_);

  for (Engine* engine : {a_.get(), b_.get()}) {
    SCOPED_TRACE(engine == a_.get() ? "the sharing device" : "the account's other device");
    auto trashed = trash_all(*engine);
    ASSERT_TRUE(trashed.has_value()) << trashed.error().message();
    const auto listed = std::ranges::find(*trashed, edited.node_id, [](const Item& item) { return item.id.node_id; });
    ASSERT_NE(listed, trashed->end()) << "the edited file is not in the trash";
    EXPECT_EQ(listed->name, "een.txt");
    EXPECT_EQ(listed->content_hash, measured->content_hash);
  }
  auto restored = restore(*b_, edited);
  ASSERT_TRUE(restored.has_value()) << restored.error().message();
  push_and_pull(*b_);
  pull_everything(*a_);
  for (auto [engine, device] : {std::tuple{a_.get(), &a_device_}, std::tuple{b_.get(), &b_device_}}) {
    SCOPED_TRACE(engine == a_.get() ? "the sharing device" : "the account's other device");
    std::vector<std::string> live;
    for (const auto& each : local_units(*engine)) {
      for (const auto& [name, bytes] : files(*engine, *device, each)) {
        if (bytes == edit) live.push_back(name);
      }
    }
    EXPECT_EQ(live, std::vector<std::string>{"een.txt"});
  }
}

}  // namespace
}  // namespace kestrove::sync::engine::test
