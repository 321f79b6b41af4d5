// The sync controller over the real core, through the bindings alone, on the loopback server: Yara's second
// device B runs the app's controller on Qt's event loop, its notifications going to a stand-in notification
// service on a private session bus of the test's own. A file her device A sends shows as a recent change in B's
// model; Xander's shared folder waits on B as an invitation (an attention item and one notification); accepting
// it mounts the folder in B's tree.
#include <QApplication>
#include <QDBusConnection>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

#include <gtest/gtest.h>

#include <fstream>

#include <signal.h>
#include <sys/wait.h>

#include "engine/core/engine.h"
#include "kestrove/appshared/account/keychain.h"
#include "kestrove/platform/fuse/front.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/platform/provider/domain_service.h"
#include "provider/two_devices.h"
#include "engine/shared_unit_world.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/test/temp_dir.h"
#include "store/store.h"
#include "sync/card_actions.h"
#include "sync/sync_controller.h"
#include "core_sync_steps.h"
#include "sync_stand_ins.h"
#include "test_daemons.h"
#include "ui/dbus_notifier.h"
#include "ui/qt_main_loop.h"

// The notification service's part the app uses; it records what it was asked to show.
class StandInNotifications : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.freedesktop.Notifications")

 public:
  QStringList summaries;
  uint next = 10;

 public Q_SLOTS:
  QStringList GetCapabilities() { return {QStringLiteral("actions"), QStringLiteral("body")}; }
  QString GetServerInformation(QString& vendor, QString& version, QString& protocol_version) {
    vendor = QStringLiteral("test");
    version = QStringLiteral("1");
    protocol_version = QStringLiteral("1.2");
    return QStringLiteral("stand-in");
  }
  uint Notify(const QString&, uint replaces, const QString&, const QString& summary, const QString&,
              const QStringList&, const QVariantMap&, int) {
    summaries.push_back(summary);
    return replaces != 0 ? replaces : ++next;
  }
  void CloseNotification(uint) {}
};

namespace kestrove::app::sync {
namespace {

using namespace std::chrono_literals;
using testing::NoOpener;
using testing::NoShare;
using testing::NoWake;
using testing::open_core;
using testing::ReadyDomain;
using testing::until;
namespace engine = kestrove::sync::engine;


// A device's extension process over a copy of the device's profile: the profile in a container of its own, its
// key in the device's keyring, the domain registered; its folder mounted through FUSE. Killed and unmounted when
// it goes.
struct ExtensionOf {
  platform::provider::testing::TestDevice device;
  std::filesystem::path folder = device.home() / "Kestrove";
  std::optional<pid_t> pid;

  explicit ExtensionOf(std::string name) : device(std::move(name)) {}
  ~ExtensionOf() {
    if (pid) ::kill(*pid, SIGKILL);
    if (pid) ::waitpid(*pid, nullptr, 0);
    (void)std::system(("fusermount3 -uz '" + folder.string() + "' 2>/dev/null").c_str());
  }
  // Empty when it runs with its folder mounted; else why not.
  std::optional<std::string> start(const engine::test::Device& profile) {
    if (!device.ready()) return device.why();
    const auto home = device.container() / "Library/Application Support/Kestrove";
    std::filesystem::create_directories(home);
    std::filesystem::copy(profile.home->path(), home, std::filesystem::copy_options::recursive);
    {
      platform::provider::testing::TestDevice::Inside inside(device);
      auto store = platform::keychain::make_secret_service_store(std::string(appshared::account::kService));
      appshared::account::Keychain keychain(*store);
      if (!keychain.save_kek(profile.kek.view())) return "the key did not go into the keyring";
    }
    if (!platform::provider::save_registry(device.container(), {{"kestrove", "Kestrove", true}})) {
      return "the domain could not be registered";
    }
    pid = device.spawn({KESTROVE_FILEPROVIDER_PROGRAM});
    if (!pid) return "the extension process did not start";
    const auto mounted = [this] { return std::system(("mountpoint -q '" + folder.string() + "'").c_str()) == 0; };
    if (!test::wait_for(mounted, 20s)) return "the extension did not mount its folder";
    return std::nullopt;
  }
  bool shows(const std::string& name) const { return std::filesystem::exists(folder / name); }
};

std::optional<std::string> why_no_fuse() {
  test::TempDir scratch("sync-fuse-probe");
  return platform::fuse::why_no_mount(scratch.path());
}

class SyncCoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    world_.serve();
    // A has pulled both units and knows Xander's keys; B has never confirmed them.
    ASSERT_NE(world_.open_device(device_a_), nullptr);
    testing::prepare_app_device(world_, device_b_, "app-b");
    if (HasFatalFailure()) return;
    core_a_ = open_core(device_a_);
    core_b_ = open_core(device_b_);
    ASSERT_TRUE(core_a_ && core_b_);

    bus_address_ = test::write_bus_config(bus_dir_ / "bus.conf", bus_dir_ / "bus");
    bus_ = test::spawn_with({"dbus-daemon", "--config-file=" + (bus_dir_ / "bus.conf").string(), "--nofork"}, {},
                            std::nullopt);
    ASSERT_TRUE(test::wait_for([this] { return std::filesystem::exists(bus_dir_ / "bus"); }, 5s));
    auto service_bus = connect("dienst");
    ASSERT_TRUE(service_bus.registerObject(QStringLiteral("/org/freedesktop/Notifications"), &service_,
                                           QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(service_bus.registerService(QStringLiteral("org.freedesktop.Notifications")));
  }
  void TearDown() override {
    if (controller_) {
      auto stopping = controller_->stop(10s, true);
      until([&] { return stopping.done(); });
    }
    controller_.reset();
    notifications_.reset();
    notifier_.reset();
    QDBusConnection::disconnectFromBus(QStringLiteral("dienst"));
    QDBusConnection::disconnectFromBus(QStringLiteral("melder"));
    test::stop_child(bus_);
  }
  QDBusConnection connect(const char* name) {
    return QDBusConnection::connectToBus(QString::fromStdString(bus_address_), QString::fromLatin1(name));
  }
  void start_b() {
    notifier_ = std::make_unique<ui::DbusNotifier>(connect("melder"));
    notifications_ = std::make_unique<NotificationController>(*notifier_, settings_);
    notifications_->set_up();
    controller_ = std::make_unique<SyncController>(testing::parts_in(
        {model_, domain_, share_, *notifications_, settings_, signals_, wake_, loop_, pool_}, container_.path()));
    auto starting = controller_->start(core_b_);
    ASSERT_TRUE(until([&] { return starting.done() && model_.last_checked().has_value(); }));
  }
  bool recent(const std::string& name) const {
    return std::ranges::any_of(model_.recent_entries(), [&](const auto& entry) { return entry.name == name; });
  }
  std::optional<model::PendingInvite> invite() const {
    for (const auto& item : model_.attention()) {
      if (const auto* card = std::get_if<model::attention::Invite>(&item)) return card->invite;
    }
    return std::nullopt;
  }
  // Asks for rounds until `check` holds.
  template <class Check>
  bool rounds_until(Check check) {
    return until([&] {
      if (check()) return true;
      controller_->request_round();
      return false;
    }, 90s);
  }

  engine::test::SharedUnitWorld world_{91, 92};
  engine::test::Device& device_a_ = world_.harness.add_device(world_.yara);
  engine::test::Device& device_b_ = world_.harness.add_device(world_.yara);
  std::shared_ptr<kern::synccore::SyncCore> core_a_;
  std::shared_ptr<kern::synccore::SyncCore> core_b_;

  test::TempDir bus_dir_{"sync-bus"};
  test::TempDir container_{"sync-container"};
  std::string bus_address_;
  std::optional<pid_t> bus_;
  StandInNotifications service_;

  QObject context_;
  ui::QtMainLoop loop_{context_, platform::clock::system_clock()};
  platform::loop::WorkerPool pool_{4};
  ReadyDomain domain_service_;
  NoOpener opener_;
  DomainController domain_{domain_service_, opener_, loop_, pool_, platform::clock::system_clock()};
  NoShare share_;
  NoWake wake_;
  platform::signals::MemorySignals signals_{loop_};
  platform::settings::SettingsFile settings_{container_ / "instellingen.json"};
  model::AppModel model_;
  std::unique_ptr<ui::DbusNotifier> notifier_;
  std::unique_ptr<NotificationController> notifications_;
  std::unique_ptr<SyncController> controller_;
};

TEST_F(SyncCoreTest, AChangeArrivesAnInvitationIsNotifiedOnceAndAcceptingItMountsTheFolder) {
  start_b();

  // A file made on A shows on B as a recent change.
  const auto root_item = world_.root_unit().to_uuid_text() + "/" + world_.root_node.to_uuid_text();
  const auto source = device_a_.home->path() / "notitie-bron.txt";
  std::ofstream(source) << "van A";
  auto made = core_a_->create_file_item(root_item, "notitie.txt", source.string(), false);
  ASSERT_TRUE(made.has_value()) << made.error().describe();
  auto pushed = core_a_->push_now(world_.root_unit().to_uuid_text());
  ASSERT_TRUE(pushed.has_value()) << pushed.error().describe();
  EXPECT_TRUE(rounds_until([&] { return recent("notitie.txt"); }))
      << (controller_->last_error() ? controller_->last_error()->describe() : std::string("no error")) << "; "
      << pushed->outcomes.size() << " sent";

  // Xander's folder waits on B: one attention item, one notification.
  const auto shared_unit = world_.shared_unit().to_uuid_text();
  ASSERT_TRUE(rounds_until([&] { return invite().has_value(); }));
  EXPECT_EQ(invite()->folder_id, shared_unit);
  EXPECT_TRUE(until([&] { return !service_.summaries.empty(); }, 10s));
  for (int round = 0; round < 2; ++round) {
    const auto checked = model_.last_checked();
    ASSERT_TRUE(rounds_until([&] { return model_.last_checked() != checked; }));
  }
  ASSERT_EQ(service_.summaries.size(), 1) << "announced once";
  EXPECT_TRUE(service_.summaries.front().contains(QStringLiteral("Vakantie")))
      << service_.summaries.front().toStdString();

  // Accepted: the folder gets its place in B's tree, where it had none.
  {
    auto mount = core_b_->mount_point(shared_unit);
    ASSERT_TRUE(mount.has_value()) << mount.error().describe();
    EXPECT_FALSE(mount->has_value());
  }
  CardActions cards(*controller_, testing::parts_in({model_, domain_, share_, *notifications_, settings_, signals_,
                                                    wake_, loop_, pool_},
                                                   container_.path()));
  cards.accept_invite(*invite());
  ASSERT_TRUE(until([&] { return !model_.working().has_value(); }));
  EXPECT_EQ(model_.feedback(), "Geaccepteerd. De map verschijnt zo in je Kestrove-map.");
  EXPECT_TRUE(rounds_until([&] {
    auto mount = core_b_->mount_point(shared_unit);
    return mount && mount->has_value();
  }));
  EXPECT_TRUE(rounds_until([&] { return !invite().has_value(); }));

  // B's synced folder, through its extension process over B's profile: the accepted folder is in it.
  if (auto why = why_no_fuse()) GTEST_SKIP() << "FUSE does not mount here: " << *why;
  auto stopping = controller_->stop(10s, true);
  ASSERT_TRUE(until([&] { return stopping.done(); }));
  controller_.reset();
  core_b_.reset();
  ExtensionOf b("b");
  if (auto why = b.start(device_b_)) FAIL() << *why;
  EXPECT_TRUE(until([&] { return b.shows("Vakantie"); }, 60s)) << "not in " << b.folder;
}

// Device A's side through its own extension process: A's profile in a container of its own, its key in its
// keyring, the process started on it and its folder mounted through FUSE; a file written there with an ordinary
// write is sent by the extension (the app does not run on A) and shows on B as a recent change.
TEST_F(SyncCoreTest, AFileWrittenInTheOtherDevicesFolderShowsAsRecent) {
  if (auto why = why_no_fuse()) GTEST_SKIP() << "FUSE does not mount here: " << *why;
  core_a_.reset();  // A's profile is its extension's from now on
  ExtensionOf a("a");
  if (auto why = a.start(device_a_)) FAIL() << *why;

  start_b();
  ASSERT_TRUE(until([&] {
    std::ofstream(a.folder / "uit-de-map.txt") << "geschreven in de map van A";
    return a.shows("uit-de-map.txt");
  }, 20s));
  EXPECT_TRUE(rounds_until([&] { return recent("uit-de-map.txt"); }));
}

}  // namespace
}  // namespace kestrove::app::sync

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

#include "sync_core_test.moc"
