// Opening an address from the tray app: through the desktop portal's OpenURI when a portal answers (a stand-in on
// a private session bus of the test's own), and through the default opener only when none does.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusObjectPath>
#include <QDesktopServices>
#include <QObject>
#include <QUrl>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "kestrove/test/temp_dir.h"
#include "test_daemons.h"
#include "ui/tray_desktop.h"

// The portal's OpenURI interface. Its slot is the D-Bus method.
class StandInPortal : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.OpenURI")

 public:
  QStringList opened;

 public Q_SLOTS:
  QDBusObjectPath OpenURI(const QString&, const QString& uri, const QVariantMap&) {
    opened.push_back(uri);
    return QDBusObjectPath(QStringLiteral("/org/freedesktop/portal/desktop/request/1"));
  }
};

// Stands in for the default opener: QDesktopServices hands "https" addresses to it.
class DefaultOpener : public QObject {
  Q_OBJECT

 public:
  QStringList opened;

 public Q_SLOTS:
  void open(const QUrl& url) { opened.push_back(url.toString()); }
};

namespace kestrove::app::ui {
namespace {

template <class Check>
bool until(Check check, int rounds = 1500) {
  for (int round = 0; round < rounds && !check(); ++round) {
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return check();
}

struct PortalBus : ::testing::Test {
  test::TempDir dir{"portaal-bus"};
  std::optional<pid_t> daemon;
  std::string address;
  DefaultOpener fallback;

  PortalBus() {
    address = test::write_bus_config(dir / "bus.conf", dir / "bus");
    daemon = test::spawn_with({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork"}, {},
                              std::nullopt);
    EXPECT_TRUE(test::wait_for([this] { return std::filesystem::exists(dir / "bus"); }, std::chrono::seconds(5)));
    QDesktopServices::setUrlHandler(QStringLiteral("https"), &fallback, "open");
  }
  ~PortalBus() override {
    QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    QDBusConnection::disconnectFromBus(QStringLiteral("app"));
    QDBusConnection::disconnectFromBus(QStringLiteral("portaal"));
    test::stop_child(daemon);
  }
  QDBusConnection connect(const QString& name) {
    return QDBusConnection::connectToBus(QString::fromStdString(address), name);
  }
};

TEST_F(PortalBus, TheHandOverGoesThroughThePortalWhenOneAnswers) {
  auto portal_bus = connect(QStringLiteral("portaal"));
  ASSERT_TRUE(portal_bus.isConnected());
  StandInPortal portal;
  ASSERT_TRUE(portal_bus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                        QDBusConnection::ExportAllSlots));
  ASSERT_TRUE(portal_bus.registerService(QStringLiteral("org.freedesktop.portal.Desktop")));

  TrayDesktop desktop({}, connect(QStringLiteral("app")));
  desktop.open_url("https://web.kestrove.nl/overdracht#geheim", true);
  ASSERT_TRUE(until([&] { return !portal.opened.isEmpty(); }));
  EXPECT_EQ(portal.opened, QStringList{QStringLiteral("https://web.kestrove.nl/overdracht#geheim")});
  until([] { return false; }, 50);  // a fallback would come after the answer
  EXPECT_TRUE(fallback.opened.isEmpty());
}

TEST_F(PortalBus, WithoutAPortalTheDefaultOpenerGetsTheAddress) {
  TrayDesktop desktop({}, connect(QStringLiteral("app")));
  desktop.open_url("https://web.kestrove.nl/", false);
  ASSERT_TRUE(until([&] { return !fallback.opened.isEmpty(); }));
  EXPECT_EQ(fallback.opened, QStringList{QStringLiteral("https://web.kestrove.nl/")});
}

}  // namespace
}  // namespace kestrove::app::ui

#include "tray_desktop_test.moc"
