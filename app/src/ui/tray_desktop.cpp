#include "ui/tray_desktop.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>
#include <QVariantMap>

#include "kestrove/platform/log/log.h"

namespace kestrove::app::ui {

namespace {
const platform::log::Log kLog("app");
}

bool TrayDesktop::ask(const std::string& message, const std::string& detail, const std::string& first,
                      const std::string& second) {
  QMessageBox box;
  box.setWindowTitle(QStringLiteral("Kestrove"));
  box.setText(QString::fromStdString(message));
  box.setInformativeText(QString::fromStdString(detail));
  auto* keep = box.addButton(QString::fromStdString(first), QMessageBox::RejectRole);
  auto* anyway = box.addButton(QString::fromStdString(second), QMessageBox::AcceptRole);
  box.setDefaultButton(keep);
  box.setEscapeButton(keep);
  box.raise();
  box.activateWindow();
  box.exec();
  return box.clickedButton() == anyway;
}

std::optional<std::filesystem::path> TrayDesktop::choose_save_place(const std::string& message,
                                                                     const std::string& proposed_name) {
  QFileDialog dialog(nullptr, QString::fromStdString(message));
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.selectFile(QString::fromStdString(proposed_name));
  dialog.setLabelText(QFileDialog::LookIn, QString::fromStdString(message));
  dialog.raise();
  dialog.activateWindow();
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

void TrayDesktop::open_url(std::string_view url, bool secret) {
  const auto text = QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size()));
  auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                             QStringLiteral("/org/freedesktop/portal/desktop"),
                                             QStringLiteral("org.freedesktop.portal.OpenURI"),
                                             QStringLiteral("OpenURI"));
  call << QString() << text << QVariantMap();
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 5000));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [text, secret](QDBusPendingCallWatcher* finished) {
                     finished->deleteLater();
                     if (!finished->isError()) return;
                     open_with_default_opener(text, secret);
                   });
}

void TrayDesktop::open_with_default_opener(const QString& url, bool secret) {
  // Without a portal the default opener gets the address on its command line, where other local users can read
  // it while it runs; for an address with a secret that is the last way left.
  if (secret) kLog.info("geen portaal: het adres gaat naar de standaardopener");
  if (!QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode))) kLog.error("adres openen lukte niet");
}

void TrayDesktop::show_in_file_manager(const std::vector<std::filesystem::path>& paths) {
  if (!opener_.show_items(paths) && !paths.empty()) opener_.open(paths.front().parent_path());
}

}  // namespace kestrove::app::ui
