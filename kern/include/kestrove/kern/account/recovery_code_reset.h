// RecoveryCodeReset: a new recovery code for a signed-in account. begin() opens the profile with its key and
// starts a step-up; a finish proves the second factor and gives the NewRecoveryCode (the code to show once and
// the check value to keep).
//
// The wrapper of a core object (see cancel::CancelToken): held by std::shared_ptr, not copyable, any thread.
// begin and the finishes are waiting calls (worker threads, never the main loop); factors() and
// webauthn_request() cannot fail. The key, codes and the new code travel in wiping holders.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/kern/kern.h"
#include "kestrove/kern/records/account.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/kern/records/secret.h"

namespace kestrove::kern::account {

class RecoveryCodeResetProtocol {
 public:
  virtual ~RecoveryCodeResetProtocol() = default;
  virtual std::vector<records::Factor> factors() const = 0;
  virtual Result<records::NewRecoveryCode> finish_totp(const records::SecretText& code) const = 0;
  virtual Result<records::NewRecoveryCode> finish_webauthn(const records::SecretText& assertion_json) const = 0;
  virtual std::optional<std::string> webauthn_request() const = 0;
};

class RecoveryCodeReset final : public RecoveryCodeResetProtocol {
 public:
  struct UnsafeFromHandle {};
  struct NoHandle {};

  static Result<std::shared_ptr<RecoveryCodeReset>> begin(const std::string& home, const records::Secret& kek);

  RecoveryCodeReset(UnsafeFromHandle, std::uint64_t handle) : handle_(handle) {}
  explicit RecoveryCodeReset(NoHandle) : handle_(0) {}
  ~RecoveryCodeReset() override;
  RecoveryCodeReset(const RecoveryCodeReset&) = delete;
  RecoveryCodeReset& operator=(const RecoveryCodeReset&) = delete;

  std::uint64_t clone_handle() const;

  std::vector<records::Factor> factors() const override;
  Result<records::NewRecoveryCode> finish_totp(const records::SecretText& code) const override;
  Result<records::NewRecoveryCode> finish_webauthn(const records::SecretText& assertion_json) const override;
  std::optional<std::string> webauthn_request() const override;

 private:
  const std::uint64_t handle_;
};

}  // namespace kestrove::kern::account
