// The front door's upload progress (kestrove/sync/queue.h).
#include "kestrove/sync/queue.h"

#include "engine/push/upload_blocks.h"

namespace kestrove::sync::engine {

// Passes the two counts on in the public type; a failure of upload_progress goes to the caller as
// it came, never as zeros.
Result<UploadProgress> op_upload_progress(Engine& engine, std::int64_t op_id) {
  auto counts = upload_progress(engine, op_id);
  if (!counts) return std::unexpected(std::move(counts.error()));
  return UploadProgress{counts->confirmed, counts->total};
}

}  // namespace kestrove::sync::engine
