// What the tests that drive the app's real windows share: running Qt's loop until a condition holds, and a
// recovery reminder that has no check value (so it never asks).
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "kestrove/platform/loop/task.h"
#include "pages/recovery_reminder.h"

namespace kestrove::app::testing {

// Runs Qt's loop (and with it the core's answers) until `done` holds; false after `limit` of real time.
inline bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(60)) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  return true;
}

class NoCheck final : public pages::ReminderVerifier {
 public:
  bool has_check() override { return false; }
  platform::loop::Task<std::optional<bool>> verify(std::string) override { co_return std::nullopt; }
};

}  // namespace kestrove::app::testing
