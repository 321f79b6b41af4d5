// Signing up by invitation, and the end of an account recovery: the Enrollment carries one sign-up from the
// accepted invitation (or the completed recovery) through the second factor's registration to the first signed-in
// session of this device. lookup_invitation tells whose invitation a link is, before anything is accepted.
//
// States (from the pending enrolment): open (no factor started) → started (TOTP or WebAuthn; the last successful
// start decides which finish is taken) → spent (a finish the server accepted, or found to have been accepted
// unseen: every start and finish is EnrollmentSpent). A finish of no or another started kind is WrongCode
// without a request; a finish refused "unauthorized" drops the registration (start again). The recovery code
// and its check never change; the profile is written only by a successful finish.
//
// Threads: an Enrollment is shared (std::shared_ptr) and safe from several threads. The pending enrolment is
// guarded by a mutex held for a whole start or finish, across its requests; recovery_code and recovery_check
// take no lock. Methods block the calling thread.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "kestrove/core/secret.h"
#include "kestrove/coreapi/account/session.h"
#include "kestrove/coreapi/error/core_error.h"

namespace kestrove::coreapi::account {

// Whose invitation a link is: the account's id (lower-case hyphenated UUID text), e-mail and role as the server
// wrote them.
struct Invitation {
  std::string user_id;
  std::string email;
  std::string role;
  friend bool operator==(const Invitation&, const Invitation&) = default;
};

// `link`: an invitation link or a bare token. One that gives no 32-byte token is InvalidInvitation, nothing sent.
[[nodiscard]] std::expected<Invitation, CoreError> lookup_invitation(std::string server, std::string_view link);

struct EnrollmentAccess;

class Enrollment {
 public:
  // Looks the invitation up (so a bad or unknown one is told before a short password), checks the password (at
  // least 10 characters), makes the account's key material on the device and accepts the invitation with it.
  // The password is wiped.
  [[nodiscard]] static std::expected<std::shared_ptr<Enrollment>, CoreError> accept(std::string server,
                                                                                    std::string_view link,
                                                                                    core::SecretBuffer password,
                                                                                    const Environment& env = {});
  ~Enrollment();
  Enrollment(const Enrollment&) = delete;
  Enrollment& operator=(const Enrollment&) = delete;

  // The recovery code in its display form (39 characters), a copy; the same for the object's whole life.
  core::SecretBuffer recovery_code() const { return recovery_code_.clone(); }
  // The code's 32-byte check value, which the application keeps to verify the code later.
  core::SecretKey32 recovery_check() const { return recovery_check_.clone(); }

  // Registers a factor with the server: the "otpauth" set-up link (it holds the factor's secret), or the
  // WebAuthn creation options as compact JSON text.
  [[nodiscard]] std::expected<core::SecretBuffer, CoreError> totp_start();
  [[nodiscard]] std::expected<std::string, CoreError> webauthn_start();

  // Proves the started factor, registers this device and saves its profile in `home` (absolute, and holding no
  // profile): the signed-in Session, carrying the recovery check. The code and the answer are wiped.
  [[nodiscard]] std::expected<Session, CoreError> totp_finish(std::string home, core::SecretBuffer code,
                                                              std::string_view factor_name,
                                                              std::string_view device_name);
  [[nodiscard]] std::expected<Session, CoreError> webauthn_finish(std::string home, core::SecretBuffer attestation_json,
                                                                  std::string_view factor_name,
                                                                  std::string_view device_name);

 private:
  friend struct EnrollmentAccess;
  struct Pending;
  Enrollment(core::SecretBuffer recovery_code, core::SecretKey32 recovery_check, std::unique_ptr<Pending> pending);
  [[nodiscard]] std::expected<Session, CoreError> finish(std::string home, Factor kind, core::SecretBuffer answer,
                                                         std::string_view factor_name, std::string_view device_name);

  // Constant after construction.
  const core::SecretBuffer recovery_code_;
  const core::SecretKey32 recovery_check_;

  // Guarded by mutex_: the pending enrolment (its environment is fixed).
  std::mutex mutex_;
  std::unique_ptr<Pending> pending_;
};

}  // namespace kestrove::coreapi::account
