/*
 * Adapts the core's bindings to the sharing interface. Each method makes one call on the shared
 * core and hands the answer to passed_on(), which keeps values and the core's own refusals as they
 * are. Callers therefore see a single error type, CoreError, and can switch on its kind.
 */
#include "kestrove/appshared/sharing/bindings_core.h"

#include <type_traits>
#include <utility>

namespace kestrove::appshared::sharing {
namespace {

// The core's refusal unchanged; a fault of the bindings as Internal.
template <class T>
CoreResult<T> passed_on(kern::Result<T> answer) {
  if (answer) {
    // A void answer has no value to move out, so that branch must disappear at compile time.
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*answer);
    }
  }
  // core() gives a null pointer when the error did not come from the core; such a fault becomes
  // Internal with a fixed text, and its own details are not passed on.
  if (const auto* refused = answer.error().core()) return std::unexpected(*refused);
  return std::unexpected(kern::error::CoreError::internal(kBindingsFault));
}

}  // namespace

BindingsSharingCore::BindingsSharingCore(std::shared_ptr<const kern::synccore::SyncCoreProtocol> core)
    : core_(std::move(core)) {}

CoreResult<std::string> BindingsSharingCore::make_shareable(const std::string& item_id) {
  return passed_on(core_->make_shareable(item_id));
}
CoreResult<std::optional<kern::records::CoreSplitState>> BindingsSharingCore::split_state(const std::string& unit_id) {
  return passed_on(core_->split_state(unit_id));
}
CoreResult<std::optional<std::string>> BindingsSharingCore::split_unit_of(const std::string& item_id) {
  return passed_on(core_->split_unit_of(item_id));
}
CoreResult<kern::records::CoreContactKey> BindingsSharingCore::contact_fingerprint(const std::string& email) {
  return passed_on(core_->contact_fingerprint(email));
}
CoreResult<void> BindingsSharingCore::share(const std::string& folder_id, const std::string& email,
                                            kern::records::Role role, const std::string& confirmed_fingerprint) {
  return passed_on(core_->share(folder_id, email, role, confirmed_fingerprint));
}
CoreResult<kern::records::CoreRepairReport> BindingsSharingCore::repair_unit(const std::string& folder_id) {
  return passed_on(core_->repair_unit(folder_id));
}

}  // namespace kestrove::appshared::sharing
