/*
 * Turns failures of the core and the provider layer into the domain-and-code errors the host
 * understands. The host_error overloads take a ProviderFailure, a CoreError or a finished
 * HostError, and a CoreError without a payload goes on through the ProviderFailure overload unless
 * it is a cancellation. Whatever has no error of its own ends in the shared retry_later. Results
 * are shared pointers to const objects, so one instance can be handed to several callers.
 */
#include "kestrove/fileprovider/errors/provider_errors.h"

#include <utility>

#include "kestrove/platform/provider/contract.h"

namespace kestrove::fileprovider::errors {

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

// Only domain and code count: domain "x" with code 5 gives "x/5". Errors that differ just in
// description or underlying error share a key.
std::string HostError::key() const { return domain + "/" + std::to_string(code); }

const std::shared_ptr<const HostError>& retry_later() {
  // Built on the first call; initialisation of a local static is thread-safe, so concurrent first
  // callers get the same object.
  static const std::shared_ptr<const HostError> shared =
      make(kFileDomain, file_code::kRetryLater, std::string(kBusy), make(kPosixDomain, kPosixAgain));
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
      return make(kFileDomain, file_code::kFileCorrupt, std::string(kCorrupt));
    case ProviderFailure::RetryLater:
      return retry_later();
  }
  // Reached only by a value outside the enumerators. The switch has no default, so a compiler that
  // warns about unhandled enumerators points here when one is added.
  return retry_later();
}

std::shared_ptr<const HostError> host_error(const CoreError& error) {
  // Tested first: a kind that carries a payload becomes "try again later" and never reaches the
  // cancellation test or provider_failure.
  if (CoreError::has_payload(error.kind())) return retry_later();
  if (error.kind() == CoreError::Kind::Cancelled) return make(kFileDomain, file_code::kUserCancelled);
  return host_error(appshared::provider::provider_failure(error));
}

std::shared_ptr<const HostError> host_error(const std::shared_ptr<const HostError>& error) {
  // Errors in the provider or file domain pass through as the same object; null or any other
  // domain becomes retry_later, so the result is never null.
  if (error && (error->domain == kProviderDomain || error->domain == kFileDomain)) return error;
  return retry_later();
}

bool resolvable(const HostError& error) { return platform::provider::resolvable(error.domain, error.code); }

std::string kind(const CoreError& error) { return std::string(CoreError::kind_name(error.kind())); }

std::string kind(const HostError& error) { return error.key(); }

}  // namespace kestrove::fileprovider::errors
