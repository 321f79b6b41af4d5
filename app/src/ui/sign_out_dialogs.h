// The sign-out's two dialogs on the desktop: the question about unsent work (a message box whose first, default
// button sends first; only its second button signs out anyway) and the save dialog that moves the saved copies
// elsewhere. Main thread only. Each is window-modal without a loop of its own: the awaiting task resumes when
// the dialog is finished, and the main loop runs on meanwhile.
#pragma once

#include <QFileDialog>
#include <QMessageBox>
#include <QWidget>
#include <filesystem>
#include <memory>

#include "settings/sign_out_controller.h"

namespace kestrove::app::ui {

// The question about unsent work as `ask` shows it: its first button sends first and is the default and the
// escape; `anyway` is set to its second button.
std::unique_ptr<QMessageBox> make_sign_out_question(QWidget* parent, const appshared::signout::OpenWork& work,
                                                    QAbstractButton** anyway);

// The save dialog as `place_for_copies` shows it, proposing `folder`'s name.
std::unique_ptr<QFileDialog> make_copies_dialog(QWidget* parent, const std::filesystem::path& folder);

class QtSignOutDialogs : public settings::SignOutDialogs {
 public:
  // `parent` may be null; it outlives the dialogs.
  explicit QtSignOutDialogs(QWidget* parent) : parent_(parent) {}

  platform::loop::Task<appshared::signout::SignOutChoice> ask(const appshared::signout::OpenWork& work) override;
  platform::loop::Task<std::optional<std::filesystem::path>> place_for_copies(
      const std::filesystem::path& folder) override;

 private:
  QWidget* parent_;
};

}  // namespace kestrove::app::ui
