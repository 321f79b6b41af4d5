// The sign-out's two dialogs on the desktop: the question about unsent work (a modal message box whose first,
// default button sends first; only its second button signs out anyway) and the save dialog that moves the
// saved copies elsewhere. Main thread only; each dialog runs modally.
#pragma once

#include <QMessageBox>
#include <QWidget>
#include <memory>

#include "settings/sign_out_controller.h"

namespace kestrove::app::ui {

// The question about unsent work as `ask` shows it: its first button sends first and is the default and the
// escape; `anyway` is set to its second button.
std::unique_ptr<QMessageBox> make_sign_out_question(QWidget* parent, const appshared::signout::OpenWork& work,
                                                    QAbstractButton** anyway);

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
