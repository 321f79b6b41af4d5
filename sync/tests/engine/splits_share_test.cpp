// "Share this folder" end to end over the loopback server: the folder becomes a unit of its own on the server,
// its mount point takes the folder's place and name, its children live in the new unit, and a second device of
// the account ends up with the same trees. Also the unit step against the server: an id someone else holds
// fails the split, and our own unit that a lost reply left behind is found and used.
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "engine/splits_share_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

std::int64_t insert_split(Engine& engine, const model::ItemId& folder, const core::Id16& new_unit) {
  auto split_id = engine.with_tx([&](store::WriteTx& tx) {
    return store::tables::insert_split(tx, SplitRow::make(folder, new_unit, {'b', 'r', 'o', 'n'}, engine.now_ms()));
  });
  EXPECT_TRUE(split_id.has_value());
  return split_id.value_or(0);
}

TEST_F(ShareFolderTest, ASharedFolderBecomesAUnitAndTheOtherDeviceSeesTheSameTree) {
  const core::Id16 folder = make_source();
  auto shared = make_shareable(*a_, {unit(), folder});
  ASSERT_TRUE(shared.has_value()) << shared.error().message();
  const core::Id16 new_unit = *shared;
  // The request made the unit and queued the mount point, but moved nothing yet.
  EXPECT_TRUE(listed_on_server(*a_, new_unit));
  const auto split_id = split_id_of(*a_, new_unit);
  EXPECT_EQ(tree(*a_, new_unit), (Tree{{"", Entry{2, std::nullopt}}}));

  // The split passes carry it on: a pass that queued work is followed by a push and a pull, until one queues
  // nothing.
  push_and_pull(*a_);
  EXPECT_LT(drive_passes(*a_), 12);
  auto row = a_->with_read([&](store::Connection& c) { return store::tables::get_split(c, split_id); });
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->state, "done");
  expect_shared(*a_, a_device_, new_unit);
  EXPECT_EQ(open_ops(*a_), 0u);

  pull_everything(*b_);
  expect_shared(*b_, b_device_, new_unit);
  EXPECT_EQ(tree(*b_, unit()), tree(*a_, unit()));
  const auto a_root = root_row(*a_, new_unit);
  const auto b_root = root_row(*b_, new_unit);
  ASSERT_TRUE(a_root && b_root);
  EXPECT_EQ(b_root->node_id, a_root->node_id);
}

TEST_F(ShareFolderTest, AUnitIdSomeoneElseHoldsFailsTheSplitBeforeAnythingIsQueued) {
  kestrove::test::TestChain other{62, "ander@example.test"};
  harness_.serve(other);
  const core::Id16 folder = make_source();
  const auto split_id = insert_split(*a_, {unit(), folder}, other.folder());
  const auto before = open_ops(*a_);

  EXPECT_EQ(drive(*a_, split_id), (SplitState{SplitState::Failed{std::string(kSplitUnitFailed)}}));
  EXPECT_EQ(open_ops(*a_), before);
  EXPECT_FALSE(listed_on_server(*a_, other.folder()));
  EXPECT_EQ(tree(*a_, unit()).count("/bron"), 1u);
  EXPECT_EQ(a_log_.field_of("eenheid niet te maken", "split_id").value_or(""), std::to_string(split_id));
}

TEST_F(ShareFolderTest, OurOwnUnitLeftByALostReplyIsFoundAndUsed) {
  const core::Id16 folder = make_source();
  const core::Id16 new_unit = core::Id16::random(core::system_random());
  // Device B made the unit (as A's lost request would have) and A never heard of it.
  SplitRow made = SplitRow::make({unit(), folder}, new_unit, {'b', 'r', 'o', 'n'}, 0);
  ASSERT_TRUE(make_split_unit(*b_, made).has_value());
  ASSERT_TRUE(listed_on_server(*a_, new_unit));
  const auto b_root = root_row(*b_, new_unit);
  ASSERT_TRUE(b_root.has_value());
  auto units_before = a_->api().list_folders();
  ASSERT_TRUE(units_before.has_value());

  const auto split_id = insert_split(*a_, {unit(), folder}, new_unit);
  EXPECT_EQ(drive(*a_, split_id), SplitState{SplitState::Done{}});
  auto units_after = a_->api().list_folders();
  ASSERT_TRUE(units_after.has_value());
  EXPECT_EQ(units_after->size(), units_before->size());
  const auto a_root = root_row(*a_, new_unit);
  ASSERT_TRUE(a_root.has_value());
  EXPECT_EQ(a_root->node_id, b_root->node_id);
  expect_shared(*a_, a_device_, new_unit);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
