// Getting an account back with the paper recovery code, and checking a typed recovery code on a signed-in device.
//
// begin() proves knowledge of the code to the server (only its authentication value is sent) and opens a
// recovery there. A confirm proves the e-mailed code, a one-time code or a passkey; the server then hands out the
// account secret wrapped for recovery, which the code must open. set_password() wraps the secret under a new
// password, completes the recovery on the server and gives the Enrollment that registers this device's second
// factor; its recovery code is the one used here (the server keeps that code's wrapping).
//
// States: Started (a confirm awaited) → Confirmed (the new password awaited) → Completed. Once the server has
// accepted a proof, a Started recovery answers every confirm and webauthn_request with RecoveryRefused without a
// request; once it has accepted the completion, a Confirmed one answers set_password so. An operation in another
// state than its own is NotLoggedIn; a failure otherwise leaves the state as it was.
//
// Threads: a Recovery is shared (std::shared_ptr) and safe from several threads; the state is guarded by a mutex
// held for a whole operation, across its requests and the key derivation. factors() takes no lock. Methods block
// the calling thread. Nothing of a recovery is written to disk by this object.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "kestrove/core/secret.h"
#include "kestrove/coreapi/account/enrollment.h"
#include "kestrove/coreapi/account/session.h"
#include "kestrove/coreapi/error/core_error.h"

namespace kestrove::coreapi::account {

class Recovery {
 public:
  // A code that is not a recovery code (as typed: case, spaces and dashes do not matter) is RecoveryRefused with
  // nothing sent; so is a code the server does not know. The code text is wiped.
  [[nodiscard]] static std::expected<std::shared_ptr<Recovery>, CoreError> begin(std::string server,
                                                                                 std::string_view email,
                                                                                 core::SecretBuffer recovery_code,
                                                                                 const Environment& env = {});
  ~Recovery();
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  // The e-mailed code must be 8 ASCII digits once trimmed (else WrongCode, nothing sent); the one-time code is
  // sent trimmed; the passkey answer must be JSON (else Internal "protocol", nothing sent). Texts are wiped.
  [[nodiscard]] std::expected<void, CoreError> confirm_email_code(core::SecretBuffer code);
  [[nodiscard]] std::expected<void, CoreError> confirm_totp(core::SecretBuffer code);
  [[nodiscard]] std::expected<void, CoreError> confirm_webauthn(core::SecretBuffer assertion_json);
  // The server's WebAuthn request for this recovery, as compact JSON text.
  [[nodiscard]] std::expected<std::string, CoreError> webauthn_request();
  // `home`: the absolute profile home of this device, which must hold no profile (it is only checked here; the
  // Enrollment's finish writes it). The new password needs at least 10 characters and is wiped.
  [[nodiscard]] std::expected<std::shared_ptr<Enrollment>, CoreError> set_password(std::string home,
                                                                                   core::SecretBuffer new_password);
  // The factors a recovery may prove besides the e-mailed code: TOTP, then WebAuthn.
  const std::vector<Factor>& factors() const { return factors_; }

 private:
  struct State;
  Recovery(std::unique_ptr<State> state, Environment env);
  enum class Proof : std::uint8_t { EmailCode, Totp, WebAuthn };
  [[nodiscard]] std::expected<void, CoreError> confirm(Proof kind, core::SecretBuffer answer);

  // Constant after construction.
  const std::vector<Factor> factors_{Factor::Totp, Factor::WebAuthn};
  const Environment env_;

  // Guarded by mutex_.
  std::mutex mutex_;
  std::unique_ptr<State> state_;
};

// Whether `input` is the recovery code whose check value is `check`, for the account of the profile in `home`
// opened with `kek`; reads only, contacts nobody. The key buffer is taken over (emptied, its storage zeroed), the
// input wiped. A key or check that is not 32 bytes, or an input that is no recovery code, answers false. A
// relative home is Storage "path"; no profile, or one that cannot be read, Storage "profile"; a key that does not
// open it WrongKek.
[[nodiscard]] std::expected<bool, CoreError> verify_recovery_code(std::string home, std::vector<std::uint8_t>& kek,
                                                                  std::span<const std::uint8_t> check,
                                                                  core::SecretBuffer input);

}  // namespace kestrove::coreapi::account
