// The errors of the account flows. A flow operation fails with one FlowError: the flow's own refusal
// (AccountFlowError), the core's refusal (CoreError, passed on untouched), or a fault below the core's
// errors (the bindings' own failure), kept only as a description for the log. Code branches on the case,
// never on a text; the user's text comes from account_text.h.
//
// Plain values: copy them to any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "kestrove/appshared/error.h"
#include "kestrove/kern/error/core_error.h"
#include "kestrove/kern/error/error.h"

namespace kestrove::appshared::flows {

using kern::error::CoreError;

class AccountFlowError {
 public:
  enum class Kind : std::uint8_t {
    InvitationUsedWithUnfinishedSignUp,  // the invitation is spent while this device holds an unfinished sign-up
    PasswordTooShort,                    // a new password is below the password rule's minimum
    EmptyField,                          // a required input is empty after cleaning
    NotReady,                            // called in a stage that does not allow it, or a handle is missing
    AlreadySignedIn,                     // a sign-up while this device holds a complete, signed-in profile
    UnreadableOptions,                   // WebAuthn options or a passkey answer cannot be read
    PasskeyCancelled,                    // the user dismissed the passkey or security-key prompt
    PasskeyUnavailable,                  // passkeys and security keys cannot be used on this system
    PasswordsDiffer,                     // the new password and its repetition differ
    ChangedButKeychainFailed,            // changed at the server, but the new key could not be stored
  };

  // A case without payload. Requires: not InvitationUsedWithUnfinishedSignUp.
  static AccountFlowError of(Kind kind);
  static AccountFlowError invitation_used_with_unfinished_sign_up(std::string email) {
    return AccountFlowError(Kind::InvitationUsedWithUnfinishedSignUp, std::move(email));
  }

  Kind kind() const { return kind_; }
  // The address of the unfinished sign-up; empty for every other case.
  const std::string& email() const { return email_; }

  friend bool operator==(const AccountFlowError&, const AccountFlowError&) = default;

 private:
  AccountFlowError(Kind kind, std::string email) : kind_(kind), email_(std::move(email)) {}
  Kind kind_;
  std::string email_;
};

// A failure below the core's refusals (the bindings could not read a result, say). Its description is for
// the log only; the user sees the general text.
struct LowerFault {
  std::string detail;
  friend bool operator==(const LowerFault&, const LowerFault&) = default;
};

class FlowError {
 public:
  FlowError(AccountFlowError error) : value_(std::move(error)) {}  // NOLINT: a flow refusal is a FlowError
  FlowError(CoreError error) : value_(std::move(error)) {}         // NOLINT: so is the core's
  FlowError(LowerFault fault) : value_(std::move(fault)) {}        // NOLINT: and a fault below it
  static FlowError of(AccountFlowError::Kind kind) { return AccountFlowError::of(kind); }
  static FlowError core(CoreError::Kind kind) { return CoreError::of(kind); }
  // The shared code's failures are two of the core's cases: Storage with its kind, NotLoggedIn.
  static FlowError from_shared(const SharedError& error);
  // A call of the bindings: the core's refusal passes unchanged, a fault of the bindings is a LowerFault.
  static FlowError from_bindings(const kern::error::Error& error);

  // The flow's refusal or the core's, else nullptr.
  const AccountFlowError* flow() const { return std::get_if<AccountFlowError>(&value_); }
  const CoreError* core() const { return std::get_if<CoreError>(&value_); }
  const LowerFault* fault() const { return std::get_if<LowerFault>(&value_); }

  bool is(AccountFlowError::Kind kind) const { return flow() != nullptr && flow()->kind() == kind; }
  bool is(CoreError::Kind kind) const { return core() != nullptr && core()->kind() == kind; }

  // For log lines; never a user text, never a secret.
  std::string describe() const;

  friend bool operator==(const FlowError&, const FlowError&) = default;

 private:
  std::variant<AccountFlowError, CoreError, LowerFault> value_;
};

template <class T>
using FlowResult = std::expected<T, FlowError>;

// A flow called in a stage that does not allow the call.
inline FlowError not_ready() { return FlowError::of(AccountFlowError::Kind::NotReady); }

}  // namespace kestrove::appshared::flows
