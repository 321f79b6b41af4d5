// The model behind the settings window's two credential sheets: a new password, and a new recovery code.
// It owns one shared flow per sheet (PasswordChangeFlow, RecoveryCodeFlow), turns their outcomes into the
// steps, texts and flags the sheets show, answers the second factor with a code or a passkey, copies the new
// code to the clipboard for a minute and asks two of its groups back before the code is forgotten.
//
// Password sheet: Credentials ─submit→ SecondFactor ─a finish: changed→ Done (wrong code: stays, with the
// retry text). The recovery-code sheet is RecoveryCodeSheet, reached by recovery_code().
// Every flow call runs through one wrapper that sets `busy` and ends a failure as a text in `message`; while
// `busy` is set a second call is refused (the sheets' buttons and Return in a field alike). `working` covers a
// password finish, during which syncing is suspended; the sheets refuse to close while it is set. The new code
// lives in memory from Show until the check passed or the model was reset, in wiping buffers.
//
// Main thread only; the flows run their core calls on workers.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/appshared/credentials/recovery_challenge.h"
#include "kestrove/appshared/flows/password_change_flow.h"
#include "kestrove/appshared/flows/recovery_code_flow.h"
#include "kestrove/core/secret.h"
#include "kestrove/platform/loop/task.h"
#include "model/observable.h"
#include "model/recovery_code_presenting.h"
#include "model/texts.h"
#include "settings/passkey_prompt.h"

namespace kestrove::app::settings {

// Where the sheets' flows come from: the coordinator's account backend, profile home and keychain.
class CredentialFlows {
 public:
  virtual ~CredentialFlows() = default;
  // Fails with Storage "io" when the container cannot be read.
  virtual appshared::flows::FlowResult<std::unique_ptr<appshared::flows::PasswordChangeFlow>> password_change(
      std::shared_ptr<appshared::flows::PasswordChangeEnvironment> environment) = 0;
  // The stored key-encryption key, none when no key is stored; blocks (the keychain), so it runs on a worker.
  virtual appshared::flows::FlowResult<std::optional<core::SecretBuffer>> load_kek() = 0;
  virtual appshared::flows::FlowResult<std::unique_ptr<appshared::flows::RecoveryCodeFlow>> recovery_code(
      core::SecretBuffer kek) = 0;
};

// The clipboard and the printer for a recovery code.
class RecoveryCodeOutlet {
 public:
  virtual ~RecoveryCodeOutlet() = default;
  // Copies the groups joined by "-" for a minute; `cleared` runs when the minute is over. False when there is
  // nothing to copy.
  virtual bool copy(const std::vector<core::SecretBuffer>& groups, std::function<void()> cleared) = 0;
  virtual void print(const std::vector<core::SecretBuffer>& groups) = 0;
};

class RecoveryCodeSheet;

class CredentialsModel : public model::Observable {
 public:
  enum class Sheet : std::uint8_t { Password = 0, RecoveryCode = 1 };
  enum class PasswordStep : std::uint8_t { Credentials, SecondFactor, Done };
  enum class CodeStep : std::uint8_t { Starting, SecondFactor, Show, Check, Done };

  // All three outlive the model.
  CredentialsModel(platform::loop::MainLoop& loop, platform::loop::WorkerPool& pool, CredentialFlows& flows,
                   PasskeyPrompt& passkeys, RecoveryCodeOutlet& output);
  ~CredentialsModel();

  void set_environment(std::weak_ptr<appshared::flows::PasswordChangeEnvironment> environment) {
    environment_ = std::move(environment);
  }

  // Published; both sheets show them.
  std::optional<Sheet> sheet() const { return read(sheet_); }
  void set_sheet(std::optional<Sheet> value) { assign(sheet_, value); }
  bool busy() const { return read(busy_); }
  const std::optional<std::string>& message() const { return read(message_); }
  const std::optional<std::string>& hint() const { return read(hint_); }
  void set_hint(std::optional<std::string> value) { assign(hint_, std::move(value)); }
  bool has_passkey() const { return read(has_passkey_); }
  bool has_totp() const { return read(has_totp_); }
  bool working() const { return read(working_); }

  // The password sheet's step; each call starts its work and returns, the outcome lands on the main loop.
  PasswordStep password_step() const { return read(password_step_); }
  void open_password_change();
  void submit_password(core::SecretBuffer current, core::SecretBuffer new_password, core::SecretBuffer repeated);
  void finish_password(core::SecretBuffer code);
  void use_passkey_for_password();

  // The recovery-code sheet; it publishes through this model's observers.
  RecoveryCodeSheet& recovery_code() { return *code_; }
  const RecoveryCodeSheet& recovery_code() const { return *code_; }

  // Back to the empty state, both sheets; `sheet`, `challenge`, `busy` and `working` stay.
  void reset();

 private:
  friend class RecoveryCodeSheet;
  using Outcome = appshared::flows::PasswordChangeFlow::Outcome;
  // The wrapper of every flow call: begin_call() sets busy and clears the message (false, and nothing changes,
  // while another call runs); end_call() clears busy and ends a failure as the message.
  bool begin_call();
  template <class T>
  bool end_call(const appshared::flows::FlowResult<T>& result);
  void start(platform::loop::Task<void> task);
  void offer_factors(const std::vector<kern::records::Factor>& factors, const std::optional<std::string>& request);
  void fail(const appshared::flows::FlowError& error);
  void handle_password(const Outcome& outcome);

  platform::loop::Task<void> do_submit(core::SecretBuffer current, core::SecretBuffer next, core::SecretBuffer repeated);
  platform::loop::Task<void> do_finish_password(core::SecretBuffer code);
  platform::loop::Task<void> do_passkey_for_password();

  platform::loop::MainLoop& loop_;
  platform::loop::WorkerPool& pool_;
  CredentialFlows& flows_;
  PasskeyPrompt& passkeys_;
  RecoveryCodeOutlet& output_;
  std::weak_ptr<appshared::flows::PasswordChangeEnvironment> environment_;
  std::unique_ptr<appshared::flows::PasswordChangeFlow> password_flow_;
  std::vector<platform::loop::Task<void>> tasks_;

  std::optional<Sheet> sheet_;
  bool busy_ = false;
  std::optional<std::string> message_;
  std::optional<std::string> hint_;
  PasswordStep password_step_ = PasswordStep::Credentials;
  bool has_passkey_ = false;
  bool has_totp_ = true;
  bool working_ = false;
  // Last: it goes first, with its tasks.
  std::unique_ptr<RecoveryCodeSheet> code_;
};

// The recovery-code sheet over its model: Starting ─the flow begins→ SecondFactor ─shown→ Show ⇄ Check ─passed→
// Done. Its calls run through the model's wrapper (busy, message) and its changes reach the model's observers.
// The new code lives in memory from Show until the check passed or the model was reset, in wiping buffers.
class RecoveryCodeSheet final : public model::RecoveryCodePresenting {
 public:
  using CodeStep = CredentialsModel::CodeStep;

  explicit RecoveryCodeSheet(CredentialsModel& model) : model_(model) {}
  ~RecoveryCodeSheet() override;
  RecoveryCodeSheet(const RecoveryCodeSheet&) = delete;
  RecoveryCodeSheet& operator=(const RecoveryCodeSheet&) = delete;

  CodeStep code_step() const { return model_.read(code_step_); }
  // Each starts its work and returns; the outcome lands on the main loop.
  void open();
  void start_code();
  void finish_code(core::SecretBuffer code);
  void use_passkey_for_code();
  // The warning that guards closing the sheet while its new code was not checked yet.
  std::optional<std::string> close_warning() const;

  // The recovery-code views' side.
  const std::vector<core::SecretBuffer>& recovery_groups() const override { return model_.read(recovery_groups_); }
  const appshared::credentials::RecoveryChallenge& challenge() const override { return model_.read(challenge_); }
  const std::optional<std::string>& hint() const override { return model_.hint(); }
  const std::optional<std::string>& message() const override { return model_.message(); }
  std::string recovery_code_title() const override { return model::texts::kNewCodeTitle; }
  std::optional<std::string> recovery_code_note() const override { return model::texts::kNewCodeNote; }
  void print_recovery_code() override;
  void copy_recovery_code() override;
  void show_recovery_check() override;
  void show_recovery_again() override;
  void check_recovery(const std::vector<std::string>& answers) override;

 private:
  friend class CredentialsModel;
  using CodeOutcome = appshared::flows::RecoveryCodeFlow::Outcome;

  // Back to Starting, the code and the flow forgotten; `challenge` stays.
  void reset();
  void start(platform::loop::Task<void> task);
  void show_code_factors();
  void handle_code(CodeOutcome outcome);
  platform::loop::Task<void> do_open_recovery_code();
  platform::loop::Task<void> do_start_code();
  platform::loop::Task<void> do_finish_code(core::SecretBuffer code);
  platform::loop::Task<void> do_passkey_for_code();

  CredentialsModel& model_;
  std::unique_ptr<appshared::flows::RecoveryCodeFlow> code_flow_;
  std::vector<platform::loop::Task<void>> tasks_;
  // Lets the clipboard's completion tell whether the sheet still exists.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

  CodeStep code_step_ = CodeStep::Starting;
  std::vector<core::SecretBuffer> recovery_groups_;
  appshared::credentials::RecoveryChallenge challenge_ = appshared::credentials::RecoveryChallenge::draw(8);
};

}  // namespace kestrove::app::settings
