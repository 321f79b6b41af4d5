// The account window's content (AccountFlowView, 960 × 680): the step rail on the left, the page of the
// controller's mode and step on the right, drawn from the plans of pages/account_pages.h. It is the one router of
// the account pages (welcome, the sign-up wizard, login, recovery, the recovery code pages) and decides nothing
// about the account: every change of page is the controller's, and the view keeps only what the user types.
// What is typed lives as long as its page stays on screen and starts empty each time a page comes back; typed
// passwords and codes go to the controller in wiping buffers and the view overwrites its copy when it empties a
// field. A rebuild after a change of the controller keeps the focused field and its cursor.
//
// RecoveryReminderView (960 × 680) is the reminder page the main window shows while the reminder is due.
//
// Main thread only; the controllers must outlive the views. The buttons start the controller's operations as
// tasks on the main loop that are not cancelled when a page goes away.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>
#include <memory>

#include "account/account_controller.h"
#include "pages/account_pages.h"
#include "pages/recovery_reminder.h"

namespace kestrove::app::ui {

class AccountFlowView : public QWidget {
 public:
  // `open_folder` opens the synced folder (the done pages' "Kestrove-map openen").
  AccountFlowView(account::AccountController& account, std::function<void()> open_folder, QWidget* parent = nullptr);
  AccountFlowView(const AccountFlowView&) = delete;
  AccountFlowView& operator=(const AccountFlowView&) = delete;
  ~AccountFlowView() override;

  // The page on screen.
  pages::Page page() const;
  // Rebuilds now instead of on the event loop (for tests and screenshots).
  void rebuild_now();

  struct Typed;  // what the user typed on the page on screen

 private:
  account::AccountController& account_;
  std::function<void()> open_folder_;
  std::shared_ptr<Typed> typed_;
  QWidget* rail_ = nullptr;
  QWidget* page_ = nullptr;
  std::uint64_t token_ = 0;
  bool scheduled_ = false;
};

class RecoveryReminderView : public QWidget {
 public:
  // `now` gives the date "Nu niet" snoozes from.
  RecoveryReminderView(pages::RecoveryReminderController& reminder, std::function<appshared::reminders::Date()> now,
                       QWidget* parent = nullptr);
  RecoveryReminderView(const RecoveryReminderView&) = delete;
  RecoveryReminderView& operator=(const RecoveryReminderView&) = delete;
  ~RecoveryReminderView() override;
  void rebuild_now();

 private:
  pages::RecoveryReminderController& reminder_;
  std::function<appshared::reminders::Date()> now_;
  QWidget* content_ = nullptr;
  std::uint64_t token_ = 0;
  bool scheduled_ = false;
};

// The object names of the account pages' fields, for tests and for keeping the focus through a rebuild.
namespace field_name {
inline constexpr const char* kPasted = "uitnodiging";
inline constexpr const char* kPassword = "wachtwoord";
inline constexpr const char* kRepeated = "nog-een-keer";
inline constexpr const char* kLoginEmail = "e-mailadres";
inline constexpr const char* kPrevious = "vorig-wachtwoord";
inline constexpr const char* kCode = "code";
inline constexpr const char* kRecoveryEmail = "herstel-e-mailadres";
inline constexpr const char* kRecoveryCode = "herstelcode";
inline constexpr const char* kReminderInput = "je-herstelcode";
}  // namespace field_name

}  // namespace kestrove::app::ui
