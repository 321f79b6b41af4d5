// The settings window's two credential sheets over the credentials model — a new password (520 × 470) and a
// new recovery code (760 × 520) — and CredentialSheets, which presents the one the model names over the window.
// A sheet keeps only what is typed; everything else is the model's. It redraws after a change of the model, and
// while the user types only its buttons follow, so a field keeps its focus. Passwords and codes leave the view
// in wiping buffers, and the typed copies are overwritten once handed over. Main thread only.
#pragma once

#include <QDialog>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "settings/credentials_model.h"

namespace kestrove::app::ui {

class StyledButton;

class PasswordChangeView : public QWidget {
 public:
  explicit PasswordChangeView(settings::CredentialsModel& credentials, QWidget* parent = nullptr);
  PasswordChangeView(const PasswordChangeView&) = delete;
  PasswordChangeView& operator=(const PasswordChangeView&) = delete;
  ~PasswordChangeView() override;
  void rebuild_now();

 private:
  void refresh_buttons();

  settings::CredentialsModel& credentials_;
  std::uint64_t token_ = 0;
  std::string current_, new_, repeated_, code_;
  QWidget* content_ = nullptr;
  StyledButton* next_ = nullptr;
  StyledButton* change_ = nullptr;
  bool scheduled_ = false;
};

class NewRecoveryCodeView : public QWidget {
 public:
  explicit NewRecoveryCodeView(settings::CredentialsModel& credentials, QWidget* parent = nullptr);
  NewRecoveryCodeView(const NewRecoveryCodeView&) = delete;
  NewRecoveryCodeView& operator=(const NewRecoveryCodeView&) = delete;
  ~NewRecoveryCodeView() override;
  void rebuild_now();

 private:
  settings::CredentialsModel& credentials_;
  std::uint64_t token_ = 0;
  std::string code_;
  QWidget* content_ = nullptr;
  StyledButton* confirm_ = nullptr;
  bool scheduled_ = false;
  // The step last drawn, and the state of the show and check views, which starts afresh when the step changes.
  int drawn_step_ = -1;
  bool written_down_ = false;
  std::vector<std::string> answers_;
};

// Shows the sheet the model names as a window-modal dialog over `window`, and closes it when the model's sheet
// goes back to none. Escape closes it only while the model allows (see settings::may_dismiss).
class CredentialSheets : public QObject {
 public:
  CredentialSheets(settings::CredentialsModel& credentials, QWidget& window);
  CredentialSheets(const CredentialSheets&) = delete;
  CredentialSheets& operator=(const CredentialSheets&) = delete;
  ~CredentialSheets() override;

  QDialog* dialog() const { return dialog_; }

 private:
  void follow();

  settings::CredentialsModel& credentials_;
  QWidget& window_;
  std::uint64_t token_ = 0;
  QDialog* dialog_ = nullptr;
  std::optional<settings::CredentialsModel::Sheet> shown_;
};

}  // namespace kestrove::app::ui
