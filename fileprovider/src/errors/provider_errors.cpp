#include "kestrove/fileprovider/errors/provider_errors.h"

#include <utility>

#include "kestrove/platform/provider/contract.h"

namespace kestrove::fileprovider::errors {

// The host (platform/provider) knows errors by these same domains and numbers.
static_assert(kProviderDomain == platform::provider::kProviderDomain);
static_assert(kFileDomain == platform::provider::kFileDomain);
static_assert(provider_code::kNotAuthenticated == platform::provider::code::kNotAuthenticated);
static_assert(provider_code::kSyncAnchorExpired == platform::provider::code::kSyncAnchorExpired);
static_assert(provider_code::kInsufficientQuota == platform::provider::code::kInsufficientQuota);
static_assert(provider_code::kServerUnreachable == platform::provider::code::kServerUnreachable);
static_assert(provider_code::kNoSuchItem == platform::provider::code::kNoSuchItem);
static_assert(provider_code::kOlderExtensionRunning == platform::provider::code::kOlderExtensionRunning);
static_assert(provider_code::kCannotSynchronize == platform::provider::code::kCannotSynchronize);
static_assert(provider_code::kExcludedFromSync == platform::provider::code::kExcludedFromSync);
static_assert(file_code::kFileCorrupt == platform::provider::file_code::kFileCorrupt);
static_assert(file_code::kUserCancelled == platform::provider::file_code::kUserCancelled);
static_assert(file_code::kRetryLater == platform::provider::file_code::kRetryLater);

namespace {

using appshared::provider::ProviderFailure;
using kern::error::CoreError;

std::shared_ptr<const HostError> make(std::string_view domain, std::int64_t code,
                                      std::optional<std::string> description = std::nullopt,
                                      std::shared_ptr<const HostError> underlying = nullptr) {
  return std::make_shared<const HostError>(
      HostError{std::string(domain), code, std::move(description), std::move(underlying)});
}

}  // namespace

std::string HostError::key() const { return domain + "/" + std::to_string(code); }

const std::shared_ptr<const HostError>& retry_later() {
  static const std::shared_ptr<const HostError> shared =
      make(kFileDomain, file_code::kRetryLater, std::string(kBusyText), make(kPosixDomain, kPosixAgain));
  return shared;
}

std::shared_ptr<const HostError> host_error(ProviderFailure failure) {
  switch (failure) {
    case ProviderFailure::ServerUnreachable:
      return make(kProviderDomain, provider_code::kServerUnreachable);
    case ProviderFailure::NotAuthenticated:
      return make(kProviderDomain, provider_code::kNotAuthenticated);
    case ProviderFailure::InsufficientQuota:
      return make(kProviderDomain, provider_code::kInsufficientQuota);
    case ProviderFailure::CannotSynchronize:
      return make(kProviderDomain, provider_code::kCannotSynchronize);
    case ProviderFailure::NoSuchItem:
      return make(kProviderDomain, provider_code::kNoSuchItem);
    case ProviderFailure::SyncAnchorExpired:
      return make(kProviderDomain, provider_code::kSyncAnchorExpired);
    case ProviderFailure::CorruptItem:
      return make(kFileDomain, file_code::kFileCorrupt, std::string(kCorruptText));
    case ProviderFailure::RetryLater:
      return retry_later();
  }
  return retry_later();
}

std::shared_ptr<const HostError> host_error(const CoreError& error) {
  if (CoreError::has_payload(error.kind())) return retry_later();
  if (error.kind() == CoreError::Kind::Cancelled) return make(kFileDomain, file_code::kUserCancelled);
  return host_error(appshared::provider::provider_failure(error));
}

std::shared_ptr<const HostError> host_error(const std::shared_ptr<const HostError>& error) {
  if (error && (error->domain == kProviderDomain || error->domain == kFileDomain)) return error;
  return retry_later();
}

bool resolvable(const HostError& error) {
  if (error.domain != kProviderDomain) return false;
  switch (error.code) {
    case provider_code::kNotAuthenticated:
    case provider_code::kInsufficientQuota:
    case provider_code::kServerUnreachable:
    case provider_code::kCannotSynchronize:
    case provider_code::kExcludedFromSync:
      return true;
    default:
      return false;
  }
}

std::string kind(const CoreError& error) { return std::string(CoreError::kind_name(error.kind())); }

std::string kind(const HostError& error) { return error.key(); }

}  // namespace kestrove::fileprovider::errors
