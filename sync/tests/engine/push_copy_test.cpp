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
#include "kestrove/sync/engine/fetch.h"
#include "kestrove/sync/engine/owner.h"
#include "kestrove/sync/engine/pull.h"
#include "kestrove/sync/engine/push.h"
#include "kestrove/sync/engine/upload_prepare.h"
#include "kestrove/sync/outbox/tables.h"
#include "kestrove/sync/store/tables/nodes.h"

#include "engine/harness.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
using model::FolderStatus;
using model::OpResult;

constexpr std::string_view kFreshIdMessage = "B6: het id staat al in het doel; een vers id en de oude weg";

// The device belongs to the owner of the target unit and is an editor of the source unit (another account's).
// The source holds "foto.jpg" as node `taken_`; the target holds "oud.txt" under that same node id.
class PushCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    target_.add_folder_node(target_.owner_device(), target_root_, "doel");
    target_.add_file(target_.owner_device(), taken_, "oud.txt", target_root_, as_bytes(kOld));
    source_.add_folder_node(source_.owner_device(), source_root_, "bron");
    source_.add_file(source_.owner_device(), taken_, "foto.jpg", source_root_, as_bytes(kPhoto));
    source_.add_member(target_.owner(), core::Role::Editor);
    harness_.serve(target_);
    harness_.serve(source_);
    for (auto* chain : {&target_, &source_}) {
      auto api = kestrove::test::api_for(harness_.server(), chain->owner_device());
      ASSERT_TRUE(api.has_value());
      for (const auto& [block, bytes] : chain->blocks()) {
        ASSERT_TRUE(client::api::put_block(*api, chain->folder(), block, bytes).has_value());
      }
    }
    auto opened = harness_.open(device_, {.events = log_.sink()});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
    (void)pull_all(*engine_);
    auto confirmed = confirm_owner(*engine_, source(), client::fingerprint_of(source_.owner().keys));
    ASSERT_TRUE(confirmed.has_value()) << confirmed.error().message();
    for (const auto& pulled : pull_all(*engine_)) ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  }

  static constexpr std::string_view kOld = "de oude inhoud";
  static constexpr std::string_view kPhoto = "de foto uit de andere eenheid";
  static core::Bytes as_bytes(std::string_view text) { return core::Bytes(text.begin(), text.end()); }

  const core::Id16& target() const { return target_.folder(); }
  const core::Id16& source() const { return source_.folder(); }

  std::optional<tables::NodeRow> node(const core::Id16& unit, const core::Id16& id) {
    auto row = engine_->store().with_read([&](store::Connection& c) { return tables::get_node(c, unit, id); });
    EXPECT_TRUE(row.has_value());
    return row ? *row : std::nullopt;
  }

  // Queues the copy of the source's file into the target under its source node id, as a move between units
  // queues it, at `version` of the source.
  std::int64_t queue_copy(std::int64_t version) {
    auto& random = core::system_random();
    auto row = outbox::OutboxRow::make(target(), taken_, outbox::OpKind::CreateFile, harness_.clock()->now_ms());
    row.parent_id = target_root_;
    row.name = std::vector<std::uint8_t>{'f', 'o', 't', 'o', '.', 'j', 'p', 'g'};
    row.size = kPhoto.size();
    row.content_hash = core::crypto::blake3(as_bytes(kPhoto));
    row.modified_ms = 1000;
    const auto key = core::NodeKey::generate(random);
    row.wrapped_node_key = core::node::wrap_node_key(key.key.view(), target_.ring().current(), target(), taken_, random);
    row.wrap_generation = target_.ring().generation();
    row.source = outbox::OutboxSource{source(), taken_, version};
    auto op = engine_->store().with_tx([&](store::WriteTx& tx) { return outbox::insert_outbox(tx, row); });
    EXPECT_TRUE(op.has_value());
    return op.value_or(0);
  }

  std::string content(const core::Id16& id) {
    const auto path = device_.home->path() / ("uit-" + id.to_uuid_text());
    CancelFlag never;
    auto fetched = fetch_content_with(*engine_, target(), id, std::nullopt, path, never);
    EXPECT_TRUE(fetched.has_value()) << fetched.error().message();
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  Harness harness_;
  kestrove::test::TestChain target_{51};
  kestrove::test::TestChain source_{52, "ander@example.test"};
  const core::Id16 target_root_ = target_.new_node();
  const core::Id16 source_root_ = source_.new_node();
  const core::Id16 taken_ = target_.new_node();
  const Account& owner_ = harness_.adopt(target_.owner());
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

  auto row = engine_->store().with_read([&](store::Connection& c) { return outbox::get_outbox(c, op); });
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
  EXPECT_EQ(report->outcomes[0].result, OpResult{OpResult::Failed{std::string(kCopyGoneText)}});
  EXPECT_FALSE(log_.field_of(kFreshIdMessage, "op_id").has_value());
  auto row = engine_->store().with_read([&](store::Connection& c) { return outbox::get_outbox(c, op); });
  ASSERT_TRUE(row.has_value() && row->has_value());
  EXPECT_EQ((*row)->state, outbox::OpState::Failed);
  EXPECT_EQ(node(target(), taken_)->version, old->version);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
