// Offering links: the advance of a link's operations under the lease, and the rebases an accepted link makes.
#include "kestrove/sync/engine/offer.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/sync/outbox/tables.h"
#include "kestrove/sync/store/tables/folders.h"
#include "kestrove/sync/store/tables/leases.h"
#include "kestrove/test/ids.h"

#include "fakes/store_fixture.h"
#include "fs/scratch_dir.h"

namespace kestrove::sync::engine::test {
namespace {

using kestrove::test::id;
using model::FolderStatus;
using outbox::OpKind;
using outbox::OpState;
using outbox::OutboxRow;
namespace tables = store::tables;

const core::Id16 kUnit = id(0xA1);
constexpr std::string_view kHolder = "app-1";
constexpr std::int64_t kNow = 50'000;

TEST(SourcesOf, GivesTheTargetThenEveryKeyWhoseChainEndsThere) {
  // 3 → 2 → 1, 4 → 1, 5 → 6 (elsewhere), 7 → 7 (self), and a chain of 70 steps into 1.
  std::map<core::Id16, core::Id16> map{{id(3), id(2)}, {id(2), id(1)}, {id(4), id(1)}, {id(5), id(6)},
                                       {id(7), id(7)}};
  EXPECT_EQ(push::sources_of(map, id(1)), (std::vector<core::Id16>{id(1), id(2), id(3), id(4)}));
  EXPECT_EQ(push::sources_of(map, id(9)), std::vector<core::Id16>{id(9)});

  std::map<core::Id16, core::Id16> long_chain;
  for (std::uint8_t step = 0; step < 70; ++step) long_chain[id(0x80, step + 1)] = id(0x80, step);
  const auto sources = push::sources_of(long_chain, id(0x80, 0));
  // Only keys within 64 lookups of the target reach it.
  EXPECT_EQ(sources.size(), 65u);
  EXPECT_EQ(sources.back(), id(0x80, 64));
}

TEST(ExpandRebase, CopiesTheRebaseForEveryOldIdOfItsNode) {
  const std::map<core::Id16, core::Id16> remap{{id(9), id(1)}, {id(5), id(6)}};
  outbox::Hash32 hash{};
  hash.fill(4);
  const Rebase rebase{id(1), 7, 12, hash};
  const auto expanded = push::expand_rebase(remap, rebase);
  EXPECT_EQ(expanded, (std::vector<Rebase>{rebase, Rebase{id(9), 7, 12, hash}}));
}

TEST(LinkOps, AreTheOwnersOfTheLinksNodes) {
  const std::map<core::Id16, std::int64_t> owners{{id(1), 30}, {id(2), 10}, {id(3), 20}};
  EXPECT_EQ(push::link_ops(owners, {id(1), id(4)}, {id(2)}), (std::set<std::int64_t>{10, 30}));
  EXPECT_TRUE(push::link_ops(owners, {}, {id(5)}).empty());
}

class AdvanceTest : public sync::test::StoreFixture<sync::test::ScratchDir> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tx([&](store::WriteTx& t) { return tables::upsert_folder(t, tables::FolderRow::fresh(kUnit, false)); }));
  }
  std::int64_t insert(OpState state) {
    auto row = OutboxRow::make(kUnit, id(0x10, static_cast<std::uint8_t>(next_++)), OpKind::CreateFolder, 0);
    auto inserted = tx([&](store::WriteTx& t) { return outbox::insert_outbox(t, row); });
    EXPECT_TRUE(inserted.has_value());
    sql("UPDATE outbox SET state = " + std::to_string(outbox::code_of(state)) +
        " WHERE op_id = " + std::to_string(inserted.value_or(-1)));
    return inserted.value_or(-1);
  }
  OpState state(std::int64_t op_id) {
    auto got = read([&](store::Connection& c) { return outbox::get_outbox(c, op_id); });
    return got && *got ? (*got)->state : OpState::Queued;
  }
  Result<Advance> advance(const std::vector<std::int64_t>& ops, std::string_view holder = kHolder) {
    return tx([&](store::WriteTx& t) { return advance_in(t, kUnit, holder, kNow, ops); });
  }
  int next_ = 0;
};

TEST_F(AdvanceTest, MovesUploadingToCommittingAndReportsTheRest) {
  const auto uploading = insert(OpState::Uploading);
  const auto cancelled = insert(OpState::Cancelled);
  const auto queued = insert(OpState::Queued);
  const auto second = insert(OpState::Uploading);
  auto answer = advance({second, queued, cancelled, uploading});
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(std::get<std::vector<std::int64_t>>(*answer), (std::vector<std::int64_t>{cancelled, queued}));
  EXPECT_EQ(state(uploading), OpState::Committing);
  EXPECT_EQ(state(second), OpState::Committing);
  EXPECT_EQ(state(cancelled), OpState::Cancelled);
  // The lease is this holder's now, for the full term.
  EXPECT_EQ(scalar("SELECT until_ms FROM leases"), kNow + tables::kUnitLeaseMs);
}

TEST_F(AdvanceTest, StopsWithoutTouchingRowsWhenAnotherHolderOrABlockStandsInTheWay) {
  const auto uploading = insert(OpState::Uploading);
  ASSERT_TRUE(tx([&](store::WriteTx& t) { return tables::take_lease(t, kUnit, "extensie-2", kNow, 1000); }));
  auto busy = advance({uploading});
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(std::get<FolderStatus>(*busy), FolderStatus::paused(model::PauseReason::Busy));
  EXPECT_EQ(state(uploading), OpState::Uploading);

  sql("DELETE FROM leases");
  auto row = tables::FolderRow::fresh(kUnit, false);
  row.tamper = model::encode_tamper(model::Tamper::other("kapot"));
  ASSERT_TRUE(tx([&](store::WriteTx& t) { return tables::upsert_folder(t, row); }));
  auto blocked = advance({uploading});
  ASSERT_TRUE(blocked.has_value());
  EXPECT_TRUE(std::holds_alternative<FolderStatus::Blocked>(std::get<FolderStatus>(*blocked).value));
  EXPECT_EQ(state(uploading), OpState::Uploading);

  sql("DELETE FROM folders");
  auto missing = advance({uploading});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), SyncError::Kind::NotFound);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
