#include "ui/sign_out_dialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include "kestrove/appshared/signout/outcome.h"
#include "ui/qt_style.h"

namespace kestrove::app::ui {

namespace signout = appshared::signout;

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

platform::loop::Task<signout::SignOutChoice> QtSignOutDialogs::ask(const signout::OpenWork& work) {
  QAbstractButton* anyway = nullptr;
  const auto box = make_sign_out_question(parent_, work, &anyway);
  if (parent_ != nullptr) parent_->activateWindow();
  box->exec();
  // Closing the box any other way than with its second button keeps sending.
  co_return box->clickedButton() == anyway ? signout::SignOutChoice::SignOutAnyway : signout::SignOutChoice::SendFirst;
}

platform::loop::Task<std::optional<std::filesystem::path>> QtSignOutDialogs::place_for_copies(
    const std::filesystem::path& folder) {
  QFileDialog dialog(parent_);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setOption(QFileDialog::ShowDirsOnly, false);
  dialog.setLabelText(QFileDialog::LookIn, QStringLiteral("Waar wil je bewaren wat nog niet verstuurd was?"));
  dialog.setWindowTitle(QStringLiteral(
      "Waar wil je bewaren wat nog niet verstuurd was? Kies je niets, dan blijft het in de map Bewaard van Kestrove."));
  dialog.selectFile(QString::fromStdString(folder.filename().string()));
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) co_return std::nullopt;
  co_return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

}  // namespace kestrove::app::ui
