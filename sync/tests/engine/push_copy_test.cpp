// A copy from another unit whose node id the target unit already has, pushed end to end on the loopback server:
// its content comes over from the source unit and it lands as a new node under a fresh id, leaving the node that
// had the id as it was. A copy whose source version is gone fails with a text that says so.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "kestrove/client/api/blocks.h"
#include "kestrove/client/pins.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/node.h"
#include "kestrove/sync/cancel.h"

#include "engine/copy_units_fixture.h"
#include "engine/fetch/fetch.h"
#include "engine/harness.h"
#include "engine/owner/owner.h"
#include "engine/pull/pull.h"
#include "engine/push/push.h"
#include "engine/push/upload_prepare.h"
#include "store/outbox/tables.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
using model::FolderStatus;
using model::OpResult;

constexpr std::string_view kFreshIdMessage = "B6: het id staat al in het doel; een vers id en de oude weg";

// The device belongs to the owner of the target unit and is an editor of the source unit; the target holds
// "oud.txt" under the copy's id.
class PushCopyTest : public CopyUnitsTest {
 protected:
  PushCopyTest() : CopyUnitsTest(51, 52) {}

  void SetUp() override {
    serve(true);
    engine_ = open_editor(device_, log_);
    ASSERT_TRUE(engine_ != nullptr);
  }

  std::optional<tables::NodeRow> node(const core::Id16& unit, const core::Id16& id) {
    auto row = engine_->with_read([&](store::Connection& c) { return tables::get_node(c, unit, id); });
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }

  // Queues the copy of the source's file into the target under its source node id, at `version` of the source.
  std::int64_t queue_copy(std::int64_t version) {
    auto op = engine_->with_tx([&](store::WriteTx& tx) { return outbox::insert_outbox(tx, copy_row(version)); });
    EXPECT_TRUE(op.has_value());
    return op.value_or(0);
  }

  std::string content(const core::Id16& id) { return CopyUnitsTest::content(*engine_, device_, id); }

  Device& device_ = harness_.add_chain_device(owner_, target_.owner_device());
  EventLog log_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(PushCopyTest, ACopyOntoATakenIdLandsAsANewNodeWithTheSourcesContent) {
  const auto in_source = node(source(), taken_);
  ASSERT_TRUE(in_source.has_value());
  const auto old = node(target(), taken_);
  ASSERT_TRUE(old.has_value());
  const std::int64_t op = queue_copy(static_cast<std::int64_t>(in_source->version));

  auto report = push_with(*engine_, target(), false);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->status, FolderStatus::ok());
  ASSERT_EQ(report->outcomes.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<OpResult::Done>(report->outcomes[0].result.value));
  EXPECT_EQ(log_.field_of(kFreshIdMessage, "op_id"), std::to_string(op));

  auto row = engine_->with_read([&](store::Connection& c) { return outbox::get_outbox(c, op); });
  ASSERT_TRUE(row.has_value() && row->has_value());
  const core::Id16 fresh = (*row)->node_id;
  EXPECT_NE(fresh, taken_);
  EXPECT_FALSE((*row)->source.has_value());

  // The node that had the id is untouched; the copy is a node of its own with the source's bytes.
  const auto still = node(target(), taken_);
  ASSERT_TRUE(still.has_value());
  EXPECT_EQ(still->version, old->version);
  EXPECT_EQ(std::string(still->name.begin(), still->name.end()), "oud.txt");
  EXPECT_EQ(content(taken_), kOld);
  const auto copy = node(target(), fresh);
  ASSERT_TRUE(copy.has_value());
  EXPECT_EQ(std::string(copy->name.begin(), copy->name.end()), "foto.jpg");
  EXPECT_EQ(copy->parent_id, target_root_);
  EXPECT_EQ(content(fresh), kPhoto);

  // Nothing is left over for a next push.
  auto again = push_with(*engine_, target(), false);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->outcomes.empty());
}

TEST_F(PushCopyTest, ACopyWhoseSourceVersionIsGoneFailsAndLeavesTheTakenNode) {
  const auto old = node(target(), taken_);
  ASSERT_TRUE(old.has_value());
  const std::int64_t op = queue_copy(999);

  auto report = push_with(*engine_, target(), false);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  ASSERT_EQ(report->outcomes.size(), 1u);
  EXPECT_EQ(report->outcomes[0].result, OpResult{OpResult::Failed{std::string(kCopyGone)}});
  EXPECT_FALSE(log_.field_of(kFreshIdMessage, "op_id").has_value());
  auto row = engine_->with_read([&](store::Connection& c) { return outbox::get_outbox(c, op); });
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->state, outbox::OpState::Failed);
  EXPECT_EQ(node(target(), taken_)->version, old->version);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
