/*
 * Puts the shared sign-up, login and recovery flows behind the controller's ports and creates them
 * over the profile home. Adapters forward calls to the flow they wrap: those that return a Task go
 * through holding(), so a running step does not depend on the adapter, while plain calls and reads
 * go straight to the flow. Recovery also hands out a sign-up adapter over its inner flow and runs
 * enrolment steps through it. SharedFlowMaker resolves and prepares the home first, then builds
 * the flow and wraps it with adapt(), so a failure there returns before a flow exists.
 */
#include "account/flow_adapters.h"

#include <utility>

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::account {
namespace {

using appshared::flows::LoginFlow;
using appshared::flows::RecoveryFlow;
using appshared::flows::SignUpFlow;

// Awaits a flow's Task while holding the flow (the flows require to outlive their Tasks).
template <class Flow, class T>
Task<T> holding(std::shared_ptr<Flow> flow, Task<T> running) {
  // The parameter was copied from the adapter's flow_, so this coroutine frame has a reference of
  // its own and the step can go on even when the adapter is destroyed while it is suspended.
  const auto kept = std::move(flow);  // alive until the step is done
  auto result = co_await running;
  co_return result;
}

// Keeps no state besides the flow, so two adapters over one flow show the same progress. The flow
// must not be null: the methods dereference it unchecked.
class SignUpAdapter final : public SignUpPort {
 public:
  explicit SignUpAdapter(std::shared_ptr<SignUpFlow> flow) : flow_(std::move(flow)) {}
  // Lets RecoveryAdapter::sign_up() see whether its kept adapter still wraps the current enrolment
  // flow.
  const std::shared_ptr<SignUpFlow>& flow() const { return flow_; }

  // flow_ is copied into holding(), not moved, because the adapter needs it again for the next
  // step; only the argument is moved on to the flow.
  Task<FlowResult<Invitation>> begin_sign_up(std::string link) override {
    return holding(flow_, flow_->begin_sign_up(std::move(link)));
  }
  Task<FlowResult<void>> password(core::SecretBuffer password) override {
    return holding(flow_, flow_->password(std::move(password)));
  }
  Task<FlowResult<std::string>> start_totp() override { return holding(flow_, flow_->start_totp()); }
  Task<FlowResult<SignUpOutcome>> finish_totp(core::SecretBuffer code) override {
    return holding(flow_, flow_->finish_totp(std::move(code)));
  }
  Task<FlowResult<std::string>> start_passkey() override { return holding(flow_, flow_->start_passkey()); }
  Task<FlowResult<SignUpOutcome>> finish_passkey(std::string json) override {
    return holding(flow_, flow_->finish_passkey(std::move(json)));
  }
  Task<FlowResult<SignUpOutcome>> resume_code(core::SecretBuffer code) override {
    return holding(flow_, flow_->resume_code(std::move(code)));
  }
  Task<FlowResult<SignUpOutcome>> resume_assertion(std::string json) override {
    return holding(flow_, flow_->resume_assertion(std::move(json)));
  }
  // Returns no Task, so nothing outlasts the call on the adapter's side and its own reference is
  // enough without holding().
  void recovery_confirmed() override { flow_->recovery_confirmed(); }
  void cancel() override { flow_->cancel(); }

  std::optional<std::string> unfinished_email() const override { return flow_->unfinished_email(); }
  std::vector<Factor> resume_factors() const override { return flow_->resume_factors(); }
  std::optional<std::string> resume_passkey_request() const override { return flow_->resume_passkey_request(); }
  std::optional<core::SecretBuffer> recovery_code() const override { return flow_->recovery_code(); }
  bool holds_accepted_invitation() const override { return flow_->holds_accepted_invitation(); }

 private:
  std::shared_ptr<SignUpFlow> flow_;
};

// Same pattern as SignUpAdapter: passwords and codes are moved through to the flow, and the
// adapter keeps none of them.
class LoginAdapter final : public LoginPort {
 public:
  explicit LoginAdapter(std::shared_ptr<LoginFlow> flow) : flow_(std::move(flow)) {}

  Task<FlowResult<LoginOutcome>> login(std::string email, core::SecretBuffer password) override {
    return holding(flow_, flow_->login(std::move(email), std::move(password)));
  }
  void old_password(core::SecretBuffer password) override { flow_->old_password(std::move(password)); }
  Task<FlowResult<LoginOutcome>> finish_code(core::SecretBuffer code) override {
    return holding(flow_, flow_->finish_code(std::move(code)));
  }
  Task<FlowResult<LoginOutcome>> finish_assertion(std::string json) override {
    return holding(flow_, flow_->finish_assertion(std::move(json)));
  }
  void cancel() override { flow_->cancel(); }

  std::vector<Factor> factors() const override { return flow_->factors(); }
  std::optional<std::string> passkey_request() const override { return flow_->passkey_request(); }
  std::optional<std::string> unfinished_email() const override { return flow_->unfinished_email(); }
  std::optional<std::string> signed_out_email() const override { return flow_->signed_out_email(); }
  // Narrows the flow's optional value to whether there is one; the port does not expose the value
  // itself.
  bool set_aside() const override { return flow_->set_aside_at().has_value(); }

 private:
  std::shared_ptr<LoginFlow> flow_;
};

// Besides forwarding, keeps one sign-up adapter for the recovery's inner enrolment flow, which
// both sign_up() and enroll() use.
class RecoveryAdapter final : public RecoveryPort {
 public:
  explicit RecoveryAdapter(std::shared_ptr<RecoveryFlow> flow) : flow_(std::move(flow)) {}

  Task<FlowResult<void>> begin(std::string email, core::SecretBuffer code) override {
    return holding(flow_, flow_->begin(std::move(email), std::move(code)));
  }
  Task<FlowResult<void>> confirm_code(core::SecretBuffer code) override {
    return holding(flow_, flow_->confirm_code(std::move(code)));
  }
  Task<FlowResult<std::string>> passkey_request() override { return holding(flow_, flow_->passkey_request()); }
  Task<FlowResult<void>> confirm_assertion(std::string json) override {
    return holding(flow_, flow_->confirm_assertion(std::move(json)));
  }
  Task<FlowResult<void>> set_password(core::SecretBuffer password, core::SecretBuffer repeated) override {
    return holding(flow_, flow_->set_password(std::move(password), std::move(repeated)));
  }
  // Bridges two step types: the flow calls back with its SignUpFlow, while the controller's step
  // wants a SignUpPort. The callback ignores the flow it is given and passes the adapter over the
  // recovery's enrolment flow instead, so the step works on the same port that sign_up() returns.
  Task<FlowResult<SignUpOutcome>> enroll(EnrollStep step) override {
    // Taken before the flow's enroll() is called, so the port wraps the enrolment flow that is
    // current at this point.
    auto port = sign_up();
    // The lambda owns both the step and a reference to the port, since this function returns
    // before the Task is done. It is mutable because calling a move_only_function with this
    // signature needs a non-const object.
    return holding(flow_, flow_->enroll([step = std::move(step), port](SignUpFlow&) mutable {
      return step(*port);
    }));
  }
  Task<FlowResult<void>> retry_new_recovery_code() override { return holding(flow_, flow_->retry_new_recovery_code()); }
  Task<FlowResult<CodeOutcome>> finish_new_recovery_code(core::SecretBuffer code) override {
    return holding(flow_, flow_->finish_new_recovery_code(std::move(code)));
  }
  Task<FlowResult<CodeOutcome>> finish_new_recovery_code_assertion(std::string json) override {
    return holding(flow_, flow_->finish_new_recovery_code_assertion(std::move(json)));
  }
  void skip_new_recovery_code() override { flow_->skip_new_recovery_code(); }
  void recovery_shown() override { flow_->recovery_shown(); }
  void cancel() override { flow_->cancel(); }

  RecoveryStage stage() const override { return flow_->stage(); }
  // Gives the same adapter for as long as the inner flow stays the same, and a new one once the
  // recovery has replaced it. A caller that still holds the earlier adapter keeps the earlier flow
  // alive with it.
  std::shared_ptr<SignUpPort> sign_up() override {
    const auto& inner = flow_->sign_up();
    // Without an enrolment flow the answer is null, so callers have to check before use.
    if (!inner) return nullptr;
    // Comparing pointers is enough: the kept adapter shares ownership of its flow, so a new flow
    // cannot turn up at the same address.
    if (!sign_up_ || sign_up_->flow() != inner) sign_up_ = std::make_shared<SignUpAdapter>(inner);
    return sign_up_;
  }
  bool set_aside() const override { return flow_->set_aside_at().has_value(); }
  // Builds a snapshot on each call; a view taken earlier does not follow the flow's later stages,
  // so read it again after a step.
  std::optional<CodeFlowView> code_flow() const override {
    const auto& code = flow_->code_flow();
    if (!code) return std::nullopt;
    return CodeFlowView{code->stage(), code->factors(), code->passkey_request(), code->check_saved()};
  }
  // Clones each group in order, so the caller gets buffers of its own and the flow keeps its
  // groups.
  std::vector<core::SecretBuffer> recovery_groups() const override {
    std::vector<core::SecretBuffer> out;
    for (const auto& group : flow_->recovery_groups()) out.push_back(group.clone());
    return out;
  }
  std::optional<FlowError> new_code_error() const override { return flow_->new_code_error(); }

 private:
  std::shared_ptr<RecoveryFlow> flow_;
  // Null until sign_up() first finds an inner flow; replaced there when that flow changes.
  std::shared_ptr<SignUpAdapter> sign_up_;
};

}  // namespace

// The overloads pick the adapter by the flow's type. The flow must not be null.
std::shared_ptr<SignUpPort> adapt(std::shared_ptr<SignUpFlow> flow) {
  return std::make_shared<SignUpAdapter>(std::move(flow));
}
std::shared_ptr<LoginPort> adapt(std::shared_ptr<LoginFlow> flow) {
  return std::make_shared<LoginAdapter>(std::move(flow));
}
std::shared_ptr<RecoveryPort> adapt(std::shared_ptr<RecoveryFlow> flow) {
  return std::make_shared<RecoveryAdapter>(std::move(flow));
}

// Returns the home path only after ensure() has succeeded, so flows are made over prepared
// folders. Calls config_.layout() twice, for the path and for the folders, so that function must
// be repeatable and give the same layout both times.
FlowResult<std::filesystem::path> SharedFlowMaker::home() const {
  auto layout = config_.layout();
  if (!layout) return std::unexpected(FlowError::from_shared(layout.error()));
  auto again = config_.layout();
  if (!again) return std::unexpected(FlowError::from_shared(again.error()));
  if (auto ensured = again->ensure(); !ensured) return std::unexpected(FlowError::from_shared(ensured.error()));
  return layout->home();
}

// Makes a new flow on each call. config_ is passed on without moving from it, because later calls
// of this and the other two makers use the same backend, store and device name.
FlowResult<std::shared_ptr<SignUpPort>> SharedFlowMaker::sign_up() {
  // The local hides the method of the same name, hence the explicit this->.
  auto home = this->home();
  if (!home) return std::unexpected(home.error());
  return adapt(std::make_shared<SignUpFlow>(config_.threads, config_.backend, *home, config_.store,
                                            config_.device_name, config_.clock));
}

FlowResult<std::shared_ptr<LoginPort>> SharedFlowMaker::login() {
  auto home = this->home();
  if (!home) return std::unexpected(home.error());
  return adapt(std::make_shared<LoginFlow>(config_.threads, config_.backend, *home, config_.store,
                                           config_.device_name, config_.clock));
}

FlowResult<std::shared_ptr<RecoveryPort>> SharedFlowMaker::recovery() {
  auto home = this->home();
  if (!home) return std::unexpected(home.error());
  return adapt(std::make_shared<RecoveryFlow>(config_.threads, config_.backend, *home, config_.store,
                                              config_.device_name, config_.clock));
}

}  // namespace kestrove::app::account

#pragma GCC diagnostic pop
