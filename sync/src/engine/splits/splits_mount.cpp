/*
 * Gives the new unit a mount point next to the source, queuing one when the store has none.
 * ensure_mount looks at the store twice: once to decide and prepare the row, and again inside the
 * write transaction that inserts it. The second look is what prevents a double mount point when
 * another process was quicker.
 */
#include "engine/splits/splits_mount.h"

#include <string>
#include <utility>
#include <variant>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/random.h"
#include "kestrove/sync/log.h"
#include "kestrove/sync/names.h"

#include "engine/core/engine.h"
#include "engine/intake/intake.h"
#include "engine/intake/intake_ops.h"
#include "engine/splits/splits_advance.h"
#include "store/outbox/tables.h"
#include "store/tables/folders.h"

namespace kestrove::sync::engine {
namespace {

Result<split::Look> look(Engine& engine, const SplitRow& split) {
  return engine.with_store([&](store::Store& store) {
    return store.with_read([&](store::Connection& connection) {
      return split::look_mount(connection, split.source_folder, split.source_node, split.unit);
    });
  });
}

}  // namespace

Result<split::Mount> ensure_mount(Engine& engine, const SplitRow& split) {
  auto first = look(engine, split);
  if (!first) return std::unexpected(first.error());
  // Known covers the situations that need no new mount point. `needs` below refers into `first`,
  // which therefore has to outlive it.
  if (const auto* known = std::get_if<split::Look::Known>(&first->value)) return known->mount;
  const auto& needs = std::get<split::Look::NeedsMount>(first->value);

  auto unit_row = engine.with_store([&](store::Store& store) {
    return store.with_read([&](store::Connection& c) { return store::tables::get_folder(c, split.source_folder); });
  });
  if (!unit_row) return std::unexpected(unit_row.error());
  if (!*unit_row) return std::unexpected(SyncError::not_found());

  // A failed cancel does not stop the work here, because the second look notices an operation that
  // is still stuck.
  if (needs.stuck) {
    if (auto cancelled = cancel(engine, *needs.stuck); !cancelled) {
      const Field fields[] = {{"op_id", std::to_string(*needs.stuck)},
                              {"kind", std::string(split::kind_name(cancelled.error()))}};
      emit(engine.events(), Level::Debug, "vastgelopen koppelpunt niet te annuleren", fields);
    }
  }
  // A stored mount_node means this split has queued a mount point before, so placing another costs
  // a round. The first one is free.
  if (split.mount_node) {
    auto more = bump_rounds(engine, split);
    if (!more) return std::unexpected(more.error());
    if (!*more) return split::Mount::failed(std::string(kSplitMountFailed));
  }
  // The source still holds the original name at this point, so the mount point starts under a
  // derived one and gets the old name in the finishing step.
  const std::string name = split::sharing_name(split.original_name);
  if (!names::check_name(name)) return split::Mount::failed(std::string(kSplitMountFailed));

  auto made = new_mount_row(engine, **unit_row, needs.source.parent_id, split.unit, name);
  if (!made) return std::unexpected(made.error());
  auto row = std::move(*made);
  const core::Id16 node = row.node_id;

  // `op_id` stays empty when the transaction inserted nothing, which also keeps the log line below
  // from being written.
  struct Queued {
    split::Mount mount;
    std::optional<std::int64_t> op_id;
  };
  auto queued = engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<Queued> {
      auto again = split::look_mount(tx.connection(), split.source_folder, split.source_node, split.unit);
      if (!again) return std::unexpected(again.error());
      if (const auto* known = std::get_if<split::Look::Known>(&again->value)) return Queued{known->mount, {}};
      // Still stuck: inserting now would put a second mount point beside it. Pending leaves the
      // split as it is for a later advance.
      if (std::get<split::Look::NeedsMount>(again->value).stuck) return Queued{{split::Mount::Kind::Pending, {}}, {}};
      auto op_id = outbox::insert_outbox(tx, row);
      if (!op_id) return std::unexpected(op_id.error());
      // Stored in the same transaction as the outbox row, so the node id on the split belongs to
      // an operation that was really queued. The check on mount_node above relies on it.
      if (auto set = store::tables::set_split_mount(tx, split.id, node); !set) return std::unexpected(set.error());
      return Queued{{split::Mount::Kind::Queued, {}}, *op_id};
    });
  });
  if (!queued) return std::unexpected(queued.error());
  if (queued->op_id) {
    const Field fields[] = {{"split_id", std::to_string(split.id)}, {"op_id", std::to_string(*queued->op_id)}};
    emit(engine.events(), Level::Info, "koppelpunt van de afsplitsing in de outbox", fields);
  }
  return queued->mount;
}

}  // namespace kestrove::sync::engine
