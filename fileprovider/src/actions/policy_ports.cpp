/*
 * Passes the keep-local policy's calls on to the core and to the host's manager, and turns their
 * answers into the policy's own types. Nothing is cached or retried here, so each call reaches the
 * wrapped object and its failure goes straight back to the caller.
 */
#include "actions/policy_ports.h"

#include <utility>

#include "kestrove/fileprovider/bridge/bridge_core.h"
#include "kestrove/platform/provider/contract.h"

namespace kestrove::fileprovider::actions {
namespace {

// For the manager's calls no value means success, and that is kept. Of an error only the domain
// and the code go on.
std::optional<appshared::policy::ManagerError> manager_error(std::optional<platform::provider::Error> error) {
  if (!error) return std::nullopt;
  return appshared::policy::ManagerError{error->domain, error->code};
}

}  // namespace

std::expected<void, kern::error::CoreError> PolicyCoreOver::set_policy(std::string_view id,
                                                                       std::optional<kern::records::Policy> policy) {
  return bridge::lifted(core_->set_policy(std::string(id), policy));
}

std::expected<std::optional<kern::records::CoreItem>, kern::error::CoreError> PolicyCoreOver::item(
    std::string_view id) {
  return bridge::lifted(core_->item(std::string(id)));
}

std::expected<bool, kern::error::CoreError> PolicyCoreOver::evictable(std::string_view id) {
  return bridge::lifted(core_->evictable(std::string(id)));
}

std::expected<std::optional<kern::records::Policy>, kern::error::CoreError> PolicyCoreOver::effective_policy(
    std::string_view id) {
  // Taken apart and built again because the port's value is an optional: the core's policy goes
  // inside it, while a failure stays a failure and does not become an empty value.
  auto policy = bridge::lifted(core_->effective_policy(std::string(id)));
  if (!policy) return std::unexpected(policy.error());
  return std::optional<kern::records::Policy>{*policy};
}

std::optional<appshared::policy::ManagerError> ManagerOver::signal_working_set() {
  return manager_error(manager_.signal_enumerator(platform::provider::kWorkingSet));
}

std::optional<appshared::policy::ManagerError> ManagerOver::download(std::string_view item_id) {
  return manager_error(manager_.download(item_id));
}

std::optional<appshared::policy::ManagerError> ManagerOver::evict(std::string_view item_id) {
  return manager_error(manager_.evict(item_id));
}

}  // namespace kestrove::fileprovider::actions
