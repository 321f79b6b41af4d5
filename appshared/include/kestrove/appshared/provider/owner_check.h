// Two small checks the extension side can use: DeviceOwnerCheck asks the system to authenticate the device's
// owner (biometrics or the account password) through an OwnerAuthenticationContext, and ExtensionAccount
// tells whether a file-provider domain is ours and has a signed-in account.
//
// Both fail closed: a device on which the owner cannot be authenticated (no passcode set included) does not
// pass, and a session store that cannot be read counts as signed out. This platform has no owner
// authentication; its context (unavailable_owner_context) says the policy cannot be evaluated and offers no
// biometry, so authenticate() is false here.
//
// Nothing calls these yet. Stateless; as thread-safe as the context and the store passed in.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove/appshared/account/device.h"
#include "kestrove/appshared/account/session_store.h"

namespace kestrove::appshared::provider {

using account::Biometry;

// The system's biometry kinds as its context reports them.
enum class SystemBiometry : std::int32_t { None = 0, TouchId = 1, FaceId = 2 };

class OwnerAuthenticationContext {
 public:
  // Device-owner authentication: biometrics, a paired watch or the account password (not biometrics only).
  static constexpr std::int32_t kDeviceOwnerPolicy = 2;
  struct Failure {};  // the user cancelled, authentication failed, or any other error of the system

  virtual ~OwnerAuthenticationContext() = default;
  // Whether `policy` can be evaluated now.
  virtual bool can_evaluate_policy(std::int32_t policy) = 0;
  // Blocks until the user has answered the system's prompt, which shows `reason`.
  virtual std::expected<bool, Failure> evaluate_policy(std::int32_t policy, std::string_view reason) = 0;
  // The raw biometry kind the context reports (see SystemBiometry); any other value is no biometry.
  virtual std::int32_t biometry_type() const = 0;
};

// This platform's context: nothing can be evaluated, no biometry.
OwnerAuthenticationContext& unavailable_owner_context();

namespace device_owner_check {
// When the policy can be evaluated: asks `reason` for the prompt's text (with the device's biometry) and
// gives the user's answer, false on any failure. When it cannot, false.
bool authenticate(OwnerAuthenticationContext& context, const std::function<std::string(Biometry)>& reason);
// The device's biometry: FaceId for the system's Face ID value, TouchId for Touch ID, None otherwise.
Biometry biometry(OwnerAuthenticationContext& context);
}  // namespace device_owner_check

namespace extension_account {
// Whether the store holds the key-encryption key; false when it cannot be read.
bool signed_in(account::SessionStore& store);
// False unless `domain` is exactly our domain identifier; then signed_in(store).
bool signed_in(std::optional<std::string_view> domain, account::SessionStore& store);
std::string_view domain_identifier();
}  // namespace extension_account

}  // namespace kestrove::appshared::provider
