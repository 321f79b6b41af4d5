// The kinds and states of the local operations the engine queues in its outbox. Both are stored as their codes
// and the codes are fixed: they are in every state database.
#pragma once

#include <cstdint>

namespace kestrove::sync::outbox {

// The kind of an operation; stored as the code.
enum class OpKind : std::uint8_t {
  CreateFile = 1,
  CreateFolder = 2,
  Modify = 3,
  Rename = 4,
  Delete = 5,
  Restore = 6,
  CreateMount = 7,  // carries the unit the mount point shows (OutboxRow::mount_unit)
};

// The state of an operation; stored as the code. Done and Cancelled are closed: no query for pending work
// sees them. The engine moves an operation between them.
enum class OpState : std::uint8_t {
  Queued = 1,
  Uploading = 2,
  Committing = 3,
  Done = 4,
  Conflict = 5,
  Failed = 6,
  Cancelled = 7,
};

constexpr std::int64_t code_of(OpKind kind) { return static_cast<std::int64_t>(kind); }
constexpr std::int64_t code_of(OpState state) { return static_cast<std::int64_t>(state); }

}  // namespace kestrove::sync::outbox
