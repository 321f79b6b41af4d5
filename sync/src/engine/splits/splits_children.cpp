/*
 * Works out which live children of the source still have to move and starts those moves.
 * plan_children sorts the children in a single read, by the newest move record of each, into
 * children to move, children on their way and a reason to give up. move_children then works
 * through that plan and calls move_across for each child after the read has ended. What it answers
 * decides whether the driver stays in moving, fails the split or goes on to finishing.
 */
#include "engine/splits/splits_children.h"

#include <string>
#include <utility>
#include <vector>

#include "kestrove/sync/log.h"

#include "engine/core/facts.h"
#include "engine/moves/moves_lapsed.h"
#include "store/outbox/tables.h"
#include "store/tables/moves.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine {
namespace {

// `in_flight` ends up as `deferred` in the answer, which keeps the split from finishing. When
// `reason` is set, `children` is ignored.
struct ChildrenPlan {
  core::Id16 root;
  std::vector<core::Id16> children;
  bool in_flight = false;
  std::optional<std::string> reason;
};

// A child whose move went through but which is live in the source at another version than the one the move took
// away: it came back since (restored from the trash the move left), so it is a child to move again. At the version
// the move took, the source only has not shown the move's delete yet.
Result<bool> back_since_move(store::Connection& connection, const store::tables::MoveRow& move,
                             const store::tables::NodeRow& child) {
  auto deleted = store::tables::delete_of_move(connection, move.move_id, child.node_id);
  if (!deleted) return std::unexpected(deleted.error());
  // Without a Delete for this move, or without a base version on it, nothing shows that the child
  // came back, so it counts as still on its way. If the Delete took version 5, a child at version
  // 5 is waiting to disappear, while one at version 7 has to move again.
  if (!*deleted || !(*deleted)->base_version) return false;
  return child.version != *(*deleted)->base_version;
}

Result<std::optional<ChildrenPlan>> plan_children(store::Connection& connection, const SplitRow& split) {
  auto root = root_node_of(connection, split.unit);
  if (!root) return std::unexpected(root.error());
  // An empty optional means the unit's root is not known yet. It is no error; move_children turns
  // it into `deferred`.
  if (!*root) return std::optional<ChildrenPlan>{};
  ChildrenPlan plan{**root, {}, false, std::nullopt};
  auto children = store::tables::live_children(connection, split.source_folder, split.source_node);
  if (!children) return std::unexpected(children.error());
  for (const auto& child : *children) {
    const model::ItemId item{split.source_folder, child.node_id};
    auto latest = store::tables::latest_move_of(connection, item, split.unit);
    if (!latest) return std::unexpected(latest.error());
    // Moves from before the split are ignored. For a split created at 1000, a move made at 999
    // does not count and one made at 1000 does.
    if (!*latest || (*latest)->created_ms < split.created_ms) {
      auto lingering = moves::has_lingering_lapsed_creates(connection, item, split.unit);
      if (!lingering) return std::unexpected(lingering.error());
      if (*lingering) {
        plan.reason = std::string(kSplitChildFailed);
      } else {
        plan.children.push_back(child.node_id);
      }
      continue;
    }
    // The loop goes on after a reason is set, so when several children give one, the text of the
    // last is kept.
    switch ((*latest)->outcome) {
      case model::MoveOutcome::Pending:
        plan.in_flight = true;
        break;
      case model::MoveOutcome::Done: {
        auto back = back_since_move(connection, **latest, child);
        if (!back) return std::unexpected(back.error());
        if (*back) {
          plan.children.push_back(child.node_id);
        } else {
          // The move is done but the source still shows the child at the version that was taken.
          // Counting it as in flight keeps the split in moving until the child is gone from the
          // source.
          plan.in_flight = true;
        }
        break;
      }
      case model::MoveOutcome::Duplicate: {
        auto duplicates = store::tables::count_duplicate_moves_of(connection, item, split.unit, split.created_ms);
        if (!duplicates) return std::unexpected(duplicates.error());
        // The count includes the move that just ended as a duplicate. At 10 the child is moved
        // once more; at 11 the split gives up.
        if (*duplicates > kSplitMaxDuplicates) {
          plan.reason = std::string(kSplitKeepsChanging);
        } else {
          plan.children.push_back(child.node_id);
        }
        break;
      }
      case model::MoveOutcome::Cancelled:
        plan.reason = std::string(kSplitChildFailed);
        break;
    }
  }
  return std::optional<ChildrenPlan>{std::move(plan)};
}

std::vector<Field> fields_of(const SplitRow& split) { return {{"split_id", std::to_string(split.id)}}; }

}  // namespace

Result<ChildMoves> move_children(Engine& engine, const SplitRow& split, const core::CancelFlag& cancel,
                                 const ContentFetch& fetch) {
  auto plan = engine.with_store([&](store::Store& store) {
    return store.with_read([&](store::Connection& connection) { return plan_children(connection, split); });
  });
  if (!plan) return std::unexpected(plan.error());
  if (!*plan) return ChildMoves{std::nullopt, false, true};
  // Returns before any move is made, so a split that must fail does not send more children away
  // first.
  if ((*plan)->reason) return ChildMoves{(*plan)->reason, false, (*plan)->in_flight};

  ChildMoves answer{std::nullopt, false, (*plan)->in_flight};
  const model::ItemId target_root{split.unit, (*plan)->root};
  for (const auto& child : (*plan)->children) {
    // Asked before each child, so a move already started is not undone. `deferred` must be set
    // here, or a pass that was stopped before its first move would look like one with nothing left
    // to do.
    if (cancel.is_cancelled()) {
      const auto fields = fields_of(split);
      emit(engine.events(), Level::Debug, "verhuizen onderbroken op verzoek", fields);
      answer.deferred = true;
      return answer;
    }
    const model::ItemId item{split.source_folder, child};
    auto moved = move_across(engine, item, target_root, std::nullopt, cancel, fetch);
    if (moved) {
      auto fields = fields_of(split);
      // This read is only for the log line. If it fails or finds nothing, the line goes out
      // without a move_id and the child still counts as moved.
      auto latest = engine.with_store([&](store::Store& store) {
        return store.with_read(
            [&](store::Connection& c) { return store::tables::latest_move_of(c, item, split.unit); });
      });
      if (latest && *latest) fields.push_back({"move_id", std::to_string((*latest)->move_id)});
      emit(engine.events(), Level::Debug, "kind verhuist", fields);
      answer.moved = true;
      continue;
    }
    const SyncError& error = moved.error();
    // Busy can mean that the child only has to wait. When the store says it is stalled on settled
    // rows, waiting would not end, so the severity check is skipped and the split gives up.
    bool stalled = false;
    if (error.kind() == SyncError::Kind::Busy) {
      auto checked = engine.with_store([&](store::Store& store) {
        return store.with_read([&](store::Connection& c) {
          return split::stalled_on_settled_rows(c, split.source_folder, child, split.unit);
        });
      });
      if (!checked) return std::unexpected(checked.error());
      stalled = *checked;
    }
    if (!stalled) {
      const auto severity = split::severity(error);
      // A Local error ends the whole pass. Children moved earlier in the loop keep their move
      // records, so the next plan finds them on their way.
      if (severity == split::Severity::Local) return std::unexpected(error);
      if (severity == split::Severity::Later) {
        auto fields = fields_of(split);
        fields.push_back({"kind", std::string(split::kind_name(error))});
        emit(engine.events(), Level::Debug, "kind verhuist later", fields);
        answer.deferred = true;
        // One child that has to wait does not hold up the others; the loop goes on with the next.
        continue;
      }
    }
    // Reached by a stalled child and by errors of severity GiveUp. The children after this one are
    // not tried.
    auto fields = fields_of(split);
    fields.push_back({"kind", std::string(split::kind_name(error))});
    fields.push_back({"stalled", stalled ? "true" : "false"});
    emit(engine.events(), Level::Warning, "kind kan niet verhuizen", fields);
    answer.reason = std::string(kSplitChildFailed);
    return answer;
  }
  return answer;
}

}  // namespace kestrove::sync::engine
