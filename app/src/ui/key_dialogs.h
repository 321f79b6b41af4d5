// The app's own dialogs of a security-key ceremony: the key dialog ("plug in your key", then "touch your key",
// with a cancel button) and the PIN dialog (a secure field, the wrong-PIN line, continue and cancel). Both are
// small windows of the app's style. QtCeremonyPrompts shows them as the WebAuthnController asks.
// Main thread only.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kestrove/core/secret.h"
#include "ui/components.h"
#include "ui/window.h"
#include "webauthn/prompts.h"

namespace kestrove::app::ui {

class KeyDialog : public Window {
 public:
  KeyDialog(webauthn::Purpose purpose, webauthn::KeyStage stage, std::function<void()> cancel,
            QWidget* parent = nullptr);
  void set_stage(webauthn::KeyStage stage);
  webauthn::KeyStage stage() const { return stage_; }
  // The cancel button.
  StyledButton& cancel_button() const { return *cancel_; }

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  webauthn::KeyStage stage_;
  WrappingText* stage_text_;
  StyledButton* cancel_;
  std::function<void()> on_cancel_;
  bool closing_ = false;
};

class PinDialog : public Window {
 public:
  PinDialog(bool wrong, std::function<void(std::optional<core::SecretBuffer>)> answer, QWidget* parent = nullptr);
  ~PinDialog() override;
  QLineEdit* entry() const { return field_->entry(); }
  // Hands the typed PIN over (in a wiping buffer) and empties the field; an empty PIN does nothing.
  void submit();
  void cancel();

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  void answer(std::optional<core::SecretBuffer> pin);
  void wipe();

  std::string typed_;
  Field* field_;
  std::function<void(std::optional<core::SecretBuffer>)> answer_;
};

class QtCeremonyPrompts final : public webauthn::CeremonyPrompts {
 public:
  explicit QtCeremonyPrompts(QWidget* parent = nullptr) : parent_(parent) {}
  ~QtCeremonyPrompts() override;
  void show_key(webauthn::Purpose purpose, webauthn::KeyStage stage, std::function<void()> cancel) override;
  void ask_pin(bool wrong, std::function<void(std::optional<core::SecretBuffer>)> answer) override;
  void close() override;

  KeyDialog* key_dialog() const { return key_.get(); }
  PinDialog* pin_dialog() const { return pin_.get(); }

 private:
  QWidget* parent_;
  std::unique_ptr<KeyDialog> key_;
  std::unique_ptr<PinDialog> pin_;
};

}  // namespace kestrove::app::ui
