/*
 * Hands local paths to the desktop, one path to Qt's URL opener or several as file URIs to the
 * file manager over D-Bus, and returns whether the request succeeded.
 */
#include "ui/desktop_opener.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QStringList>
#include <QUrl>

namespace kestrove::app::ui {

bool DesktopOpener::open(const std::filesystem::path& path) {
  return QDesktopServices::openUrl(QUrl::fromLocalFile(QString::fromStdString(path.string())));
}

bool DesktopOpener::show_items(const std::vector<std::filesystem::path>& paths) {
  QStringList uris;
  for (const auto& path : paths) uris << QUrl::fromLocalFile(QString::fromStdString(path.string())).toString();
  auto call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.FileManager1"),
                                             QStringLiteral("/org/freedesktop/FileManager1"),
                                             QStringLiteral("org.freedesktop.FileManager1"), QStringLiteral("ShowItems"));
  call << uris << QString();
  // Blocks the calling thread until the answer, for 5 seconds at most. An error, a timeout or an
  // absent file manager service gives false.
  const auto answer = QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
  return answer.type() == QDBusMessage::ReplyMessage;
}

}  // namespace kestrove::app::ui
