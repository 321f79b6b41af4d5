// Account recovery: a user who lost the password (or every device) regains the account with the paper recovery
// code and a second factor, sets a new password, and enrols this device again.
//
// Steps: start (the code parsed on the device; only its recovery authentication key is sent) → confirm with an
// e-mailed code, a TOTP code or a passkey (the pending recovery is spent once the server accepted an answer; the
// code must open the account secret the server returns) → RecoveryUnlocked::complete with the new password
// (the new keys are made on a worker; the server's wrapped recovery secret stays, so the code stays the
// account's) → a PendingEnrollment that continues exactly as after an invitation.
//
// The recovery code never leaves the device. Values are move-only, used by one caller at a time, and wipe their
// keys, codes and tokens when released.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove/client/account/enroll.h"
#include "kestrove/client/account/failure.h"
#include "kestrove/client/api/api.h"
#include "kestrove/core/account.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/random.h"
#include "kestrove/core/recovery.h"
#include "kestrove/core/secret.h"

namespace kestrove::client::account {

namespace code {
inline constexpr std::string_view kRecoveryCode = "recovery_code";
}  // namespace code

// The answer to the recovery's second factor; its text is wiped when released.
class RecoveryProof {
 public:
  enum class Kind : std::uint8_t { EmailCode, Totp, Webauthn };
  RecoveryProof(Kind kind, std::string_view answer) : kind_(kind), answer_(core::SecretBuffer::from_text(answer)) {}

  Kind kind() const { return kind_; }
  std::string_view answer() const { return answer_.text(); }

 private:
  Kind kind_;
  core::SecretBuffer answer_;
};

// The recovery after a confirmed second factor.
class RecoveryUnlocked {
 public:
  // Sets the new password (fewer than 10 characters: PasswordTooShort; a profile in `home`: OtherAccount) and
  // hands on to the enrolment. A refused completion leaves the recovery usable; after an accepted one, another
  // is WrongRecoveryCode without a request.
  [[nodiscard]] login::Result<PendingEnrollment> complete(const std::filesystem::path& home,
                                                          std::string_view new_password, core::RandomSource& random);

  const core::Id16& user_id() const { return user_id_; }
  bool completed() const { return completed_; }

 private:
  friend class PendingRecovery;
  RecoveryUnlocked(api::Api api, std::string server, std::string email, core::Id16 user_id, core::Bytes wrapped,
                   core::SecretBuffer reset_token, core::RecoveryCode code)
      : api_(std::move(api)),
        server_(std::move(server)),
        email_(std::move(email)),
        user_id_(user_id),
        wrapped_recovery_secret_(std::move(wrapped)),
        reset_token_(std::move(reset_token)),
        code_(std::move(code)) {}

  api::Api api_;
  std::string server_;
  std::string email_;
  core::Id16 user_id_;
  core::Bytes wrapped_recovery_secret_;
  core::SecretBuffer reset_token_;
  core::RecoveryCode code_;
  bool completed_ = false;
};

// A started recovery, waiting for its second factor.
class PendingRecovery {
 public:
  // Parses the code (not a code: WrongRecoveryCode, nothing sent), connects and starts; the server refusing the
  // code ("unauthorized") is WrongRecoveryCode too.
  [[nodiscard]] static login::Result<PendingRecovery> start(std::string_view server, std::string_view email,
                                                            std::string_view code_text);

  // The server's passkey request for this recovery, as JSON text.
  [[nodiscard]] login::Result<std::string> webauthn_options();
  // Proves the second factor: an e-mailed code must be 8 ASCII digits once trimmed (else WrongCode, nothing
  // sent); a passkey answer must be JSON. After an accepted answer the recovery is spent: WrongRecoveryCode.
  [[nodiscard]] login::Result<RecoveryUnlocked> confirm(const RecoveryProof& proof);

 private:
  PendingRecovery(api::Api api, std::string server, std::string email, core::SecretBuffer token,
                  core::RecoveryCode code)
      : api_(std::move(api)),
        server_(std::move(server)),
        email_(std::move(email)),
        recovery_token_(std::move(token)),
        code_(std::move(code)) {}

  api::Api api_;
  std::string server_;
  std::string email_;
  core::SecretBuffer recovery_token_;
  core::RecoveryCode code_;
  bool spent_ = false;
};

namespace recovery {

// "unauthorized" is WrongRecoveryCode; any other failure its classified kind. The cause is made from `failure`.
login::Failure refused(const ApiFailure& failure);

// A copy of the code through its display text (which is wiped); a copy that does not parse back: Protocol
// "recovery_code".
[[nodiscard]] login::Result<core::RecoveryCode> copy_code(const core::RecoveryCode& code);

struct RecoveredKeys {
  core::Bytes kdf_params;
  core::Bytes wrapped_account_secret;
  core::SecretKey32 auth_key;
  core::SecretKey32 kek;
  core::AccountSecret account_secret;
  core::RecoveryCode recovery_code;
};

// Opens the account secret with the code (Protocol "secret_unopened") and makes the new password's material.
// Slow: run it on a worker thread.
[[nodiscard]] login::Result<RecoveredKeys> new_keys(core::ByteView wrapped_recovery_secret, const core::Id16& user,
                                                    core::RecoveryCode code, std::string_view new_password,
                                                    core::RandomSource& random);

}  // namespace recovery
}  // namespace kestrove::client::account
