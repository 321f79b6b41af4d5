// Enrollment: one enrolment of a new device in progress, from an accepted invitation (or the end of a
// recovery) through the second factor's registration to the first Session. The recovery code and its check are
// fixed when the enrolment is made; the application shows the code once and keeps the check to verify it later.
//
// The wrapper of a core object (see cancel::CancelToken): held by std::shared_ptr, not copyable, any thread.
// accept, the starts and the finishes are waiting calls (worker threads, never the main loop); the two recovery
// accessors cannot fail. The code, the password, the set-up link and the answers travel in wiping holders.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "kestrove/kern/kern.h"
#include "kestrove/kern/records/account.h"
#include "kestrove/kern/records/fields.h"
#include "kestrove/kern/records/secret.h"

namespace kestrove::kern::account {

class EnrollmentProtocol {
 public:
  virtual ~EnrollmentProtocol() = default;
  virtual records::Bytes recovery_check() const = 0;
  virtual records::SecretText recovery_code() const = 0;
  virtual Result<records::Session> totp_finish(const std::string& home, const records::SecretText& code,
                                               const std::string& factor_name,
                                               const std::string& device_name) const = 0;
  virtual Result<records::SecretText> totp_start() const = 0;
  virtual Result<records::Session> webauthn_finish(const std::string& home,
                                                   const records::SecretText& attestation_json,
                                                   const std::string& factor_name,
                                                   const std::string& device_name) const = 0;
  virtual Result<std::string> webauthn_start() const = 0;
};

class Enrollment final : public EnrollmentProtocol {
 public:
  struct UnsafeFromHandle {};
  struct NoHandle {};

  // Accepts an invitation link (or its bare token) with the chosen password.
  static Result<std::shared_ptr<Enrollment>> accept(const std::string& server, const records::SecretText& link,
                                                    const records::SecretText& password);

  Enrollment(UnsafeFromHandle, std::uint64_t handle) : handle_(handle) {}
  explicit Enrollment(NoHandle) : handle_(0) {}
  ~Enrollment() override;
  Enrollment(const Enrollment&) = delete;
  Enrollment& operator=(const Enrollment&) = delete;

  std::uint64_t clone_handle() const;

  // The recovery code's 32-byte check value.
  records::Bytes recovery_check() const override;
  // The recovery code in its display form.
  records::SecretText recovery_code() const override;
  // Proves the one-time code, registers this device and saves its profile in `home`.
  Result<records::Session> totp_finish(const std::string& home, const records::SecretText& code,
                                       const std::string& factor_name, const std::string& device_name) const override;
  // Registers a one-time-code factor: its "otpauth" set-up link, which holds the factor's secret.
  Result<records::SecretText> totp_start() const override;
  Result<records::Session> webauthn_finish(const std::string& home, const records::SecretText& attestation_json,
                                           const std::string& factor_name,
                                           const std::string& device_name) const override;
  // Registers a WebAuthn factor: the creation options as JSON text.
  Result<std::string> webauthn_start() const override;

 private:
  const std::uint64_t handle_;
};

}  // namespace kestrove::kern::account
