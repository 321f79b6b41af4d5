/*
 * Runs the two credential sheets as coroutines over shared flows. A public call checks that its
 * flow exists and nothing is busy, then starts a task; the task takes the busy flag with
 * begin_call(), awaits the flow, releases the flag with end_call() and passes a success to
 * handle_password() or handle_code(), which move the step. Both sheets share the model's message,
 * hint, busy and factor flags, so opening either one resets both first. Because reset() can drop a
 * flow during an await, several steps look at the flow pointer again after resuming.
 */
#include "settings/credentials_model.h"

#include <algorithm>

#include "kestrove/appshared/flows/account_text.h"
#include "kestrove/platform/log/log.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::settings {
namespace {

using appshared::credentials::RecoveryChallenge;
using appshared::flows::AccountFlowError;
using appshared::flows::FlowError;
using appshared::flows::FlowResult;
using kern::error::CoreError;
using kern::records::Factor;

const platform::log::Log kLog("app");

FlowError storage(std::string kind) { return FlowError(CoreError::storage(std::move(kind))); }

// The groups joined by "-", in wiping storage.
core::SecretBuffer joined(const std::vector<core::SecretBuffer>& groups) {
  // One separator between neighbours: three groups of four characters need 2 + 12 = 14 bytes, and
  // no groups need 0. The size must match exactly what the loop below writes.
  std::size_t size = groups.empty() ? 0 : groups.size() - 1;
  for (const auto& group : groups) size += group.size();
  core::SecretBuffer code(size);
  std::size_t at = 0;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    if (i > 0) code.data()[at++] = '-';
    std::ranges::copy(groups[i].view(), code.data() + at);
    at += groups[i].size();
  }
  return code;
}

}  // namespace

CredentialsModel::CredentialsModel(platform::loop::MainLoop& loop, platform::loop::WorkerPool& pool,
                                   CredentialFlows& flows, PasskeyPrompt& passkeys, RecoveryCodeOutlet& output)
    : loop_(loop), pool_(pool), flows_(flows), passkeys_(passkeys), output_(output),
      code_(std::make_unique<RecoveryCodeSheet>(*this)) {}

CredentialsModel::~CredentialsModel() {
  // The tasks go first: they refer to the flows.
  tasks_.clear();
  // Destroyed while the model's other members still exist, because the sheet's coroutines reach
  // them through model_.
  code_.reset();
}

void CredentialsModel::start(platform::loop::Task<void> task) {
  // Finished tasks are swept only here, so the last ones stay in the list until the next start. A
  // task that completed without waiting is not stored at all.
  std::erase_if(tasks_, [](const auto& running) { return running.done(); });
  if (!task.done()) tasks_.push_back(std::move(task));
}

bool CredentialsModel::begin_call() {
  if (busy()) return false;
  assign(busy_, true);
  assign(message_, std::nullopt);
  return true;
}

void CredentialsModel::fail(const FlowError& error) {
  // Only the kind's name is logged, and only for a core error; the full text goes to the user
  // alone.
  if (const auto* core = error.core()) kLog.info("account: " + std::string(CoreError::kind_name(core->kind())));
  assign(message_, appshared::flows::message(error));
}

template <class T>
bool CredentialsModel::end_call(const FlowResult<T>& result) {
  // The failure text is set before busy falls, so whoever sees the call end finds its message in
  // place. A true return means the caller may read the value.
  if (!result) fail(result.error());
  assign(busy_, false);
  return result.has_value();
}

void CredentialsModel::offer_factors(const std::vector<Factor>& factors, const std::optional<std::string>& request) {
  // A passkey needs both the factor and a request to sign. Code entry is offered when listed, and
  // also whenever the passkey is not, so the step always has a way forward: WebAuthn alone without
  // a request gives the code field, with a request only the passkey.
  const bool passkey = request.has_value() && std::ranges::find(factors, Factor::WebAuthn) != factors.end();
  assign(has_passkey_, passkey);
  assign(has_totp_, std::ranges::find(factors, Factor::Totp) != factors.end() || !passkey);
}

void CredentialsModel::reset() {
  // Cancelled before it is destroyed, and likewise the recovery flow below forgets its code before
  // it goes.
  if (password_flow_) password_flow_->cancel();
  password_flow_.reset();
  auto& code = *code_;
  if (code.code_flow_) code.code_flow_->forget_code();
  code.code_flow_.reset();
  assign(password_step_, PasswordStep::Credentials);
  assign(code.code_step_, CodeStep::Starting);
  assign(has_passkey_, false);
  assign(has_totp_, true);
  assign(code.recovery_groups_, std::vector<core::SecretBuffer>{});
  assign(message_, std::nullopt);
  assign(hint_, std::nullopt);
}

// The password sheet.

void CredentialsModel::open_password_change() {
  reset();
  auto environment = environment_.lock();
  // An environment that is gone gives the same storage error as an unreadable container, so both
  // end in one message.
  auto made = environment ? flows_.password_change(std::move(environment))
                          : FlowResult<std::unique_ptr<appshared::flows::PasswordChangeFlow>>(std::unexpected(storage("io")));
  if (!made) {
    assign(message_, appshared::flows::message(made.error()));
  } else {
    password_flow_ = std::move(*made);
  }
  // The sheet opens even when no flow could be made, to show the message; submit_password() then
  // does nothing for lack of a flow.
  assign(sheet_, Sheet::Password);
}

void CredentialsModel::submit_password(core::SecretBuffer current, core::SecretBuffer new_password,
                                       core::SecretBuffer repeated) {
  if (!password_flow_ || busy()) return;
  // The secrets move into the coroutine's frame, so they do not depend on the caller's buffers
  // during the wait.
  start(do_submit(std::move(current), std::move(new_password), std::move(repeated)));
}

platform::loop::Task<void> CredentialsModel::do_submit(core::SecretBuffer current, core::SecretBuffer next,
                                                       core::SecretBuffer repeated) {
  if (!begin_call()) co_return;
  auto beginning = password_flow_->begin(std::move(current), std::move(next), std::move(repeated));
  auto begun = co_await beginning;
  // On failure the step stays at Credentials with the message set, and the flow is kept for
  // another attempt.
  if (!end_call(begun)) co_return;
  offer_factors(password_flow_->factors(), password_flow_->passkey_request());
  assign(password_step_, PasswordStep::SecondFactor);
}

void CredentialsModel::finish_password(core::SecretBuffer code) {
  if (!password_flow_ || busy()) return;
  start(do_finish_password(std::move(code)));
}

platform::loop::Task<void> CredentialsModel::do_finish_password(core::SecretBuffer code) {
  assign(working_, true);
  if (!begin_call()) co_return;
  auto finishing = password_flow_->finish_code(std::move(code));
  auto finished = co_await finishing;
  if (end_call(finished)) handle_password(*finished);
  assign(working_, false);
}

void CredentialsModel::use_passkey_for_password() {
  if (busy()) return;
  // A missing flow or request is answered with a text, not silence. The busy test comes first, so
  // that a running call's message is not overwritten.
  if (!password_flow_ || !password_flow_->passkey_request()) {
    assign(message_, appshared::flows::message(FlowError::of(AccountFlowError::Kind::PasskeyUnavailable)));
    return;
  }
  start(do_passkey_for_password());
}

platform::loop::Task<void> CredentialsModel::do_passkey_for_password() {
  if (!begin_call()) co_return;
  auto asking = passkeys_.assertion(*password_flow_->passkey_request());
  auto assertion = co_await asking;
  // The sheet may be closed while the prompt is open, as working is not set yet; reset() then has
  // dropped the flow and the assertion is discarded.
  if (!end_call(assertion) || !password_flow_) co_return;
  assign(working_, true);
  // end_call() above released busy for the prompt, so it is taken again for the finish.
  begin_call();
  auto finishing = password_flow_->finish_assertion(std::move(*assertion));
  auto finished = co_await finishing;
  if (end_call(finished)) handle_password(*finished);
  // Cleared after the outcome was handled, so closing is refused until the new step is in place.
  assign(working_, false);
}

void CredentialsModel::handle_password(const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::RetryCode:
      assign(message_, std::string(model::texts::kNewCodeRetry));
      return;
    case Outcome::Kind::SecondFactor:
      assign(password_step_, PasswordStep::SecondFactor);
      return;
    case Outcome::Kind::Changed: {
      // The outcome lives in the awaiting coroutine's frame, not in the flow, so it stays valid
      // after this.
      password_flow_.reset();
      assign(password_step_, PasswordStep::Done);
      using namespace appshared::flows::password_change_text;
      // The resume inside the finish puts the preserved-folder text in the hint when it left something there.
      const bool preserved = hint_ == std::string(kPreservedLeftover);
      // The hint holds one text, so the folder notice is appended to the success line; assigning
      // the success line alone would lose it.
      assign(hint_, preserved ? std::string(kChanged) + " " + std::string(kPreservedLeftover) : std::string(kChanged));
      return;
    }
  }
}

// The recovery-code sheet.

RecoveryCodeSheet::~RecoveryCodeSheet() {
  *alive_ = false;
  // The tasks go first: they refer to the flow.
  tasks_.clear();
}

void RecoveryCodeSheet::start(platform::loop::Task<void> task) {
  // Same sweep as the model's, but over the sheet's own list, so that these tasks end with the
  // sheet.
  std::erase_if(tasks_, [](const auto& running) { return running.done(); });
  if (!task.done()) tasks_.push_back(std::move(task));
}

void RecoveryCodeSheet::open() {
  model_.reset();
  // Shown before the key is loaded, so the user sees the Starting step during the keychain read.
  model_.assign(model_.sheet_, CredentialsModel::Sheet::RecoveryCode);
  start(do_open_recovery_code());
}

platform::loop::Task<void> RecoveryCodeSheet::do_open_recovery_code() {
  auto loading = platform::loop::on_worker(model_.pool_, model_.loop_, [this] { return model_.flows_.load_kek(); });
  auto kek = co_await loading;
  if (!kek) {
    model_.assign(model_.message_, appshared::flows::message(kek.error()));
    co_return;
  }
  // The result has two layers: the outer one tells whether the read failed, the inner one whether
  // a key exists. Both must hold before the double dereference below.
  if (!kek->has_value()) {
    // No stored key is the keychain's answer, not a login that timed out.
    model_.assign(model_.message_, appshared::flows::message(storage("keychain")));
    co_return;
  }
  auto made = model_.flows_.recovery_code(std::move(**kek));
  if (!made) {
    model_.assign(model_.message_, appshared::flows::message(made.error()));
    co_return;
  }
  // Must be stored before do_start_code(), which returns at once without a flow.
  code_flow_ = std::move(*made);
  auto starting = do_start_code();
  co_await starting;
}

void RecoveryCodeSheet::start_code() {
  // Serves a retry after a failed begin: the flow already holds its key, so the keychain is not
  // read again.
  if (!code_flow_ || model_.busy()) return;
  start(do_start_code());
}

platform::loop::Task<void> RecoveryCodeSheet::do_start_code() {
  if (!code_flow_ || !model_.begin_call()) co_return;
  auto beginning = code_flow_->begin();
  auto begun = co_await beginning;
  if (model_.end_call(begun)) show_code_factors();
}

void RecoveryCodeSheet::show_code_factors() {
  // The flow can be gone when the awaited begin returns, if the model was reset meanwhile.
  if (!code_flow_) return;
  model_.offer_factors(code_flow_->factors(), code_flow_->passkey_request());
  model_.assign(code_step_, CodeStep::SecondFactor);
}

void RecoveryCodeSheet::finish_code(core::SecretBuffer code) {
  if (!code_flow_ || model_.busy()) return;
  start(do_finish_code(std::move(code)));
}

platform::loop::Task<void> RecoveryCodeSheet::do_finish_code(core::SecretBuffer code) {
  if (!model_.begin_call()) co_return;
  auto finishing = code_flow_->finish_code(std::move(code));
  auto finished = co_await finishing;
  if (model_.end_call(finished)) handle_code(*finished);
}

void RecoveryCodeSheet::use_passkey_for_code() {
  if (model_.busy()) return;
  if (!code_flow_ || !code_flow_->passkey_request()) {
    model_.assign(model_.message_,
                  appshared::flows::message(FlowError::of(AccountFlowError::Kind::PasskeyUnavailable)));
    return;
  }
  start(do_passkey_for_code());
}

platform::loop::Task<void> RecoveryCodeSheet::do_passkey_for_code() {
  if (!model_.begin_call()) co_return;
  auto asking = model_.passkeys_.assertion(*code_flow_->passkey_request());
  auto assertion = co_await asking;
  // As on the password sheet, the flow may have been dropped during the prompt. This path never
  // sets working, so closing is not held back by it.
  if (!model_.end_call(assertion) || !code_flow_) co_return;
  model_.begin_call();
  auto finishing = code_flow_->finish_assertion(std::move(*assertion));
  auto finished = co_await finishing;
  if (model_.end_call(finished)) handle_code(*finished);
}

void RecoveryCodeSheet::handle_code(CodeOutcome outcome) {
  // An outcome that arrives after a reset is dropped here, leaving the sheet in its empty state.
  if (!code_flow_) return;
  if (outcome == CodeOutcome::RetryCode) {
    // The flow began a fresh step-up, whose factors and passkey request may differ.
    show_code_factors();
    model_.assign(model_.message_, std::string(model::texts::kNewCodeRetry));
    return;
  }
  auto groups = code_flow_->groups();
  // Read before the groups are moved away below. Eight groups give 8; two or fewer give 2, so the
  // draw never gets a count below two.
  const std::size_t count = groups.size() >= 3 ? groups.size() : 2;
  model_.assign(recovery_groups_, std::move(groups));
  model_.assign(challenge_, RecoveryChallenge::draw(count));
  // The step changes after the groups and the challenge are set, so a view that reacts to Show
  // finds both ready.
  model_.assign(code_step_, CodeStep::Show);
  // A check value that could not be saved does not hold back the new code: it is shown all the
  // same, with a hint.
  if (!code_flow_->check_saved()) model_.assign(model_.hint_, std::string(model::texts::kKeychainHint));
}

void RecoveryCodeSheet::print_recovery_code() { model_.output_.print(recovery_groups()); }

void RecoveryCodeSheet::copy_recovery_code() {
  // The callback may outlive the sheet, so it holds only a weak reference and tests it before
  // touching any member.
  const bool copied = model_.output_.copy(recovery_groups(), [this, alive = std::weak_ptr<bool>(alive_)] {
    if (!alive.lock()) return;
    // A hint that replaced the copy hint meanwhile stays.
    if (model_.hint_ == std::string(model::texts::kOnClipboard)) model_.assign(model_.hint_, std::nullopt);
  });
  if (copied) model_.assign(model_.hint_, std::string(model::texts::kOnClipboard));
}

void RecoveryCodeSheet::show_recovery_check() {
  // Drops an earlier wrong-answer text. The challenge is drawn only in handle_code(), so going
  // back to the code and returning asks for the same groups.
  model_.assign(model_.message_, std::nullopt);
  model_.assign(code_step_, CodeStep::Check);
}

void RecoveryCodeSheet::show_recovery_again() {
  model_.assign(model_.message_, std::nullopt);
  model_.assign(code_step_, CodeStep::Show);
}

void RecoveryCodeSheet::check_recovery(const std::vector<std::string>& answers) {
  const auto code = joined(recovery_groups());
  // These views borrow from the answers and are used only within this call.
  std::vector<std::string_view> views(answers.begin(), answers.end());
  if (!challenge().check(code.text(), views)) {
    model_.assign(model_.message_, std::string(model::texts::kCheckWrong));
    // A wrong answer changes only the message: the step, code and challenge stay, so the user can
    // try again or go back to the code.
    return;
  }
  model_.assign(model_.message_, std::nullopt);
  // The sheet's groups are emptied and the flow's code forgotten before Done is shown; emptying
  // the groups also lifts close_warning().
  model_.assign(recovery_groups_, std::vector<core::SecretBuffer>{});
  if (code_flow_) code_flow_->forget_code();
  code_flow_.reset();
  model_.assign(code_step_, CodeStep::Done);
}

std::optional<std::string> RecoveryCodeSheet::close_warning() const {
  const auto step = code_step();
  // Both conditions count: the step alone does not warn once the groups are empty, and Done never
  // does. may_dismiss() relies on this result to block Escape.
  if ((step == CodeStep::Show || step == CodeStep::Check) && !recovery_groups().empty()) {
    return "Je nieuwe herstelcode is nog niet gecontroleerd. Sluit je dit venster, dan kun je hem daarna niet meer "
           "bekijken; je vorige werkt niet meer.";
  }
  return std::nullopt;
}

}  // namespace kestrove::app::settings

#pragma GCC diagnostic pop
