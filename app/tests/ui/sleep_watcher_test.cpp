// The wake from sleep over a private bus of the test's own, on which a stand-in login manager owns
// "org.freedesktop.login1": its wake reaches the handlers, its going to sleep and another sender's signal do not.
#include <QApplication>
#include <QDBusConnection>
#include <QDBusMessage>

#include <gtest/gtest.h>

#include "kestrove/test/temp_dir.h"
#include "test_daemons.h"
#include "ui/sleep_watcher.h"

namespace kestrove::app::ui {
namespace {

// Handles events in steps of at least 2 ms: the default 500 rounds give a signal about a second to
// arrive, 50 rounds about a tenth. The check runs once more after the last round. With a check
// that stays false this is a pause during which events are still handled.
template <class Check>
bool wait_until(Check check, int rounds = 500) {
  for (int round = 0; round < rounds && !check(); ++round) {
    QApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return check();
}

struct SleepBus : ::testing::Test {
  test::TempDir dir{"slaap-bus"};
  std::optional<pid_t> daemon;
  std::string address;

  SleepBus() {
    address = test::write_bus_config(dir / "bus.conf", dir / "bus");
    daemon = test::spawn_with({"dbus-daemon", "--config-file=" + (dir / "bus.conf").string(), "--nofork"}, {},
                              std::nullopt);
    // Connecting before the daemon has made its socket would race with its start. A constructor
    // cannot use the ASSERT macros, so a timeout here does not stop the test, which checks its
    // connections itself.
    EXPECT_TRUE(test::wait_for([this] { return std::filesystem::exists(dir / "bus"); }, std::chrono::seconds(5)));
  }
  ~SleepBus() override {
    // Qt keeps connections by name for the whole process, so a name left behind would hand a later
    // test the old bus.
    for (const char* name : {"app", "aanmelding", "ander"}) QDBusConnection::disconnectFromBus(QString::fromLatin1(name));
    test::stop_child(daemon);
  }
  QDBusConnection connect(const char* name) {
    return QDBusConnection::connectToBus(QString::fromStdString(address), QString::fromLatin1(name));
  }
  static bool send(QDBusConnection& bus, bool starting) {
    auto signal = QDBusMessage::createSignal(QStringLiteral("/org/freedesktop/login1"),
                                             QStringLiteral("org.freedesktop.login1.Manager"),
                                             QStringLiteral("PrepareForSleep"));
    signal << starting;
    // True means the signal was queued, not that it arrived, hence the waits in the test.
    return bus.send(signal);
  }
};

TEST_F(SleepBus, OnlyTheLoginManagersWakeReachesTheHandlers) {
  auto login = connect("aanmelding");
  ASSERT_TRUE(login.isConnected());
  ASSERT_TRUE(login.registerService(QStringLiteral("org.freedesktop.login1")));
  auto other = connect("ander");
  ASSERT_TRUE(other.isConnected());

  SleepWatcher watcher(connect("app"));
  int woke = 0;
  const auto id = watcher.observe([&woke] { ++woke; });
  ASSERT_NE(id, 0u);

  // Equal to the real wake in path, interface and argument; just the sender differs. If this
  // signal or the next one counted too, `woke` would end at 2 or 3 instead of 1.
  ASSERT_TRUE(send(other, false));  // not the login manager
  ASSERT_TRUE(send(login, true));   // going to sleep
  ASSERT_TRUE(send(login, false));  // woke
  ASSERT_TRUE(wait_until([&woke] { return woke > 0; }));
  wait_until([] { return false; }, 50);  // let anything else arrive
  EXPECT_EQ(woke, 1);

  watcher.cancel(id);
  ASSERT_TRUE(send(login, false));
  wait_until([] { return false; }, 50);
  EXPECT_EQ(woke, 1);
}

TEST(SleepWatcherWithoutBus, ObservesNothing) {
  SleepWatcher watcher(QDBusConnection::connectToBus(QStringLiteral("unix:path=/nonexistent/kestrove-bus"),
                                                     QStringLiteral("geen")));
  // An id of 0 means nothing is being observed, which is why the test above rules it out on a
  // working bus.
  EXPECT_EQ(watcher.observe([] {}), 0u);
  QDBusConnection::disconnectFromBus(QStringLiteral("geen"));
}

}  // namespace
}  // namespace kestrove::app::ui
