// The open operations of the outbox as the layers above list them, with the progress of their uploads.
// Synchronous, one read transaction each on the caller's thread. Any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/core/id16.h"
#include "kestrove/sync/engine.h"
#include "kestrove/sync/error.h"
#include "kestrove/sync/model/outcome.h"
#include "kestrove/sync/ops.h"

namespace kestrove::sync::engine {

// One operation that is neither done nor cancelled.
struct PendingOp {
  std::int64_t op_id = 0;
  outbox::OpKind kind = outbox::OpKind::CreateFile;
  std::optional<core::Id16> mount_unit;  // for a create-mount
  model::ItemId item;
  outbox::OpState state = outbox::OpState::Queued;
  std::uint32_t attempts = 0;
  std::uint32_t uploaded_chunks = 0;
  std::uint32_t total_chunks = 0;
  std::optional<std::string> error;
  friend bool operator==(const PendingOp&, const PendingOp&) = default;
};

// The open operations of one unit, or of all when `unit` is none, oldest first.
[[nodiscard]] Result<std::vector<PendingOp>> pending_ops(Engine& engine, const std::optional<core::Id16>& unit);

struct UploadProgress {
  std::uint32_t confirmed = 0;
  std::uint32_t total = 0;
  friend bool operator==(const UploadProgress&, const UploadProgress&) = default;
};

// Confirmed and total blocks of the operation's upload plan; (0, 0) without one; NotFound without the operation.
[[nodiscard]] Result<UploadProgress> op_upload_progress(Engine& engine, std::int64_t op_id);

}  // namespace kestrove::sync::engine
