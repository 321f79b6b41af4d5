// The evictions that had to wait ("nog-ontruimen.json"), tried again after each of the app's rounds: the
// core through the bindings, the domain's manager through the extension process's control socket.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/policy/policy_action.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/provider/domain_service.h"
#include "sync/sync_controller.h"

namespace kestrove::app::sync {

// The domain's manager as the app reaches it: working-set signals and evictions go to the extension process;
// downloads are the extension's own (the app never asks for one).
class DomainManager final : public appshared::policy::ProviderManager {
 public:
  explicit DomainManager(const platform::provider::DomainClient& client) : client_(client) {}
  std::optional<appshared::policy::ManagerError> signal_working_set() override;
  std::optional<appshared::policy::ManagerError> download(std::string_view item_id) override;
  std::optional<appshared::policy::ManagerError> evict(std::string_view item_id) override;

 private:
  const platform::provider::DomainClient& client_;
};

// The round's retry over `manager`, the file in the container `layout` names (nothing is tried while it
// cannot be named) and `clock`. The manager, the clock and the layout outlive what is returned.
std::function<void(const CorePointer&)> deferred_retry(
    appshared::policy::ProviderManager& manager, const platform::clock::Clock& clock,
    std::function<appshared::SharedResult<appshared::container::PathLayout>()> layout);

}  // namespace kestrove::app::sync
