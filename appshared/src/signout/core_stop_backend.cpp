// Stopping a change over the bindings' engine object. Its own source file: a program that never makes one does
// not link the core.
#include "kestrove/appshared/signout/core_stop_backend.h"

#include <string>

namespace kestrove::appshared::signout {

std::expected<std::vector<CorePendingOp>, kern::error::Error> SyncCoreStopBackend::pending_ops() {
  return core_->pending_ops(std::nullopt);  // no folder: all of them
}

std::optional<std::uint64_t> SyncCoreStopBackend::expected_size(std::string_view item_id) {
  const auto item = core_->item(std::string(item_id));
  if (!item || !item->has_value()) return std::nullopt;
  return (*item)->size;
}

std::expected<std::uint64_t, kern::error::Error> SyncCoreStopBackend::copy_op_content(
    std::string_view op_id, const std::filesystem::path& dest) {
  return core_->copy_op_content(std::string(op_id), dest.string());
}

std::expected<void, kern::error::Error> SyncCoreStopBackend::cancel_op(std::string_view op_id) {
  return core_->cancel_op(std::string(op_id));
}

}  // namespace kestrove::appshared::signout
