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
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>
#include <thread>

#include "kestrove/platform/log/log.h"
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

void write_text(const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; }
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <class Check>
bool pump_until(Check check, int rounds = 1500) {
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
  desktop.open_url("https://web.kestrove.nl/overdracht#geheim", true, {});
  ASSERT_TRUE(pump_until([&] { return !portal.opened.isEmpty(); }));
  EXPECT_EQ(portal.opened, QStringList{QStringLiteral("https://web.kestrove.nl/overdracht#geheim")});
  pump_until([] { return false; }, 50);  // a fallback would come after the answer
  EXPECT_TRUE(fallback.opened.isEmpty());
}

TEST_F(PortalBus, WithoutAPortalTheDefaultOpenerGetsTheAddress) {
  TrayDesktop desktop({}, connect(QStringLiteral("app")));
  bool failed = false;
  desktop.open_url("https://web.kestrove.nl/", false, [&] { failed = true; });
  ASSERT_TRUE(pump_until([&] { return !fallback.opened.isEmpty(); }));
  EXPECT_EQ(fallback.opened, QStringList{QStringLiteral("https://web.kestrove.nl/")});
  EXPECT_FALSE(failed);
}

// An address with a secret never goes through Qt's opener (whose warning quotes it): "xdg-open" from the PATH opens
// it, and when there is none, or it finds nothing to open the address with, the caller hears it and no log line
// holds the secret.
TEST_F(PortalBus, WithoutAPortalTheSecretGoesToXdgOpenOrTheCallerHearsNothingOpenedIt) {
  const auto bin = dir / "bin";
  std::filesystem::create_directories(bin);
  const auto opened = dir / "geopend";
  const auto secret = std::string("https://web.kestrove.nl/#doorgeven=q8Zr-Lm_0aB");
  std::vector<std::string> lines;
  platform::log::set_sink([&](platform::log::Level, std::string_view, std::string_view line) {
    lines.emplace_back(line);
  });
  const auto old_path = qgetenv("PATH");
  struct Case {
    std::string name;
    std::optional<int> opener_status;  // none: no xdg-open on the PATH
    bool fails;
  };
  for (const Case& c : {Case{"opens", 0, false}, Case{"no opener", std::nullopt, true},
                        Case{"nothing to open it with", 3, true}}) {
    std::filesystem::remove(bin / "xdg-open");
    std::filesystem::remove(opened);
    if (c.opener_status) {
      write_text(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" >'" + opened.string() + "'\nexit " +
                                       std::to_string(*c.opener_status) + "\n");
      std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    }
    qputenv("PATH", QByteArray::fromStdString(bin.string()));
    TrayDesktop desktop({}, connect(QStringLiteral("app")));
    bool failed = false;
    desktop.open_url(secret, true, [&] { failed = true; });
    pump_until([&] { return failed || std::filesystem::exists(opened); });
    pump_until([] { return false; }, 100);  // the opener's end
    EXPECT_EQ(failed, c.fails) << c.name;
    if (c.opener_status) {
      EXPECT_EQ(read_text(opened), secret) << c.name;
    }
    EXPECT_TRUE(fallback.opened.isEmpty()) << c.name;
    QDBusConnection::disconnectFromBus(QStringLiteral("app"));
  }
  qputenv("PATH", old_path);
  platform::log::set_sink(nullptr);
  for (const auto& line : lines) EXPECT_EQ(line.find("q8Zr"), std::string::npos) << line;
}

}  // namespace
}  // namespace kestrove::app::ui

#include "tray_desktop_test.moc"
