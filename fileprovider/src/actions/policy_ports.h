// The keep-local policy's two ports over what the extension has: the core through the bindings' SyncCore,
// and the host's manager of the domain (signal the working set, download, evict). Stateless adapters; safe
// on every thread as far as what they wrap is.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kestrove/appshared/policy/policy_action.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/platform/provider/manager.h"

namespace kestrove::fileprovider::actions {

class PolicyCoreOver final : public appshared::policy::PolicyCore {
 public:
  explicit PolicyCoreOver(std::shared_ptr<const kern::synccore::SyncCoreProtocol> core) : core_(std::move(core)) {}
  std::expected<void, kern::error::CoreError> set_policy(std::string_view id,
                                                         std::optional<kern::records::Policy> policy) override;
  std::expected<std::optional<kern::records::CoreItem>, kern::error::CoreError> item(std::string_view id) override;
  std::expected<bool, kern::error::CoreError> evictable(std::string_view id) override;
  std::expected<std::optional<kern::records::Policy>, kern::error::CoreError> effective_policy(
      std::string_view id) override;

 private:
  std::shared_ptr<const kern::synccore::SyncCoreProtocol> core_;
};

class ManagerOver final : public appshared::policy::ProviderManager {
 public:
  explicit ManagerOver(platform::provider::Manager& manager) : manager_(manager) {}
  std::optional<appshared::policy::ManagerError> signal_working_set() override;
  std::optional<appshared::policy::ManagerError> download(std::string_view item_id) override;
  std::optional<appshared::policy::ManagerError> evict(std::string_view item_id) override;

 private:
  platform::provider::Manager& manager_;
};

}  // namespace kestrove::fileprovider::actions
