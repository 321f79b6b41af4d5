// One account on the loopback server, signed in on test devices the way the app leaves a device signed in: the
// profile and its state database under the device's container, the key-encryption key in the device's own
// keyring under the keychain item both programs read. An extension process started on the device then opens
// that core by itself. The server runs in the test process; each device logs in as a device of its own.
//
// `ExtensionProcess` is the real `kestrove-fileprovider` on a device (its folder mounted in the device's home),
// started and killed (SIGKILL) by the test; its log lines go to a file of the device, shown when the test fails.
#pragma once

#include <signal.h>
#include <sys/xattr.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <expected>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "kestrove/appshared/account/keychain.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/fileprovider/control/mount.h"
#include "kestrove/fileprovider/control/process.h"
#include "kestrove/kern/account/enrollment.h"
#include "kestrove/kern/account/login.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/platform/fuse/front.h"
#include "kestrove/platform/provider/domain_service.h"
#include "kestrove/platform/keychain/secret_store.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove_ffi_account_fixture.h"
#include "fuse/device.h"
#include "provider/two_devices.h"

namespace kestrove::fileprovider::testing {

class SignedInAccount {
 public:
  SignedInAccount() : fixture_(kestrove_test_account_new()) {}
  ~SignedInAccount() {
    if (fixture_ != nullptr) kestrove_test_account_free(fixture_);
  }
  SignedInAccount(const SignedInAccount&) = delete;
  SignedInAccount& operator=(const SignedInAccount&) = delete;

  bool ready() const { return fixture_ != nullptr; }
  KestroveTestAccount* fixture() const { return fixture_; }

  // Logs the account in on `device` as `device_name`: the device's key-encryption key, or what failed.
  std::expected<std::shared_ptr<kern::records::Secret>, std::string> sign_in(
      const platform::provider::testing::TestDevice& device, const std::string& device_name) {
    if (fixture_ == nullptr) return std::unexpected("the account fixture could not be made");
    const appshared::container::PathLayout layout(device.container());
    if (!layout.ensure()) return std::unexpected("the device's container could not be made");
    auto login = kern::account::Login::begin(layout.home().string(), kestrove_test_account_server(fixture_),
                                             kestrove_test_account_email(fixture_),
                                             kern::records::SecretText::from_text(kestrove_test_account_password(fixture_)),
                                             device_name);
    if (!login) return std::unexpected("login: " + login.error().describe());
    auto session = (*login)->finish_totp(kern::records::SecretText::from_text(kestrove_test_account_code(fixture_)),
                                         std::nullopt);
    if (!session) return std::unexpected("second factor: " + session.error().describe());
    platform::provider::testing::TestDevice::Inside inside(device);
    auto store = platform::keychain::make_secret_service_store(std::string(appshared::account::kService));
    if (!store->save(appshared::account::kKekAccount, session->kek.view())) {
      return std::unexpected("the device's keyring refused the key");
    }
    return std::make_shared<kern::records::Secret>(session->kek.clone());
  }

 private:
  KestroveTestAccount* fixture_;
};

// The device's core opened in the test process, as the app opens it (label "app"), for what the test does on the
// device outside its synced folder; nothing when it does not open.
inline std::shared_ptr<kern::synccore::SyncCore> open_app_core(const platform::provider::testing::TestDevice& device,
                                                               const kern::records::Secret& kek) {
  const appshared::container::PathLayout layout(device.container());
  auto opened = kern::synccore::SyncCore::open(kern::records::CoreConfig{
      layout.home().string(), layout.db().string(), layout.app_temp().string(), kek.clone(), "app", false, ""});
  if (!opened) {
    ADD_FAILURE() << "the device's core: " << opened.error().describe();
    return nullptr;
  }
  return *opened;
}

// A folder `name` in the account's root that is a unit of its own (as sharing makes it), pushed; the unit's id,
// or nothing (the failure recorded).
inline std::optional<std::string> make_unit_folder(kern::synccore::SyncCore& core, const std::string& name) {
  auto synced = core.sync_all();
  auto root = core.root_item();
  if (!synced || !root || !*root) {
    ADD_FAILURE() << "no root after the first sync";
    return std::nullopt;
  }
  auto made = core.create_folder_item((**root).id, name);
  if (!made) {
    ADD_FAILURE() << "create: " << made.error().describe();
    return std::nullopt;
  }
  if (auto pushed = core.sync_all(); !pushed) {
    ADD_FAILURE() << "push: " << pushed.error().describe();
    return std::nullopt;
  }
  auto unit = core.make_shareable(made->item.id);
  if (!unit) {
    ADD_FAILURE() << "make shareable: " << unit.error().describe();
    return std::nullopt;
  }
  if (auto pushed = core.sync_all(); !pushed) {
    ADD_FAILURE() << "push: " << pushed.error().describe();
    return std::nullopt;
  }
  return *unit;
}

// A second account, made by `owner`'s invitation for `email`, signed in on `device` as the app leaves it (the
// key-encryption key in the device's keyring): that key, or what failed.
inline std::expected<std::shared_ptr<kern::records::Secret>, std::string> invited_account(
    SignedInAccount& owner, const platform::provider::testing::TestDevice& device, const std::string& email) {
  namespace records = kern::records;
  const appshared::container::PathLayout layout(device.container());
  if (!layout.ensure()) return std::unexpected("the device's container could not be made");
  auto* fixture = owner.fixture();
  const auto link = records::SecretText::from_text("https://kestrove.nl/uitnodiging#" +
                                                   std::string(kestrove_test_account_invite(fixture, email.c_str())));
  auto enrollment = kern::account::Enrollment::accept(kestrove_test_account_server(fixture), link,
                                                      records::SecretText::from_text("een-lang-wachtwoord"));
  if (!enrollment) return std::unexpected("enrollment: " + enrollment.error().describe());
  auto setup = (*enrollment)->totp_start();
  if (!setup) return std::unexpected("second factor: " + setup.error().describe());
  const std::string code = kestrove_test_account_code_for(fixture, std::string(setup->text()).c_str());
  auto session = (*enrollment)->totp_finish(layout.home().string(), records::SecretText::from_text(code), "app",
                                            "Telefoon");
  if (!session) return std::unexpected("sign-up: " + session.error().describe());
  auto kek = std::make_shared<records::Secret>(session->kek.clone());
  platform::provider::testing::TestDevice::Inside inside(device);
  auto store = platform::keychain::make_secret_service_store(std::string(appshared::account::kService));
  if (!store->save(appshared::account::kKekAccount, kek->view())) {
    return std::unexpected("the device's keyring refused the key");
  }
  return kek;
}

// The owner shares `unit` with the account of `email` as editor, and the member's core confirms the owner's
// keys and takes it (the failure recorded).
inline void share_as_editor(kern::synccore::SyncCore& owner, const std::string& owner_email, const std::string& unit,
                            kern::synccore::SyncCore& member, const std::string& email) {
  auto contact = owner.contact_fingerprint(email);
  ASSERT_TRUE(contact) << contact.error().describe();
  auto shared = owner.share(unit, email, kern::records::Role::Edit, contact->fingerprint);
  ASSERT_TRUE(shared) << shared.error().describe();
  ASSERT_TRUE(member.sync_all());
  auto owner_key = member.contact_fingerprint(owner_email);
  ASSERT_TRUE(owner_key) << owner_key.error().describe();
  auto confirmed = member.confirm_owner(unit, owner_key->fingerprint);
  ASSERT_TRUE(confirmed) << confirmed.error().describe();
  (void)member.sync_all();
}

// Whether `path` shows in `folder` as a user finds it: `ls` of the folder, then of each folder down to the
// path's last name (each listing is also what makes that device's extension pull).
inline bool sees(platform::fuse::testing::Folder& folder, const std::string& path) {
  std::string at;
  for (std::size_t from = 0;;) {
    const auto slash = path.find('/', from);
    const auto name = path.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    const auto names = folder.list(at);
    if (!names || std::find(names->begin(), names->end(), name) == names->end()) return false;
    if (slash == std::string::npos) return true;
    at = path.substr(0, slash);
    from = slash + 1;
  }
}

// Why extension processes with their folders mounted cannot run here, or nothing.
inline std::optional<std::string> why_no_processes() {
  kestrove::test::TempDir scratch("fp-probe");
  if (auto why = platform::fuse::why_no_mount(scratch.path())) return "FUSE does not mount here: " + *why;
  return std::nullopt;
}

struct ExtensionProcess {
  const platform::provider::testing::TestDevice& device;
  std::optional<pid_t> pid;

  explicit ExtensionProcess(const platform::provider::testing::TestDevice& d) : device(d) {}
  ExtensionProcess(const ExtensionProcess&) = delete;
  ExtensionProcess& operator=(const ExtensionProcess&) = delete;

  std::filesystem::path folder() const { return device.home() / "Kestrove"; }
  std::filesystem::path log() const { return device.container().parent_path() / "extensie.log"; }
  platform::provider::DomainClient client() const {
    return platform::provider::DomainClient(device.runtime_dir() / "kestrove" / platform::provider::kControlSocket,
                                            std::string(control::kExtensionVersion));
  }
  // The command line that starts the process with its log lines going to log().
  std::vector<std::string> command() const {
    return {"sh", "-c", "exec \"$0\" 2>>\"$1\"", KESTROVE_FILEPROVIDER_PROGRAM, log().string()};
  }
  bool mounted() const { return platform::fuse::testing::sh("mountpoint -q " + platform::fuse::testing::quoted(folder())) == 0; }
  // Starts the process (with the registry written first, unless the test put its own there) and waits until it
  // answers on its socket and its folder is mounted.
  bool start(bool write_registry = true) {
    using namespace std::chrono_literals;
    namespace fuse = platform::fuse::testing;
    if (write_registry && !platform::provider::save_registry(device.container(), {{"kestrove", "Kestrove", true}})) {
      return false;
    }
    pid = device.spawn(command());
    return pid && fuse::eventually([&] { return client().running_version().has_value(); }, 10s) &&
           fuse::eventually([&] { return mounted(); }, 10s);
  }
  void kill() {
    if (pid) ::kill(*pid, SIGKILL);
    if (pid) ::waitpid(*pid, nullptr, 0);
    pid.reset();
  }
  // Once the mount has gone (the killed process's watchdog takes it away), its mount point is an ordinary
  // folder again, so that the test's folders can be removed.
  void release_folder() const {
    using namespace std::chrono_literals;
    (void)platform::fuse::testing::eventually([&] { return !mounted(); }, 5s);
    control::release_mount_point(folder());
  }
  ~ExtensionProcess() {
    kill();
    release_folder();
    if (::testing::Test::HasFailure()) {
      std::printf("-- the log of %s's extension:\n", device.name().c_str());
      std::fflush(stdout);
      (void)platform::fuse::testing::sh("tail -n 60 " + platform::fuse::testing::quoted(log()));
    }
  }
};

// Whether A's process hands a change over: after a file made in its folder, nothing waits any more.
inline bool hands_changes_over(ExtensionProcess& a) {
  namespace fuse = platform::fuse::testing;
  if (fuse::sh("printf proef > " + fuse::quoted(a.folder() / "proef.txt")) != 0) return false;
  auto stable = a.client().wait_for_stabilization(std::chrono::seconds(15));
  return stable && *stable;
}

inline std::string random_bytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::mt19937 rng(seed);
  for (auto& c : bytes) c = static_cast<char>(rng());
  return bytes;
}

inline std::string attribute(const std::filesystem::path& path, const char* name) {
  char value[256] = {};
  const auto size = ::getxattr(path.c_str(), name, value, sizeof value);
  return std::string(value, size > 0 ? static_cast<std::size_t>(size) : 0);
}

// Two signed-in devices with their extension processes running and A's handing its changes over.
class TwoSignedInDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = why_no_processes()) GTEST_SKIP() << *why;
    if (!devices_.ready()) GTEST_SKIP() << devices_.why();
    ASSERT_TRUE(account_.ready());
    auto on_a = account_.sign_in(devices_.first, "Laptop");
    ASSERT_TRUE(on_a) << on_a.error();
    a_kek_ = *on_a;
    auto on_b = account_.sign_in(devices_.second, "Desktop");
    ASSERT_TRUE(on_b) << on_b.error();
  }
  void start_both() {
    ASSERT_TRUE(a_.start());
    ASSERT_TRUE(b_.start());
    ASSERT_TRUE(hands_changes_over(a_)) << "A's process did not hand a new file over to its core";
  }

  platform::provider::testing::TwoDevices devices_;
  SignedInAccount account_;
  std::shared_ptr<kern::records::Secret> a_kek_;
  ExtensionProcess a_{devices_.first};
  ExtensionProcess b_{devices_.second};
  platform::fuse::testing::MountedFolder on_a_{a_.folder()};
  platform::fuse::testing::MountedFolder on_b_{b_.folder()};
};

// The same, with a folder "Gedeeld" in A's root that is a unit of its own (as sharing makes it), made before the
// processes start.
class TwoSignedInDevicesWithAUnit : public TwoSignedInDevices {
 protected:
  void SetUp() override {
    TwoSignedInDevices::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    auto core = open_app_core(devices_.first, *a_kek_);
    ASSERT_NE(core, nullptr);
    unit_ = make_unit_folder(*core, "Gedeeld");
    ASSERT_TRUE(unit_);
  }

  std::optional<std::string> unit_;
};

}  // namespace kestrove::fileprovider::testing
