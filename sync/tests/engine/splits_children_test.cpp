#include "engine/core/test_access.h"
#include "engine/splits/splits_children.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/node.h"

#include "engine/intake_fixture.h"
#include "store/tables/moves.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine::test {
namespace {

using kestrove::test::id;

// unit_ holds the folder "bron" being split into other_, with the empty folders "een" and "twee" in it.
class SplitChildren : public IntakeTest {
 protected:
  void SetUp() override {
    IntakeTest::SetUp();
    put_keyed(source_, root_, "bron");
    put_keyed(one_, source_, "een");
    put_keyed(two_, source_, "twee");
    split_ = SplitRow::make({unit_, source_}, other_, {'b', 'r', 'o', 'n'}, engine_->now_ms());
    split_.id = 7;
  }
  // A move of `node` into other_ written at `at`, ended as `outcome`.
  void past_move(const core::Id16& node, const char* outcome, std::int64_t at) {
    auto move_id = engine_->with_tx([&](store::WriteTx& tx) {
      return store::tables::insert_move(tx, {unit_, node}, other_, at);
    });
    ASSERT_TRUE(move_id.has_value());
    sql("UPDATE moves SET outcome = '" + std::string(outcome) + "' WHERE move_id = " + std::to_string(*move_id));
  }
  void forget_moves() { sql("DELETE FROM op_deps; DELETE FROM moved; DELETE FROM moves; DELETE FROM outbox;"); }
  std::int64_t pending_moves() {
    auto guard = store::StoreTestAccess::lock(store_of(*engine_));
    auto statement = guard.connection().prepare("SELECT COUNT(*) FROM moves WHERE outcome = 'pending'");
    if (!statement || !statement->step().value_or(false)) return -1;
    return statement->column_i64(0).value_or(-1);
  }
  ChildMoves pass() {
    auto answer = move_children(*engine_, split_, cancel_, fetch_);
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return answer.value_or(ChildMoves{"error", false, false});
  }

  const core::Id16 source_ = id(0xD0);
  const core::Id16 one_ = id(0xD1);
  const core::Id16 two_ = id(0xD2);
  SplitRow split_;
  core::CancelFlag cancel_;
  ContentFetch fetch_ = [](const model::ItemId&, std::uint64_t, const std::filesystem::path&, const core::CancelFlag&) {
    return Result<void>(std::unexpected(SyncError::offline("geen inhoud in deze test")));
  };
};

TEST_F(SplitChildren, EveryChildIsMovedOnceAndThenWaitedFor) {
  auto first = pass();
  EXPECT_FALSE(first.reason.has_value());
  EXPECT_TRUE(first.moved);
  EXPECT_FALSE(first.deferred);
  EXPECT_EQ(pending_moves(), 2);
  // Their moves are under way: nothing is moved again, and the split waits.
  auto second = pass();
  EXPECT_FALSE(second.moved);
  EXPECT_TRUE(second.deferred);
  EXPECT_EQ(pending_moves(), 2);
}

// Once a child's move went through, the source still lists the child until it shows the move's delete: the split
// waits for that. A child live in the source at a later version than the one its move took away came back since
// (restored from the trash the move left): waiting for it would hold the split open for good, so it moves again.
TEST_F(SplitChildren, AChildBackSinceItsMoveWentThroughIsMovedAgain) {
  ASSERT_TRUE(pass().moved);
  sql("UPDATE outbox SET state = 4; UPDATE moves SET outcome = 'done';");

  auto waiting = pass();
  EXPECT_FALSE(waiting.reason.has_value());
  EXPECT_FALSE(waiting.moved);
  EXPECT_TRUE(waiting.deferred);
  EXPECT_EQ(pending_moves(), 0);

  auto restored =
      engine_->with_read([&](store::Connection& c) { return store::tables::get_node(c, unit_, one_); });
  ASSERT_TRUE(restored.has_value() && restored->has_value());
  auto row = **restored;
  row.version += 2;  // the move's delete, then the restore
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return store::tables::upsert_node(tx, row); }));

  auto again = pass();
  EXPECT_FALSE(again.reason.has_value());
  EXPECT_TRUE(again.moved);
  EXPECT_TRUE(again.deferred);  // "twee" is still waited for
  EXPECT_EQ(pending_moves(), 1);
}

TEST_F(SplitChildren, NothingMovesBeforeTheUnitIsLocalOrWhenStopped) {
  split_.unit = id(0xEE);  // no local root yet
  EXPECT_EQ(pass(), (ChildMoves{std::nullopt, false, true}));
  split_.unit = other_;
  cancel_.cancel();
  EXPECT_EQ(pass(), (ChildMoves{std::nullopt, false, true}));
  EXPECT_EQ(pending_moves(), 0);
}

TEST_F(SplitChildren, DuplicatesAreMovedAgainUpToTheLimitAndACancelledMoveFailsTheSplit) {
  const std::string changing(kSplitKeepsChanging);
  const std::string failed(kSplitChildFailed);
  struct Case {
    const char* what;
    int duplicates;    // of "een", since the split began
    int older;         // of "een", before the split began
    const char* last;  // an extra, newest move of "twee" since the split began, or nullptr
    std::optional<std::string> reason;
  };
  const Case cases[] = {
      {"ten duplicates", 10, 0, nullptr, std::nullopt},
      {"eleven duplicates", 11, 0, nullptr, changing},
      {"eleven duplicates of an earlier attempt", 0, 11, nullptr, std::nullopt},
      {"a cancelled move", 0, 0, "cancelled", failed},
      {"a duplicate limit and a later cancelled child", 11, 0, "cancelled", failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    forget_moves();
    for (int i = 0; i < c.older; ++i) past_move(one_, "duplicate", split_.created_ms - 100 + i);
    for (int i = 0; i < c.duplicates; ++i) past_move(one_, "duplicate", split_.created_ms + i);
    if (c.last) past_move(two_, c.last, split_.created_ms);
    auto answer = pass();
    EXPECT_EQ(answer.reason, c.reason);
    // A reason stops the pass before any child moves.
    EXPECT_EQ(answer.moved, !c.reason.has_value());
    EXPECT_EQ(pending_moves(), c.reason ? 0 : 2);
  }
}

}  // namespace
}  // namespace kestrove::sync::engine::test
