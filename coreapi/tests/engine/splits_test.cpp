// Splits, moves between units and mount retries through the engine object, on the loopback server: a split
// refused while another is open, not recorded while the server does not answer, resumed under its old unit; a
// move that keeps its name or is cancelled; a mount retried only for a unit tried before.
#include <algorithm>

#include "kestrove/core/random.h"

#include "engine/remote_fixture.h"
#include "store/model/outbox_row.h"
#include "store/outbox/tables.h"
#include "store/tables/mounts.h"

namespace kestrove::coreapi::engine::test {
namespace {

using Kind = CoreError::Kind;

class SplitsTest : public RemoteCoreTest {
 protected:
  // A folder in Yara's root, pushed; its item id text.
  std::string pushed_folder(const std::string& name) {
    auto made = core_->create_folder_item(text(root()), name);
    EXPECT_TRUE(made.has_value()) << made.error().code_text();
    auto pushed = core_->push_now(text(world_.root_unit()));
    EXPECT_TRUE(pushed.has_value()) << pushed.error().code_text();
    return made ? made->item.id : std::string();
  }
  std::vector<CorePendingOp> open_ops(const core::Id16& unit) {
    auto ops = core_->pending_ops(text(unit));
    EXPECT_TRUE(ops.has_value());
    return ops.value_or(std::vector<CorePendingOp>{});
  }
};

TEST_F(SplitsTest, ASplitWaitsForTheServerIsRefusedWhileOpenAndResumedUnderItsUnit) {
  const std::string folder = pushed_folder("map");

  // The server out of reach, or answering that it is unavailable: nothing recorded.
  for (const bool reachable : {false, true}) {
    SCOPED_TRACE(reachable ? "unavailable" : "out of reach");
    if (reachable) {
      world_.harness.server().fail_next("GET", "/api/v1/folders", 503, "unavailable");
    } else {
      world_.harness.server().drop_next_request("GET", "/api/v1/folders");
    }
    auto offline = core_->make_shareable(folder);
    ASSERT_FALSE(offline.has_value());
    EXPECT_EQ(offline.error(), CoreError::of(Kind::Offline));
    EXPECT_EQ(core_->split_unit_of(folder).value(), std::nullopt);
  }

  auto unit = core_->make_shareable(folder);
  ASSERT_TRUE(unit.has_value()) << unit.error().code_text();
  EXPECT_EQ(core_->split_unit_of(folder).value(), *unit);
  auto twice = core_->make_shareable(folder);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), CoreError::busy(0));

  // A split whose unit the server refuses fails at its first step; asked again, it goes on under that unit.
  const std::string other = pushed_folder("tweede");
  world_.harness.server().fail_next("POST", "/api/v1/folders", 409, "conflict");
  auto failed = core_->make_shareable(other);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), CoreError::of(Kind::InvalidName));
  const auto failed_unit = core_->split_unit_of(other).value();
  ASSERT_TRUE(failed_unit.has_value());
  ASSERT_TRUE(std::holds_alternative<CoreSplitState::Failed>(core_->split_state(*failed_unit).value()->value));
  auto resumed = core_->make_shareable(other);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().code_text();
  EXPECT_EQ(*resumed, *failed_unit);
}

TEST_F(SplitsTest, AMoveIntoAnotherUnitKeepsItsNameAndACancelledOneQueuesNothing) {
  const auto file = pushed_file("reis.txt", 1000);
  const std::string target = text(sync::model::ItemId{world_.shared_unit(), world_.shared_root});
  {
    cancel::CancelToken token;
    token.cancel();
    auto cancelled = core_->move_across(text(file), target, std::nullopt, token);
    ASSERT_FALSE(cancelled.has_value());
    EXPECT_EQ(cancelled.error(), CoreError::of(Kind::Cancelled));
    EXPECT_TRUE(open_ops(world_.shared_unit()).empty());
    EXPECT_TRUE(open_ops(world_.root_unit()).empty());
  }
  const cancel::CancelToken token;
  auto moved = core_->move_across(text(file), target, std::nullopt, token);
  ASSERT_TRUE(moved.has_value()) << moved.error().code_text();
  EXPECT_TRUE(moved->starts_with(text(world_.shared_unit()) + "/"));
  ASSERT_EQ(open_ops(world_.shared_unit()).size(), 1u);
  EXPECT_EQ(open_ops(world_.shared_unit())[0].item, *moved);
  // Once pushed, the moved item stands in the other unit under its own name.
  auto pushed = core_->push_now(text(world_.shared_unit()));
  ASSERT_TRUE(pushed.has_value()) << pushed.error().code_text();
  auto item = core_->item(*moved);
  ASSERT_TRUE(item.has_value()) << item.error().code_text();
  ASSERT_TRUE(item->has_value()) << "no item " << *moved;
  EXPECT_EQ((*item)->name, "reis.txt");
  EXPECT_EQ((*item)->parent, target);
}

TEST_F(SplitsTest, AMountIsRetriedOnlyForAUnitTriedBeforeAndThenPastItsHoldBack) {
  const auto mounts = [&] {
    std::size_t count = 0;
    for (const auto& op : open_ops(world_.root_unit())) {
      count += std::holds_alternative<CoreOpKind::CreateMount>(op.kind.value) ? 1 : 0;
    }
    return count;
  };
  // Never tried: left to the next pass.
  auto untried = core_->retry_mount(text(world_.shared_unit()));
  ASSERT_TRUE(untried.has_value()) << untried.error().code_text();
  EXPECT_FALSE(*untried);
  EXPECT_EQ(mounts(), 0u);
  auto unknown = core_->retry_mount(text(core::Id16::random(core::system_random())));
  ASSERT_TRUE(unknown.has_value());
  EXPECT_FALSE(*unknown);

  // Many attempts, the last failed a minute ago: the pass holds the unit back, a retry does not.
  const auto now = world_.harness.clock()->now_ms();
  const auto attempt = [&](sync::outbox::OpState state, std::int64_t created_ms, std::optional<std::string> error) {
    auto row = sync::outbox::OutboxRow::make_mount(world_.root_unit(), core::Id16::random(core::system_random()),
                                                   world_.shared_unit(), created_ms);
    row.parent_id = world_.root_node;
    row.name = {'V', 'a', 'k', 'a', 'n', 't', 'i', 'e'};
    row.state = state;
    row.error = std::move(error);
    auto inserted = phone_engine_->with_tx(
        [&](sync::store::WriteTx& tx) { return sync::outbox::insert_outbox(tx, row); });
    ASSERT_TRUE(inserted.has_value());
  };
  for (int i = 0; i < 10; ++i) {
    attempt(sync::outbox::OpState::Cancelled, now - 5'000'000, std::string(sync::store::tables::kRetiredMountError));
  }
  attempt(sync::outbox::OpState::Failed, now - 60'000, std::nullopt);
  auto retried = core_->retry_mount(text(world_.shared_unit()));
  ASSERT_TRUE(retried.has_value()) << retried.error().code_text();
  EXPECT_TRUE(*retried);
  EXPECT_EQ(mounts(), 1u);
}

}  // namespace
}  // namespace kestrove::coreapi::engine::test
