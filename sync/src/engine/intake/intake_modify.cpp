/*
 * Queues new content for an existing file and reads queued content back. modify_file picks the
 * route: a stored node gets a modify row built from its base version, content hash and key; a
 * stranded create gets a modify row built from the create's own fields; a create still queued has
 * its content swapped in place. The content is copied to the spool before the write transaction
 * opens, so a failed write must remove that copy again. op_content and copy_op_content later
 * answer from the outbox row and the spool copy it names.
 */
#include "engine/intake/intake_modify.h"

#include <utility>
#include <vector>

#include "kestrove/core/node.h"
#include "kestrove/core/random.h"
#include "kestrove/sync/log.h"

#include "engine/core/ring.h"
#include "engine/intake/intake.h"
#include "engine/intake/intake_internal.h"
#include "engine/items/intake_read.h"
#include "snapshot/snapshot.h"
#include "spool.h"
#include "store/outbox/tables.h"
#include "store/tables/nodes.h"

namespace kestrove::sync::engine {
namespace {

namespace tables = store::tables;
using outbox::OpKind;
using outbox::OpState;
using outbox::OutboxRow;

using intake_detail::log_op;

// The content hash of the node at `base_version`: the node's own at its current version, else from the
// stored version's metadata.
Result<outbox::Hash32> base_content_hash(Engine& engine, const outbox::Target& target, std::uint64_t base_version) {
  if (base_version == target.node.version) return target.node.content_hash;
  const auto unit = target.folder.folder_id;
  const auto node = target.node.node_id;
  auto version = engine.with_read(
      [&](store::Connection& connection) { return tables::get_version(connection, unit, node, base_version); });
  if (!version) return std::unexpected(version.error());
  // A base version the store does not hold fails the modify here, before any content is copied.
  if (!*version) return std::unexpected(SyncError::not_found());
  auto ring = ring_of(engine, target.folder);
  if (!ring) return std::unexpected(ring.error());
  if (!*ring) return std::unexpected(outbox::no_ring());
  // The node key lives only inside this block and is wiped when it ends.
  auto key = core::node::unwrap_node_key(**ring, unit, node, (*version)->wrapped_node_key);
  // A key that does not unwrap and metadata that does not open both count as a version that cannot
  // be found; the underlying error is dropped.
  if (!key) return std::unexpected(SyncError::not_found());
  auto meta = core::node::open_node_meta(key->second, unit, node, base_version, (*version)->meta_blob);
  if (!meta) return std::unexpected(SyncError::not_found());
  return meta->content_hash;
}

// Whether the node needs a fresh key because its id also occurs in another unit (only in the root unit).
Result<bool> key_for_rewrite(Engine& engine, const tables::FolderRow& unit, const tables::NodeRow& node) {
  // Outside the root unit the answer is false without looking for the id elsewhere, and so it is
  // when the folder row is gone.
  return engine.with_read([&](store::Connection& connection) -> Result<bool> {
    auto row = tables::get_folder(connection, unit.folder_id);
    if (!row) return std::unexpected(row.error());
    if (!*row || !(*row)->is_root) return false;
    return tables::id_in_other_unit(connection, unit.folder_id, node.node_id, std::nullopt);
  });
}

// What a modify row needs before its content is read, filled either from the node row or from a
// stranded create. wrapped_key and generation belong together: whoever replaces one must replace
// the other.
struct ModifyBase {
  model::ItemId item;
  core::Id16 node;
  std::uint64_t base_version = 0;
  outbox::Hash32 base_hash{};
  std::optional<core::Id16> parent;
  std::vector<std::uint8_t> name;
  std::vector<std::uint8_t> wrapped_key;
  std::uint32_t generation = 0;
};

// Copies the content to the spool first and inserts the row second, so a row is only written for
// content that was copied in full. Hash and size come from the copy's result, not from a second
// look at the source file.
Result<std::int64_t> modify_with(Engine& engine, const ModifyBase& base, const std::filesystem::path& content) {
  auto spooled = spool_checked(engine, content);
  if (!spooled) return std::unexpected(spooled.error());
  auto row = OutboxRow::make(base.item.folder_id, base.node, OpKind::Modify, engine.now_ms());
  row.base_version = base.base_version;
  row.base_content_hash = base.base_hash;
  row.parent_id = base.parent;
  row.name = base.name;
  // The row gets the final name made from the suffix, and insert_with_spool gets that same suffix;
  // both must belong to this one copy.
  row.spool_name = spool::final_name(spooled->copy.suffix);
  row.content_hash = spooled->copy.content_hash;
  row.size = spooled->copy.size;
  row.modified_ms = spooled->modified_ms;
  row.wrapped_node_key = base.wrapped_key;
  row.wrap_generation = base.generation;
  auto op_id = insert_with_spool(engine, row, spooled->copy.suffix);
  if (!op_id) return op_id;
  log_op(engine, "wijziging in de outbox", *op_id);
  return op_id;
}

// Replaces the content of a create that is still queued; false when it left the queue meanwhile.
Result<bool> replace_queued_content(Engine& engine, std::int64_t op_id, const SpooledContent& spooled) {
  // The create was read in an earlier step and copying the content took time, so its state is
  // checked again inside the write transaction. The check precedes the promotion: a create that
  // moved on leaves the new copy unpromoted, for the caller to remove.
  return engine.with_tx([&](store::WriteTx& tx) -> Result<bool> {
    auto row = outbox::get_outbox(tx, op_id);
    if (!row) return std::unexpected(row.error());
    if (!*row || (*row)->state != OpState::Queued) return false;
    auto promoted = spool::promote(engine.spool_side(), engine.local_fs(), tx, spooled.copy.suffix);
    if (!promoted) return std::unexpected(promoted.error());
    return outbox::set_outbox_content(tx, op_id, *promoted, spooled.copy.content_hash, spooled.copy.size,
                                      spooled.modified_ms);
  });
}

}  // namespace

// Returns the id of a new modify row, or the existing id of the create whose content was replaced.
// A stored node takes precedence; pending creates are looked at only when there is none.
Result<std::int64_t> modify_file(Engine& engine, const model::ItemId& item, std::uint64_t base_version,
                                 const std::filesystem::path& content) {
  auto target = engine.with_read(
      [&](store::Connection& connection) { return outbox::read_target(connection, item); });
  if (!target) return std::unexpected(target.error());
  if (*target) {
    const auto& t = **target;
    // Folders and mount points are refused before a version is read or a file is copied.
    if (t.node.kind == 2 || t.node.mount) return std::unexpected(outbox::invalid(std::string(kFolderHasNoContent)));
    auto base_hash = base_content_hash(engine, t, base_version);
    if (!base_hash) return std::unexpected(base_hash.error());
    auto snapshot = snapshot::decode(t.folder.snapshot);
    if (!snapshot) return std::unexpected(snapshot.error());
    const auto generation = snapshot->state.generation;
    auto rewrite = key_for_rewrite(engine, t.folder, t.node);
    if (!rewrite) return std::unexpected(rewrite.error());
    ModifyBase base{item, t.node.node_id, base_version, *base_hash, t.node.parent_id, t.node.name,
                    t.node.wrapped_node_key, t.node.wrap_generation};
    // The test uses key_generation, while the row carries wrap_generation. With the unit at
    // generation 4, a node at 3 gets a fresh key; a node at 4 keeps its own unless one of the
    // other two conditions holds.
    if (t.node.key_generation < generation || *rewrite || t.node.appended) {
      auto fresh = fresh_wrapped_key(engine, t.folder, t.node.node_id);
      if (!fresh) return std::unexpected(fresh.error());
      // Key and generation are replaced as a pair, since the generation says which wrapping the
      // key belongs to.
      base.wrapped_key = std::move(fresh->wrapped);
      base.generation = fresh->generation;
    }
    return modify_with(engine, base, content);
  }

  auto pending = engine.with_store([&](store::Store& store) { return outbox::pending_create(store, item); });
  if (!pending) return std::unexpected(pending.error());
  // Either a bare state or a create to work with comes back. A landing create answers busy, so the
  // caller can try again; any other bare state means there is nothing to modify.
  if (const auto* state = std::get_if<ItemState>(&*pending)) {
    if (*state == ItemState::Landing) return std::unexpected(SyncError::busy(item.folder_id));
    return std::unexpected(SyncError::not_found());
  }
  const auto& open = std::get<outbox::Pending>(*pending);
  const auto& create = open.create;
  if (create.kind != OpKind::CreateFile) return std::unexpected(outbox::invalid(std::string(kFolderHasNoContent)));
  // A stranded create is left as it is and the new content goes out as a modify of its own, under
  // the key the create already had. Fields the create lacks become empty or zero instead of
  // failing the intake.
  if (open.kind == outbox::Pending::Kind::Stranded) {
    ModifyBase base{item,
                    create.node_id,
                    base_version,
                    create.content_hash.value_or(outbox::Hash32{}),
                    create.parent_id,
                    create.name.value_or(std::vector<std::uint8_t>{}),
                    create.wrapped_node_key.value_or(std::vector<std::uint8_t>{}),
                    create.wrap_generation.value_or(0)};
    return modify_with(engine, base, content);
  }
  auto spooled = spool_checked(engine, content);
  if (!spooled) return std::unexpected(spooled.error());
  auto replaced = replace_queued_content(engine, create.op_id, *spooled);
  // Whether the write failed or the create had left the queue, its row did not take up the new
  // copy, so that copy is removed before returning.
  if (!replaced) {
    remove_spool_after_failure(engine, spooled->copy.suffix);
    return std::unexpected(replaced.error());
  }
  if (!*replaced) {
    remove_spool_after_failure(engine, spooled->copy.suffix);
    return std::unexpected(SyncError::busy(create.folder_id));
  }
  // The old copy goes only after the transaction that pointed the row at the new one; the other
  // way round, a stop in between would leave a queued create naming a missing file. A failed
  // removal is only a warning, because the new content is already queued.
  if (create.spool_name) {
    if (auto removed = spool::spool_remove(engine.spool_side(), engine.local_fs(), *create.spool_name); !removed) {
      emit(engine.events(), Level::Warning, "oude spoolkopie niet te wissen");
    }
  }
  return create.op_id;
}

// Hash, size and time are given together or not at all. An unknown id and a row lacking one of the
// three both give an empty result, not an error.
Result<std::optional<OpContent>> op_content(Engine& engine, std::int64_t op_id) {
  auto row = engine.with_read(
      [&](store::Connection& connection) { return outbox::get_outbox(connection, op_id); });
  if (!row) return std::unexpected(row.error());
  if (!*row || !(*row)->content_hash || !(*row)->size || !(*row)->modified_ms) return std::optional<OpContent>{};
  return std::optional<OpContent>{OpContent{*(*row)->content_hash, *(*row)->size, *(*row)->modified_ms}};
}

// Clones the operation's spool copy to `destination` and returns the size found there. Done and
// cancelled operations count as not found, even if their row still names a copy.
Result<std::uint64_t> copy_op_content(Engine& engine, std::int64_t op_id, const std::filesystem::path& destination) {
  auto row = engine.with_read(
      [&](store::Connection& connection) { return outbox::get_outbox(connection, op_id); });
  if (!row) return std::unexpected(row.error());
  if (!*row || (*row)->state == OpState::Done || (*row)->state == OpState::Cancelled) {
    return std::unexpected(SyncError::not_found());
  }
  const auto& op = **row;
  if (!op.spool_name) {
    // The order decides the error: an operation with a source reports that first, even when it has
    // failed. Only a failed create or modify without a source reports a missing spool copy.
    if (op.source) return std::unexpected(SyncError::content_at_source());
    if (op.state == OpState::Failed && (op.kind == OpKind::CreateFile || op.kind == OpKind::Modify)) {
      return std::unexpected(SyncError::spool_missing());
    }
    return std::unexpected(SyncError::not_found());
  }
  const auto copy = spool::spool_path(engine.spool_side(), *op.spool_name);
  auto meta = engine.local_fs().metadata(copy);
  if (!meta) return std::unexpected(meta.error());
  // The row names a copy that is not on disk; this is kept apart from a failure to look, which
  // returns its own error above.
  if (!*meta) return std::unexpected(SyncError::spool_missing());
  if (auto cloned = engine.local_fs().clone_file(copy, destination, std::nullopt); !cloned) {
    return std::unexpected(cloned.error());
  }
  // The size is read from the placed file, not from the row, so the caller learns what really
  // arrived. Anything but a plain file there is an error.
  auto placed = engine.local_fs().metadata(destination);
  if (!placed) return std::unexpected(placed.error());
  if (!*placed || (*placed)->kind != fs::FsKind::File) return std::unexpected(SyncError::io_kind(IoKind::NotFound));
  return (*placed)->size;
}

// Works on the file where it lies: no transaction, no outbox row and no spool copy is involved.
Result<fs::Measured> content_hash_of_file(Engine& engine, const std::filesystem::path& path) {
  return spool::measure(engine.local_fs(), path);
}

}  // namespace kestrove::sync::engine
