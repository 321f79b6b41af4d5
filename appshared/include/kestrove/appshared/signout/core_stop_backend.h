// The core's side of stopping a change, over the bindings' engine object: the queued operations of every
// folder, an item's size, the copy of an operation's content and its cancellation, each one call of the
// bindings with its result unchanged. Safe on any thread (the engine object is); every member blocks and
// belongs on a worker.
#pragma once

#include <memory>

#include "kestrove/appshared/signout/stop_sending.h"
#include "kestrove/kern/synccore/sync_core.h"

namespace kestrove::appshared::signout {

class SyncCoreStopBackend final : public StopBackend {
 public:
  explicit SyncCoreStopBackend(std::shared_ptr<kern::synccore::SyncCoreProtocol> core) : core_(std::move(core)) {}

  std::expected<std::vector<CorePendingOp>, kern::error::Error> pending_ops() override;
  // The item's size; absent when the core cannot read the item or does not know it.
  std::optional<std::uint64_t> expected_size(std::string_view item_id) override;
  std::expected<std::uint64_t, kern::error::Error> copy_op_content(std::string_view op_id,
                                                                    const std::filesystem::path& dest) override;
  std::expected<void, kern::error::Error> cancel_op(std::string_view op_id) override;

 private:
  std::shared_ptr<kern::synccore::SyncCoreProtocol> core_;
};

}  // namespace kestrove::appshared::signout
