// PasswordChange: a change of the account's password from this device. begin() opens the profile with the current
// password and starts a step-up; a finish proves the second factor, sends the change and re-seals the profile:
// its result is the new key-encryption key, which the application stores in place of the old one.
//
// The wrapper of a core object (see cancel::CancelToken): held by std::shared_ptr, not copyable, any thread.
// begin and the finishes are waiting calls (worker threads, never the main loop); factors() and
// webauthn_request() cannot fail. Passwords, codes and the new key travel in wiping holders.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/kern/kern.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/records/secret.h"

namespace kestrove::kern::account {

class PasswordChangeProtocol {
 public:
  virtual ~PasswordChangeProtocol() = default;
  virtual std::vector<records::Factor> factors() const = 0;
  virtual Result<records::Secret> finish_totp(const records::SecretText& code) const = 0;
  virtual Result<records::Secret> finish_webauthn(const records::SecretText& assertion_json) const = 0;
  virtual std::optional<std::string> webauthn_request() const = 0;
};

class PasswordChange final : public PasswordChangeProtocol {
 public:
  struct UnsafeFromHandle {};
  struct NoHandle {};

  static Result<std::shared_ptr<PasswordChange>> begin(const std::string& home,
                                                       const records::SecretText& current_password,
                                                       const records::SecretText& new_password);

  PasswordChange(UnsafeFromHandle, std::uint64_t handle) : handle_(handle) {}
  explicit PasswordChange(NoHandle) : handle_(0) {}
  ~PasswordChange() override;
  PasswordChange(const PasswordChange&) = delete;
  PasswordChange& operator=(const PasswordChange&) = delete;

  std::uint64_t clone_handle() const;

  std::vector<records::Factor> factors() const override;
  Result<records::Secret> finish_totp(const records::SecretText& code) const override;
  Result<records::Secret> finish_webauthn(const records::SecretText& assertion_json) const override;
  std::optional<std::string> webauthn_request() const override;

 private:
  const std::uint64_t handle_;
};

}  // namespace kestrove::kern::account
