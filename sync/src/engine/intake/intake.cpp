/*
 * Turns a new local file or folder into an outbox row, and holds the steps that do it: wrapping a
 * node key, copying content into the spool with a check, and the write transaction that takes in
 * copy and row together. A create goes from name to parent, key, copy (for a file) and row, and
 * the first error ends it; nothing before the copy leaves anything to undo. From the copy on, its
 * suffix ties the spool file to the row, and clean-up after a failure goes by that suffix. The
 * parent is looked up in an earlier transaction than the insert, so the insert looks again. A
 * separate search, which writes nothing, finds an earlier create of the same file so that a repeat
 * can be answered with its op id.
 */
#include "engine/intake/intake.h"

#include <utility>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/node.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"
#include "kestrove/sync/log.h"
#include "kestrove/sync/names.h"

#include "engine/core/ring.h"
#include "engine/intake/intake_internal.h"
#include "engine/items/intake_read.h"
#include "spool.h"
#include "store/outbox/queries.h"
#include "store/outbox/tables.h"

namespace kestrove::sync::engine {
namespace {

using outbox::OpKind;
using outbox::OpState;
using outbox::OutboxRow;

using intake_detail::log_op;

// The callback keeps a reference to the engine, so the log must not outlive it; spool_checked
// makes one for a single spool_in call.
spool::Log spool_log(Engine& engine) {
  spool::Log log;
  log.warning = [&engine](std::string_view message) { emit(engine.events(), Level::Warning, message); };
  return log;
}


// Names are stored and compared as these bytes, with no folding of case or accents: "A.txt" and
// "a.txt" are two names to find_open_create_file.
std::vector<std::uint8_t> name_bytes(std::string_view name) { return {name.begin(), name.end()}; }

// The folder and parent in the answer can differ from the ones asked for, so callers fill their
// rows from the answer and not from `parent`.
Result<outbox::Located> locate(Engine& engine, const model::ItemId& parent) {
  return engine.with_read([&](store::Connection& connection) { return outbox::locate_parent(connection, parent); });
}

}  // namespace

// Returns nothing, because each caller already has an error to report and a failed removal must
// not take its place.
void remove_spool_after_failure(Engine& engine, std::string_view suffix) {
  if (auto removed = spool::spool_remove_both(engine.spool_side(), engine.local_fs(), suffix); !removed) {
    emit(engine.events(), Level::Warning, "spoolkopie na een fout niet te wissen");
  }
}

Result<WrappedKey> fresh_wrapped_key(Engine& engine, const store::tables::FolderRow& unit, const core::Id16& node) {
  auto ring = ring_of(engine, unit);
  if (!ring) return std::unexpected(ring.error());
  // Two different failures: above, the ring could not be looked up; here the lookup worked but
  // gave no ring.
  if (!*ring) return std::unexpected(outbox::no_ring());
  auto& random = core::system_random();
  core::SecretKey32 key;  // wiped when it goes out of scope
  random.fill(key.fill());
  WrappedKey out;
  // The wrap takes the folder id and the node id along with the key, so the row must carry this
  // same pair. Key and generation come from the same ring object, which keeps the stored
  // generation true to the key used.
  out.wrapped = core::node::wrap_node_key(key.view(), (*ring)->current(), unit.folder_id, node, random);
  out.generation = (*ring)->generation();
  return out;
}

Result<outbox::OutboxRow> new_mount_row(Engine& engine, const store::tables::FolderRow& unit,
                                        const std::optional<core::Id16>& parent, const core::Id16& target,
                                        std::string_view name) {
  const auto node = core::Id16::random(core::system_random());
  auto key = fresh_wrapped_key(engine, unit, node);
  if (!key) return std::unexpected(key.error());
  const auto now = engine.clock().now_ms();
  auto row = outbox::OutboxRow::make_mount(unit.folder_id, node, target, now);
  row.parent_id = parent;
  row.name = std::vector<std::uint8_t>(name.begin(), name.end());
  // A mount has no content of its own: the hash is that of zero bytes, in step with size 0.
  row.content_hash = core::crypto::blake3({});
  row.size = 0;
  row.modified_ms = now;
  row.wrapped_node_key = std::move(key->wrapped);
  row.wrap_generation = key->generation;
  return row;
}

Result<std::int64_t> insert_with_spool(Engine& engine, const OutboxRow& row, const std::optional<std::string>& suffix) {
  auto written = engine.with_tx([&](store::WriteTx& tx) -> Result<std::int64_t> {
    // A move or delete already claimed for this node makes the new row wait: the caller gets busy.
    // For a create the node id is fresh and random, so this matters for rows on an existing item.
    auto claimed = outbox::has_claimed_move_delete(tx, row.folder_id, row.node_id);
    if (!claimed) return std::unexpected(claimed.error());
    if (*claimed) return std::unexpected(SyncError::busy(row.folder_id));
    const bool names_parent =
        row.kind == OpKind::CreateFile || row.kind == OpKind::CreateFolder || row.kind == OpKind::Rename;
    if (names_parent && row.parent_id) {
      auto located = outbox::locate_parent(tx, model::ItemId{row.folder_id, *row.parent_id});
      if (!located) return std::unexpected(located.error());
      // The row holds a parent that was already resolved, so looking it up again must give the
      // same folder and node. Any other answer means the place changed since, and the row would
      // land where nobody asked for it.
      if (located->folder.folder_id != row.folder_id || located->parent != *row.parent_id) {
        return std::unexpected(SyncError::not_found());
      }
      auto parent_claimed = outbox::has_claimed_move_delete(tx, row.folder_id, *row.parent_id);
      if (!parent_claimed) return std::unexpected(parent_claimed.error());
      if (*parent_claimed) return std::unexpected(SyncError::busy(row.folder_id));
    }
    // Promotion comes before the insert, so a copy that cannot get its final name stops the row
    // from being written.
    if (suffix) {
      auto promoted = spool::promote(engine.spool_side(), engine.local_fs(), tx, *suffix);
      if (!promoted) return std::unexpected(promoted.error());
      if (!row.spool_name || *promoted != *row.spool_name) {
        return std::unexpected(SyncError::storage_kind(kSpoolNameMismatchDetail));
      }
    }
    return outbox::insert_outbox(tx, row);
  });
  // Done after with_tx has returned, so that it covers every way the transaction can fail, a
  // refused parent as well as a failed promotion or insert. It is not known here which of the two
  // names the copy has by then, hence the removal of both.
  if (!written && suffix) remove_spool_after_failure(engine, *suffix);
  return written;
}

Result<SpooledContent> spool_checked(Engine& engine, const std::filesystem::path& content, ContentFile contents) {
  auto copy = spool::spool_in(engine.spool_side(), engine.local_fs(), content, core::system_random(),
                              spool_log(engine), contents);
  if (!copy) return std::unexpected(copy.error());
  // The size and time the opened source had before its first byte was copied and after its last: a source
  // written (or gone) meanwhile is refused, and so is one whose bytes did not match its size.
  const bool unchanged = copy->source_at_end && *copy->source_at_end == copy->source_at_start &&
                         copy->size == copy->source_at_start.size;
  // For example, a source of 1000 bytes that is 1200 at the end fails the second test; one that
  // reads 1000 both times but gave 990 bytes fails the third.
  if (!unchanged) {
    remove_spool_after_failure(engine, copy->suffix);
    return std::unexpected(SyncError::io(std::string(kSourceChanged), IoKind::ResourceBusy));
  }
  // Read before the move on the next line, which empties *copy into the result.
  const std::int64_t modified_ms = copy->source_at_start.modified_ms;
  return SpooledContent{std::move(*copy), modified_ms};
}

Result<std::int64_t> create_file(Engine& engine, const model::ItemId& parent, std::string_view name,
                                 const std::filesystem::path& content) {
  if (auto checked = names::check_name(name); !checked) return std::unexpected(checked.error());
  auto located = locate(engine, parent);
  if (!located) return std::unexpected(located.error());
  // Chosen this early because the key is wrapped for this id and the row must name the same one.
  const auto node = core::Id16::random(core::system_random());
  auto key = fresh_wrapped_key(engine, located->folder, node);
  if (!key) return std::unexpected(key.error());
  // The content is looked at first here: a path the file layer refuses fails before anything is copied.
  auto spooled = spool_checked(engine, content);
  if (!spooled) return std::unexpected(spooled.error());

  auto row = OutboxRow::make(located->folder.folder_id, node, OpKind::CreateFile, engine.now_ms());
  row.parent_id = located->parent;
  row.name = name_bytes(name);
  // The name the copy will have after promotion; no file bears it yet. insert_with_spool compares
  // it with what promote returns.
  row.spool_name = spool::final_name(spooled->copy.suffix);
  row.content_hash = spooled->copy.content_hash;
  row.size = spooled->copy.size;
  row.modified_ms = spooled->modified_ms;
  row.wrapped_node_key = std::move(key->wrapped);
  row.wrap_generation = key->generation;
  // Clean-up of the copy passes to insert_with_spool here, so a failure needs no removal of its
  // own below.
  auto op_id = insert_with_spool(engine, row, spooled->copy.suffix);
  if (!op_id) return op_id;
  log_op(engine, "nieuw bestand in de outbox", *op_id);
  return op_id;
}

Result<std::int64_t> create_folder(Engine& engine, const model::ItemId& parent, std::string_view name) {
  if (auto checked = names::check_name(name); !checked) return std::unexpected(checked.error());
  auto located = locate(engine, parent);
  if (!located) return std::unexpected(located.error());
  const auto node = core::Id16::random(core::system_random());
  auto key = fresh_wrapped_key(engine, located->folder, node);
  if (!key) return std::unexpected(key.error());
  auto row = OutboxRow::make(located->folder.folder_id, node, OpKind::CreateFolder, engine.now_ms());
  row.parent_id = located->parent;
  row.name = name_bytes(name);
  row.content_hash = core::crypto::blake3({});
  row.size = 0;
  row.wrapped_node_key = std::move(key->wrapped);
  row.wrap_generation = key->generation;
  row.modified_ms = engine.now_ms();
  // With no suffix there is nothing to promote and nothing to remove on failure; the checks on
  // node and parent still run.
  auto op_id = insert_with_spool(engine, row, std::nullopt);
  if (!op_id) return op_id;
  log_op(engine, "nieuwe map in de outbox", *op_id);
  return op_id;
}

// Answers the op id of an earlier create with the same parent, name and content, or empty when
// there is none. The cheap tests (name, size, state) run first, and the content is hashed only if
// a row passes them.
Result<std::optional<std::int64_t>> find_open_create_file(Engine& engine, const model::ItemId& parent,
                                                          std::string_view name,
                                                          const std::filesystem::path& content) {
  using Found = std::optional<std::int64_t>;
  if (auto checked = names::check_name(name); !checked) return std::unexpected(checked.error());
  auto located = locate(engine, parent);
  if (!located) return std::unexpected(located.error());
  auto meta = engine.local_fs().metadata(content);
  if (!meta) return std::unexpected(meta.error());
  // A source that is not there matches nothing; that is an empty answer, not an error.
  if (!*meta) return Found{};
  const auto size = (*meta)->size;
  const auto wanted = name_bytes(name);
  const auto unit = located->folder.folder_id;

  struct Candidate {
    OutboxRow row;
    bool committed;
  };
  // The rows are copied out so that the read transaction has ended before the content is hashed,
  // which can take long for a large file.
  auto candidates = engine.with_read([&](store::Connection& connection) -> Result<std::vector<Candidate>> {
    auto rows = outbox::visible_creates_under(connection, unit, located->parent);
    if (!rows) return std::unexpected(rows.error());
    // When the lookup led to another node of the same unit, rows may still stand under the id the
    // caller gave, so both are searched. Both queries run in `unit`, hence the test that the given
    // parent belongs to it.
    if (located->parent != parent.node_id && unit == parent.folder_id) {
      auto more = outbox::visible_creates_under(connection, unit, parent.node_id);
      if (!more) return std::unexpected(more.error());
      rows->insert(rows->end(), more->begin(), more->end());
    }
    std::vector<Candidate> kept;
    for (auto& row : *rows) {
      if (row.kind != OpKind::CreateFile || row.name != wanted || row.size != size) continue;
      // Still on its way to the server, with a spool copy named to send from.
      const bool in_flight =
          (row.state == OpState::Queued || row.state == OpState::Uploading || row.state == OpState::Committing) &&
          row.spool_name.has_value();
      auto landed = outbox::landed_on_own_node(connection, row);
      if (!landed) return std::unexpected(landed.error());
      // A row counts if it is under way or has landed on its own node; one that is neither cannot
      // stand in for a new create.
      if (!in_flight && !*landed) continue;
      // A file with a move not yet committed is leaving this parent or name, so a create here is
      // no repeat of it.
      auto moving = outbox::uncommitted_move_target(connection, row);
      if (!moving) return std::unexpected(moving.error());
      if (*moving) continue;
      kept.push_back(Candidate{std::move(row), *landed});
    }
    return kept;
  });
  if (!candidates) return std::unexpected(candidates.error());
  if (candidates->empty()) return Found{};

  auto measured = spool::measure(engine.local_fs(), content);
  if (!measured) return std::unexpected(measured.error());
  for (const auto& candidate : *candidates) {
    if (candidate.row.content_hash != measured->content_hash) continue;
    // A landed create needs no spool copy any more, so matching content is enough.
    if (candidate.committed) {
      log_op(engine, "herhaalde aanmaak ontdubbeld (vastgelegd)", candidate.row.op_id);
      return Found{candidate.row.op_id};
    }
    if (!candidate.row.spool_name) continue;
    auto copy = engine.local_fs().metadata(spool::spool_path(engine.spool_side(), *candidate.row.spool_name));
    if (!copy) return std::unexpected(copy.error());
    // A row under way counts only while its copy is really a file in the spool. If it is gone, the
    // search goes on to the next candidate, and the caller may end with an empty answer.
    if (*copy && (*copy)->kind == fs::FsKind::File) {
      log_op(engine, "herhaalde aanmaak ontdubbeld", candidate.row.op_id);
      return Found{candidate.row.op_id};
    }
  }
  return Found{};
}

}  // namespace kestrove::sync::engine
