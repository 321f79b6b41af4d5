// The account flows as the account controller drives them: one interface per flow, with the members the
// controller calls and reads, so that its tests script every outcome with fake flows. flow_adapters.h puts the
// shared flows (appshared/flows) behind them; FlowMaker creates them over the profile home.
//
// Main thread only, like the flows. Secrets (passwords, codes) travel in wiping buffers. The Tasks a port returns
// keep the flow alive while they run (the adapters hold their flow shared).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/appshared/flows/error.h"
#include "kestrove/appshared/flows/recovery_code_flow.h"
#include "kestrove/appshared/flows/recovery_flow.h"
#include "kestrove/appshared/flows/sign_up_flow.h"
#include "kestrove/appshared/flows/login_flow.h"
#include "kestrove/core/secret.h"
#include "kestrove/kern/records/account.h"
#include "kestrove/kern/records/enums.h"
#include "kestrove/platform/loop/task.h"

namespace kestrove::app::account {

using appshared::flows::FlowError;
using appshared::flows::FlowResult;
using kern::records::Factor;
using kern::records::Invitation;
using platform::loop::Task;
using SignUpOutcome = appshared::flows::SignUpFlow::Outcome;
using LoginOutcome = appshared::flows::LoginFlow::Outcome;
using CodeOutcome = appshared::flows::RecoveryCodeFlow::Outcome;
using RecoveryStage = appshared::flows::RecoveryFlow::Stage;
using CodeStage = appshared::flows::RecoveryCodeFlow::Stage;

class SignUpPort {
 public:
  virtual ~SignUpPort() = default;
  virtual Task<FlowResult<Invitation>> begin_sign_up(std::string link) = 0;
  virtual Task<FlowResult<void>> password(core::SecretBuffer password) = 0;
  virtual Task<FlowResult<std::string>> start_totp() = 0;
  virtual Task<FlowResult<SignUpOutcome>> finish_totp(core::SecretBuffer code) = 0;
  virtual Task<FlowResult<std::string>> start_passkey() = 0;
  virtual Task<FlowResult<SignUpOutcome>> finish_passkey(std::string attestation_json) = 0;
  virtual Task<FlowResult<SignUpOutcome>> resume_code(core::SecretBuffer code) = 0;
  virtual Task<FlowResult<SignUpOutcome>> resume_assertion(std::string assertion_json) = 0;
  virtual void recovery_confirmed() = 0;
  virtual void cancel() = 0;

  virtual std::optional<std::string> unfinished_email() const = 0;
  virtual std::vector<Factor> resume_factors() const = 0;
  virtual std::optional<std::string> resume_passkey_request() const = 0;
  virtual std::optional<core::SecretBuffer> recovery_code() const = 0;
  virtual bool holds_accepted_invitation() const = 0;
};

class LoginPort {
 public:
  virtual ~LoginPort() = default;
  virtual Task<FlowResult<LoginOutcome>> login(std::string email, core::SecretBuffer password) = 0;
  virtual void old_password(core::SecretBuffer password) = 0;
  virtual Task<FlowResult<LoginOutcome>> finish_code(core::SecretBuffer code) = 0;
  virtual Task<FlowResult<LoginOutcome>> finish_assertion(std::string assertion_json) = 0;
  virtual void cancel() = 0;

  virtual std::vector<Factor> factors() const = 0;
  virtual std::optional<std::string> passkey_request() const = 0;
  virtual std::optional<std::string> unfinished_email() const = 0;
  virtual std::optional<std::string> signed_out_email() const = 0;
  virtual bool set_aside() const = 0;
};

// What the controller reads of the recovery's new-code flow.
struct CodeFlowView {
  CodeStage stage = CodeStage::Start;
  std::vector<Factor> factors;
  std::optional<std::string> passkey_request;
  bool check_saved = true;
};

class RecoveryPort {
 public:
  using EnrollStep = std::move_only_function<Task<FlowResult<SignUpOutcome>>(SignUpPort&)>;

  virtual ~RecoveryPort() = default;
  virtual Task<FlowResult<void>> begin(std::string email, core::SecretBuffer recovery_code) = 0;
  virtual Task<FlowResult<void>> confirm_code(core::SecretBuffer code) = 0;
  virtual Task<FlowResult<std::string>> passkey_request() = 0;
  virtual Task<FlowResult<void>> confirm_assertion(std::string assertion_json) = 0;
  virtual Task<FlowResult<void>> set_password(core::SecretBuffer password, core::SecretBuffer repeated) = 0;
  // Runs `step` on the recovery's own enrolment flow (sign_up()); a signed-in outcome first starts the new code.
  virtual Task<FlowResult<SignUpOutcome>> enroll(EnrollStep step) = 0;
  virtual Task<FlowResult<void>> retry_new_recovery_code() = 0;
  virtual Task<FlowResult<CodeOutcome>> finish_new_recovery_code(core::SecretBuffer code) = 0;
  virtual Task<FlowResult<CodeOutcome>> finish_new_recovery_code_assertion(std::string assertion_json) = 0;
  virtual void skip_new_recovery_code() = 0;
  virtual void recovery_shown() = 0;
  virtual void cancel() = 0;

  virtual RecoveryStage stage() const = 0;
  // The enrolment flow of the account being restored, from the new password on.
  virtual std::shared_ptr<SignUpPort> sign_up() = 0;
  virtual bool set_aside() const = 0;
  virtual std::optional<CodeFlowView> code_flow() const = 0;
  virtual std::vector<core::SecretBuffer> recovery_groups() const = 0;
  virtual std::optional<FlowError> new_code_error() const = 0;
};

// Creates the flows over the profile home. A failure is the shared code's Storage("io") (the container cannot
// be named or prepared).
class FlowMaker {
 public:
  virtual ~FlowMaker() = default;
  virtual FlowResult<std::shared_ptr<SignUpPort>> sign_up() = 0;
  virtual FlowResult<std::shared_ptr<LoginPort>> login() = 0;
  virtual FlowResult<std::shared_ptr<RecoveryPort>> recovery() = 0;
};

}  // namespace kestrove::app::account
