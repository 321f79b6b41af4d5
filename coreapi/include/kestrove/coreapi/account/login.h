// Signing a device in with e-mail address, password and a second factor.
//
// begin() runs everything up to the second factor (profile home check, connection, the device's profile, the
// pre-login and the password step) and gives a Login that holds the pending login. The application reads which
// factors the server offers, whether the old password of this device's profile is needed (the password was
// changed on another device and the typed one does not open the profile) and the WebAuthn request; a finish
// then proves the factor and gives the Session.
//
// States: pending (finish can complete it; while the old password is needed, a finish without the right one
// answers OldPasswordNeeded and changes nothing) → consumed once a finish reached the completion, successful or
// not (every later finish: NotLoggedIn). A finish that fails before the completion (an answer that is not
// JSON, the old password) leaves the login pending.
//
// Threads: a Login is shared (std::shared_ptr) and safe to use from several threads. The pending login is
// guarded by a mutex held for a whole finish, across its server requests, so a second finish waits for the
// first. The accessors take no lock: factors and WebAuthn request are fixed by begin, the old-password flag is
// atomic. Methods block the calling thread.
#pragma once

#include <atomic>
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

class Login {
 public:
  // `home`: absolute path of the profile home (else Storage "path", nothing sent). The e-mail address is used
  // trimmed and lower-cased. The password is wiped once the password step has used it.
  [[nodiscard]] static std::expected<std::shared_ptr<Login>, CoreError> begin(std::string home, std::string server,
                                                                              std::string email,
                                                                              core::SecretBuffer password,
                                                                              std::string device_name,
                                                                              const Environment& env = {});
  ~Login();
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;

  // The offered factors in the server's order (names other than "totp" and "webauthn" left out).
  const std::vector<Factor>& factors() const { return factors_; }
  bool needs_old_password() const { return needs_old_password_.load(); }
  // The server's WebAuthn options as compact JSON text, absent when it sent none.
  const std::optional<std::string>& webauthn_request() const { return webauthn_request_; }

  // Completes the login with a one-time code or a WebAuthn assertion (as webauthn_assertion_json writes it);
  // the old password is read only while needs_old_password() holds. Codes, answers and passwords are wiped.
  [[nodiscard]] std::expected<Session, CoreError> finish_totp(core::SecretBuffer code,
                                                              std::optional<core::SecretBuffer> old_password);
  [[nodiscard]] std::expected<Session, CoreError> finish_webauthn(core::SecretBuffer assertion_json,
                                                                  std::optional<core::SecretBuffer> old_password);

 private:
  struct Pending;
  Login(std::vector<Factor> factors, std::optional<std::string> webauthn_request, bool needs_old_password,
        std::unique_ptr<Pending> pending);
  [[nodiscard]] std::expected<Session, CoreError> finish(Factor kind, core::SecretBuffer answer,
                                                         std::optional<core::SecretBuffer> old_password);

  // Constant after construction.
  const std::vector<Factor> factors_;
  const std::optional<std::string> webauthn_request_;

  std::atomic<bool> needs_old_password_;

  // Guarded by mutex_: the pending login, absent once a finish took it.
  std::mutex mutex_;
  std::unique_ptr<Pending> pending_;
};

}  // namespace kestrove::coreapi::account
