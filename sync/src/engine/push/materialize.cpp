/*
 * Turns an outbox operation that takes its content from a source node into one with its own spool
 * copy, and maps each failure on the way to what the job does next. The order is fixed: read the
 * row, fetch and check the content outside the write transaction, then rewrite the row in one
 * transaction that first looks whether it is still open. materialize_step wraps this for the
 * upload path and refreshes the job's row. fresh_id_from_source stands apart: it moves a create to
 * a new node id and key, also in a single transaction.
 */
#include "engine/push/materialize.h"

#include <array>
#include <string>
#include <utility>

#include "kestrove/client/api/failure.h"
#include "kestrove/core/node.h"
#include "kestrove/core/random.h"
#include "kestrove/sync/cancel.h"
#include "kestrove/sync/log.h"

#include "engine/core/engine.h"
#include "engine/core/ring.h"
#include "engine/fetch/fetch.h"
#include "engine/items/intake_read.h"
#include "store/tables/moves.h"
#include "engine/push/settle.h"
#include "engine/push/upload_prepare.h"
#include "spool.h"
#include "store/outbox/chunks.h"
#include "store/outbox/tables.h"
#include "store/tables/folders.h"

namespace kestrove::sync::engine {

namespace tables = store::tables;

namespace {

void log_op(Engine& engine, Level level, std::string_view message, std::int64_t op_id) {
  const std::array fields{Field{"op_id", std::to_string(op_id)}};
  emit(engine.events(), level, message, fields);
}

// The row is a snapshot from a read of its own and may be stale once the store is released. A
// missing row is an empty optional inside a good result; both callers turn that into NotFound.
Result<std::optional<outbox::OutboxRow>> read_op(Engine& engine, std::int64_t op_id) {
  return engine.with_store([&](store::Store& store) {
    return store.with_read([&](store::Connection& connection) { return outbox::get_outbox(connection, op_id); });
  });
}

// Removes both names of the suffix after a failed write; a failed removal is only logged.
void remove_both(Engine& engine, std::int64_t op_id, const std::string& suffix) {
  auto removed = engine.with_store([&](store::Store& store) -> Result<void> {
    return spool::spool_remove_both(store, engine.local_fs(), suffix);
  });
  if (!removed) log_op(engine, Level::Warning, "kopie uit de bron niet te wissen", op_id);
}

// The source is compared as well as the state, because the fetched content belongs to exactly that
// source: a row that meanwhile names another one, or already has a spool copy, must not receive
// it.
bool still_open(const outbox::OutboxRow& row, const outbox::OutboxSource& source) {
  return (row.state == outbox::OpState::Queued || row.state == outbox::OpState::Uploading) && row.source &&
         *row.source == source && !row.spool_name;
}

}  // namespace

Result<void> materialize_from_source(Engine& engine, std::int64_t op_id) {
  auto read = read_op(engine, op_id);
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::unexpected(SyncError::not_found());
  const outbox::OutboxRow op = std::move(**read);
  // Success without touching the row. materialize_step reads the row again afterwards to tell an
  // existing spool copy from an operation that has no content at all.
  if (op.spool_name || !op.source) return {};
  const outbox::OutboxSource source = *op.source;
  // The row keeps the version signed, the fetch takes it unsigned: without this check -1 would be
  // cast to 18446744073709551615.
  if (source.version < 0) return std::unexpected(SyncError::storage_kind("versie buiten bereik"));

  // One suffix serves both the prep name and, through promote, the final name, so remove_both can
  // clear either from the suffix alone.
  const std::string suffix = spool::fresh_suffix(core::system_random());
  const std::string prep = spool::prep_name(suffix);
  const auto destination = spool::spool_path(engine.spool_side(), prep);
  if (auto made = engine.local_fs().create_dir_all(destination.parent_path()); !made) {
    return std::unexpected(made.error());
  }
  log_op(engine, Level::Debug, "inhoud uit de bron naar de spool", op_id);

  // This flag is never set, so an operation that closes during the fetch is noticed only inside
  // the transaction below.
  const core::CancelFlag never;
  auto fetched = fetch_spool_copy(engine, source.folder, source.node, static_cast<std::uint64_t>(source.version),
                                  destination, never);
  if (!fetched) return std::unexpected(fetched.error());

  auto measured = spool::measure(engine.local_fs(), destination);
  if (!measured) {
    remove_spool(engine, prep);
    return std::unexpected(measured.error());
  }
  // A row without a recorded hash or size counts as a mismatch too. The comparison comes before
  // any change to the row, so other content is not recorded as its spool copy.
  if (!op.content_hash || !op.size || *op.content_hash != measured->content_hash || *op.size != measured->size) {
    remove_spool(engine, prep);
    log_op(engine, Level::Warning, "de inhoud uit de bron past niet bij de opdracht", op_id);
    return std::unexpected(
        SyncError::corrupt(source.folder, source.node, static_cast<std::uint64_t>(source.version)));
  }

  // True means the row was rewritten, false that it was no longer open and nothing changed. Folder
  // and key ring are looked up before the transaction opens, so a missing one ends the attempt
  // before any write.
  auto written = engine.with_store([&](store::Store& store) -> Result<bool> {
    auto unit = store.with_read([&](store::Connection& connection) { return tables::get_folder(connection, op.folder_id); });
    if (!unit) return std::unexpected(unit.error());
    if (!*unit) return std::unexpected(SyncError::not_found());
    auto ring = ring_of(engine, **unit);
    if (!ring) return std::unexpected(ring.error());
    if (!*ring) return std::unexpected(outbox::no_ring());
    return store.with_tx([&](store::WriteTx& tx) -> Result<bool> {
      auto now = outbox::get_outbox(tx, op_id);
      if (!now) return std::unexpected(now.error());
      // The fetch can take long, so the row is read again inside the transaction; the copy from
      // the start cannot show a cancel or a change made since.
      if (!*now || !still_open(**now, source)) return false;
      // The key is wrapped for the node the create lands on: the effective id when there is one,
      // else the planned one. set_outbox_keys below stores the same id, so wrapping and row agree.
      const core::Id16 node = (*now)->effective_node_id.value_or((*now)->node_id);
      auto& random = core::system_random();
      core::SecretKey32 key;  // wiped when it goes out of scope
      random.fill(key.fill());
      const auto wrapped = core::node::wrap_node_key(key.view(), (*ring)->current(), op.folder_id, node, random);
      // A rename on disk does not roll back with the transaction. An error from here on can leave
      // the file under either name, which is why the error path below removes both.
      auto final_name = spool::promote(store, engine.local_fs(), tx, suffix);
      if (!final_name) return std::unexpected(final_name.error());
      if (auto set = outbox::set_outbox_spool_name(tx, op_id, *final_name); !set) return std::unexpected(set.error());
      if (auto cleared = outbox::clear_outbox_source(tx, op_id); !cleared) return std::unexpected(cleared.error());
      // Stored chunks belong to a plan made before this key existed, so they cannot stay beside
      // it.
      if (auto dropped = outbox::delete_upload_chunks(tx, op_id); !dropped) return std::unexpected(dropped.error());
      auto keyed = outbox::set_outbox_keys(tx, op_id, wrapped, (*ring)->generation(), node, std::nullopt);
      if (!keyed) return std::unexpected(keyed.error());
      return true;
    });
  });
  if (!written) {
    remove_both(engine, op_id, suffix);
    return std::unexpected(written.error());
  }
  // promote has not run on this path, so the file exists under the prep name only.
  if (!*written) {
    log_op(engine, Level::Debug, "opdracht niet meer open; de kopie uit de bron gaat weg", op_id);
    remove_spool(engine, prep);
    return std::unexpected(SyncError::cancelled());
  }
  return {};
}

Result<Step> materialize_step(Engine& engine, outbox::OutboxRow& row) {
  auto made = materialize_from_source(engine, row.op_id);
  if (made) {
    // The rewrite changed the stored row, not the caller's. The job goes on with `row`, so it has
    // to be loaded again.
    auto read = read_op(engine, row.op_id);
    if (!read) return std::unexpected(read.error());
    if (!*read) return std::unexpected(SyncError::not_found());
    row = std::move(**read);
    // Reached when the operation had neither a source nor a spool copy: materialize_from_source
    // counts that as success, but there is nothing to upload.
    if (!row.spool_name) return Step::fail(std::string(kCopyGone));
    return Step::ready();
  }
  const SyncError& error = made.error();
  using Kind = SyncError::Kind;
  switch (error.kind()) {
    case Kind::Offline:
      return Step::defer(model::PauseReason::Offline);
    case Kind::Api:
      // These two codes are deferred like a transient one, which keeps the operation; other API
      // codes fail it with the error's message.
      if (client::api::is_transient_code(error.code()) || error.code() == "egress_exceeded" ||
          error.code() == "unauthorized") {
        return Step::defer(model::PauseReason::Offline);
      }
      log_op(engine, Level::Warning, "de bron van een opdracht is niet op te halen", row.op_id);
      return Step::fail(error.message());
    case Kind::Tamper:
    case Kind::Unavailable:
    case Kind::Busy:
    case Kind::Blocked:
      return Step::defer(model::PauseReason::Busy);
    case Kind::Corrupt:
      row.source.reset();
      return Step::fail(error.message());
    // NotFound covers more than the source: a missing operation row or a missing target folder
    // ends here as well, with the same text.
    case Kind::NotFound:
      row.source.reset();
      log_op(engine, Level::Warning, "de bron van een opdracht is weg; de opdracht mislukt", row.op_id);
      return Step::fail(std::string(kCopyGone));
    case Kind::Io:
      log_op(engine, Level::Warning, "inhoud uit de bron niet lokaal te bewaren; later", row.op_id);
      return Step::wait();
    case Kind::Cancelled:
      return Step::cancelled();
    default:
      return std::unexpected(error);
  }
}

Materialize materializer() {
  return [](Engine& engine, Job& job) { return materialize_step(engine, job.row); };
}

Result<std::optional<outbox::OutboxRow>> fresh_id_from_source(Engine& engine, const outbox::OutboxRow& row,
                                                              const core::FolderKeyRing& ring, std::int64_t bound) {
  auto& random = core::system_random();
  const core::Id16 fresh = core::Id16::random(random);
  const auto key = core::NodeKey::generate(random);
  const auto wrapped = core::node::wrap_node_key(key.key.view(), ring.current(), row.folder_id, fresh, random);
  // Taken from the same ring that wrapped the key, so the stored generation names the ring key
  // that opens it.
  const std::uint32_t generation = ring.generation();
  auto moved = engine.with_store([&](store::Store& store) {
    return store.with_tx([&](store::WriteTx& tx) -> Result<std::optional<outbox::OutboxRow>> {
      // The create's own key first, so that it already opens for the fresh id; the operations that follow it
      // there get their keys wrapped again for the fresh id and lose block plans sealed for the old one.
      auto keyed = outbox::set_outbox_keys(tx, row.op_id, wrapped, generation, fresh, std::nullopt);
      if (!keyed) return std::unexpected(keyed.error());
      auto redirected = redirect_ops_in(tx, &ring, row.folder_id, row.node_id, fresh, bound, 0);
      if (!redirected) return std::unexpected(redirected.error());
      if (auto dropped = outbox::delete_upload_chunks(tx, row.op_id); !dropped) return std::unexpected(dropped.error());
      // A planned move recorded under the old id would otherwise stay behind on a node this create
      // no longer makes.
      if (auto replanned = store::tables::replan_moved(tx, row.folder_id, row.node_id, fresh); !replanned) {
        return std::unexpected(replanned.error());
      }
      // Read inside the transaction, so the caller gets the row with the changes above in it.
      return outbox::get_outbox(tx, row.op_id);
    });
  });
  if (!moved) return std::unexpected(moved.error());
  log_op(engine, Level::Info, "B6: het id staat al in het doel; een vers id en de oude weg", row.op_id);
  return moved;
}

}  // namespace kestrove::sync::engine
