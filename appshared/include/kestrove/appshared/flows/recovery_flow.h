// RecoveryFlow: regaining an account whose password is lost. The user gives the address and the paper
// recovery code, confirms with a second factor (the mailed code, a one-time code, or a passkey), chooses a
// new password, sets the device up again as in a sign-up, and receives a new recovery code, since the old
// one is spent.
//
// States (stage()):
//   Code             begin() → SecondFactor.
//   SecondFactor     confirm_code() (6 characters: one-time code, 8: mailed code, otherwise WrongCode
//                    without asking the core) or confirm_assertion() → NewPassword.
//   NewPassword      set_password(): the home is set aside first when it holds a profile → Enroll.
//   Enroll           enroll() runs steps on the sign-up flow placed at its second factor; once it signs
//                    in → NewRecoveryCode, with a recovery-code flow over the key the sign-up handed over.
//   NewRecoveryCode  a finish that shows the new code, or skip_new_recovery_code() → Done.
// cancel() returns to Code from anywhere (and cancels the sign-up). A failure to start the new code is kept
// in new_code_error(), not returned; retry_new_recovery_code() tries again.
//
// The sign-up's session callback reaches this flow only while it exists (it holds the key's cell weakly).
// Runs on the main loop; core calls run on a worker. Passwords, codes and the key live in wiping buffers.
// Requires: the flow outlives its Tasks.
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
#include "kestrove/appshared/flows/recovery_code_flow.h"
#include "kestrove/appshared/flows/sign_up_flow.h"
#include "kestrove/core/secret.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/loop/task.h"

namespace kestrove::appshared::flows {

class RecoveryFlow {
 public:
  enum class Stage : std::uint8_t { Code, SecondFactor, NewPassword, Enroll, NewRecoveryCode, Done };
  using EnrollStep = std::move_only_function<platform::loop::Task<FlowResult<SignUpFlow::Outcome>>(SignUpFlow&)>;

  RecoveryFlow(FlowThreads threads, std::shared_ptr<AccountBackend> backend, std::filesystem::path home,
               std::shared_ptr<account::SessionStore> store, std::string device_name,
               const platform::clock::Clock& clock);

  Stage stage() const { return stage_; }
  const std::optional<std::string>& email() const { return email_; }
  const std::vector<Factor>& factors() const { return factors_; }
  const std::optional<std::filesystem::path>& set_aside_at() const { return set_aside_at_; }
  const std::shared_ptr<SignUpFlow>& sign_up() const { return sign_up_; }
  const std::shared_ptr<RecoveryCodeFlow>& code_flow() const { return code_flow_; }
  const std::vector<core::SecretBuffer>& recovery_groups() const { return recovery_groups_; }
  const std::optional<FlowError>& new_code_error() const { return new_code_error_; }
  // A new password is set but the device is not signed in yet.
  bool holds_unfinished_recovery() const { return stage_ == Stage::Enroll; }

  // Address and code are trimmed at both ends; the core reads the code.
  platform::loop::Task<FlowResult<void>> begin(std::string email, core::SecretBuffer recovery_code);
  platform::loop::Task<FlowResult<void>> confirm_code(core::SecretBuffer code);
  platform::loop::Task<FlowResult<std::string>> passkey_request();
  platform::loop::Task<FlowResult<void>> confirm_assertion(std::string assertion_json);
  // The rule first (PasswordTooShort), then the repetition (PasswordsDiffer; canonically equivalent texts are
  // equal).
  platform::loop::Task<FlowResult<void>> set_password(core::SecretBuffer password, core::SecretBuffer repeated);
  platform::loop::Task<FlowResult<SignUpFlow::Outcome>> enroll(EnrollStep step);
  platform::loop::Task<FlowResult<void>> retry_new_recovery_code();
  platform::loop::Task<FlowResult<RecoveryCodeFlow::Outcome>> finish_new_recovery_code(core::SecretBuffer code);
  platform::loop::Task<FlowResult<RecoveryCodeFlow::Outcome>> finish_new_recovery_code_assertion(std::string json);
  void skip_new_recovery_code();
  // The user wrote the new code down and answered its check: the code, the key and the groups are dropped.
  void recovery_shown();
  void cancel();

 private:
  platform::loop::Task<void> start_new_recovery_code();
  RecoveryCodeFlow::Outcome shown(RecoveryCodeFlow::Outcome outcome);
  platform::loop::Task<FlowResult<void>> confirm(std::move_only_function<FlowResult<void>(RecoveryHandle&)> call);

  // Constant after construction.
  FlowThreads threads_;
  std::shared_ptr<AccountBackend> backend_;
  std::filesystem::path home_;
  std::shared_ptr<account::SessionStore> store_;
  std::string device_name_;
  const platform::clock::Clock& clock_;

  Stage stage_ = Stage::Code;
  std::optional<std::string> email_;
  std::vector<Factor> factors_;
  std::optional<std::filesystem::path> set_aside_at_;
  // Shared so that an operation awaiting a nested flow keeps it alive through a cancel().
  std::shared_ptr<SignUpFlow> sign_up_;
  std::shared_ptr<RecoveryCodeFlow> code_flow_;
  std::vector<core::SecretBuffer> recovery_groups_;
  std::optional<FlowError> new_code_error_;
  std::shared_ptr<RecoveryHandle> recovery_;
  // The key of the new sign-in, handed over by the sign-up's callback, which holds this cell weakly.
  std::shared_ptr<std::optional<core::SecretBuffer>> kek_ = std::make_shared<std::optional<core::SecretBuffer>>();
};

}  // namespace kestrove::appshared::flows
