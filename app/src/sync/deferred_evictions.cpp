/*
 * Builds the callback that retries postponed evictions after a sync round, and adapts the two
 * sides it needs. The returned function takes the round's core, asks for the container's layout,
 * wraps the core in a policy view and hands that view, the manager and the deferred file's path to
 * the shared retry. On the manager's side, the client's expected results become optional errors,
 * where an empty optional means success.
 */
#include "sync/deferred_evictions.h"

#include <cerrno>
#include <string>
#include <utility>

#include "sync/core_calls.h"

namespace kestrove::app::sync {
namespace {

using kern::error::CoreError;
using kern::records::CoreItem;
using kern::records::Policy;

// The two conventions are opposite: a successful expected becomes nullopt, and a failure keeps its
// domain and code.
std::optional<appshared::policy::ManagerError> manager_error(const std::expected<void, platform::provider::Error>& done) {
  if (done) return std::nullopt;
  return appshared::policy::ManagerError{done.error().domain, done.error().code};
}

// The policy actions' view of the round's core.
class RoundPolicyCore final : public appshared::policy::PolicyCore {
 public:
  // Dereferences the pointer and keeps only a reference, so the pointer must be non-null and the
  // core must outlive this object. deferred_retry checks the first and keeps the object within one
  // call.
  explicit RoundPolicyCore(const CorePointer& core) : core_(*core) {}
  std::expected<void, CoreError> set_policy(std::string_view id, std::optional<Policy> policy) override {
    return calls::held(core_.set_policy(std::string(id), policy), "regel");
  }
  std::expected<std::optional<CoreItem>, CoreError> item(std::string_view id) override {
    return calls::held(core_.item(std::string(id)), "onderdeel");
  }
  std::expected<bool, CoreError> evictable(std::string_view id) override {
    return calls::held(core_.evictable(std::string(id)), "ontruimbaar");
  }
  std::expected<std::optional<Policy>, CoreError> effective_policy(std::string_view id) override {
    auto policy = calls::held(core_.effective_policy(std::string(id)), "regel");
    if (!policy) return std::unexpected(policy.error());
    return std::optional<Policy>{*policy};
  }

 private:
  const kern::synccore::SyncCoreProtocol& core_;
};

}  // namespace

std::optional<appshared::policy::ManagerError> DomainManager::signal_working_set() {
  return manager_error(client_.signal_working_set());
}

std::optional<appshared::policy::ManagerError> DomainManager::download(std::string_view item_id) {
  (void)item_id;
  // Answers without contacting the client, so a download request comes back as an ordinary error
  // value.
  return appshared::policy::ManagerError{std::string(platform::provider::kPosixDomain), ENOTSUP};
}

std::optional<appshared::policy::ManagerError> DomainManager::evict(std::string_view item_id) {
  return manager_error(client_.evict(item_id));
}

std::function<void(const CorePointer&)> deferred_retry(
    appshared::policy::ProviderManager& manager, const platform::clock::Clock& clock,
    std::function<appshared::SharedResult<appshared::container::PathLayout>()> layout) {
  return [&manager, &clock, layout = std::move(layout)](const CorePointer& core) {
    if (!core || !layout) return;
    // Asked anew on each call, so a container that could not be named in one round can still be
    // found in the next.
    const auto container = layout();
    if (!container) return;
    RoundPolicyCore policy_core(core);
    const appshared::policy::PolicyEnv env{
        .clock = clock,
        .deferred_file = container->group() / std::string(appshared::policy::kDeferredFile),
        .cancel = nullptr,
    };
    appshared::policy::retry_deferred(policy_core, &manager, env);
  };
}

}  // namespace kestrove::app::sync
