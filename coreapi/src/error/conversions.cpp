// The conversions of the lower layers' errors into CoreError: one function per source type, each a table a
// reviewer reads in one place. They branch on kinds only; the Dutch texts of the lower layers stay behind.
#include <variant>

#include "kestrove/client/account/account_error.h"
#include "kestrove/client/chain/refusal.h"
#include "kestrove/client/client_error.h"
#include "kestrove/coreapi/error/core_error.h"
#include "kestrove/sync/error.h"

namespace kestrove::coreapi::error {
namespace {

using K = CoreError::Kind;

// Serves the User alternative of ClientError. Some names change on the way: NoAccount becomes
// UnknownContact, LogOutInstead becomes ThisDevice, NoSuchItem becomes NotFound. The switch has no
// default label, so a compiler that checks enum switches can point at a refusal added without a
// case.
CoreError from_refusal(client::chain::Refusal refusal) {
  using R = client::chain::Refusal;
  switch (refusal) {
    case R::NotShareable:
      return CoreError::of(K::NotShareable);
    case R::OwnerOnly:
      return CoreError::of(K::NotOwner);
    case R::NotMember:
      return CoreError::of(K::NotMember);
    case R::AlreadyMember:
      return CoreError::of(K::AlreadyMember);
    case R::NoAccount:
      return CoreError::of(K::UnknownContact);
    case R::ShareWithSelf:
      return CoreError::of(K::ShareWithSelf);
    case R::OwnerNotRemovable:
      return CoreError::of(K::OwnerCannotLeave);
    case R::EditorOnly:
      return CoreError::of(K::NotEditor);
    case R::AppKeysFirst:
      return CoreError::of(K::AppKeysActive);
    case R::DeletedMemberFirst:
      return CoreError::of(K::MemberDeleted);
    case R::BadExpiry:
      return CoreError::of(K::InvalidExpiry);
    case R::PasswordTooShort:
      return CoreError::of(K::PasswordTooShort);
    case R::NoSuchItem:
      return CoreError::of(K::NotFound);
    case R::LogOutInstead:
      return CoreError::of(K::ThisDevice);
    case R::None:
      break;
  }
  // Reached by Refusal::None and by a value without a case, so a user error that names no refusal
  // still comes out as an error.
  return CoreError::internal("refused");
}

}  // namespace

CoreError CoreError::from(const client::account::AccountError& error) {
  using A = client::account::AccountError::Kind;
  switch (error.kind) {
    case A::Offline:
      return of(K::Offline);
    case A::ServerRefused:
      // The server's word picks the kind, so one ServerRefused can end in several ways:
      // "not_found" gives NotFound, "too_many_attempts" gives RateLimited with 900 seconds, and a
      // word that from_code does not list gives internal("server").
      return from_code(error.code);
    case A::WrongPassword:
      return of(K::WrongPassword);
    case A::WrongCode:
      return of(K::WrongCode);
    case A::RateLimited:
      return rate_limited(error.seconds);
    case A::DeviceRefused:
      return of(K::DeviceRevoked);
    case A::OtherAccount:
      return of(K::OtherAccount);
    case A::OldPasswordNeeded:
      return of(K::OldPasswordNeeded);
    case A::PasswordTooShort:
      return of(K::PasswordTooShort);
    case A::InvalidInvitation:
      return of(K::InvalidInvitation);
    case A::EnrollmentDone:
      return of(K::EnrollmentSpent);
    case A::WrongRecoveryCode:
      return of(K::RecoveryRefused);
    case A::SessionExpired:
      return of(K::NotLoggedIn);
    case A::Protocol:
      return internal("protocol");
    case A::ProfileStorage:
      // The code word is the account flows' own kind, not a text for people.
      if (error.code == client::account::code::kProfileDamaged) return of(K::WrongKek);
      // Every other code of this kind ends here under one word; only the damaged profile is told
      // apart, as WrongKek.
      return storage("profile");
  }
  // Each case above returns, so only a kind without a case gets here.
  return internal("protocol");
}

CoreError CoreError::from(const client::ClientError& error) {
  using client::ClientError;
  // One overload per alternative: std::visit does not compile when an alternative has no overload
  // that takes it, so a new one cannot slip through unconverted. Being local to a static member
  // function, the visitor can call of, blocked and storage without naming CoreError.
  struct Visitor {
    CoreError operator()(const ClientError::User& e) const {
      // A user text that reports a failing local file or system call carries its kind: a local failure, not a
      // refusal. A refusal carries its kind from where it was made.
      if (e.io) return storage("io");
      return from_refusal(e.refusal);
    }
    CoreError operator()(const ClientError::WrongPassword&) const { return of(K::WrongPassword); }
    CoreError operator()(const ClientError::ProfileDamaged&) const { return of(K::WrongKek); }
    CoreError operator()(const ClientError::NeedsConfirmation& e) const {
      return needs_confirmation(e.fingerprint, e.changed);
    }
    CoreError operator()(const ClientError::KeyChanged&) const { return blocked("key_changed"); }
    CoreError operator()(const ClientError::Integrity&) const { return blocked("tamper"); }
    CoreError operator()(const ClientError::Offline&) const { return of(K::Offline); }
    CoreError operator()(const ClientError::Server& e) const { return from_code(e.code); }
  };
  return std::visit(Visitor{}, error.as_variant());
}

// Kinds such as Tamper, KeyChanged and RotationRequired share the kind Blocked and differ only in
// its reason word, so a caller that must tell them apart has to read the payload.
CoreError CoreError::from(const sync::SyncError& error) {
  using S = sync::SyncError::Kind;
  switch (error.kind()) {
    case S::Offline:
      return of(K::Offline);
    case S::Api:
      // Uses the same word list as the other two sources, so "rotation_required" sent by the
      // server gives the same blocked error as the kind RotationRequired below.
      return from_code(error.code());
    case S::Crypto:
      return internal("crypto");
    case S::Tamper:
      return blocked("tamper");
    case S::Corrupt:
      return of(K::Corrupt);
    case S::KeyChanged:
      return blocked("key_changed");
    case S::OwnKeyChanged:
      return blocked("own_key_changed");
    case S::NeedsOwnerConfirmation:
      return blocked("needs_owner_confirmation");
    case S::ReadOnly:
      return of(K::ReadOnly);
    case S::QuotaFull:
      return of(K::QuotaFull);
    case S::RotationRequired:
      return blocked("rotation_required");
    case S::Unavailable:
      return of(K::Unavailable);
    case S::Busy:
      // The 0 is fixed, not counted: nothing is read from the error to fill the pending number.
      return busy(0);
    case S::Blocked:
      return blocked("blocked");
    case S::AnchorExpired:
      return of(K::AnchorExpired);
    case S::NotFound:
      return of(K::NotFound);
    case S::TooLarge:
      return of(K::TooLarge);
    case S::InvalidName:
      return of(K::InvalidName);
    case S::Storage:
      switch (error.storage_area()) {
        case sync::SyncError::StorageArea::ProfileDamaged:
          return of(K::WrongKek);
        case sync::SyncError::StorageArea::SpoolMissing:
          return storage("spool_missing");
        case sync::SyncError::StorageArea::ContentAtSource:
          return storage("in_source");
        case sync::SyncError::StorageArea::LocalState:
          // Leaves the inner switch only; the return after it gives "local_state", also for an
          // area without a case.
          break;
      }
      return storage("local_state");
    case S::Io:
      return storage("io");
    case S::Cancelled:
      return of(K::Cancelled);
  }
  // Reached only by a kind without a case, which is then told as a local state failure.
  return storage("local_state");
}

}  // namespace kestrove::coreapi::error
