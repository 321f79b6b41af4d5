// The try command's self-test (scripts/try --selftest), against the loopback test server it started
// (KESTROVE_SERVER, with the two invitation tokens in KESTROVE_TRY_INVITE_A and KESTROVE_TRY_INVITE_B), or, run
// by CTest without those, against a behaving server of its own in this process: two
// accounts sign up through the account window (the main window on Qt's offscreen platform, driven with QTest) over
// the account controller, the real flows and core, each with a security key of its own (the fake key) and its
// recovery code checked; A puts a file into a folder of its synced folder and shares the folder with B; B accepts
// the invitation (its sharer's check code) and reads the file.
//
// A's file goes in as a person puts it there: A's extension process runs on a device of its own (its container,
// a private session bus and a throwaway keyring holding A's key), mounts A's folder through FUSE, and the test
// makes the folder and writes the file with plain file calls; B, on a device of its own too, reads it back through
// its own mounted folder after accepting. Where FUSE cannot mount here, the test says why and puts the file in
// (and reads it back) through the cores instead.
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>

#include "account/account_controller.h"
#include "account_steps.h"
#include "window_steps.h"
#include "account/flow_adapters.h"
#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/account/session_store.h"
#include "kestrove/appshared/container/core_opener.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/flows/kern_backend.h"
#include "kestrove/kern/cancel/cancel_token.h"
#include "kestrove/platform/clock/clock.h"
#include "kestrove/platform/fido/fake_authenticator.h"
#include "kestrove/platform/fuse/front.h"
#include "kestrove/platform/provider/domain_service.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/platform/loop/worker_pool.h"
#include "kestrove/core/random.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove/testserver/behaving_server.h"
#include "model/app_model.h"
#include "pages/recovery_reminder.h"
#include "provider/two_devices.h"
#include "ui/account_window.h"
#include "ui/components.h"
#include "ui/main_window.h"
#include "ui/qt_main_loop.h"
#include "ui/qt_style.h"
#include "webauthn/core_answers.h"
#include "webauthn/webauthn_controller.h"

namespace kestrove::app::account {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::loop::Task;

using testing::KeyPrompts;
using testing::NoClipboard;
using testing::NoPrinter;
using app::testing::NoCheck;
using app::testing::wait_until;

// The visible button, check box or field of the window with this text or name.
QAbstractButton* button(QWidget& within, const char* title) {
  for (auto* candidate : within.findChildren<QAbstractButton*>()) {
    if (candidate->isVisible() && candidate->text() == QString::fromUtf8(title)) return candidate;
  }
  return nullptr;
}
ui::CheckBox* check_box(QWidget& within) {
  for (auto* candidate : within.findChildren<QAbstractButton*>()) {
    if (auto* found = dynamic_cast<ui::CheckBox*>(candidate); found != nullptr && found->isVisible()) return found;
  }
  return nullptr;
}
QLineEdit* entry(QWidget& within, const char* name) {
  for (auto* found : within.findChildren<QLineEdit*>(QString::fromUtf8(name))) {
    if (found->isVisible()) return found;
  }
  return nullptr;
}

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The server as the security key's relying party knows it: "localhost" for the loopback address.
std::string server_url() {
  auto url = env("KESTROVE_SERVER");
  if (const auto at = url.find("127.0.0.1"); at != std::string::npos) url.replace(at, 9, "localhost");
  return url;
}

// One person on one computer: a container, a keychain, an account controller.
struct Person {
  Person(const fs::path& root, const std::string& server, platform::loop::MainLoop& loop,
         platform::loop::WorkerPool& workers, const platform::clock::Clock& clock)
      : layout(root) {
    key->plug();
    auto store = std::make_shared<appshared::account::KeychainSessionStore>(keychain, std::nullopt);
    auto maker = std::make_shared<SharedFlowMaker>(SharedFlowMaker::Config{
        appshared::flows::FlowThreads{workers, loop}, clock, std::make_shared<appshared::flows::KernBackend>(server),
        store, "Proefcomputer", [this] { return appshared::SharedResult<appshared::container::PathLayout>(layout); }});
    auto ceremonies = std::make_shared<webauthn::WebAuthnController>(webauthn::WebAuthnController::Setup{
        loop, workers, key, std::make_shared<KeyPrompts>(), std::make_shared<webauthn::CoreAnswers>(),
        webauthn::relying_party_for(server).value_or(""), 50ms});
    output = std::make_shared<RecoveryCodeOutput>(loop, clipboard, printer);
    controller = std::make_unique<AccountController>(AccountController::Setup{loop, maker, ceremonies, output});
  }

  // The core of this computer, opened with the key the sign-up left in the keychain.
  std::shared_ptr<kern::synccore::SyncCore> open_core() const {
    auto opened = appshared::container::open_sync_core_now(layout, "app", layout.app_temp(), "",
                                                           [this] { return keychain_load(); });
    if (!opened) {
      ADD_FAILURE() << "the core did not open: " << opened.error().describe();
      return nullptr;
    }
    return *opened;
  }
  platform::keychain::KeychainResult<std::optional<core::SecretBuffer>> keychain_load() const {
    return secrets.load(appshared::account::kKekAccount);
  }

  appshared::container::PathLayout layout;
  mutable platform::keychain::MemorySecretStore secrets;
  appshared::account::Keychain keychain{secrets};
  std::shared_ptr<platform::fido::FakeAuthenticator> key = std::make_shared<platform::fido::FakeAuthenticator>();
  NoClipboard clipboard;
  NoPrinter printer;
  std::shared_ptr<RecoveryCodeOutput> output;
  std::unique_ptr<AccountController> controller;
};

class TrySelfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (env("KESTROVE_SERVER").empty() || env("KESTROVE_TRY_INVITE_A").empty() ||
        env("KESTROVE_TRY_INVITE_B").empty()) {
      own_server_ = testserver::BehavingServer::start(core::system_random());
      ASSERT_NE(own_server_, nullptr);
      ::setenv("KESTROVE_SERVER", own_server_->base_url().c_str(), 1);
      ::setenv("KESTROVE_TRY_INVITE_A", own_server_->invite("gebruiker@example.test").token.c_str(), 1);
      ::setenv("KESTROVE_TRY_INVITE_B", own_server_->invite("tweede@example.test").token.c_str(), 1);
    }
    server_ = server_url();
    ::setenv("KESTROVE_SERVER", server_.c_str(), 1);  // the cores reach the same address
  }
  void TearDown() override {
    if (own_server_) {
      for (const char* name : {"KESTROVE_SERVER", "KESTROVE_TRY_INVITE_A", "KESTROVE_TRY_INVITE_B"}) ::unsetenv(name);
    }
  }
  // Signs up through the account window with the invitation token, a security key and the recovery code checked;
  // the account's e-mail.
  std::string sign_up(Person& person, const std::string& token, const std::string& password) {
    auto& account = *person.controller;
    model::AppModel model;
    // The coordinator's part after a sign-in: the core is open, the model is ready.
    account.on_signed_in = [&model]() -> Task<void> {
      model.set_phase(model::AppModel::Phase::Ready);
      co_return;
    };
    pages::RecoveryReminderController reminder(
        appshared::reminders::ReminderStore(platform::settings::SettingsFile(person.layout.group() / "herinnering.json")),
        std::make_shared<NoCheck>());
    ui::MainWindow window(ui::MainWindow::Setup{model, account, reminder, {}, {}, {}, "UTC"});
    window.show();
    const auto flow = [&] { return dynamic_cast<ui::AccountFlowView*>(window.content_widget()); };
    const auto page_is = [&](pages::Page page) { return flow() != nullptr && flow()->page() == page; };
    const auto click = [&](const char* title) {
      auto* found = button(window, title);
      EXPECT_NE(found, nullptr) << title;
      if (found == nullptr) return;
      EXPECT_TRUE(found->isEnabled()) << title;
      QTest::mouseClick(found, Qt::LeftButton);
      QApplication::processEvents();
    };
    const auto type = [&](const char* name, const std::string& text) {
      auto* field = entry(window, name);
      EXPECT_NE(field, nullptr) << name;
      if (field == nullptr) return;
      field->setFocus();
      QTest::keyClicks(field, QString::fromStdString(text));
      QApplication::processEvents();
    };
    const auto message = [&] { return account.state().message.value_or(""); };

    // The link reaches the app (as the desktop's scheme handler hands it over); the server names the address.
    account.receive_link("https://kestrove.nl/uitnodiging#" + token);
    EXPECT_TRUE(wait_until([&] {
      return account.state().invitation_email.has_value() || account.state().message.has_value();
    }));
    EXPECT_EQ(account.state().message, std::nullopt);
    const auto email = account.state().invitation_email.value_or("");
    EXPECT_TRUE(wait_until([&] { return button(window, "Andere link") != nullptr; })) << "the link's box";
    type(ui::field_name::kPassword, password);
    type(ui::field_name::kRepeated, password);
    click("Verder");
    EXPECT_TRUE(wait_until([&] { return page_is(pages::Page::SecondFactor) || account.state().message; })) << message();

    // The security key: the fake key, its PIN given by the prompts. The page's segment picker is drawn, not a
    // button: the choice goes to the controller the picker writes to, and the page follows it.
    account.sign_up().choose(Choice::Key);
    QApplication::processEvents();
    EXPECT_TRUE(wait_until([&] { return button(window, "YubiKey of passkey toevoegen") != nullptr; }));
    click("YubiKey of passkey toevoegen");
    EXPECT_TRUE(wait_until([&] { return page_is(pages::Page::RecoveryShow) || account.state().message; })) << message();

    // The recovery code shown, then two of its groups typed back.
    std::vector<std::string> groups;
    for (const auto& group : account.state().recovery_groups) groups.emplace_back(group.text());
    EXPECT_EQ(groups.size(), 8u);
    EXPECT_TRUE(wait_until([&] { return check_box(window) != nullptr; }));
    if (auto* box = check_box(window)) QTest::mouseClick(box, Qt::LeftButton);
    QApplication::processEvents();
    click("Verder");
    EXPECT_TRUE(wait_until([&] { return page_is(pages::Page::RecoveryCheck); }));
    const auto asked = account.state().challenge.groups();
    EXPECT_TRUE(wait_until([&] { return window.findChildren<QLineEdit*>().size() == 2; }));
    auto fields = window.findChildren<QLineEdit*>();
    for (std::size_t i = 0; i < asked.size() && i < static_cast<std::size_t>(fields.size()) && asked[i] < groups.size(); ++i) {
      QTest::keyClicks(fields[static_cast<int>(i)], QString::fromStdString(groups[asked[i]]));
    }
    QApplication::processEvents();
    click("Controleren");
    EXPECT_TRUE(wait_until([&] { return page_is(pages::Page::SignUpDone); })) << message();
    EXPECT_EQ(account.state().sign_up_step, SignUpStep::Done);
    click("Klaar");
    EXPECT_TRUE(wait_until([&] { return window.content_shown() == pages::MainContent::Overview; }));
    return email;
  }

  std::unique_ptr<testserver::BehavingServer> own_server_;
  std::string server_;
  test::TempDir dir_{"try-selftest"};
  QObject context_;
  ui::QtMainLoop loop_{context_, platform::clock::system_clock()};
  platform::loop::WorkerPool workers_{2};
};

std::optional<kern::records::CoreItem> child_named(kern::synccore::SyncCore& core, const std::string& parent,
                                                   const std::string& name) {
  auto children = core.children(parent);
  if (!children) return std::nullopt;
  for (auto& child : *children) {
    if (child.name == name && !child.trashed) return child;
  }
  return std::nullopt;
}

// A device's extension process, its folder mounted through FUSE; killed and unmounted when it goes.
struct MountedFolder {
  const platform::provider::testing::TestDevice& device;
  std::optional<pid_t> pid;

  explicit MountedFolder(const platform::provider::testing::TestDevice& on) : device(on) {}
  MountedFolder(const MountedFolder&) = delete;
  MountedFolder& operator=(const MountedFolder&) = delete;
  ~MountedFolder() {
    if (pid) ::kill(*pid, SIGKILL);
    if (pid) ::waitpid(*pid, nullptr, 0);
    (void)std::system(("fusermount3 -uz '" + path().string() + "' 2>/dev/null").c_str());
    if (::testing::Test::HasFailure()) {
      std::printf("-- the log of %s's extension:\n", device.name().c_str());
      std::fflush(stdout);
      (void)std::system(("tail -n 40 '" + log().string() + "'").c_str());
    }
  }
  fs::path path() const { return device.home() / "Kestrove"; }
  fs::path log() const { return device.container().parent_path() / "extensie.log"; }

  // Empty once the folder is mounted; else why not. The key goes into the device's keyring first, where the
  // extension looks for it.
  std::optional<std::string> start(const core::SecretBuffer& kek) {
    {
      platform::provider::testing::TestDevice::Inside inside(device);
      auto store = platform::keychain::make_secret_service_store(std::string(appshared::account::kService));
      if (!store->save(appshared::account::kKekAccount, kek.view())) return "the device's keyring refused the key";
    }
    if (!platform::provider::save_registry(device.container(), {{"kestrove", "Kestrove", true}})) {
      return "the domain could not be registered";
    }
    pid = device.spawn({"sh", "-c", "exec \"$0\" 2>>\"$1\"", KESTROVE_FILEPROVIDER_PROGRAM, log().string()});
    if (!pid) return "the extension process did not start";
    const auto mounted = [this] { return std::system(("mountpoint -q '" + path().string() + "'").c_str()) == 0; };
    if (!platform::provider::testing::TestDevice::wait_for(mounted, 20s)) return "the extension did not mount its folder";
    return std::nullopt;
  }
};

// Why A's folder cannot be mounted through FUSE on this machine, or nothing.
std::optional<std::string> why_no_fuse(const fs::path& scratch) {
  fs::create_directories(scratch);
  return platform::fuse::why_no_mount(scratch);
}

TEST_F(TrySelfTest, TwoAccountsSignUpAndShareAFile) {
  // A's device: its container holds A's profile, so its extension process finds it.
  auto why_not_mounted = why_no_fuse(dir_ / "fuse-probe");
  std::unique_ptr<platform::provider::testing::TestDevice> device_a;
  if (!why_not_mounted) {
    device_a = std::make_unique<platform::provider::testing::TestDevice>("try-a");
    if (!device_a->ready()) why_not_mounted = device_a->why();
  }
  Person a(device_a ? device_a->container() : dir_ / "a", server_, loop_, workers_, platform::clock::system_clock());
  // B's too, where A's mounts: B reads A's file through its own mounted folder.
  std::unique_ptr<platform::provider::testing::TestDevice> device_b;
  if (device_a) {
    device_b = std::make_unique<platform::provider::testing::TestDevice>("try-b");
    if (!device_b->ready()) device_b.reset();
  }
  Person b(device_b ? device_b->container() : dir_ / "b", server_, loop_, workers_, platform::clock::system_clock());
  const auto email_a = sign_up(a, env("KESTROVE_TRY_INVITE_A"), "proef-wachtwoord-a1");
  const auto email_b = sign_up(b, env("KESTROVE_TRY_INVITE_B"), "proef-wachtwoord-b2");
  ASSERT_FALSE(HasFailure());
  ASSERT_NE(email_a, email_b);

  // A puts a file into a folder of its synced folder.
  auto core_a = a.open_core();
  ASSERT_NE(core_a, nullptr);
  ASSERT_TRUE(core_a->sync_all().has_value());
  const auto root = core_a->root_item();
  ASSERT_TRUE(root && root->has_value());
  const std::string text = "Hallo B, dit komt van A.\n";
  std::optional<MountedFolder> mounted;
  if (device_a) {
    const auto key = a.keychain_load();
    ASSERT_TRUE(key && key->has_value()) << "A's key is not in its keychain";
    mounted.emplace(*device_a);
    why_not_mounted = mounted->start(**key);
  }
  std::optional<kern::records::CoreItem> folder;
  if (!why_not_mounted) {
    // Through the mounted folder, as a person's file manager does it.
    std::printf("A's file goes in through its mounted folder %s\n", mounted->path().c_str());
    fs::create_directory(mounted->path() / "Gedeeld");
    std::ofstream(mounted->path() / "Gedeeld" / "brief.txt") << text;
    // The extension hands the new folder and file to the core; A's rounds send them.
    std::optional<kern::records::CoreItem> file;
    for (int round = 0; round < 120 && !(folder && file && core_a->unsent_count().value_or(1) == 0); ++round) {
      ASSERT_TRUE(core_a->sync_all().has_value());
      folder = child_named(*core_a, (*root)->id, "Gedeeld");
      file = folder ? child_named(*core_a, folder->id, "brief.txt") : std::nullopt;
      if (!(folder && file && core_a->unsent_count().value_or(1) == 0)) std::this_thread::sleep_for(250ms);
    }
    ASSERT_TRUE(folder && file) << "the folder or file made through FUSE never reached A's core";
    ASSERT_EQ(core_a->unsent_count().value_or(1), 0u);
  } else {
    std::printf("A's folder does not mount here (%s): A's file goes in through its core\n", why_not_mounted->c_str());
    const auto made = core_a->create_folder_item((*root)->id, "Gedeeld");
    ASSERT_TRUE(made.has_value()) << made.error().describe();
    folder = made->item;
    // The core reads new content from its own temporary directory, as the extension's writer hands it a clone.
    const auto content = a.layout.app_temp() / "brief.txt";
    std::ofstream(content) << text;
    const auto file = core_a->create_file_item(folder->id, "brief.txt", content.string(), false);
    ASSERT_TRUE(file.has_value()) << file.error().describe();
    ASSERT_TRUE(core_a->sync_all().has_value());
    ASSERT_EQ(core_a->unsent_count().value_or(1), 0u);
  }
  std::fflush(stdout);

  // A shares the folder with B: the folder becomes a unit of its own, then B's check code is confirmed.
  const auto unit = core_a->make_shareable(folder->id);
  ASSERT_TRUE(unit.has_value()) << unit.error().describe();
  ASSERT_TRUE(core_a->sync_all().has_value());
  auto asked = core_a->share(*unit, email_b, kern::records::Role::Edit, "");
  ASSERT_FALSE(asked.has_value());
  const auto* confirmation = asked.error().core() ? asked.error().core()->get_if<kern::error::CoreError::NeedsConfirmation>()
                                                  : nullptr;
  ASSERT_NE(confirmation, nullptr) << asked.error().describe();
  const auto shared = core_a->share(*unit, email_b, kern::records::Role::Edit, confirmation->fingerprint);
  ASSERT_TRUE(shared.has_value()) << shared.error().describe();

  // B sees the invitation, accepts its sharer's check code, and reads the file.
  auto core_b = b.open_core();
  ASSERT_NE(core_b, nullptr);
  std::optional<std::string> fingerprint;
  for (int round = 0; round < 20 && !fingerprint; ++round) {
    ASSERT_TRUE(core_b->sync_all().has_value());
    const auto status = core_b->folder_status(*unit);
    if (status) {
      if (const auto* blocked = std::get_if<kern::records::CoreFolderStatus::Blocked>(&status->value)) {
        fingerprint = blocked->fingerprint;
      }
    }
    if (!fingerprint) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(fingerprint.has_value()) << "B never saw the invitation";
  const auto accepted = core_b->confirm_owner(*unit, *fingerprint);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().describe();
  std::optional<kern::records::CoreItem> arrived;
  for (int round = 0; round < 20 && !arrived; ++round) {
    ASSERT_TRUE(core_b->sync_all().has_value());
    const auto b_root = core_b->root_item();
    ASSERT_TRUE(b_root && b_root->has_value());
    if (auto mount = child_named(*core_b, (*b_root)->id, "Gedeeld")) arrived = child_named(*core_b, mount->id, "brief.txt");
    if (!arrived) std::this_thread::sleep_for(250ms);
  }
  ASSERT_TRUE(arrived.has_value()) << "the shared folder or its file did not reach B";
  const auto fetched = b.layout.app_temp() / "gelezen.txt";  // fetched into the core's temporary directory
  const auto never = kern::cancel::CancelToken::create();
  auto read = core_b->fetch_content(arrived->id, std::nullopt, fetched.string(), *never, nullptr);
  ASSERT_TRUE(read.has_value()) << read.error().describe();
  std::ifstream in(fetched);
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), text);
  // Nobody threw anything away: sharing the folder left nothing in A's trash to bring back as a second copy.
  ASSERT_TRUE(core_a->sync_all().has_value());
  const auto trashed = core_a->trash_all();
  ASSERT_TRUE(trashed.has_value());
  EXPECT_TRUE(trashed->empty()) << trashed->size() << " items in A's trash after sharing, the first "
                                << (trashed->empty() ? "" : trashed->front().name);

  // Through B's mounted folder, as B's file manager shows it: each listing lets B's extension catch up.
  if (!device_b || why_not_mounted) return;
  const auto key_b = b.keychain_load();
  ASSERT_TRUE(key_b && key_b->has_value()) << "B's key is not in its keychain";
  MountedFolder mounted_b(*device_b);
  if (const auto why = mounted_b.start(**key_b)) {
    std::printf("B's folder does not mount here (%s): B read the file through its core only\n", why->c_str());
    return;
  }
  std::printf("B reads A's file through its mounted folder %s\n", mounted_b.path().c_str());
  std::fflush(stdout);
  const auto read_through = [&]() -> std::optional<std::string> {
    std::error_code failed;
    for (const auto& listed : {mounted_b.path(), mounted_b.path() / "Gedeeld"}) {
      for (auto it = fs::directory_iterator(listed, failed); !failed && it != fs::directory_iterator(); it.increment(failed)) {
      }
      if (failed) return std::nullopt;
    }
    std::ifstream file(mounted_b.path() / "Gedeeld" / "brief.txt");
    if (!file) return std::nullopt;
    std::stringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
  };
  std::optional<std::string> shown;
  for (int round = 0; round < 120 && shown != text; ++round) {
    ASSERT_TRUE(core_b->sync_all().has_value());
    shown = read_through();
    if (shown != text) std::this_thread::sleep_for(250ms);
  }
  EXPECT_EQ(shown, std::optional<std::string>(text)) << "B's mounted folder never showed A's file";
}

}  // namespace
}  // namespace kestrove::app::account

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication application(argc, argv);
  kestrove::app::ui::install_fonts();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
