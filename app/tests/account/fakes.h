// Fake account flows, a fake flow maker, scripted ceremonies, a fake clipboard and printer for the account
// controller's tests. Every fake flow answers from a script (a queue of results, then a fallback), records the
// calls it got (with the secrets handed to it, so a test sees what reached the flow), and can be held at a gate so
// that a test sees the controller while a step is still running.
#pragma once

#include <coroutine>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "account/flow_ports.h"
#include "account/recovery_output.h"
#include "webauthn/ceremonies.h"

namespace kestrove::app::account::test {

using appshared::flows::AccountFlowError;
using appshared::flows::CoreError;

// Stands in for the account flows, the security key, the clipboard and the printer, so the
// controller runs without a server or hardware. Most asynchronous steps note their call first,
// then pass the optional gate, and only then take a result from their script. Getters return plain
// fields that a test may change at any moment. The recovery fake also moves its own stage, because
// the controller reads that stage between steps. FakeMaker creates the flows, lets a test prepare
// each one before the controller sees it, and keeps it for later inspection.
inline FlowError refusal(AccountFlowError::Kind kind) { return FlowError::of(kind); }
inline FlowError core_refusal(CoreError::Kind kind) { return FlowError::core(kind); }

// Holds the fakes' steps while closed; open() lets every held step go on.
class Gate {
 public:
  // Stops only steps that reach the gate from now on; those already past it go on.
  void close() { open_ = false; }
  void open() {
    open_ = true;
    // The list is moved out before anything resumes, because a resumed step may reach the gate
    // again and add to waiting_ during the loop. If such a step closes the gate, the rest of this
    // batch still goes on, and only new arrivals are held.
    auto waiting = std::move(waiting_);
    for (auto handle : waiting) handle.resume();
  }
  // The awaiter refers to the gate, so the gate must outlive the steps that wait at it.
  auto wait() {
    struct Awaiter {
      Gate& gate;
      // An open gate does not suspend at all, so the step continues within the same call.
      bool await_ready() const noexcept { return gate.open_; }
      void await_suspend(std::coroutine_handle<> handle) { gate.waiting_.push_back(handle); }
      void await_resume() noexcept {}
    };
    return Awaiter{*this};
  }
  // Steps waiting now; back to zero once open() has taken the list.
  std::size_t held() const { return waiting_.size(); }

 private:
  bool open_ = true;
  // Borrowed handles: a task held here must stay alive until open() resumes it.
  std::vector<std::coroutine_handle<>> waiting_;
};

// Queued results are used once and in order, and the fallback is returned as often as needed after
// that. With RetryCode queued over a SignedIn fallback, the first next() gives RetryCode and later
// ones give SignedIn.
template <class T>
struct Script {
  std::deque<FlowResult<T>> queue;
  FlowResult<T> fallback;
  FlowResult<T> next() {
    if (queue.empty()) return fallback;
    // Taken out before pop_front(), which destroys the element.
    auto front = std::move(queue.front());
    queue.pop_front();
    return front;
  }
};

// A null gate means the step is not held, which is the default of the fakes.
inline Task<void> pass_gate(Gate* gate) {
  if (gate == nullptr) co_return;
  auto waiting = gate->wait();
  co_await waiting;
}

// The script is read after the gate, so a result queued while the step is held still counts for
// it. The script is held by reference: the fake that owns it must live until the task ends.
template <class T>
Task<FlowResult<T>> answer(Gate* gate, Script<T>& script) {
  auto passing = pass_gate(gate);
  co_await passing;
  co_return script.next();
}

class FakeSignUp final : public SignUpPort {
 public:
  Task<FlowResult<Invitation>> begin_sign_up(std::string link) override {
    // Noted in a plain function before the task is made, so the call is visible even while its
    // answer is held at the gate.
    calls.push_back("begin_sign_up " + link);
    return answer(gate, begin);
  }
  Task<FlowResult<void>> password(core::SecretBuffer password) override {
    calls.push_back("password " + std::string(password.text()));
    return answer(gate, accept);
  }
  Task<FlowResult<std::string>> start_totp() override {
    calls.push_back("start_totp");
    return answer(gate, totp);
  }
  Task<FlowResult<SignUpOutcome>> finish_totp(core::SecretBuffer typed) override {
    calls.push_back("finish_totp " + std::string(typed.text()));
    return answer(gate, finish);
  }
  Task<FlowResult<std::string>> start_passkey() override {
    calls.push_back("start_passkey");
    return answer(gate, passkey_options);
  }
  Task<FlowResult<SignUpOutcome>> finish_passkey(std::string json) override {
    calls.push_back("finish_passkey " + json);
    return answer(gate, finish);
  }
  Task<FlowResult<SignUpOutcome>> resume_code(core::SecretBuffer typed) override {
    calls.push_back("resume_code " + std::string(typed.text()));
    return answer(gate, finish);
  }
  Task<FlowResult<SignUpOutcome>> resume_assertion(std::string json) override {
    calls.push_back("resume_assertion " + json);
    return answer(gate, finish);
  }
  void recovery_confirmed() override { calls.push_back("recovery_confirmed"); }
  void cancel() override { calls.push_back("cancel"); }

  std::optional<std::string> unfinished_email() const override { return unfinished; }
  std::vector<Factor> resume_factors() const override { return factors; }
  std::optional<std::string> resume_passkey_request() const override { return resume_request; }
  std::optional<core::SecretBuffer> recovery_code() const override {
    // Without a code there is nothing to copy or show; otherwise a new buffer is made from the
    // text on each call.
    if (!code) return std::nullopt;
    return core::SecretBuffer::from_text(*code);
  }
  bool holds_accepted_invitation() const override { return accepted; }

  // Not owned, and read when a step is called: setting it later does not hold a step already under
  // way.
  Gate* gate = nullptr;
  Script<Invitation> begin{{}, Invitation{"u1", "anna@example.nl", "lid"}};
  // An empty queue and a default FlowResult<void>, which is success.
  Script<void> accept{{}, {}};
  Script<std::string> totp{{}, std::string("otpauth://totp/Kestrove:anna?secret=ABCD")};
  // Shared by the code, passkey and both resume steps: a queued outcome goes to whichever of them
  // asks first.
  Script<SignUpOutcome> finish{{}, SignUpOutcome{}};
  Script<std::string> passkey_options{{}, std::string("creation-options")};
  std::optional<std::string> unfinished;
  std::vector<Factor> factors;
  std::optional<std::string> resume_request;
  std::optional<std::string> code = std::string("AB12-CD34-EF56-GH78-JK9M-NP0Q-RS2T-UV3W");
  bool accepted = false;
  std::vector<std::string> calls;
};

class FakeLogin final : public LoginPort {
 public:
  Task<FlowResult<LoginOutcome>> login(std::string email, core::SecretBuffer password) override {
    calls.push_back("login " + email + " " + std::string(password.text()));
    return answer(gate, begin);
  }
  // Has no result to script; a test can only see that the password arrived.
  void old_password(core::SecretBuffer password) override { calls.push_back("old_password " + std::string(password.text())); }
  Task<FlowResult<LoginOutcome>> finish_code(core::SecretBuffer code) override {
    calls.push_back("finish_code " + std::string(code.text()));
    return answer(gate, finish);
  }
  Task<FlowResult<LoginOutcome>> finish_assertion(std::string json) override {
    calls.push_back("finish_assertion " + json);
    return answer(gate, finish);
  }
  void cancel() override { calls.push_back("cancel"); }

  std::vector<Factor> factors() const override { return offered; }
  std::optional<std::string> passkey_request() const override { return request; }
  std::optional<std::string> unfinished_email() const override { return unfinished; }
  std::optional<std::string> signed_out_email() const override { return signed_out; }
  bool set_aside() const override { return aside; }

  Gate* gate = nullptr;
  Script<LoginOutcome> begin{{}, LoginOutcome::SecondFactor};
  // One script for the code and the assertion, so a test can queue an outcome without caring which
  // road is taken.
  Script<LoginOutcome> finish{{}, LoginOutcome::SignedIn};
  std::vector<Factor> offered{Factor::Totp};
  // Empty by default, so a passkey login has nothing to assert until a test sets it.
  std::optional<std::string> request;
  std::optional<std::string> unfinished;
  std::optional<std::string> signed_out;
  bool aside = false;
  std::vector<std::string> calls;
};

class FakeRecovery final : public RecoveryPort {
 public:
  Task<FlowResult<void>> begin(std::string email, core::SecretBuffer typed) override {
    calls.push_back("begin " + email + " " + std::string(typed.text()));
    return answer(gate, begun);
  }
  Task<FlowResult<void>> confirm_code(core::SecretBuffer typed) override {
    calls.push_back("confirm_code " + std::string(typed.text()));
    return answer(gate, confirmed);
  }
  Task<FlowResult<std::string>> passkey_request() override {
    calls.push_back("passkey_request");
    return answer(gate, request);
  }
  Task<FlowResult<void>> confirm_assertion(std::string json) override {
    calls.push_back("confirm_assertion " + json);
    return answer(gate, confirmed);
  }
  // Does not pass the gate: the result is taken at once so that the stage can follow it. A
  // scripted failure leaves the stage where it was.
  Task<FlowResult<void>> set_password(core::SecretBuffer password, core::SecretBuffer repeated) override {
    calls.push_back("set_password " + std::string(password.text()) + " " + std::string(repeated.text()));
    auto result = password_set.next();
    // From here sign_up() hands out the enrolment instead of null.
    if (result) current = RecoveryStage::Enroll;
    return ready(std::move(result));
  }
  // Runs the caller's step on the inner sign-up fake, so calls and results land in enrolment's
  // script and only enrolment's gate can hold it. The step is a by-value parameter and thus lives
  // as long as this coroutine.
  Task<FlowResult<SignUpOutcome>> enroll(EnrollStep step) override {
    calls.push_back("enroll");
    auto stepping = step(*enrolment);
    auto outcome = co_await stepping;
    // Only a finished sign-in moves on to the new recovery code; a failure or another outcome
    // leaves stage, code and error untouched.
    if (outcome && outcome->kind == SignUpOutcome::Kind::SignedIn) {
      current = RecoveryStage::NewRecoveryCode;
      // Copied even when empty, so a test can play a sign-in after which no code flow exists, or
      // one that comes with an error.
      code = code_on_sign_in;
      error = error_on_sign_in;
    }
    co_return outcome;
  }
  Task<FlowResult<void>> retry_new_recovery_code() override {
    calls.push_back("retry_new_recovery_code");
    // The old error goes and the code step returns to the second factor before the gate and
    // whatever the script answers, so a scripted failure does not bring the error back.
    error.reset();
    if (code) code->stage = CodeStage::SecondFactor;
    return answer(gate, retried);
  }
  Task<FlowResult<CodeOutcome>> finish_new_recovery_code(core::SecretBuffer code_typed) override {
    calls.push_back("finish_new_recovery_code " + std::string(code_typed.text()));
    return finish_code();
  }
  Task<FlowResult<CodeOutcome>> finish_new_recovery_code_assertion(std::string json) override {
    calls.push_back("finish_new_recovery_code_assertion " + json);
    return finish_code();
  }
  void skip_new_recovery_code() override {
    calls.push_back("skip_new_recovery_code");
    // code_flow() is empty from now on, which differs from a shown code, where it stays with the
    // stage Show.
    code.reset();
    current = RecoveryStage::Done;
  }
  void recovery_shown() override { calls.push_back("recovery_shown"); }
  void cancel() override {
    calls.push_back("cancel");
    // Only the stage goes back; code and error keep their values.
    current = RecoveryStage::Code;
  }

  RecoveryStage stage() const override { return current; }
  // Null outside the Enroll stage, even though the enrolment object exists from the start and can
  // be scripted early.
  std::shared_ptr<SignUpPort> sign_up() override { return current == RecoveryStage::Enroll ? enrolment : nullptr; }
  bool set_aside() const override { return aside; }
  std::optional<CodeFlowView> code_flow() const override { return code; }
  std::vector<core::SecretBuffer> recovery_groups() const override {
    std::vector<core::SecretBuffer> out;
    for (const auto& group : groups) out.push_back(core::SecretBuffer::from_text(group));
    return out;
  }
  std::optional<FlowError> new_code_error() const override { return error; }

  Gate* gate = nullptr;
  Script<void> begun{{}, {}};
  Script<void> confirmed{{}, {}};
  Script<std::string> request{{}, std::string("request-options")};
  Script<void> password_set{{}, {}};
  Script<void> retried{{}, {}};
  Script<CodeOutcome> finished{{}, CodeOutcome::Shown};
  // Made with the fake, so a test can script the enrolment before the recovery reaches it.
  std::shared_ptr<FakeSignUp> enrolment = std::make_shared<FakeSignUp>();
  RecoveryStage current = RecoveryStage::Code;
  bool aside = false;
  std::optional<CodeFlowView> code;
  std::optional<CodeFlowView> code_on_sign_in = CodeFlowView{CodeStage::SecondFactor, {Factor::Totp}, std::nullopt, true};
  std::optional<FlowError> error;
  std::optional<FlowError> error_on_sign_in;
  std::vector<std::string> groups{"AAAA", "BBBB", "CCCC", "DDDD", "EEEE", "FFFF", "GGGG", "HHHH"};
  std::vector<std::string> calls;

 private:
  // Wraps a result that is already known in a task, for steps that had to look at it first. The
  // parameter is taken by value so that it lives in the coroutine and not with the caller.
  template <class T>
  static Task<FlowResult<T>> ready(FlowResult<T> result) {
    co_return result;
  }
  // Shared end of the code and assertion roads. Shown moves the recovery to Done and the code to
  // Show together; another outcome or an error changes neither, so the user can try again. The
  // gate is not used.
  Task<FlowResult<CodeOutcome>> finish_code() {
    auto result = finished.next();
    if (result && *result == CodeOutcome::Shown) {
      current = RecoveryStage::Done;
      if (code) code->stage = CodeStage::Show;
    }
    return ready(std::move(result));
  }
};

// Hands out the flows a test prepared; a failing maker fails like a container that cannot be prepared.
class FakeMaker final : public FlowMaker {
 public:
  FlowResult<std::shared_ptr<SignUpPort>> sign_up() override {
    // Counted before the failure check, so made includes refused attempts and can exceed the
    // number of flows kept.
    ++made;
    if (failing) return std::unexpected(FlowError::core(CoreError::Kind::NotLoggedIn));
    sign_ups.push_back(std::make_shared<FakeSignUp>());
    // Runs before the controller gets the flow, so values set here are there at its first read.
    if (prepare_sign_up) prepare_sign_up(*sign_ups.back());
    return sign_ups.back();
  }
  FlowResult<std::shared_ptr<LoginPort>> login() override {
    ++made;
    if (failing) return std::unexpected(FlowError::core(CoreError::Kind::NotLoggedIn));
    logins.push_back(std::make_shared<FakeLogin>());
    if (prepare_login) prepare_login(*logins.back());
    return logins.back();
  }
  FlowResult<std::shared_ptr<RecoveryPort>> recovery() override {
    ++made;
    if (failing) return std::unexpected(FlowError::core(CoreError::Kind::NotLoggedIn));
    recoveries.push_back(std::make_shared<FakeRecovery>());
    if (prepare_recovery) prepare_recovery(*recoveries.back());
    return recoveries.back();
  }

  bool failing = false;
  int made = 0;
  // These stay set and apply to each later flow of their kind until a test replaces them.
  std::function<void(FakeSignUp&)> prepare_sign_up;
  std::function<void(FakeLogin&)> prepare_login;
  std::function<void(FakeRecovery&)> prepare_recovery;
  // Kept here as well as by the controller, so the calls can still be read after the controller
  // lets a flow go. The last one is the newest.
  std::vector<std::shared_ptr<FakeSignUp>> sign_ups;
  std::vector<std::shared_ptr<FakeLogin>> logins;
  std::vector<std::shared_ptr<FakeRecovery>> recoveries;
};

class FakeCeremonies final : public webauthn::Ceremonies {
 public:
  Task<FlowResult<std::string>> register_credential(std::string options) override {
    calls.push_back("register " + options);
    return answer(gate, registration);
  }
  Task<FlowResult<std::string>> assert_credential(std::string options) override {
    calls.push_back("assert " + options);
    return answer(gate, assertion);
  }
  // One gate for both ceremonies; each has its own script.
  Gate* gate = nullptr;
  Script<std::string> registration{{}, std::string("attestation")};
  Script<std::string> assertion{{}, std::string("assertion")};
  std::vector<std::string> calls;
};

class FakeClipboard final : public Clipboard {
 public:
  void put_secret(std::string_view value) override {
    text = std::string(value);
    secret = true;
    ++changes;
  }
  // Counts writes by anyone, including clear(), so a count noted after a copy stays equal only
  // while nothing else has happened.
  std::uint64_t change_count() const override { return changes; }
  void clear() override {
    text.reset();
    secret = false;
    ++changes;
    ++clears;
  }
  // Another program copies something.
  void copied_elsewhere(std::string value) {
    // Raises changes but not clears, so a test can tell a foreign copy from our own clearing.
    text = std::move(value);
    secret = false;
    ++changes;
  }
  std::optional<std::string> text;
  bool secret = false;
  std::uint64_t changes = 0;
  int clears = 0;
};

class FakePrinter final : public Printer {
 public:
  void print(std::span<const core::SecretBuffer> groups) override {
    std::string code;
    // Each group is followed by a space, the last one too: "AAAA" and "BBBB" are recorded as "AAAA
    // BBBB ".
    for (const auto& group : groups) code += std::string(group.text()) + " ";
    printed.push_back(code);
  }
  std::vector<std::string> printed;
};

}  // namespace kestrove::app::account::test
