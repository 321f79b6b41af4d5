// The outbox row: one local change that must reach the server (a new file or folder, new content, a rename or
// move, a deletion, a restore, a mount point), stored in table `outbox` from the moment the local operation is
// entered until long after it is settled. Rows are never deleted; they end in a closed state. Plain values.
//
// OpKind and OpState are stored as their codes; the codes are fixed (they are in every state database).
// The operations on the table are in outbox/tables.h (rows and state changes), outbox/queries.h, chunks.h; this
// header is the store's model, below the outbox and the tables that name its kinds. Safe to send between threads.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kestrove/core/crypto_error.h"
#include "kestrove/core/id16.h"
#include "kestrove/sync/ops.h"

namespace kestrove::sync::outbox {

using Hash32 = std::array<std::uint8_t, 32>;

// The node and version on the server from which a create may copy its blocks instead of a spool copy.
// Stored as three columns that are all set or all NULL.
struct OutboxSource {
  core::Id16 folder;
  core::Id16 node;
  std::int64_t version = 0;

  bool operator==(const OutboxSource&) const = default;
};

// One row of table outbox, fields in column order (source_* as one optional triple).
struct OutboxRow {
  std::int64_t op_id = 0;  // assigned by the database on insert; 0 before
  core::Id16 folder_id;
  core::Id16 node_id;
  std::optional<core::Id16> effective_node_id;
  OpKind kind = OpKind::CreateFile;
  // Invariant: set exactly when kind is CreateMount, and then `extra` holds a mount entry naming it.
  std::optional<core::Id16> mount_unit;
  std::optional<std::uint64_t> base_version;
  std::optional<Hash32> base_content_hash;
  std::optional<core::Id16> parent_id;
  std::optional<std::vector<std::uint8_t>> name;
  std::optional<std::string> spool_name;
  std::optional<Hash32> content_hash;
  std::optional<std::uint64_t> size;
  std::optional<std::int64_t> modified_ms;
  std::optional<std::vector<std::uint8_t>> wrapped_node_key;  // wrapped under the unit's key ring, never bare
  std::optional<std::uint32_t> wrap_generation;
  OpState state = OpState::Queued;
  std::uint32_t attempts = 0;
  std::int64_t created_ms = 0;
  std::optional<std::string> outcome_json;
  std::optional<std::string> error;
  // 0: conflict copy and everything else; 1: a new id; 2: a merge into an existing folder. Stored as is.
  std::uint8_t successor = 0;
  std::optional<std::vector<std::uint8_t>> extra;
  std::optional<OutboxSource> source;

  // A row not yet inserted: queued, no attempts, every optional field absent.
  // Requires: kind is not CreateMount (use make_mount).
  static OutboxRow make(const core::Id16& folder, const core::Id16& node, OpKind kind, std::int64_t created_ms);
  // A CreateMount row whose extra is the encoded mount entry naming `unit`.
  static OutboxRow make_mount(const core::Id16& folder, const core::Id16& node, const core::Id16& unit,
                              std::int64_t created_ms);

  bool operator==(const OutboxRow&) const = default;
};

}  // namespace kestrove::sync::outbox
