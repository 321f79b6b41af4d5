/*
 * Drives a split step by step on a local engine, with the step that makes the unit replaced by a
 * canned answer, and compares the state each advance returns with the rows in the outbox and moves
 * tables. A test stores a split with insert_split and passes its id to advance, which runs it over
 * the object steps() builds. make_answer_ has to be set before the advance that should see it, and
 * made_ counts how often the unit step ran.
 */
#include "engine/core/test_access.h"
#include "engine/splits/splits_steps.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/node.h"

#include "engine/intake_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

using kestrove::test::id;

// The folder "bron" of unit_ with the empty folder "een" in it.
class SplitOverEngine : public IntakeTest {
 protected:
  void SetUp() override {
    IntakeTest::SetUp();
    put_keyed(source_, root_, "bron");
    put_keyed(one_, source_, "een");
  }
  // Gives -1 when the query cannot be prepared or yields no row, so a broken query does not pass
  // for a count of 0.
  std::int64_t count(const std::string& query) {
    auto guard = store::StoreTestAccess::lock(store_of(*engine_));
    auto statement = guard.connection().prepare(query);
    if (!statement || !statement->step().value_or(false)) return -1;
    return statement->column_i64(0).value_or(-1);
  }
  std::int64_t insert_split(const core::Id16& unit) {
    auto split_id = engine_->with_tx([&](store::WriteTx& tx) {
      return store::tables::insert_split(
          tx, SplitRow::make({unit_, source_}, unit, {'b', 'r', 'o', 'n'}, engine_->now_ms()));
    });
    EXPECT_TRUE(split_id.has_value());
    return split_id.value_or(0);
  }

  const core::Id16 source_ = id(0xD0);
  const core::Id16 one_ = id(0xD1);
  EngineSplitSteps& steps() {
    // The unit step reads make_answer_ when it runs, so a test can change the answer between
    // advances without building the steps again.
    if (!steps_) {
      steps_.emplace(
          *engine_,
          [this](const SplitRow&) {
            ++made_;
            return make_answer_;
          },
          [](const model::ItemId&, std::uint64_t, const std::filesystem::path&, const core::CancelFlag&)
              -> Result<void> { return std::unexpected(SyncError::offline("geen inhoud in deze test")); });
    }
    return *steps_;
  }
  AdvanceAnswer advance(std::int64_t split_id, bool may_move) {
    auto answer = advance_by_id(*engine_, steps(), split_id, cancel_, may_move);
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return answer.value_or(AdvanceAnswer{});
  }

  int made_ = 0;
  Result<void> make_answer_;
  std::optional<EngineSplitSteps> steps_;
  core::CancelFlag cancel_;
};

TEST_F(SplitOverEngine, AUnitIdTakenOnTheServerFailsTheSplitAndTheNextPassFindsNothingToDo) {
  make_answer_ = std::unexpected(SyncError::api("conflict", "deze map bestaat al"));
  const auto split_id = insert_split(id(0xEE));
  EXPECT_EQ(advance(split_id, true),
            (AdvanceAnswer{SplitState{SplitState::Failed{std::string(kSplitUnitFailed)}}, false}));
  EXPECT_EQ(made_, 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox"), 0);
  // A unit that was made but has not reached the local state yet: the split waits in creating.
  make_answer_ = {};
  // The canned answer reports success but creates no unit, so the split has no local unit to go on
  // with.
  const auto waiting = insert_split(id(0xEF));
  EXPECT_EQ(advance(waiting, true), (AdvanceAnswer{SplitState{SplitState::Creating{}}, false}));
  EXPECT_EQ(made_, 2);
}

TEST_F(SplitOverEngine, ASplitIntoALocalUnitQueuesItsMountPointThenMovesItsChildren) {
  put_node(unit_, mount_, root_, "gedeeld", 2, other_, true);  // other_'s earlier mount point is in the trash
  const auto split_id = insert_split(other_);
  // The flag in the answer tells whether this advance queued work: true here for the mount point
  // and below for the move, false once both are on their way.
  EXPECT_EQ(advance(split_id, false), (AdvanceAnswer{SplitState{SplitState::Moving{0, 1}}, true}));
  EXPECT_EQ(made_, 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE kind = 7"), 1);
  EXPECT_EQ(advance(split_id, true), (AdvanceAnswer{SplitState{SplitState::Moving{0, 1}}, true}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM moves WHERE outcome = 'pending'"), 1);
  // Restarting the program changes nothing: the next advance finds the mount point and the move on their way.
  open_engine();
  // The old steps were built over the engine from before the reopening, so advance has to build
  // new ones.
  steps_.reset();
  EXPECT_EQ(advance(split_id, true), (AdvanceAnswer{SplitState{SplitState::Moving{0, 1}}, false}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM outbox WHERE kind = 7"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM moves"), 1);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
