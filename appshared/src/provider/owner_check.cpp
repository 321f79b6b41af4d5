#include "kestrove/appshared/provider/owner_check.h"

#include "provider/system_names.h"

namespace kestrove::appshared::provider {
namespace {

class UnavailableContext : public OwnerAuthenticationContext {
 public:
  bool can_evaluate_policy(std::int32_t) override { return false; }
  std::expected<bool, Failure> evaluate_policy(std::int32_t, std::string_view) override {
    return std::unexpected(Failure{});
  }
  std::int32_t biometry_type() const override { return static_cast<std::int32_t>(SystemBiometry::None); }
};

Biometry map_biometry(std::int32_t raw) {
  switch (raw) {
    case static_cast<std::int32_t>(SystemBiometry::FaceId): return Biometry::FaceId;
    case static_cast<std::int32_t>(SystemBiometry::TouchId): return Biometry::TouchId;
    default: return Biometry::None;
  }
}

}  // namespace

OwnerAuthenticationContext& unavailable_owner_context() {
  static UnavailableContext context;  // stateless
  return context;
}

namespace device_owner_check {

bool authenticate(OwnerAuthenticationContext& context, const std::function<std::string(Biometry)>& reason) {
  constexpr auto kPolicy = OwnerAuthenticationContext::kDeviceOwnerPolicy;
  // A device without a passcode cannot evaluate the policy either: it does not pass, since nobody proved
  // to be the owner.
  if (!context.can_evaluate_policy(kPolicy)) return false;
  const auto text = reason(map_biometry(context.biometry_type()));
  const auto answered = context.evaluate_policy(kPolicy, text);
  return answered.has_value() && *answered;
}

Biometry biometry(OwnerAuthenticationContext& context) {
  // The context reports its biometry only once it was asked to evaluate the policy.
  (void)context.can_evaluate_policy(OwnerAuthenticationContext::kDeviceOwnerPolicy);
  return map_biometry(context.biometry_type());
}

}  // namespace device_owner_check

namespace extension_account {

bool signed_in(account::SessionStore& store) {
  const auto has = store.has_kek();
  return has.has_value() && *has;
}

bool signed_in(std::optional<std::string_view> domain, account::SessionStore& store) {
  if (!domain || *domain != system_names::kDomainIdentifier) return false;
  return signed_in(store);
}

std::string_view domain_identifier() { return system_names::kDomainIdentifier; }

}  // namespace extension_account

}  // namespace kestrove::appshared::provider
