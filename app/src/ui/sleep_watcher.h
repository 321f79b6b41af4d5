// The system's wake from sleep, for the sync controller: the login manager (org.freedesktop.login1 on the system
// bus) sends PrepareForSleep(true) before the machine sleeps and PrepareForSleep(false) after it woke; the second
// is the wake. Only the login manager's own signal counts (its well-known name's owner, on its object path and
// interface); a signal of any other sender is ignored. Where there is no system bus or no login manager, nothing
// ever arrives and the rounds keep their own schedule.
//
// Handlers run on the Qt event loop's thread, which is the app's main loop. Main thread only.
#pragma once

#include <QDBusConnection>
#include <QObject>

#include <functional>
#include <map>

#include "sync/sync_controller.h"

namespace kestrove::app::ui {

class SleepWatcher final : public QObject, public sync::WakeSource {
  Q_OBJECT

 public:
  explicit SleepWatcher(QDBusConnection bus = QDBusConnection::systemBus(), QObject* parent = nullptr);
  ~SleepWatcher() override;

  std::uint64_t observe(std::function<void()> woke) override;
  void cancel(std::uint64_t id) override;

 private Q_SLOTS:
  void prepare_for_sleep(bool starting);

 private:
  bool subscribed();

  QDBusConnection bus_;
  bool subscribed_ = false;
  std::map<std::uint64_t, std::function<void()>> handlers_;
  std::uint64_t next_ = 1;
};

}  // namespace kestrove::app::ui
