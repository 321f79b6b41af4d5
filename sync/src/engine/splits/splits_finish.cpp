/*
 * Brings a split to its end by removing the emptied source and giving its name to the mount point.
 * look collects the source, its children, the mount point and their newest operations in one read,
 * and finish_split decides from that picture. It deals with the source first and turns to the
 * mount point only once the source is trashed, since the two want the same name. delete_source and
 * rename_mount hand their result to queued_or_class, which makes a FinishStep or an error of it.
 */
#include "engine/splits/splits_finish.h"

#include <string>
#include <utility>

#include "kestrove/sync/log.h"

#include "engine/core/engine.h"
#include "engine/intake/intake_ops.h"
#include "store/outbox/queries.h"
#include "store/tables/mounts.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine {
namespace {

using outbox::OpKind;
using outbox::OpState;
using outbox::OutboxRow;
using store::tables::NodeRow;

// All fields come from the same read, so they fit together. `rename_op` is looked up only when
// there is a mount point, and an empty `delete_op` can also mean that a Delete was found but no
// longer counts.
struct Seen {
  std::optional<NodeRow> source;
  std::size_t live_children = 0;
  std::optional<OutboxRow> delete_op;
  std::optional<NodeRow> mount;
  std::optional<OutboxRow> rename_op;
};

Result<Seen> look(store::Connection& connection, const SplitRow& split) {
  Seen seen;
  auto source = store::tables::get_node(connection, split.source_folder, split.source_node);
  if (!source) return std::unexpected(source.error());
  seen.source = std::move(*source);
  auto children = store::tables::live_children(connection, split.source_folder, split.source_node);
  if (!children) return std::unexpected(children.error());
  seen.live_children = children->size();
  auto deleted = outbox::latest_op_of_kind(connection, split.source_folder, split.source_node,
                                           outbox::code_of(OpKind::Delete));
  if (!deleted) return std::unexpected(deleted.error());
  // A delete that went through before this split began belongs to the folder's past (it was restored since): it
  // is no delete of the emptied source to wait for. Nor is one that went through while the source, live again at
  // another version than the one it deleted, came back since (restored from the trash): the source is emptied and
  // deleted once more.
  std::optional<OutboxRow>& op = *deleted;
  if (op && op->state == OpState::Done) {
    const bool before = op->created_ms < split.created_ms;
    // For a split created at 1000, a Delete done at 900 is dropped as too old. A newer one that
    // deleted version 5 is dropped when the source is live at version 8, but kept when it is still
    // at 5: then the local state has yet to show the delete. A Delete in any other state is kept
    // whatever its age.
    const bool came_back =
        seen.source && !seen.source->trashed && op->base_version && *op->base_version != seen.source->version;
    if (!before && !came_back) seen.delete_op = std::move(op);
  } else {
    seen.delete_op = std::move(op);
  }
  // The mount point is found by the unit it leads to, not by the node id stored with the split.
  auto mount = store::tables::live_node_with_mount(connection, split.source_folder, split.unit);
  if (!mount) return std::unexpected(mount.error());
  seen.mount = std::move(*mount);
  if (seen.mount) {
    auto renamed = outbox::latest_op_of_kind(connection, split.source_folder, seen.mount->node_id,
                                             outbox::code_of(OpKind::Rename));
    if (!renamed) return std::unexpected(renamed.error());
    seen.rename_op = std::move(*renamed);
  }
  return seen;
}

FinishStep step(FinishStep::Kind kind) { return FinishStep{kind, {}}; }
FinishStep failed(std::string_view reason) { return FinishStep{FinishStep::Kind::Failed, std::string(reason)}; }

// Done counts as in flight because the callers ask only while the local state does not show the
// result yet.
bool in_flight(OpState state) {
  return state == OpState::Queued || state == OpState::Uploading || state == OpState::Committing ||
         state == OpState::Done;
}

// Cancels an operation of the split; a failure is only noted.
void cancel_noting(Engine& engine, std::int64_t op_id, std::string_view message) {
  auto cancelled = cancel(engine, op_id);
  if (cancelled) return;
  const Field fields[] = {{"op_id", std::to_string(op_id)}, {"kind", std::string(split::kind_name(cancelled.error()))}};
  emit(engine.events(), Level::Debug, message, fields);
}

// After a queued operation failed: one more round, or the split gives up.
Result<bool> another_round(Engine& engine, const SplitRow& split) { return bump_rounds(engine, split); }

// The operation was already tried when this runs; `queued` holds its op_id or its error. A Local
// error is returned as an error, so the split stays in finishing and is tried again by a later
// advance.
Result<FinishStep> queued_or_class(Engine& engine, const SplitRow& split, Result<std::int64_t> queued,
                                   std::string_view message, std::string_view give_up) {
  if (queued) {
    const Field fields[] = {{"split_id", std::to_string(split.id)}, {"op_id", std::to_string(*queued)}};
    emit(engine.events(), Level::Info, message, fields);
    return step(FinishStep::Kind::Queued);
  }
  switch (split::severity(queued.error())) {
    case split::Severity::Later:
      return step(FinishStep::Kind::Waiting);
    case split::Severity::GiveUp:
      return failed(give_up);
    case split::Severity::Local:
      break;
  }
  return std::unexpected(queued.error());
}

// Passes the version that was read together with the child count, so the delete is aimed at the
// source as it was judged empty.
Result<FinishStep> delete_source(Engine& engine, const SplitRow& split, const NodeRow& source) {
  return queued_or_class(engine, split, delete_item(engine, {split.source_folder, split.source_node}, source.version),
                         "lege bron van de afsplitsing wordt verwijderd", kSplitChildFailed);
}

Result<FinishStep> rename_mount(Engine& engine, const SplitRow& split, const NodeRow& mount) {
  // The parent is needed below as the target of the rename. It is the parent the mount point
  // already has, so only the name changes.
  if (!mount.parent_id) return failed(kSplitMountFailed);
  const std::string name(split.original_name.begin(), split.original_name.end());
  return queued_or_class(engine, split,
                         rename(engine, {split.source_folder, mount.node_id}, mount.version,
                                {split.source_folder, *mount.parent_id}, name),
                         "koppelpunt krijgt de oude naam", kSplitMountFailed);
}

}  // namespace

Result<FinishStep> finish_split(Engine& engine, SplitSteps& steps, const SplitRow& split) {
  auto seen = engine.with_store([&](store::Store& store) {
    return store.with_read([&](store::Connection& connection) { return look(connection, split); });
  });
  if (!seen) return std::unexpected(seen.error());
  // No row at all is a failure, whereas a trashed source is the result this step works towards.
  if (!seen->source) return failed(kSplitSourceGone);
  const NodeRow& source = *seen->source;

  if (!source.trashed) {
    const auto& deleted = seen->delete_op;
    // No Delete that counts: an empty source is deleted now, while one with children goes back to
    // moving. Neither costs a round.
    if (!deleted) {
      if (seen->live_children == 0) return delete_source(engine, split, source);
      return step(FinishStep::Kind::AnotherRound);
    }
    // The failed Delete is cancelled first, so that it does not stand in the way of a new one. The
    // split then goes through moving again, which picks up children that appeared meanwhile, and
    // the next finishing step queues the new Delete. When no rounds are left the split fails.
    if (deleted->state == OpState::Conflict || deleted->state == OpState::Failed) {
      cancel_noting(engine, deleted->op_id, "verwijdering van de bron niet te annuleren");
      auto more = another_round(engine, split);
      if (!more) return std::unexpected(more.error());
      return *more ? step(FinishStep::Kind::AnotherRound) : failed(kSplitKeepsChanging);
    }
    // Comes before the wait: children that appear while a Delete is on its way have to be moved,
    // not waited out.
    if (seen->live_children > 0) return step(FinishStep::Kind::AnotherRound);
    if (in_flight(deleted->state)) return step(FinishStep::Kind::Waiting);
    // What remains here is a cancelled Delete of a source without children, so it is simply queued
    // again.
    return delete_source(engine, split, source);
  }

  // The source is gone but no live mount point was seen, so it has to be placed again before it
  // can be renamed. Mounted is possible here when it arrived after the look; waiting lets the next
  // call see it and go on to the name.
  if (!seen->mount) {
    auto mount = steps.ensure_mount(split);
    if (!mount) return std::unexpected(mount.error());
    switch (mount->kind) {
      case split::Mount::Kind::Mounted:
      case split::Mount::Kind::Pending:
        return step(FinishStep::Kind::Waiting);
      case split::Mount::Kind::Queued:
        return step(FinishStep::Kind::Queued);
      case split::Mount::Kind::SourceGone:
        return failed(kSplitSourceGone);
      case split::Mount::Kind::Failed:
        break;
    }
    return failed(mount->reason);
  }
  const NodeRow& mount = *seen->mount;
  // The name in the local state decides, before any Rename is looked at. A Rename that is Done but
  // not visible yet therefore waits below, and a split whose mount point already has the name
  // queues nothing.
  if (mount.name == split.original_name) return step(FinishStep::Kind::Finished);
  const auto& renamed = seen->rename_op;
  if (!renamed) return rename_mount(engine, split, mount);
  switch (renamed->state) {
    case OpState::Queued:
    case OpState::Uploading:
    case OpState::Committing:
    case OpState::Done:
      return step(FinishStep::Kind::Waiting);
    case OpState::Conflict:
      // A lapsed rename is made again at the mount point's present version, without a call to
      // another_round.
      if (renamed->error == kRenameLapsed) return rename_mount(engine, split, mount);
      // The conflict's decision stands: the mount point keeps the name it has.
      cancel_noting(engine, renamed->op_id, "beslist conflict van de hernoeming niet te sluiten");
      return step(FinishStep::Kind::Finished);
    // Unlike a failed Delete, this queues the new Rename in the same call once a round is granted,
    // because no children have to be looked at first.
    case OpState::Failed: {
      cancel_noting(engine, renamed->op_id, "hernoeming van het koppelpunt niet te annuleren");
      auto more = another_round(engine, split);
      if (!more) return std::unexpected(more.error());
      if (!*more) return failed(kSplitKeepsChanging);
      return rename_mount(engine, split, mount);
    }
    case OpState::Cancelled:
      break;
  }
  // Reached after a cancelled Rename, which leaves the mount point under its temporary name.
  return rename_mount(engine, split, mount);
}

}  // namespace kestrove::sync::engine
