/*
 * Maps core errors and core item states onto the failures the provider reports. Neither switch has
 * a default label, so a compiler that warns about unhandled enumerators points here when one is
 * added. The return after each switch answers RetryLater for a value that matches no case.
 */
#include "kestrove/appshared/provider/failure.h"

namespace kestrove::appshared::provider {

ProviderFailure provider_failure(const kern::error::CoreError& error) {
  using K = kern::error::CoreError::Kind;
  switch (error.kind()) {
    case K::Offline:
    case K::Unavailable: return ProviderFailure::ServerUnreachable;
    case K::NotLoggedIn:
    case K::DeviceRevoked:
    case K::WrongKek: return ProviderFailure::NotAuthenticated;
    case K::QuotaFull: return ProviderFailure::InsufficientQuota;
    // These refusals depend on the request or the account's role, and share one answer that
    // differs from the RetryLater group below.
    case K::PasswordTooShort:
    case K::ReadOnly:
    case K::InvalidName:
    case K::TooLarge:
    case K::NotShareable:
    case K::NotOwner:
    case K::NotMember:
    case K::AlreadyMember:
    case K::UnknownContact:
    case K::ShareWithSelf:
    case K::OwnerCannotLeave:
    case K::NotEditor:
    case K::AppKeysActive:
    case K::MemberDeleted:
    case K::InvalidExpiry:
    case K::ThisDevice: return ProviderFailure::CannotSynchronize;
    case K::Corrupt: return ProviderFailure::CorruptItem;
    case K::AnchorExpired: return ProviderFailure::SyncAnchorExpired;
    case K::RateLimited:
    case K::NeedsConfirmation:
    case K::Blocked:
    case K::Busy:
    case K::Storage:
    case K::Internal:
    case K::WrongPassword:
    case K::WrongCode:
    case K::OtherAccount:
    case K::OldPasswordNeeded:
    case K::InvalidInvitation:
    case K::NotFound:
    case K::Cancelled:
    case K::EnrollmentSpent:
    case K::StepUpRequired:
    case K::RepairNeeded:
    case K::RecoveryRefused:
    case K::WebAccessOff:
    case K::WebUnavailable: return ProviderFailure::RetryLater;
  }
  return ProviderFailure::RetryLater;
}

// Nothing means opposite things on the two sides: an absent state gives ServerUnreachable, while
// an absent result means the item is known and there is no failure to report.
std::optional<ProviderFailure> provider_failure(std::optional<kern::records::CoreItemState> state) {
  using S = kern::records::CoreItemState;
  if (!state) return ProviderFailure::ServerUnreachable;
  switch (*state) {
    case S::Known: return std::nullopt;
    // Landing must stay apart from Unknown: NoSuchItem would tell the system that the item does
    // not exist.
    case S::Landing: return ProviderFailure::RetryLater;
    case S::Unknown: return ProviderFailure::NoSuchItem;
  }
  return ProviderFailure::RetryLater;
}

}  // namespace kestrove::appshared::provider
