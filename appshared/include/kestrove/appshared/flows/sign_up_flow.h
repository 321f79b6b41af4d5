// SignUpFlow: a new account's first device. The user pastes an invitation link, chooses a password, sets
// up a second factor (a one-time-code app, or a passkey or security key), sees the new recovery code and
// confirms it. When the enrolment cannot be completed after the core already wrote the profile (the
// enrolment is spent, or storing the keys failed), the flow resumes by logging in with the saved password
// and the new second factor, finishing the same account on this device. The recovery flow uses a flow made
// by recovered() to register a second factor after an account recovery.
//
// States (stage()):
//   Invitation    begin_sign_up() looks the link up (the stage stays: another link may follow);
//                 password() accepts the invitation → SecondFactor.
//   SecondFactor  finish_totp()/finish_passkey(): signed in → Recovery; WrongCode → a new set-up link
//                 (NewTotp) or RetryPasskey; EnrollmentSpent, or any failure once the profile exists →
//                 Resume, with a resume login started (ResumeNeeded).
//   Resume        resume_code()/resume_assertion(): signed in → Recovery; WrongCode or NotLoggedIn → a
//                 fresh resume login (RetryResume); a failed sign-in drops the login.
//   Recovery      the recovery code is shown; recovery_confirmed() → Done.
// cancel() returns to Invitation from anywhere. Signing in stores the key, the recovery check and the
// device mark, then calls on_session (once per sign-in, after the stage became Recovery).
//
// Runs on the main loop; core and keychain calls run on a worker. The password stays in a wiping buffer
// until the sign-in succeeds (the resume path logs in with it). Requires: the flow outlives its Tasks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/appshared/account/session_store.h"
#include "kestrove/appshared/flows/backend.h"
#include "kestrove/core/secret.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/loop/task.h"

namespace kestrove::appshared::flows {

class SignUpFlow {
 public:
  enum class Stage : std::uint8_t { Invitation, SecondFactor, Resume, Recovery, Done };

  struct Outcome {
    enum class Kind : std::uint8_t { NewTotp, SignedIn, RetryPasskey, ResumeNeeded, RetryResume };
    Kind kind = Kind::SignedIn;
    std::string uri;  // the new set-up link, for NewTotp
    friend bool operator==(const Outcome&, const Outcome&) = default;
  };

  using SessionCallback = std::function<void(const Session&)>;

  SignUpFlow(FlowThreads threads, std::shared_ptr<AccountBackend> backend, std::filesystem::path home,
             std::shared_ptr<account::SessionStore> store, std::string device_name,
             const platform::clock::Clock& clock);
  // At SecondFactor over the enrolment an account recovery produced, for `email` with its new password.
  static std::unique_ptr<SignUpFlow> recovered(std::shared_ptr<EnrollmentHandle> enrollment, std::string email,
                                               core::SecretBuffer password, FlowThreads threads,
                                               std::shared_ptr<AccountBackend> backend, std::filesystem::path home,
                                               std::shared_ptr<account::SessionStore> store, std::string device_name,
                                               const platform::clock::Clock& clock);

  Stage stage() const { return stage_; }
  const std::optional<Invitation>& invitation() const { return invitation_; }
  const std::optional<std::string>& unfinished_email() const { return unfinished_email_; }
  const std::vector<Factor>& resume_factors() const { return resume_factors_; }
  const std::optional<std::string>& resume_passkey_request() const { return resume_passkey_request_; }
  // An invitation was accepted but the device is not signed in yet (warn before quitting).
  bool holds_accepted_invitation() const;
  // The new recovery code, while the enrolment is held.
  std::optional<core::SecretBuffer> recovery_code() const;
  void set_on_session(SessionCallback callback) { on_session_ = std::move(callback); }
  bool has_on_session() const { return static_cast<bool>(on_session_); }

  platform::loop::Task<FlowResult<Invitation>> begin_sign_up(std::string link);
  platform::loop::Task<FlowResult<void>> password(core::SecretBuffer password);
  // The "otpauth://" set-up link.
  platform::loop::Task<FlowResult<std::string>> start_totp();
  // White space anywhere in the code is removed.
  platform::loop::Task<FlowResult<Outcome>> finish_totp(core::SecretBuffer code);
  // The WebAuthn creation options.
  platform::loop::Task<FlowResult<std::string>> start_passkey();
  platform::loop::Task<FlowResult<Outcome>> finish_passkey(std::string attestation_json);
  platform::loop::Task<FlowResult<Outcome>> resume_code(core::SecretBuffer code);
  platform::loop::Task<FlowResult<Outcome>> resume_assertion(std::string assertion_json);
  void recovery_confirmed();
  void cancel();

 private:
  using Attempt = std::move_only_function<FlowResult<Session>(EnrollmentHandle&)>;
  using ResumeAttempt = std::move_only_function<FlowResult<Session>(LoginHandle&)>;

  FlowResult<void> refresh_unfinished();
  platform::loop::Task<FlowResult<Outcome>> finish_enrollment(Attempt attempt, bool one_time_code);
  platform::loop::Task<FlowResult<void>> sign_in(Session session, core::SecretBuffer check);
  platform::loop::Task<FlowResult<void>> start_resume();
  platform::loop::Task<FlowResult<Outcome>> resume(ResumeAttempt attempt);
  core::SecretBuffer check_of(const Session& session) const;

  // Constant after construction.
  FlowThreads threads_;
  std::shared_ptr<AccountBackend> backend_;
  std::filesystem::path home_;
  std::shared_ptr<account::SessionStore> store_;
  std::string device_name_;
  const platform::clock::Clock& clock_;

  Stage stage_ = Stage::Invitation;
  std::optional<Invitation> invitation_;
  std::optional<std::string> unfinished_email_;
  std::vector<Factor> resume_factors_;
  std::optional<std::string> resume_passkey_request_;
  std::optional<std::string> link_;
  std::optional<core::SecretBuffer> secret_;
  std::shared_ptr<EnrollmentHandle> enrollment_;
  std::shared_ptr<LoginHandle> login_;
  SessionCallback on_session_;
};

}  // namespace kestrove::appshared::flows
