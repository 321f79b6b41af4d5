// The road from the account flows into the core. AccountBackend starts the core's account operations; each
// returns a handle to the core object that keeps the operation's pending state (keys, the server
// connection, the offered factors), so none of it crosses to this side. The handles' members follow the
// core's account objects one for one.
//
// Every member blocks the calling thread while the core works (key derivation, server calls): the flows
// call them through on_core(), on a worker, and resume on the main loop. Implementations must be safe on
// any thread. Secrets (passwords, codes, the key-encryption key) are passed as views of the caller's wiping
// buffers; an implementation copies them into nothing but wiping buffers. Handles are shared: the work
// that runs on a worker keeps its handle alive when the flow that started it is gone.
//
// The production backend over the bindings' account objects comes with them; tests use fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kestrove/appshared/flows/error.h"
#include "kestrove/core/secret.h"
#include "kestrove/kern/records/account.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/platform/loop/task.h"

namespace kestrove::appshared::flows {

using kern::records::Factor;
using kern::records::Invitation;
using kern::records::NewRecoveryCode;
using kern::records::Session;

// A login of this device: the password is proven; finishing takes the second factor and, when the local
// profile needs it, the previous password. A finish that reached the server uses the login up, whatever
// its outcome: later finishes fail with NotLoggedIn.
class LoginHandle {
 public:
  virtual ~LoginHandle() = default;
  virtual std::vector<Factor> factors() const = 0;
  [[nodiscard]] virtual FlowResult<Session> finish_totp(std::string_view code,
                                                        std::optional<std::string_view> old_password) = 0;
  [[nodiscard]] virtual FlowResult<Session> finish_webauthn(std::string_view assertion_json,
                                                            std::optional<std::string_view> old_password) = 0;
  virtual bool needs_old_password() const = 0;
  // The WebAuthn request options (JSON); nothing when the account has no WebAuthn factor.
  virtual std::optional<std::string> webauthn_request() const = 0;
};

// An enrolment after an accepted invitation or a finished recovery: a new recovery code is made; a second
// factor is registered and this device's profile is saved in `home`.
class EnrollmentHandle {
 public:
  virtual ~EnrollmentHandle() = default;
  virtual core::SecretBuffer recovery_check() const = 0;
  virtual core::SecretBuffer recovery_code() const = 0;
  [[nodiscard]] virtual FlowResult<Session> totp_finish(std::string_view home, std::string_view code,
                                                        std::string_view factor_name, std::string_view device_name) = 0;
  // The one-time-code set-up link ("otpauth://…").
  [[nodiscard]] virtual FlowResult<std::string> totp_start() = 0;
  [[nodiscard]] virtual FlowResult<Session> webauthn_finish(std::string_view home, std::string_view attestation_json,
                                                            std::string_view factor_name,
                                                            std::string_view device_name) = 0;
  // The WebAuthn creation options (JSON).
  [[nodiscard]] virtual FlowResult<std::string> webauthn_start() = 0;
};

// A recovery with the paper recovery code: one confirmation by a second factor or the e-mailed code, then
// the new password, which yields the enrolment that finishes it.
class RecoveryHandle {
 public:
  virtual ~RecoveryHandle() = default;
  virtual std::vector<Factor> factors() const = 0;
  [[nodiscard]] virtual FlowResult<std::string> webauthn_request() = 0;
  [[nodiscard]] virtual FlowResult<void> confirm_email_code(std::string_view code) = 0;
  [[nodiscard]] virtual FlowResult<void> confirm_totp(std::string_view code) = 0;
  [[nodiscard]] virtual FlowResult<void> confirm_webauthn(std::string_view assertion_json) = 0;
  [[nodiscard]] virtual FlowResult<std::shared_ptr<EnrollmentHandle>> set_password(std::string_view home,
                                                                                   std::string_view new_password) = 0;
};

// A password change behind a second-factor step-up; the finish returns the new key-encryption key.
class PasswordChangeHandle {
 public:
  virtual ~PasswordChangeHandle() = default;
  virtual std::vector<Factor> factors() const = 0;
  [[nodiscard]] virtual FlowResult<core::SecretBuffer> finish_totp(std::string_view code) = 0;
  [[nodiscard]] virtual FlowResult<core::SecretBuffer> finish_webauthn(std::string_view assertion_json) = 0;
  virtual std::optional<std::string> webauthn_request() const = 0;
};

// A new recovery code behind a second-factor step-up.
class RecoveryCodeResetHandle {
 public:
  virtual ~RecoveryCodeResetHandle() = default;
  virtual std::vector<Factor> factors() const = 0;
  [[nodiscard]] virtual FlowResult<NewRecoveryCode> finish_totp(std::string_view code) = 0;
  [[nodiscard]] virtual FlowResult<NewRecoveryCode> finish_webauthn(std::string_view assertion_json) = 0;
  virtual std::optional<std::string> webauthn_request() const = 0;
};

class AccountBackend {
 public:
  virtual ~AccountBackend() = default;
  [[nodiscard]] virtual FlowResult<Invitation> lookup_invitation(std::string_view link) = 0;
  [[nodiscard]] virtual FlowResult<std::shared_ptr<EnrollmentHandle>> accept(std::string_view link,
                                                                             std::string_view password) = 0;
  // `home` is the profile home's file-system path.
  [[nodiscard]] virtual FlowResult<std::shared_ptr<LoginHandle>> begin_login(std::string_view home,
                                                                            std::string_view email,
                                                                            std::string_view password,
                                                                            std::string_view device_name) = 0;
  [[nodiscard]] virtual FlowResult<std::shared_ptr<PasswordChangeHandle>> begin_password_change(
      std::string_view home, std::string_view current, std::string_view new_password) = 0;
  [[nodiscard]] virtual FlowResult<std::shared_ptr<RecoveryHandle>> begin_recovery(std::string_view email,
                                                                                  std::string_view code) = 0;
  [[nodiscard]] virtual FlowResult<std::shared_ptr<RecoveryCodeResetHandle>> begin_recovery_code_reset(
      std::string_view home, std::span<const std::uint8_t> kek) = 0;
};

// The two threads of a flow: the main loop it lives on and the workers its core calls run on.
struct FlowThreads {
  platform::loop::WorkerPool& workers;
  platform::loop::MainLoop& main;
};

// Runs `work` (a blocking core call) on a worker and resumes the awaiting flow on the main loop with its
// result. Not cancelled with its caller: a flow destroyed while it waits leaves the call to finish, and the
// result is dropped. `work` must own (or share) everything it touches, secrets in wiping buffers.
// Name the awaiter before awaiting it (see task.h): `auto call = on_core(threads, work); auto r = co_await call;`
template <class Work>
auto on_core(const FlowThreads& threads, Work work) {
  return platform::loop::on_worker(threads.workers, threads.main, std::move(work));
}

}  // namespace kestrove::appshared::flows
