// The desktop's notification service over D-Bus (org.freedesktop.Notifications on the session bus): a notice
// is shown with Notify, its buttons as the notice's actions ("default" for a click on the notice itself), and
// taken away with CloseNotification; ActionInvoked brings the click back. Every call is asynchronous: the
// awaiting coroutine resumes on Qt's event loop when the answer comes. Main thread only.
#pragma once

#include <QDBusConnection>
#include <QObject>
#include <functional>
#include <map>

#include "sync/notification_controller.h"

namespace kestrove::app::ui {

class DbusNotifier final : public QObject, public sync::Notifier {
  Q_OBJECT

 public:
  // `bus` is the session bus unless a test gives its own.
  explicit DbusNotifier(QDBusConnection bus = QDBusConnection::sessionBus(), QObject* parent = nullptr);

  // Receives a click on one of our notices or one of its buttons.
  std::function<void(const sync::Notice&, std::string_view action)> on_click;

  platform::loop::Task<bool> available() override;
  platform::loop::Task<bool> post(sync::Notice notice) override;
  void remove(const std::string& id) override;

 private:
  Q_SLOT void action_invoked(uint id, const QString& action);
  // The service took the notice away (expired, dismissed, clicked or closed by us): its entry goes, so the
  // entries do not grow with every notice the app ever showed.
  Q_SLOT void notification_closed(uint id, uint reason);

  // The service's number of each notice shown, and what it was.
  QDBusConnection bus_;
  std::map<std::string, uint> numbers_;
  std::map<uint, sync::Notice> shown_;
};

}  // namespace kestrove::app::ui
