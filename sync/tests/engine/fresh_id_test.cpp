// A copy from another unit that lands on a node id the target unit already has moves to a fresh id with a fresh
// key, and the open operations queued behind it on the copy follow it there. Their node keys were wrapped for
// the old id: end to end on the loopback server, a later edit of the copy must still land, under a key that
// opens for the fresh id, and a second device of the account must read the edited bytes. Also when the edit was
// resolved onto the old id in an earlier push that did not commit, so that it still carries that id as its
// effective node.
#include <array>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/api/blocks.h"
#include "kestrove/client/pins.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/node.h"
#include "kestrove/sync/cancel.h"

#include "engine/copy_units_fixture.h"
#include "engine/fetch/fetch.h"
#include "engine/harness.h"
#include "engine/intake/intake.h"
#include "engine/owner/owner.h"
#include "engine/pull/pull.h"
#include "engine/push/push.h"
#include "spool.h"
#include "store/outbox/chunks.h"
#include "store/outbox/tables.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
using model::FolderStatus;
using model::OpResult;

constexpr std::string_view kFreshIdMessage = "B6: het id staat al in het doel; een vers id en de oude weg";

// Device A belongs to the owner of the target unit and is an editor of the source unit; device B is a second
// device of the same owner that only reads the target.
class FreshIdTest : public CopyUnitsTest {
 protected:
  // A's push of the target unit lands the copy and the edit behind it, both done.
  void expect_both_done(bool user) {
    auto report = push_with(*a_, target(), user);
    ASSERT_TRUE(report.has_value()) << report.error().message();
    EXPECT_EQ(report->status, FolderStatus::ok());
    ASSERT_EQ(report->outcomes.size(), 2u);
    for (const auto& outcome : report->outcomes) {
      EXPECT_TRUE(std::holds_alternative<OpResult::Done>(outcome.result.value))
          << "op " << outcome.op_id << ": " << model::encode_outcome_at(outcome.result, 0, 0);
    }
  }
  FreshIdTest() : CopyUnitsTest(53, 54) {}

  // Whether the target holds "oud.txt" under the copy's id from the start.
  virtual bool taken_at_start() const { return true; }

  void SetUp() override {
    serve(taken_at_start());
    a_ = open_editor(a_device_, log_);
    ASSERT_TRUE(a_ != nullptr);
    auto b = harness_.open(b_device_);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    b_ = *b;
  }

  static constexpr std::string_view kEdited = "de foto, daarna bijgewerkt";

  outbox::OutboxRow stored(std::int64_t op_id) {
    auto row = a_->with_read([&](store::Connection& c) { return outbox::get_outbox(c, op_id); });
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? **row : outbox::OutboxRow{};
  }

  // Queues the copy of the source's file into the target under its source node id, as a move between units
  // queues it, at the source's current version.
  std::int64_t queue_copy(bool with_plan = false) {
    auto in_source = a_->with_read([&](store::Connection& c) { return tables::get_node(c, source(), taken_); });
    EXPECT_TRUE(in_source.has_value() && in_source->has_value());
    const auto version = in_source && *in_source ? static_cast<std::int64_t>((*in_source)->version) : 0;
    const auto row = copy_row(version);
    auto op = a_->with_tx([&](store::WriteTx& tx) { return outbox::insert_outbox(tx, row); });
    EXPECT_TRUE(op.has_value());
    if (op && with_plan) {
      // The source's blocks, to be adopted: the content is one block.
      auto held = a_->with_read([&](store::Connection& c) {
        return tables::get_version(c, source(), taken_, static_cast<std::uint64_t>(version));
      });
      EXPECT_TRUE(held.has_value() && held->has_value());
      if (held && *held) {
        EXPECT_EQ((*held)->chunk_ids.size(), 1u);
        std::vector<std::pair<std::array<std::uint8_t, 32>, std::uint32_t>> plan;
        for (const auto& block : (*held)->chunk_ids)
          plan.emplace_back(block, static_cast<std::uint32_t>(kPhoto.size()));
        EXPECT_TRUE(
            a_->with_tx([&](store::WriteTx& tx) { return outbox::replace_upload_chunks(tx, *op, plan); }));
      }
    }
    return op.value_or(0);
  }

  // Queues on `engine` a create of "oud.txt" under the copy's id, as another device whose move landed first.
  std::int64_t queue_taker(Engine& engine, const Device& device) {
    const auto path = device.home->path() / "oud.txt";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << kOld;
    auto spooled = spool_checked(engine, path);
    EXPECT_TRUE(spooled.has_value()) << spooled.error().message();
    if (!spooled) return 0;
    auto& random = core::system_random();
    auto row = outbox::OutboxRow::make(target(), taken_, outbox::OpKind::CreateFile, harness_.clock()->now_ms());
    row.parent_id = target_root_;
    row.name = std::vector<std::uint8_t>{'o', 'u', 'd', '.', 't', 'x', 't'};
    row.spool_name = spool::final_name(spooled->copy.suffix);
    row.content_hash = spooled->copy.content_hash;
    row.size = spooled->copy.size;
    row.modified_ms = spooled->modified_ms;
    const auto key = core::NodeKey::generate(random);
    row.wrapped_node_key =
        core::node::wrap_node_key(key.key.view(), target_.ring().current(), target(), taken_, random);
    row.wrap_generation = target_.ring().generation();
    auto op = insert_with_spool(engine, row, spooled->copy.suffix);
    EXPECT_TRUE(op.has_value()) << op.error().message();
    return op.value_or(0);
  }

  // Queues new content for the copy behind its create, as an edit of an item whose create is still open is
  // queued beside it: the create's node id, name, parent and node key (wrapped for the create's node id).
  std::int64_t queue_edit(const outbox::OutboxRow& create, std::string_view bytes) {
    const auto path = a_device_.home->path() / "bewerkt.jpg";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    auto spooled = spool_checked(*a_, path);
    EXPECT_TRUE(spooled.has_value()) << spooled.error().message();
    if (!spooled) return 0;
    auto row = outbox::OutboxRow::make(target(), create.node_id, outbox::OpKind::Modify, harness_.clock()->now_ms());
    row.parent_id = create.parent_id;
    row.name = create.name;
    row.base_content_hash = create.content_hash;
    row.spool_name = spool::final_name(spooled->copy.suffix);
    row.content_hash = spooled->copy.content_hash;
    row.size = spooled->copy.size;
    row.modified_ms = spooled->modified_ms;
    row.wrapped_node_key = create.wrapped_node_key;
    row.wrap_generation = create.wrap_generation;
    auto op = insert_with_spool(*a_, row, spooled->copy.suffix);
    EXPECT_TRUE(op.has_value()) << op.error().message();
    return op.value_or(0);
  }

  Device& a_device_ = harness_.add_chain_device(owner_, target_.owner_device());
  Device& b_device_ = harness_.add_device(owner_);
  EventLog log_;
  std::shared_ptr<Engine> a_;
  std::shared_ptr<Engine> b_;
};

TEST_F(FreshIdTest, AnEditQueuedBehindTheCopyFollowsItToTheFreshIdAndLandsReadable) {
  const std::int64_t copy = queue_copy();
  const std::int64_t edit = queue_edit(stored(copy), kEdited);
  ASSERT_NE(edit, 0);

  ASSERT_NO_FATAL_FAILURE(expect_both_done(false));
  EXPECT_EQ(log_.field_of(kFreshIdMessage, "op_id"), std::to_string(copy));

  // Both operations name the fresh id, and the edit's key opens for it.
  const core::Id16 fresh = stored(copy).node_id;
  EXPECT_NE(fresh, taken_);
  const auto edited = stored(edit);
  EXPECT_EQ(edited.node_id, fresh);
  ASSERT_TRUE(edited.wrapped_node_key.has_value());
  EXPECT_TRUE(core::node::unwrap_node_key(target_.ring(), target(), fresh, *edited.wrapped_node_key).has_value());

  // Another device of the account sees the copy under the fresh id with the edited bytes, and the node that had
  // the id as it was.
  (void)pull_all(*b_);  // B learns the account's units; the source, whose owner it never confirmed, may refuse
  auto pulled = pull_with(*b_, target(), PullOptions{.ignore_retry_wait = true});
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  EXPECT_EQ(pulled->status, FolderStatus::ok());
  auto on_b = b_->with_read([&](store::Connection& c) { return tables::get_node(c, target(), fresh); });
  ASSERT_TRUE(on_b.has_value() && on_b->has_value());
  EXPECT_EQ(std::string((*on_b)->name.begin(), (*on_b)->name.end()), "foto.jpg");
  EXPECT_EQ(content(*b_, b_device_, fresh), kEdited);
  EXPECT_EQ(content(*b_, b_device_, taken_), kOld);

  auto again = push_with(*a_, target(), false);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_TRUE(again->outcomes.empty());
}

// The copy's id is free when A first pushes, so both operations are resolved onto it and carry it as their
// effective node; the commit is refused for now. Meanwhile B lands "oud.txt" under that id. A's next push moves
// the copy to a fresh id, and the edit, which still carries the old id as its effective node, must follow with a
// key that opens for the fresh id once its effective node is written anew.
class FreshIdLaterTest : public FreshIdTest {
 protected:
  bool taken_at_start() const override { return false; }
};

TEST_F(FreshIdLaterTest, AnEditResolvedBeforeTheIdWasTakenStillLandsOnTheFreshId) {
  const std::int64_t copy = queue_copy(true);
  const std::int64_t edit = queue_edit(stored(copy), kEdited);
  ASSERT_NE(edit, 0);
  // The source's link list is out for now: the copy waits before its blocks are adopted, its source kept.
  harness_.server().fail_next("GET", "/api/v1/folders/" + source().to_uuid_text() + "/links", 503, "unavailable");
  auto refused = push_with(*a_, target(), true);
  ASSERT_TRUE(refused.has_value()) << refused.error().message();
  EXPECT_NE(refused->status, FolderStatus::ok());
  ASSERT_EQ(stored(edit).effective_node_id, taken_) << "the first push resolved the edit onto the copy's id";
  EXPECT_EQ(stored(edit).state, outbox::OpState::Queued);
  EXPECT_TRUE(stored(copy).source.has_value());

  (void)pull_all(*b_);
  ASSERT_NE(queue_taker(*b_, b_device_), 0);
  auto taken = push_with(*b_, target(), true);
  ASSERT_TRUE(taken.has_value()) << taken.error().message();
  ASSERT_EQ(taken->outcomes.size(), 1u);
  ASSERT_TRUE(std::holds_alternative<OpResult::Done>(taken->outcomes[0].result.value));

  ASSERT_NO_FATAL_FAILURE(expect_both_done(true));
  const core::Id16 fresh = stored(copy).node_id;
  EXPECT_NE(fresh, taken_);
  EXPECT_EQ(stored(edit).node_id, fresh);

  auto pulled = pull_with(*b_, target(), PullOptions{.ignore_retry_wait = true});
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  EXPECT_EQ(content(*b_, b_device_, fresh), kEdited);
  EXPECT_EQ(content(*b_, b_device_, taken_), kOld);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
