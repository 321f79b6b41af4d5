#include "ui/sign_out_dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <coroutine>

#include "kestrove/appshared/signout/outcome.h"
#include "ui/qt_style.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::ui {

namespace signout = appshared::signout;

namespace {

// Opens `dialog` window-modal without a loop of its own and resumes the awaiting coroutine on the main loop once
// it is finished; the main loop's timers and tasks go on meanwhile, never inside a call of ours. A coroutine
// destroyed while it waits is not resumed.
class Finished {
 public:
  explicit Finished(QDialog& dialog) : dialog_(&dialog) {}
  Finished(const Finished&) = delete;
  Finished& operator=(const Finished&) = delete;
  ~Finished() {
    state_->abandoned = true;
    QObject::disconnect(state_->connection);
  }

  bool await_ready() const noexcept { return dialog_ == nullptr; }
  void await_suspend(std::coroutine_handle<> waiting) {
    state_->waiter = waiting;
    state_->connection = QObject::connect(dialog_, &QDialog::finished, dialog_, [state = state_](int result) {
      QObject::disconnect(state->connection);
      state->result = result;
      // Resumed from the loop, after the dialog has finished handling the click that closed it.
      QMetaObject::invokeMethod(
          qApp, [state] { if (!state->abandoned) state->waiter.resume(); }, Qt::QueuedConnection);
    });
    dialog_->open();
  }
  int await_resume() const noexcept { return state_->result; }

 private:
  struct State {
    std::coroutine_handle<> waiter;
    QMetaObject::Connection connection;
    int result = QDialog::Rejected;
    bool abandoned = false;
  };
  QPointer<QDialog> dialog_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

std::unique_ptr<QMessageBox> make_sign_out_question(QWidget* parent, const signout::OpenWork& work,
                                                    QAbstractButton** anyway) {
  auto box = std::make_unique<QMessageBox>(parent);
  box->setIcon(QMessageBox::Warning);
  box->setText(to_qstring(signout::sign_out_text::question(work)));
  box->setInformativeText(to_qstring(signout::sign_out_text::kAnywayDetail));
  auto* send_first = box->addButton(to_qstring(signout::sign_out_text::kSendFirst), QMessageBox::AcceptRole);
  *anyway = box->addButton(to_qstring(signout::sign_out_text::kSignOutAnyway), QMessageBox::DestructiveRole);
  box->setDefaultButton(send_first);
  box->setEscapeButton(send_first);
  return box;
}

std::unique_ptr<QFileDialog> make_copies_dialog(QWidget* parent, const std::filesystem::path& folder) {
  auto dialog = std::make_unique<QFileDialog>(parent);
  dialog->setAcceptMode(QFileDialog::AcceptSave);
  dialog->setFileMode(QFileDialog::AnyFile);
  dialog->setOption(QFileDialog::ShowDirsOnly, false);
  dialog->setLabelText(QFileDialog::LookIn, QStringLiteral("Waar wil je bewaren wat nog niet verstuurd was?"));
  dialog->setWindowTitle(QStringLiteral(
      "Waar wil je bewaren wat nog niet verstuurd was? Kies je niets, dan blijft het in de map Bewaard van Kestrove."));
  dialog->selectFile(QString::fromStdString(folder.filename().string()));
  return dialog;
}

platform::loop::Task<signout::SignOutChoice> QtSignOutDialogs::ask(const signout::OpenWork& work) {
  QAbstractButton* anyway = nullptr;
  const auto box = make_sign_out_question(parent_, work, &anyway);
  if (parent_ != nullptr) parent_->activateWindow();
  Finished answered(*box);
  co_await answered;
  // Closing the box any other way than with its second button keeps sending.
  co_return box->clickedButton() == anyway ? signout::SignOutChoice::SignOutAnyway : signout::SignOutChoice::SendFirst;
}

platform::loop::Task<std::optional<std::filesystem::path>> QtSignOutDialogs::place_for_copies(
    const std::filesystem::path& folder) {
  const auto dialog = make_copies_dialog(parent_, folder);
  Finished answered(*dialog);
  const int result = co_await answered;
  if (result != QDialog::Accepted || dialog->selectedFiles().isEmpty()) co_return std::nullopt;
  co_return std::filesystem::path(dialog->selectedFiles().front().toStdString());
}

}  // namespace kestrove::app::ui

#pragma GCC diagnostic pop
