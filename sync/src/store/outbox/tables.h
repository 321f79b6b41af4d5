// Table operations on outbox rows: mapping, inserting and reading one row, and every state change and field
// rewrite of a row's life.
//
// The state machine lives in the conditions of the UPDATE statements: each transition names the state it
// starts from, and a row in another state is simply not changed (the operation reports false, none or 0 and
// the caller decides). So when both processes act on one row, only one of them makes a given transition.
//
//   queued ──claim──▶ uploading ──advance──▶ committing ──settle──▶ done / conflict / failed / cancelled
//     ▲                 │  ▲                    │
//     └────requeue──────┘  └──────advance───────┘        (claim again: same state, attempts + 1)
//   queued ──cancel_queued──▶ cancelled ──settle──▶ final state
//   failed with the bare 401 text ──requeue_bare_401_failures──▶ queued (attempts 0)
//   failed because the session was lost ──requeue_session_lost_failures──▶ queued (attempts 0)
//   any ──set_outbox_state──▶ any (no condition; callers state their own)
//
// Writes take the open WriteTx, reads a Connection; none opens a transaction, none touches the spool
// directory (a caller that gets a spool name back removes the file itself).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/sync/error.h"

#include "store/connection.h"
#include "store/model/outbox_row.h"
#include "store/store.h"

namespace kestrove::sync::outbox {

// Every statement that reads whole outbox rows selects exactly these columns, so positions 0 to 24 are the
// record's field order.
inline constexpr std::string_view kOutboxColumns =
    "op_id, folder_id, node_id, effective_node_id, kind, base_version, base_content_hash, parent_id, name, "
    "spool_name, content_hash, size, modified_ms, wrapped_node_key, wrap_generation, state, attempts, "
    "created_ms, outcome_json, error, successor, extra, source_folder, source_node, source_version";

// The user text of a server answer with status 401 and no error body.
inline constexpr std::string_view kBare401 = "De server antwoordde met status 401.";

// Maps a result row of kOutboxColumns; a stored value that does not fit the record is a DbError (Conversion or
// OutOfRange), which the calling query turns into the storage error "onverwachte waarde in een kolom".
[[nodiscard]] store::DbResult<OutboxRow> outbox_from(const store::Statement& row);

// Inserts every column but op_id (the row's own op_id is ignored) and returns the assigned id.
// base_version or size above 2^63 − 1: "waarde buiten bereik", nothing written.
[[nodiscard]] Result<std::int64_t> insert_outbox(store::WriteTx& tx, const OutboxRow& row);
[[nodiscard]] Result<std::optional<OutboxRow>> get_outbox(store::Connection& connection, std::int64_t op_id);

// State changes.
// queued → uploading; then attempts + 1 for a row in uploading or committing. The row as it is now, or none.
[[nodiscard]] Result<std::optional<OutboxRow>> claim_outbox(store::WriteTx& tx, std::int64_t op_id);
// from → to, only when the row is in `from`.
[[nodiscard]] Result<bool> advance_outbox(store::WriteTx& tx, std::int64_t op_id, OpState from, OpState to);
// uploading → queued.
[[nodiscard]] Result<bool> requeue_outbox(store::WriteTx& tx, std::int64_t op_id);
// uploading, committing or cancelled → `state`, with outcome and error. Drops the spool name unless the new
// state is failed (the content copy must outlive a failure), and the chunk plan when a row changed.
[[nodiscard]] Result<bool> settle_outbox(store::WriteTx& tx, std::int64_t op_id, OpState state,
                                         std::string_view outcome_json, const std::optional<std::string>& error);
// queued → cancelled. None when the row was not queued; otherwise its spool name (itself maybe none).
[[nodiscard]] Result<std::optional<std::optional<std::string>>> cancel_queued_outbox(store::WriteTx& tx, std::int64_t op_id);
// Any state → `state`, with the error text. No condition.
[[nodiscard]] Result<bool> set_outbox_state(store::WriteTx& tx, std::int64_t op_id, OpState state,
                                            const std::optional<std::string>& error);
// failed rows whose error is exactly kBare401 → queued, attempts 0, no error, no outcome.
[[nodiscard]] Result<std::uint64_t> requeue_bare_401_failures(store::WriteTx& tx);

// The cause a failed row's outcome JSON names (key "cause") when the server refused the account's session after
// the session layer's one recovery: the failure says nothing about the operation, which is tried again after
// a new login.
inline constexpr std::string_view kSessionLostCause = "session_lost";
// The failed outcome JSON of a row the session's loss stopped: model::encode_outcome_at of OpResult::Failed with
// the stamps, plus "cause": kSessionLostCause. The push settles such a row with it.
std::string session_lost_outcome(std::string_view message, std::uint64_t settled_seq, std::uint64_t settled_pull);
// failed rows whose outcome names kSessionLostCause → queued, attempts 0, no error, no outcome. Decided by the
// stored cause, never by the error text.
[[nodiscard]] Result<std::uint64_t> requeue_session_lost_failures(store::WriteTx& tx);

// Field rewrites.
// Sets the effective node and successor code; drops the chunk plan when a different effective node was set.
[[nodiscard]] Result<bool> set_outbox_effective(store::WriteTx& tx, std::int64_t op_id, const core::Id16& effective,
                                                std::uint8_t successor);
// New key material; an absent spool name keeps the stored one.
[[nodiscard]] Result<bool> set_outbox_keys(store::WriteTx& tx, std::int64_t op_id, std::span<const std::uint8_t> wrapped_key,
                                           std::uint32_t wrap_generation, const core::Id16& effective,
                                           const std::optional<std::string>& spool_name);
// The node key wrapped anew (for another node id or generation); every other field stays.
[[nodiscard]] Result<bool> set_outbox_wrap(store::WriteTx& tx, std::int64_t op_id, std::span<const std::uint8_t> wrapped_key,
                                           std::uint32_t wrap_generation);
// New content for a queued row only; drops the chunk plan when a row changed.
[[nodiscard]] Result<bool> set_outbox_content(store::WriteTx& tx, std::int64_t op_id, std::string_view spool_name,
                                              const Hash32& content_hash, std::uint64_t size,
                                              std::int64_t modified_ms);
[[nodiscard]] Result<void> set_outbox_spool_name(store::WriteTx& tx, std::int64_t op_id, std::string_view spool_name);
[[nodiscard]] Result<void> clear_outbox_source(store::WriteTx& tx, std::int64_t op_id);
// Drops the spool name of the row when it is cancelled; a row in another state is left alone.
[[nodiscard]] Result<void> clear_cancelled_spool_name(store::WriteTx& tx, std::int64_t op_id);
// Drops the spool name of every cancelled row whose unit no lease holds at `now_ms`: a copy stays named by a
// cancelled row only while the push that claimed the row may still read it, and such a push holds its unit's
// lease. The caller removes the copies that are then unnamed. Returns the rows changed.
[[nodiscard]] Result<std::uint32_t> release_unheld_cancelled_copies(store::WriteTx& tx, std::int64_t now_ms);
// Points the open rows (not done, not cancelled) of `old_node` with op_id < bound and != excluded at `new_node`.
[[nodiscard]] Result<std::uint32_t> redirect_outbox_node(store::WriteTx& tx, const core::Id16& unit,
                                                         const core::Id16& old_node, const core::Id16& new_node,
                                                         std::int64_t op_id_bound, std::int64_t excluded_op_id);
// Moves the base of the node's in-flight rows (but the settled one and a move's delete rows; with
// `renames_only`, of its renames alone) from `from` to `to`, and gives every in-flight modify now based on `to`
// the new base hash. Returns the rows moved.
[[nodiscard]] Result<std::uint32_t> rebase_outbox(store::WriteTx& tx, const core::Id16& unit, const core::Id16& node,
                                                  std::uint64_t from_version, std::uint64_t to_version,
                                                  const std::optional<Hash32>& new_base_hash,
                                                  std::int64_t settled_op_id, bool renames_only = false);

}  // namespace kestrove::sync::outbox
