// Recovery: regaining an account with its recovery code on this device. begin() checks the code with the server;
// one confirmation (the mailed code, a one-time code or a WebAuthn answer) proves the account's owner; then
// set_password() gives an Enrollment for this device whose recovery code is the one used.
//
// The wrapper of a core object (see cancel::CancelToken): held by std::shared_ptr, not copyable, any thread.
// Everything but factors() is a waiting call (worker threads, never the main loop). Codes and passwords travel in
// wiping holders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kestrove/kern/account/enrollment.h"
#include "kestrove/kern/kern.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/records/secret.h"

namespace kestrove::kern::account {

class RecoveryProtocol {
 public:
  virtual ~RecoveryProtocol() = default;
  virtual Result<void> confirm_email_code(const records::SecretText& code) const = 0;
  virtual Result<void> confirm_totp(const records::SecretText& code) const = 0;
  virtual Result<void> confirm_webauthn(const records::SecretText& assertion_json) const = 0;
  virtual std::vector<records::Factor> factors() const = 0;
  virtual Result<std::shared_ptr<Enrollment>> set_password(const std::string& home,
                                                           const records::SecretText& new_password) const = 0;
  virtual Result<std::string> webauthn_request() const = 0;
};

class Recovery final : public RecoveryProtocol {
 public:
  struct UnsafeFromHandle {};
  struct NoHandle {};

  static Result<std::shared_ptr<Recovery>> begin(const std::string& server, const std::string& email,
                                                 const records::SecretText& recovery_code);

  Recovery(UnsafeFromHandle, std::uint64_t handle) : handle_(handle) {}
  explicit Recovery(NoHandle) : handle_(0) {}
  ~Recovery() override;
  Recovery(const Recovery&) = delete;
  Recovery& operator=(const Recovery&) = delete;

  std::uint64_t clone_handle() const;

  Result<void> confirm_email_code(const records::SecretText& code) const override;
  Result<void> confirm_totp(const records::SecretText& code) const override;
  Result<void> confirm_webauthn(const records::SecretText& assertion_json) const override;
  std::vector<records::Factor> factors() const override;
  // Completes the recovery with a new password; `home` must hold no profile yet.
  Result<std::shared_ptr<Enrollment>> set_password(const std::string& home,
                                                   const records::SecretText& new_password) const override;
  // Fetches the WebAuthn request JSON for the confirmation.
  Result<std::string> webauthn_request() const override;

 private:
  const std::uint64_t handle_;
};

}  // namespace kestrove::kern::account
