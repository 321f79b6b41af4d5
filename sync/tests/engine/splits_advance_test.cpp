/*
 * Drives advance_by_id over a real engine whose store holds one split, while the steps that would
 * do the work answer from scripts. An advance starts at the stored state and goes through unit,
 * mount, move and finish as far as the answers let it. The tests then compare three things: the
 * answer, the state left in the store and the order of the step calls. Scripts and the call list
 * live on between advances in a test, so a test clears the list where it wants to see only the
 * next calls.
 */
#include "engine/core/test_access.h"
#include "engine/splits/splits_advance.h"

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/test/ids.h"

#include "engine/harness.h"
#include "fakes/store_helpers.h"
#include "store/test_access.h"

namespace kestrove::sync::engine::test {
namespace {

using Kind = FinishStep::Kind;
using MountKind = split::Mount::Kind;
using kestrove::test::id;

const SplitState kCreating{SplitState::Creating{}};
const SplitState kMoving{SplitState::Moving{}};
const SplitState kFinishing{SplitState::Finishing{}};
const SplitState kDone{SplitState::Done{}};
// A split stored as failed without an error text reads back as failed("").
SplitState failed(std::string_view reason) { return SplitState{SplitState::Failed{std::string(reason)}}; }

// Steps that answer from scripts and write down what was asked, in order.
class ScriptedSteps : public SplitSteps {
 public:
  std::vector<std::string> calls;
  std::deque<Result<bool>> units;
  std::deque<Result<split::Mount>> mounts;
  std::deque<Result<ChildMoves>> moves;
  std::deque<Result<FinishStep>> finishes;
  std::function<void()> during_mount;  // runs inside ensure_mount: another process at work

  // The fallback is spelled as a full Result because next() deduces T from both the script and the
  // fallback.
  Result<bool> ensure_unit(const SplitRow&) override { return next("unit", units, Result<bool>(true)); }
  Result<split::Mount> ensure_mount(const SplitRow&) override {
    // Runs before the call is written down and before the answer is given, so a state set here is
    // in the store when the advance gets its answer.
    if (during_mount) during_mount();
    return next("mount", mounts, Result<split::Mount>(split::Mount{MountKind::Mounted, {}}));
  }
  Result<ChildMoves> move_children(const SplitRow&, const core::CancelFlag&) override {
    // The fallbacks for unit, mount and move let an advance go on to the next step; the one for
    // finish is Waiting, which holds the split in finishing.
    return next("move", moves, Result<ChildMoves>(ChildMoves{}));
  }
  Result<FinishStep> finish(const SplitRow&) override {
    return next("finish", finishes, Result<FinishStep>(FinishStep{Kind::Waiting, {}}));
  }

 private:
  template <class T>
  T next(const char* name, std::deque<T>& script, T otherwise) {
    // Written down even when the script is empty, so calls also shows the steps that got a
    // fallback.
    calls.emplace_back(name);
    if (script.empty()) return otherwise;
    T answer = std::move(script.front());
    script.pop_front();
    return answer;
  }
};

class SplitAdvance : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Harness::OpenOptions options;
    options.events = log_.sink();
    auto opened = harness_.open(phone_, std::move(options));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
    // A new row starts in creating. It is the only split in the store, which set_stored and the
    // search for a missing id rely on.
    auto split_id = engine_->with_tx([&](store::WriteTx& tx) {
      return store::tables::insert_split(tx, SplitRow::make({id(0x10), id(2)}, id(0x20), {'F'}, 5));
    });
    ASSERT_TRUE(split_id.has_value());
    split_id_ = *split_id;
  }
  // Writes the column directly, so it can also store text that is no known state. The error is
  // cleared too, or a reason from an earlier case would show up in the next one.
  void set_stored(const std::string& state) {
    auto guard = store::StoreTestAccess::lock(store_of(*engine_));
    sync::test::exec(guard.connection(), "UPDATE splits SET state = '" + state + "', error = NULL");
  }
  std::optional<SplitState> stored() {
    auto row = engine_->with_read([&](store::Connection& c) { return store::tables::get_split(c, split_id_); });
    EXPECT_TRUE(row.has_value() && row->has_value());
    // EXPECT does not stop the method, so a failed read or a missing row is caught here again and
    // gives nullopt.
    return row && *row ? (*row)->split_state() : std::nullopt;
  }
  Result<AdvanceAnswer> advance(bool may_move = true) {
    return advance_by_id(*engine_, steps_, split_id_, cancel_, may_move);
  }
  AdvanceAnswer ok_advance(bool may_move = true) {
    auto answer = advance(may_move);
    // error() may be called only on a failed Result; gtest evaluates the streamed message only
    // when the check fails.
    EXPECT_TRUE(answer.has_value()) << answer.error().message();
    return answer.value_or(AdvanceAnswer{});
  }

  EventLog log_;
  std::shared_ptr<Engine> engine_;
  std::int64_t split_id_ = 0;
  ScriptedSteps steps_;
  core::CancelFlag cancel_;
};

TEST_F(SplitAdvance, ASplitRunsFromCreatingToDoneOverSeveralAdvances) {
  // The shareable request's advance: the unit is there, the mount point is queued, no child moves.
  steps_.mounts = {split::Mount{MountKind::Queued, {}}};
  // The second field of the answer tells whether this advance set something going: true for a
  // queued mount point, moved children or a queued Delete, false when it only waited or finished.
  EXPECT_EQ(ok_advance(false), (AdvanceAnswer{SplitState{SplitState::Moving{0, 0}}, true}));
  EXPECT_EQ(stored(), kMoving);
  EXPECT_EQ(steps_.calls, (std::vector<std::string>{"unit", "mount"}));

  // The mount point is still travelling and children were queued: stays moving.
  steps_.calls.clear();
  steps_.mounts = {split::Mount{MountKind::Pending, {}}};
  steps_.moves = {ChildMoves{std::nullopt, true, false}};
  EXPECT_EQ(ok_advance(), (AdvanceAnswer{kMoving, true}));
  // Nothing moved, but the mount point is not in place yet.
  steps_.mounts = {split::Mount{MountKind::Pending, {}}};
  // The moves script is used up, so the fallback reports no moved child; the pending mount point
  // alone keeps the split in moving.
  EXPECT_EQ(ok_advance(), (AdvanceAnswer{kMoving, false}));
  EXPECT_EQ(steps_.calls, (std::vector<std::string>{"mount", "move", "mount", "move"}));

  // Everything over and the mount point in place: finishing, and the Delete is queued in the same advance.
  steps_.calls.clear();
  steps_.finishes = {FinishStep{Kind::Queued, {}}};
  EXPECT_EQ(ok_advance(), (AdvanceAnswer{kFinishing, true}));
  EXPECT_EQ(stored(), kFinishing);
  EXPECT_EQ(steps_.calls, (std::vector<std::string>{"mount", "move", "finish"}));

  // With no script left finish answers Waiting: the state stays finishing and nothing new is
  // queued.
  EXPECT_EQ(ok_advance(), (AdvanceAnswer{kFinishing, false}));
  steps_.finishes = {FinishStep{Kind::Finished, {}}};
  EXPECT_EQ(ok_advance(), (AdvanceAnswer{kDone, false}));
  EXPECT_EQ(stored(), kDone);

  // A done split is left alone.
  steps_.calls.clear();
  EXPECT_EQ(ok_advance(), (AdvanceAnswer{kDone, false}));
  EXPECT_TRUE(steps_.calls.empty());
  EXPECT_TRUE(log_.field_of("afsplitsing afgerond", "split_id").has_value());
}

TEST_F(SplitAdvance, AnAdvanceResumesAtTheStoredState) {
  struct Case {
    const char* stored;
    std::vector<std::string> calls;
    SplitState after;
  };
  // With fallbacks only, one advance from creating runs all four steps and stops at finishing.
  // "Moving" with a capital is not a known state: it reads as failed with kUnreadableState, and no
  // step runs.
  const Case cases[] = {
      {"creating", {"unit", "mount", "move", "finish"}, kFinishing},
      {"moving", {"mount", "move", "finish"}, kFinishing},
      {"finishing", {"finish"}, kFinishing},
      {"done", {}, kDone},
      {"failed", {}, failed("")},
      {"Moving", {}, failed(split::kUnreadableState)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    set_stored(c.stored);
    steps_.calls.clear();
    EXPECT_EQ(ok_advance().state, c.after);
    EXPECT_EQ(steps_.calls, c.calls);
    EXPECT_EQ(stored(), c.after);
  }
}

TEST_F(SplitAdvance, AUnitThatCannotBeMadeYetWaitsAndOneThatNeverCanFails) {
  // One answer for each of the next three advances. Not yet possible and offline both leave the
  // split in creating to be tried again; a storage error goes to the caller, also without changing
  // the state.
  steps_.units = {false, std::unexpected(SyncError::offline("weg")), std::unexpected(SyncError::storage("schijf"))};
  EXPECT_EQ(ok_advance(), (AdvanceAnswer{kCreating, false}));
  EXPECT_EQ(ok_advance(), (AdvanceAnswer{kCreating, false}));
  EXPECT_EQ(log_.field_of("eenheid nog niet gemaakt", "kind"), "offline");
  auto local = advance();
  ASSERT_FALSE(local.has_value());
  EXPECT_EQ(local.error().kind(), SyncError::Kind::Storage);
  EXPECT_EQ(stored(), kCreating);
  EXPECT_EQ(steps_.calls, (std::vector<std::string>{"unit", "unit", "unit"}));

  // A refusal by the server is final. The split stores the fixed reason kSplitUnitFailed, not the
  // server's own message.
  steps_.units = {std::unexpected(SyncError::api("conflict", "deze map bestaat al"))};
  EXPECT_EQ(ok_advance(), (AdvanceAnswer{failed(kSplitUnitFailed), false}));
  EXPECT_EQ(stored(), failed(kSplitUnitFailed));
  EXPECT_EQ(log_.field_of("eenheid niet te maken", "kind"), "server");
}

TEST_F(SplitAdvance, AStepThatGivesUpFailsTheSplitWithItsReason) {
  struct Case {
    const char* stored;
    std::function<void(ScriptedSteps&)> script;
    std::string reason;
  };
  // SourceGone comes without a reason, so the advance supplies kSplitSourceGone; the other answers
  // bring their own. Each case uses up the one answer it scripts, so nothing is left over for the
  // next.
  const Case cases[] = {
      {"creating",
       [](ScriptedSteps& s) {
         s.mounts = {split::Mount{MountKind::SourceGone, {}}};
       },
       std::string(kSplitSourceGone)},
      {"moving", [](ScriptedSteps& s) { s.mounts = {split::Mount::failed(std::string(kSplitMountFailed))}; },
       std::string(kSplitMountFailed)},
      {"moving",
       [](ScriptedSteps& s) {
         s.moves = {ChildMoves{std::string(kSplitChildFailed), true, false}};
       },
       std::string(kSplitChildFailed)},
      {"finishing",
       [](ScriptedSteps& s) {
         s.finishes = {FinishStep{Kind::Failed, std::string(kSplitKeepsChanging)}};
       },
       std::string(kSplitKeepsChanging)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    set_stored(c.stored);
    c.script(steps_);
    // A reason outweighs progress: the child case reports moved as true, yet the answer is failed
    // with false.
    EXPECT_EQ(ok_advance(), (AdvanceAnswer{failed(c.reason), false}));
    EXPECT_EQ(stored(), failed(c.reason));
  }
  EXPECT_TRUE(log_.field_of("afsplitsing gestopt; alles blijft staan", "split_id").has_value());
}

TEST_F(SplitAdvance, ASourceThatFillsAgainGoesBackToMovingAndMovesAtOnce) {
  set_stored("finishing");
  steps_.finishes = {FinishStep{Kind::AnotherRound, {}}};
  steps_.moves = {ChildMoves{std::nullopt, true, false}};
  // The move step runs although may_move is false, and without a new mount step in between.
  EXPECT_EQ(ok_advance(false), (AdvanceAnswer{kMoving, true}));
  EXPECT_EQ(steps_.calls, (std::vector<std::string>{"finish", "move"}));
  EXPECT_EQ(stored(), kMoving);
}

TEST_F(SplitAdvance, AnotherProcessThatDecidedFirstWins) {
  // The mount step itself succeeds, which would take the split from creating to moving. The state
  // stored meanwhile is kept and returned instead, and no further step runs.
  steps_.during_mount = [&] { set_stored("failed"); };
  EXPECT_EQ(ok_advance(), (AdvanceAnswer{failed(""), false}));
  EXPECT_EQ(steps_.calls, (std::vector<std::string>{"unit", "mount"}));
  EXPECT_TRUE(log_.field_of("afsplitsing door een ander proces beslist", "split_id").has_value());

  auto missing = advance_by_id(*engine_, steps_, split_id_ + 1, cancel_, true);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), SyncError::Kind::NotFound);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
