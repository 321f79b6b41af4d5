// What the bridge and its background work call on the extension's one open core, and what the bridge calls on
// the host's manager of the domain. Both are interfaces: the program passes the bindings' core and the host's
// manager, tests pass fakes. Every call blocks its caller until it is answered; implementations are safe to
// call from several threads at once.
#pragma once

#include <expected>
#include <memory>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrove/fileprovider/errors/provider_errors.h"
#include "kestrove/kern/error/core_error.h"
#include "kestrove/kern/records/engine.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/synccore/sync_core.h"

namespace kestrove::fileprovider::bridge {

template <class T>
using CoreResult = std::expected<T, kern::error::CoreError>;

class BridgeCore {
 public:
  virtual ~BridgeCore() = default;
  // The root folder's item; nothing while the first full sync has not brought it.
  [[nodiscard]] virtual CoreResult<std::optional<kern::records::CoreItem>> root_item() = 0;
  [[nodiscard]] virtual CoreResult<kern::records::CoreSyncReport> sync_all() = 0;
  [[nodiscard]] virtual CoreResult<std::vector<kern::records::CoreFolder>> folders() = 0;
  [[nodiscard]] virtual CoreResult<kern::records::CorePullReport> pull_now(std::string_view unit) = 0;
  [[nodiscard]] virtual CoreResult<kern::records::CorePushReport> push_now(std::string_view unit) = 0;
  // The queued operations of one unit, or of all units when none is named.
  [[nodiscard]] virtual CoreResult<std::vector<kern::records::CorePendingOp>> pending_ops(
      std::optional<std::string_view> unit) = 0;
  [[nodiscard]] virtual CoreResult<kern::records::CoreFolderStatus> folder_status(std::string_view unit) = 0;
  [[nodiscard]] virtual CoreResult<bool> folder_read_only(std::string_view unit) = 0;
  // Every trashed item of every unit.
  [[nodiscard]] virtual CoreResult<std::vector<kern::records::CoreItem>> trash_all() = 0;
  [[nodiscard]] virtual CoreResult<void> mark_materialized(std::string_view id, bool present) = 0;
  // The whole core, which the request handlers call; none for a core that offers only the calls above.
  [[nodiscard]] virtual std::shared_ptr<const kern::synccore::SyncCoreProtocol> engine() const { return nullptr; }
};

// The core's refusal as it is; a fault of the bindings as Internal("binding").
kern::error::CoreError core_error_of(const kern::Error& error);
template <class T>
CoreResult<T> lifted(kern::Result<T> result) {
  if (!result) return std::unexpected(core_error_of(result.error()));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

// The bridge's calls over the bindings' core (or any SyncCoreProtocol), which engine() hands out.
std::shared_ptr<BridgeCore> bridge_core_over(std::shared_ptr<const kern::synccore::SyncCoreProtocol> engine);

// The host's manager of the domain this process serves.
class DomainManager {
 public:
  virtual ~DomainManager() = default;
  // Asks the host to enumerate a container again; the host's error when it refused.
  virtual std::optional<errors::HostError> signal_enumerator(std::string_view container) = 0;
  // Tells the host that an error it was given is resolved, so it asks again about what that error stopped.
  virtual std::optional<errors::HostError> signal_error_resolved(const errors::HostError& error) = 0;
};

}  // namespace kestrove::fileprovider::bridge
