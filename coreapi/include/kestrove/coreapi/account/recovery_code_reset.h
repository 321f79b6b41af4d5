// Replacing the account's recovery code from a signed-in device.
//
// begin() opens this device's profile with its key-encryption key and starts a step-up on a refreshed session.
// A finish proves the factor, makes a new recovery code, wraps the account secret for recovery under it and
// registers that wrapping with the server; the result is the code (to show once) and its check value (to keep).
// When the registration gets no answer, an unreadable one or a server fault, the identical request is sent again
// (up to three more times, a second apart): the server may already hold the new wrapping, and the code that
// opens it must not be lost. A finish that still fails may nonetheless have replaced the old code.
//
// States: pending → spent at the start of the first finish, whatever its outcome (every later finish:
// NotLoggedIn). Nothing is written on this device apart from the token pair a refresh saves into the profile.
//
// Threads: a RecoveryCodeReset is shared (std::shared_ptr) and safe from several threads; the mutex guards only
// the taking of the pending replacement. Methods block the calling thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/core/secret.h"
#include "kestrove/coreapi/account/session.h"
#include "kestrove/coreapi/error/core_error.h"

namespace kestrove::coreapi::account {

struct NewRecoveryCode {
  core::SecretBuffer code;  // the display form, 39 characters
  core::SecretKey32 check;  // what verify_recovery_code compares with
};

class RecoveryCodeReset {
 public:
  // The key buffer is taken over (emptied, its storage zeroed): not 32 bytes is Internal "kek_length" (checked
  // first); then a relative home is Storage "path"; no profile, or one that cannot be read, Storage "profile"; a
  // key that does not open it WrongKek; a session the server no longer renews NotLoggedIn.
  [[nodiscard]] static std::expected<std::shared_ptr<RecoveryCodeReset>, CoreError> begin(
      std::string home, std::vector<std::uint8_t>& kek, const Environment& env = {});
  ~RecoveryCodeReset();
  RecoveryCodeReset(const RecoveryCodeReset&) = delete;
  RecoveryCodeReset& operator=(const RecoveryCodeReset&) = delete;

  const std::vector<Factor>& factors() const { return factors_; }
  const std::optional<std::string>& webauthn_request() const { return webauthn_request_; }

  [[nodiscard]] std::expected<NewRecoveryCode, CoreError> finish_totp(core::SecretBuffer code);
  [[nodiscard]] std::expected<NewRecoveryCode, CoreError> finish_webauthn(core::SecretBuffer assertion_json);

 private:
  struct Pending;
  RecoveryCodeReset(std::vector<Factor> factors, std::optional<std::string> webauthn_request,
                    std::unique_ptr<Pending> pending, Environment env);
  [[nodiscard]] std::expected<NewRecoveryCode, CoreError> finish(Factor kind, core::SecretBuffer answer);

  // Constant after construction.
  const std::vector<Factor> factors_;
  const std::optional<std::string> webauthn_request_;
  const Environment env_;

  // Guarded by mutex_: the pending replacement, absent once a finish took it.
  std::mutex mutex_;
  std::unique_ptr<Pending> pending_;
};

}  // namespace kestrove::coreapi::account
