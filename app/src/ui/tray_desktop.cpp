/*
 * Carries out the coordinator's requests to the desktop. The two dialogs block until the user
 * answers, while opening an address returns at once and goes through stages: first the portal,
 * then, if that call ends in an error, the default opener, and after that the caller's callback.
 * The callback travels along by move, so just one stage holds it at a time.
 */
#include "ui/tray_desktop.h"

#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>
#include <QVariantMap>

#include <memory>
#include <utility>

#include "kestrove/platform/log/log.h"

namespace kestrove::app::ui {

namespace {
const platform::log::Log kTrayLog("app");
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
  // Escape and closing the box count as the first button, so true is returned only for a real
  // press of the second.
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
  // Cancelling and an empty selection both come back as nullopt.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return std::filesystem::path(dialog.selectedFiles().front().toStdString());
}

void TrayDesktop::open_url(std::string_view url, bool secret, std::function<void()> failed) {
  // Copied into a QString, because the answer arrives after this call has returned and the
  // caller's view may be gone by then.
  const auto text = QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size()));
  auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.portal.Desktop"),
                                             QStringLiteral("/org/freedesktop/portal/desktop"),
                                             QStringLiteral("org.freedesktop.portal.OpenURI"),
                                             QStringLiteral("OpenURI"));
  call << QString() << text << QVariantMap();
  // Waits at most 5000 ms for an answer; running out of time ends as an error like a refusal does.
  // The watcher has no parent and deletes itself in the handler.
  auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, 5000));
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                   [text, secret, failed = std::move(failed)](QDBusPendingCallWatcher* finished) mutable {
                     finished->deleteLater();
                     // An answer without an error ends the matter, and the callback is not called.
                     if (!finished->isError()) return;
                     open_with_default_opener(text, secret, std::move(failed));
                   });
}

void TrayDesktop::open_with_default_opener(const QString& url, bool secret, std::function<void()> failed) {
  auto not_opened = [failed = std::move(failed)] {
    kTrayLog.error("adres openen lukte niet");
    if (failed) failed();
  };
  if (!secret) {
    // Strict parsing makes a malformed address an invalid QUrl instead of a corrected one.
    if (!QDesktopServices::openUrl(QUrl(url, QUrl::StrictMode))) not_opened();
    return;
  }
  // Without a portal the default opener gets the address on its command line, where other local users can read
  // it while it runs; for an address with a secret that is the last way left. Its exit status says whether it
  // found something to open the address with.
  kTrayLog.info("geen portaal: het adres gaat naar de standaardopener");
  const auto opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
  if (opener.isEmpty()) {
    not_opened();
    return;
  }
  auto* process = new QProcess();
  process->setProgram(opener);
  // Passed as a single argument without a shell, so characters such as & in the address keep their
  // plain meaning.
  process->setArguments({url});
  process->setStandardOutputFile(QProcess::nullDevice());
  process->setStandardErrorFile(QProcess::nullDevice());
  // Runs once: a crash reports both an error and the end of the process.
  auto once = std::make_shared<std::function<void()>>(std::move(not_opened));
  auto fail_once = [once] {
    if (!*once) return;
    auto report = std::exchange(*once, nullptr);
    report();
  };
  QObject::connect(process, &QProcess::errorOccurred, process, [process, fail_once](QProcess::ProcessError error) {
    // A process that never started sends no finished signal, so it must be cleaned up and reported
    // here. Other errors are left to the handler below: after a crash, finished still follows.
    if (error != QProcess::FailedToStart) return;
    process->deleteLater();
    fail_once();
  });
  QObject::connect(process, &QProcess::finished, process,
                   [process, fail_once](int status, QProcess::ExitStatus how) {
                     process->deleteLater();
                     // An opener that ran but exits with, say, status 3 counts as a failure just
                     // like a crash; only a normal exit with 0 is success.
                     if (how != QProcess::NormalExit || status != 0) fail_once();
                   });
  process->start();
}

void TrayDesktop::show_in_file_manager(const std::vector<std::filesystem::path>& paths) {
  // If the items cannot be shown, the folder of the first path is opened instead: for /a/b.txt and
  // /c/d.txt that is /a. An empty list opens no folder.
  if (!opener_.show_items(paths) && !paths.empty()) opener_.open(paths.front().parent_path());
}

}  // namespace kestrove::app::ui
