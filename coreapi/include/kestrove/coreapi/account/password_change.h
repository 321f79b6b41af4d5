// Changing the account password on a signed-in device.
//
// begin() checks the new password (before the profile is read), opens this device's profile with the current
// password, makes the new password's keys and starts a step-up (a fresh proof of a second factor) on a refreshed
// session. A finish proves the factor, sends the change and re-seals the profile under the new key-encryption
// key, which it returns for the keychain.
//
// States: pending → spent at the start of the first finish, whatever its outcome (every later finish:
// NotLoggedIn; the application begins again). A finish that fails after the server accepted the change (the
// profile was replaced by another login, or cannot be written) leaves the profile sealed under the old key.
//
// Threads: a PasswordChange is shared (std::shared_ptr) and safe from several threads. The mutex guards only the
// taking of the pending change, so a second finish running alongside the first answers NotLoggedIn at once.
// Methods block the calling thread.
#pragma once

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

class PasswordChange {
 public:
  // `home`: absolute (else Storage "path"). The new password needs at least 10 characters (PasswordTooShort,
  // nothing read); a current password that does not open the profile is WrongPassword with nothing sent; a
  // session the server no longer renews is NotLoggedIn. Both passwords are wiped.
  [[nodiscard]] static std::expected<std::shared_ptr<PasswordChange>, CoreError> begin(
      std::string home, core::SecretBuffer current_password, core::SecretBuffer new_password,
      const Environment& env = {});
  ~PasswordChange();
  PasswordChange(const PasswordChange&) = delete;
  PasswordChange& operator=(const PasswordChange&) = delete;

  // The step-up's factors in the server's order, and its WebAuthn request as compact JSON text.
  const std::vector<Factor>& factors() const { return factors_; }
  const std::optional<std::string>& webauthn_request() const { return webauthn_request_; }

  // The new key-encryption key. The code or answer is wiped.
  [[nodiscard]] std::expected<core::SecretKey32, CoreError> finish_totp(core::SecretBuffer code);
  [[nodiscard]] std::expected<core::SecretKey32, CoreError> finish_webauthn(core::SecretBuffer assertion_json);

 private:
  struct Pending;
  PasswordChange(std::vector<Factor> factors, std::optional<std::string> webauthn_request,
                 std::unique_ptr<Pending> pending, Environment env);
  [[nodiscard]] std::expected<core::SecretKey32, CoreError> finish(Factor kind, core::SecretBuffer answer);

  // Constant after construction.
  const std::vector<Factor> factors_;
  const std::optional<std::string> webauthn_request_;
  const Environment env_;

  // Guarded by mutex_: the pending change, absent once a finish took it.
  std::mutex mutex_;
  std::unique_ptr<Pending> pending_;
};

}  // namespace kestrove::coreapi::account
