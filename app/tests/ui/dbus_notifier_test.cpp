// The notifier against a stand-in notification service on a private session bus of the test's own: what a
// notice sends, its replacement and removal, a click coming back, and no service at all.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include "kestrove/test/temp_dir.h"
#include "test_daemons.h"
#include "ui/dbus_notifier.h"

// The notification service's part the app uses. Its slots are its D-Bus methods.
class StandInNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  // One received Notify call. The entries stay in order of arrival, so the tests can name a post
  // by its index.
  struct Shown {
    uint replaces;
    QString summary;
    QString body;
    QStringList actions;
  };
  std::vector<Shown> shown;
  std::vector<uint> closed;
  // Notify adds one before it hands a number out, so the first new notice gets 42 and the second
  // 43. The test below counts on both numbers.
  uint next = 41;

 public Q_SLOTS:
  QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }
  QString GetServerInformation(QString& vendor, QString& version, QString& protocol_version) {
    vendor = QStringLiteral("test");
    version = QStringLiteral("1");
    protocol_version = QStringLiteral("1.2");
    return QStringLiteral("stand-in");
  }
  // QtDBus matches an incoming call against the types of this slot's parameters, so the unnamed
  // ones must stay although their values are dropped.
  uint Notify(const QString&, uint replaces, const QString&, const QString& summary, const QString& body,
              const QStringList& actions, const QVariantMap&, int) {
    shown.push_back({replaces, summary, body, actions});
    // A nonzero number is given back as it came and uses up no new one: posting a notice twice
    // yields 42 both times, and the next new notice still gets 43.
    return replaces != 0 ? replaces : ++next;
  }
  void CloseNotification(uint id) { closed.push_back(id); }
};

namespace kestrove::app::ui {
namespace {

// Service and notifier both live on this thread, so a call is answered only while Qt's events are
// processed here. The wait sleeps at most 500 times 2 ms, about a second, and checks once more at
// the end so that what the last round brought still counts. The check runs many times and must
// have no side effects.
template <class Check>
bool until_signalled(Check check) {
  for (int round = 0; round < 500 && !check(); ++round) {
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return check();
}

// Gives each test its own dbus-daemon with its socket in a temporary directory, so nothing reaches
// the desktop's real session bus.
struct PrivateBus : ::testing::Test {
  test::TempDir dir{"meldingen-bus"};
  std::optional<pid_t> daemon;
  std::string address;

  PrivateBus() {
    address = test::write_bus_config(dir / "bus.conf", dir / "bus");
    daemon = test::spawn_with({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork"}, {},
                              std::nullopt);
    // The daemon creates its socket some time after it is started, and a connection made earlier
    // would fail. A constructor cannot use gtest's ASSERT macros, hence EXPECT.
    EXPECT_TRUE(test::wait_for([this] { return std::filesystem::exists(dir / "bus"); }, std::chrono::seconds(5)));
  }
  // Qt keeps connections by name for the whole process. Without these disconnects the next test
  // would get the old connection back under the same name instead of one to its own bus. The
  // temporary directory is a member, so it goes only after the daemon has been stopped.
  ~PrivateBus() override {
    QDBusConnection::disconnectFromBus(QStringLiteral("melder"));
    QDBusConnection::disconnectFromBus(QStringLiteral("dienst"));
    test::stop_child(daemon);
  }
  QDBusConnection connect(const QString& name) {
    return QDBusConnection::connectToBus(QString::fromStdString(address), name);
  }
  // Owns the task until it is done and then moves the result out.
  template <class T>
  T run(platform::loop::Task<T> task) {
    EXPECT_TRUE(until_signalled([&task] { return task.done(); }));
    return std::move(task.result());
  }
};

// Service and notifier each have a connection of their own, so every call and signal really
// crosses the bus.
TEST_F(PrivateBus, ANoticeIsShownReplacedTakenAwayAndItsClickComesBack) {
  auto service_bus = connect(QStringLiteral("dienst"));
  ASSERT_TRUE(service_bus.isConnected());
  StandInNotifications service;
  // The object is exported before the name is claimed, so whoever sees the name also finds the
  // object behind it.
  ASSERT_TRUE(service_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service,
                                         QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(service_bus.registerService(QStringLiteral("org.freedesktop.Notifications")));

  DbusNotifier notifier(connect(QStringLiteral("melder")));
  std::vector<std::string> clicks;
  notifier.on_click = [&clicks](const sync::Notice& notice, std::string_view action) {
    clicks.push_back(notice.id + " " + std::string(action));
  };
  EXPECT_TRUE(run(notifier.available()));
  const sync::Notice invite{"uitnodiging-f1", "Bea wil de map \"Foto's\" met je delen", "Accepteer de map.",
                            std::string(sync::kInviteCategory), {{"nl.kestrove.bekijken", "Bekijken"}}, {}};
  EXPECT_TRUE(run(notifier.post(invite)));
  ASSERT_EQ(service.shown.size(), 1u);
  EXPECT_EQ(service.shown[0].summary.toStdString(), invite.title);
  // Actions travel as one flat list of key and label in turn. The notifier puts "default" first,
  // labelled with the title, and the notice's own action after it.
  EXPECT_EQ(service.shown[0].actions,
            (QStringList{"default", QString::fromStdString(invite.title), "nl.kestrove.bekijken", "Bekijken"}));
  EXPECT_EQ(service.shown[0].replaces, 0u);
  // Posted again under the same identifier: it replaces the one shown.
  EXPECT_TRUE(run(notifier.post(invite)));
  EXPECT_EQ(service.shown[1].replaces, 42u);

  auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                           QStringLiteral("org.freedesktop.Notifications"), QStringLiteral("ActionInvoked"));
  // The number must be unsigned: a plain 42 would be sent as a signed integer and give the signal
  // another signature.
  signal << 42u << QStringLiteral("nl.kestrove.bekijken");
  ASSERT_TRUE(service_bus.send(signal));
  EXPECT_TRUE(until_signalled([&clicks] { return !clicks.empty(); }));
  EXPECT_EQ(clicks, (std::vector<std::string>{"uitnodiging-f1 nl.kestrove.bekijken"}));

  // Taken away by the service: a later click on that number means nothing, and the identifier shows anew. The
  // service's signals arrive in the order sent, so a click on another notice marks how far they got.
  const sync::Notice other{"gedeeld-u1", "t", "b", std::string(sync::kArrivedCategory), {}, {}};
  EXPECT_TRUE(run(notifier.post(other)));  // number 43
  // The variant's content becomes the argument itself, so one helper can send a number as the
  // second argument for NotificationClosed and a string for ActionInvoked.
  const auto send = [&service_bus](const QString& name, uint id, QVariant second) {
    auto message = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/Notifications"),
                                              QStringLiteral("org.freedesktop.Notifications"), name);
    message << id << second;
    return service_bus.send(message);
  };
  ASSERT_TRUE(send(QStringLiteral("NotificationClosed"), 42u, QVariant::fromValue(2u)));
  ASSERT_TRUE(send(QStringLiteral("ActionInvoked"), 42u, QStringLiteral("nl.kestrove.bekijken")));
  ASSERT_TRUE(send(QStringLiteral("ActionInvoked"), 43u, QStringLiteral("default")));
  EXPECT_TRUE(until_signalled([&clicks] { return clicks.size() >= 2; }));
  // A click still accepted for 42 would stand between these two, as it was sent before the one on
  // 43.
  EXPECT_EQ(clicks, (std::vector<std::string>{"uitnodiging-f1 nl.kestrove.bekijken", "gedeeld-u1 default"}));
  EXPECT_TRUE(run(notifier.post(invite)));
  // Zero shows that the notifier forgot 42 when it was closed; otherwise this post would ask to
  // replace 42.
  EXPECT_EQ(service.shown.back().replaces, 0u);

  // There is no task to wait for here, so the test watches for the call to arrive at the service.
  notifier.remove("gedeeld-u1");
  EXPECT_TRUE(until_signalled([&service] { return !service.closed.empty(); }));
  EXPECT_EQ(service.closed, (std::vector<uint>{43u}));
}

// Nobody claims the service name on this bus. Both tasks must still finish, with false, within the
// time that run allows.
TEST_F(PrivateBus, WithoutAServiceNothingIsShown) {
  DbusNotifier notifier(connect(QStringLiteral("melder")));
  EXPECT_FALSE(run(notifier.available()));
  EXPECT_FALSE(run(notifier.post({"x", "t", "b", {}, {}, {}})));
}

}  // namespace
}  // namespace kestrove::app::ui

#include "dbus_notifier_test.moc"
