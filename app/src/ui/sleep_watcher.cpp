/*
 * Turns the login manager's sleep signal into calls of the registered wake handlers. The bus is
 * subscribed to at the first observe, not at construction; a failed attempt is repeated by the
 * next observe, and a successful one lasts until the destructor.
 */
#include "ui/sleep_watcher.h"

#include <vector>

#include "kestrove/platform/log/log.h"

namespace kestrove::app::ui {
namespace {

const platform::log::Log kSleepLog("app");

const QString kSleepService = QStringLiteral("org.freedesktop.login1");
const QString kSleepPath = QStringLiteral("/org/freedesktop/login1");
const QString kSleepInterface = QStringLiteral("org.freedesktop.login1.Manager");
const QString kSleepSignal = QStringLiteral("PrepareForSleep");

}  // namespace

SleepWatcher::SleepWatcher(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {}

SleepWatcher::~SleepWatcher() {
  if (subscribed_) bus_.disconnect(kSleepService, kSleepPath, kSleepInterface, kSleepSignal, this, SLOT(prepare_for_sleep(bool)));
}

bool SleepWatcher::subscribed() {
  if (subscribed_) return true;
  if (!bus_.isConnected()) return false;
  // Matched on the service name: the bus delivers only what the name's current owner sends.
  subscribed_ = bus_.connect(kSleepService, kSleepPath, kSleepInterface, kSleepSignal, this, SLOT(prepare_for_sleep(bool)));
  if (!subscribed_) kSleepLog.info("slaapstand: het aanmeldbeheer is niet te volgen");
  return subscribed_;
}

std::uint64_t SleepWatcher::observe(std::function<void()> woke) {
  // Zero means that nothing was registered and the handler was dropped; real ids start at 1.
  if (!subscribed()) return 0;
  const auto id = next_++;
  handlers_.emplace(id, std::move(woke));
  return id;
}

// An id that is unknown, or the zero of a failed observe, removes nothing.
void SleepWatcher::cancel(std::uint64_t id) { handlers_.erase(id); }

void SleepWatcher::prepare_for_sleep(bool starting) {
  if (starting) return;
  kSleepLog.info("wakker na de slaapstand");
  // A handler may cancel itself or another: call a copy.
  std::vector<std::function<void()>> calls;
  // The copies also mean that a handler cancelled during this round is still called once.
  for (const auto& [id, handler] : handlers_) calls.push_back(handler);
  for (const auto& call : calls) call();
}

}  // namespace kestrove::app::ui
