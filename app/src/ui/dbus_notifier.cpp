/*
 * Shows, replaces and withdraws desktop notices over D-Bus and passes clicks back. post() turns a
 * notice into a Notify call, waits for the number the service gives it and files it in two maps,
 * notice id to number and number to notice. remove() uses the first map; the signal handlers use
 * the second. The two must change together, or a click or a close would find the wrong entry.
 */
#include "ui/dbus_notifier.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QStringList>
#include <QVariantMap>
#include <coroutine>
#include <memory>

#include "kestrove/platform/log/log.h"

// Compiled in a unity batch, this file is not the main file, and its coroutine frames hold its own types and
// lambdas; each file of a batch is included once, so that is no fault (see cmake/KestroveBuildCost.cmake).
#pragma GCC diagnostic push
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
#endif

namespace kestrove::app::ui {
namespace {

const platform::log::Log kLog("meldingen");

const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kInterface = QStringLiteral("org.freedesktop.Notifications");
constexpr int kCallTimeoutMs = 5000;

// Awaits a pending D-Bus call; the coroutine resumes on the event loop with the reply. A coroutine destroyed
// while it waits is never resumed.
struct Reply {
  QDBusPendingCall call;
  // Shared with the watcher's callback, which can outlive this object. The destructor sets it to
  // false, and the callback then leaves the destroyed coroutine alone; a moved-from Reply holds
  // null and changes nothing.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  explicit Reply(QDBusPendingCall pending) : call(std::move(pending)) {}
  Reply(Reply&&) = default;
  ~Reply() {
    if (alive) *alive = false;
  }
  // With an answer already in, the coroutine goes on without a watcher.
  bool await_ready() const { return call.isFinished(); }
  void await_suspend(std::coroutine_handle<> waiting) {
    // The watcher has no parent and outlives a destroyed coroutine, so it deletes itself when the
    // call finishes, whether or not it resumes anything.
    auto* watcher = new QDBusPendingCallWatcher(call);
    QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher,
                     [watcher, waiting, alive = alive](QDBusPendingCallWatcher*) {
                       watcher->deleteLater();
                       if (*alive) waiting.resume();
                     });
  }
  QDBusMessage await_resume() const { return call.reply(); }
};

QDBusMessage method(const QString& name) { return QDBusMessage::createMethodCall(kService, kPath, kInterface, name); }

}  // namespace

DbusNotifier::DbusNotifier(QDBusConnection bus, QObject* parent) : QObject(parent), bus_(std::move(bus)) {
  // The slots are named by their signature, which must match the signal's arguments; a differing
  // type would leave the signal unconnected.
  bus_.connect(kService, kPath, kInterface, QStringLiteral("ActionInvoked"), this,
                                        SLOT(action_invoked(uint, QString)));
  bus_.connect(kService, kPath, kInterface, QStringLiteral("NotificationClosed"), this,
               SLOT(notification_closed(uint, uint)));
}

platform::loop::Task<bool> DbusNotifier::available() {
  Reply waiting(bus_.asyncCall(method(QStringLiteral("GetServerInformation")), kCallTimeoutMs));
  const auto answer = co_await waiting;
  // An error or a timeout also arrives as a message, of another type, and gives false.
  co_return answer.type() == QDBusMessage::ReplyMessage;
}

platform::loop::Task<bool> DbusNotifier::post(sync::Notice notice) {
  // A flat list of id and title in turn, the default action first. A notice with one button gives
  // four strings: default id, notice title, button id, button title.
  QStringList actions{QString::fromLatin1(sync::kDefaultAction.data(), static_cast<int>(sync::kDefaultAction.size())),
                      QString::fromStdString(notice.title)};
  for (const auto& action : notice.actions) actions << QString::fromStdString(action.id) << QString::fromStdString(action.title);
  const auto replaced = numbers_.find(notice.id);
  auto call = method(QStringLiteral("Notify"));
  // Qt derives the D-Bus signature from the C++ types, so the number has to be unsigned and the
  // last argument a plain int. A number already filed for this id replaces that notice; 0 asks for
  // a new one.
  call << QStringLiteral("Kestrove") << (replaced == numbers_.end() ? 0u : replaced->second) << QString()
       << QString::fromStdString(notice.title) << QString::fromStdString(notice.body) << actions << QVariantMap{}
       << int{-1};
  Reply waiting(bus_.asyncCall(call, kCallTimeoutMs));
  const auto answer = co_await waiting;
  if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) {
    kLog.error("melding: " + answer.errorName().toStdString());
    co_return false;
  }
  const auto number = answer.arguments().front().toUInt();
  // Filed before the next line moves the notice away, id included.
  numbers_[notice.id] = number;
  shown_[number] = std::move(notice);
  co_return true;
}

void DbusNotifier::remove(const std::string& id) {
  const auto found = numbers_.find(id);
  if (found == numbers_.end()) return;
  auto call = method(QStringLiteral("CloseNotification"));
  call << found->second;
  // The answer is not awaited. The entries go at once, so the service's later closing signal finds
  // nothing and returns.
  bus_.asyncCall(call, kCallTimeoutMs);
  shown_.erase(found->second);
  numbers_.erase(found);
}

// Numbers missing from shown_, such as those remove() has already dropped, are ignored.
void DbusNotifier::notification_closed(uint id, uint) {
  const auto found = shown_.find(id);
  if (found == shown_.end()) return;
  numbers_.erase(found->second.id);
  shown_.erase(found);
}

void DbusNotifier::action_invoked(uint id, const QString& action) {
  const auto found = shown_.find(id);
  if (found == shown_.end() || !on_click) return;
  const auto key = action.toStdString();
  on_click(found->second, key);
}

}  // namespace kestrove::app::ui

#pragma GCC diagnostic pop
