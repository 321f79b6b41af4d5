// The front door's feed and open-operation listings (kestrove/sync/feed.h, the listing of kestrove/sync/queue.h):
// the engine's own answers in the public records.
#include <utility>

#include "kestrove/sync/feed.h"
#include "kestrove/sync/queue.h"

#include "engine/core/engine.h"
#include "engine/items/feed.h"
#include "engine/items/intake_read.h"

namespace kestrove::sync::engine {

Result<FeedBatch> enumerate_feed(Engine& engine, std::string_view anchor, std::uint32_t limit) {
  // Errors are passed on as they are; by the time AnchorExpired arrives here, the full-scan flag
  // may already have been raised.
  auto batch = enumerate_changes_text(engine, anchor, limit);
  if (!batch) return std::unexpected(std::move(batch.error()));
  FeedBatch out;
  out.items.reserve(batch->items.size());
  for (const auto& change : batch->items) {
    out.items.push_back({change.id, change.kind == ItemChange::Kind::Deleted, change.version, change.cursor});
  }
  out.anchor = std::move(batch->anchor);
  out.more = batch->more;
  return out;
}

Result<FullScanFlag> full_scan_flag(Engine& engine) {
  // A caller about to scan must keep this stamp until the scan ends, since scan_completed clears
  // the flag only for the current one.
  auto flag = scan_may_touch_copies(engine);
  if (!flag) return std::unexpected(std::move(flag.error()));
  return FullScanFlag{flag->may_touch_copies, flag->stamp};
}

Result<std::vector<PendingOp>> pending_ops(Engine& engine, const std::optional<core::Id16>& unit) {
  // The qualified name picks the outbox listing, not this function; it reads the rows and their
  // chunk counts in one read transaction.
  auto ops = engine.with_store([&](store::Store& store) { return outbox::pending_ops(store, unit); });
  if (!ops) return std::unexpected(std::move(ops.error()));
  std::vector<PendingOp> out;
  out.reserve(ops->size());
  for (auto& op : *ops) {
    // The listing is a local copy that is not read again, so the error text can be moved out of
    // it.
    out.push_back(PendingOp{op.op_id, op.kind, op.mount_unit, op.item, op.state, op.attempts, op.uploaded_chunks,
                            op.total_chunks, std::move(op.error)});
  }
  return out;
}

}  // namespace kestrove::sync::engine
