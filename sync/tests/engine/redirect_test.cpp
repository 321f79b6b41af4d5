// Pointing a unit's open operations from one node id at another (a conflict copy's node, or the fresh id of a
// copy whose id was taken): every operation that moves must keep a node key that opens for the node it now
// names, whatever effective node it still carries, and lose a block plan sealed for the node it left.
#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/core/node.h"
#include "kestrove/test/ids.h"

#include "engine/harness.h"
#include "engine/owned_unit.h"
#include "engine/push/claim.h"
#include "engine/push/push_plan_blocks.h"
#include "engine/push/settle.h"
#include "store/outbox/chunks.h"
#include "store/model/outbox_row.h"
#include "store/outbox/tables.h"

namespace kestrove::sync::engine::test {
namespace {

using kestrove::test::id;

class RedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_.serve(chain_);
    const Account& owner = harness_.adopt(chain_.owner());
    Device& device = harness_.add_device(owner);
    auto opened = harness_.open(device);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
    unit_ = chain_.folder();
    auto [row, info, state] = owned_unit(chain_, owner, root_);
    store_owned_unit(*engine_, row, root_);
  }

  // A queued modify of `from` whose key is wrapped for `wrapped_for`, with `effective` as its effective node and
  // a stored plan of two blocks.
  outbox::OutboxRow queue(const core::Id16& wrapped_for, std::optional<core::Id16> effective) {
    auto& random = core::system_random();
    const auto key = core::NodeKey::generate(random);
    auto row = outbox::OutboxRow::make(unit_, from_, outbox::OpKind::Modify, 1000);
    row.name = std::vector<std::uint8_t>{'a'};
    row.parent_id = root_;
    row.spool_name = "tmp-0000000000000000000000000000000" + std::to_string(++spooled_);
    row.wrapped_node_key =
        core::node::wrap_node_key(key.key.view(), chain_.ring().current(), unit_, wrapped_for, random);
    row.wrap_generation = chain_.generation();
    row.effective_node_id = effective;
    auto stored = engine_->with_tx([&](store::WriteTx& tx) -> Result<std::int64_t> {
      auto op_id = outbox::insert_outbox(tx, row);
      if (!op_id) return op_id;
      const std::vector<std::pair<std::array<std::uint8_t, 32>, std::uint32_t>> plan{{{1}, 10}, {{2}, 10}};
      if (auto put = outbox::replace_upload_chunks(tx, *op_id, plan); !put) {
        return std::unexpected(put.error());
      }
      return op_id;
    });
    EXPECT_TRUE(stored.has_value()) << stored.error().message();
    row.op_id = stored.value_or(0);
    return row;
  }

  outbox::OutboxRow stored(std::int64_t op_id) {
    auto row = engine_->with_read([&](store::Connection& c) { return outbox::get_outbox(c, op_id); });
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? **row : outbox::OutboxRow{};
  }
  std::size_t plan_size(std::int64_t op_id) {
    auto rows = engine_->with_read([&](store::Connection& c) { return outbox::upload_chunks(c, op_id); });
    EXPECT_TRUE(rows.has_value());
    return rows ? rows->size() : 0;
  }

  kestrove::test::TestChain chain_{17};
  Harness harness_;
  std::shared_ptr<Engine> engine_;
  core::Id16 unit_;
  int spooled_ = 0;
  const core::Id16 root_ = id(0x40);
  const core::Id16 from_ = id(0x50);
  const core::Id16 to_ = id(0x51);
  const core::Id16 elsewhere_ = id(0x52);
};

TEST_F(RedirectTest, MovedOperationsKeepTheirKeyOpeningForTheNewNode) {
  struct Case {
    std::string_view label;
    core::Id16 wrapped_for;
    std::optional<core::Id16> effective;
    bool key_moves;  // the same key opens for `to` afterwards
    bool plan_kept;  // blocks not sealed for `from` stay planned
  };
  const Case cases[] = {
      {"wrapped for its node", from_, std::nullopt, true, false},
      {"wrapped for its node, effective on it too", from_, from_, true, false},
      {"wrapped for another effective node", elsewhere_, elsewhere_, true, true},
      {"opens under no id", elsewhere_, std::nullopt, false, true},
  };
  std::vector<outbox::OutboxRow> rows;
  for (const auto& c : cases) rows.push_back(queue(c.wrapped_for, c.effective));
  const auto beyond = queue(from_, std::nullopt);

  auto moved = engine_->with_tx(
      [&](store::WriteTx& tx) { return redirect_ops_in(tx, &chain_.ring(), unit_, from_, to_, beyond.op_id, 0); });
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(*moved, std::size(cases));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    const auto now = stored(rows[i].op_id);
    EXPECT_EQ(now.node_id, to_);
    EXPECT_EQ(now.effective_node_id, c.effective);
    auto after = core::node::unwrap_node_key(chain_.ring(), unit_, to_, *now.wrapped_node_key);
    ASSERT_EQ(after.has_value(), c.key_moves);
    if (c.key_moves) {
      auto before = core::node::unwrap_node_key(chain_.ring(), unit_, c.wrapped_for, *rows[i].wrapped_node_key);
      ASSERT_TRUE(before.has_value());
      EXPECT_TRUE(std::ranges::equal(before->second.key.view(), after->second.key.view()));
    } else {
      EXPECT_EQ(now.wrapped_node_key, rows[i].wrapped_node_key);
    }
    EXPECT_EQ(plan_size(now.op_id), c.plan_kept ? 2u : 0u);
  }
  // At the bound nothing moves.
  EXPECT_EQ(stored(beyond.op_id).node_id, from_);
  EXPECT_EQ(stored(beyond.op_id).wrapped_node_key, beyond.wrapped_node_key);
  EXPECT_EQ(plan_size(beyond.op_id), 2u);
}

// A round that lands an operation on another effective node (a recreation called off because the old id is live
// again, after a kill left the key made for the new id): the key still opens for a node the row names.
TEST_F(RedirectTest, ANewEffectiveNodeKeepsTheOperationsKeyOpening) {
  struct Case {
    std::string_view label;
    core::Id16 wrapped_for;
    std::optional<core::Id16> effective;
    core::Id16 next;
    bool rewrapped;  // the stored key changed (the same key, wrapped for `next`)
  };
  const Case cases[] = {
      {"made for a recreation, back on its own node", elsewhere_, elsewhere_, from_, true},
      {"made for a recreation, on to another", elsewhere_, elsewhere_, to_, true},
      {"wrapped for its node", from_, std::nullopt, to_, false},
      {"wrapped for the new effective node", to_, elsewhere_, to_, false},
  };
  std::vector<outbox::OutboxRow> rows;
  std::vector<EffectiveNode> entries;
  for (const auto& c : cases) {
    rows.push_back(queue(c.wrapped_for, c.effective));
    entries.push_back(EffectiveNode{c.next, rows.back().op_id, 0});
  }
  ASSERT_TRUE(write_effective(*engine_, chain_.ring(), entries).has_value());

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.label);
    const auto now = stored(rows[i].op_id);
    EXPECT_EQ(now.effective_node_id, c.next);
    auto opened = push::op_key(chain_.ring(), now);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    auto before = core::node::unwrap_node_key(chain_.ring(), unit_, c.wrapped_for, *rows[i].wrapped_node_key);
    ASSERT_TRUE(before.has_value());
    EXPECT_TRUE(std::ranges::equal(before->second.key.view(), (*opened)->key.view()));
    EXPECT_EQ(now.wrapped_node_key != rows[i].wrapped_node_key, c.rewrapped);
  }
}

}  // namespace
}  // namespace kestrove::sync::engine::test
