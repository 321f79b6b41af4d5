// A folder shared read-only with a second account, on the loopback server, both accounts with the real core: the
// member's extension (its object, our host, the bridge, the member's core; the app not running) refuses a new
// file in the shared folder with the cannot-synchronize error, tells the app and remembers the unit in
// "geweigerde-mappen.json"; once the owner gives the member edit rights, the host asks again and the file lands
// at the owner's.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "fakes/bridge_fakes.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/appshared/requests/requests.h"
#include "kestrove/fileprovider/bridge/core_bridge.h"
#include "kestrove/fileprovider/extension/extension.h"
#include "kestrove/kern/account/enrollment.h"
#include "kestrove/kern/account/login.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/provider/contract.h"
#include "kestrove/platform/provider/host.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove_ffi_account_fixture.h"

namespace kestrove::fileprovider::writer {
namespace {

namespace records = kern::records;
using records::SecretText;

constexpr const char* kMember = "bea@example.test";

std::shared_ptr<kern::synccore::SyncCore> open_core(const std::string& home, const records::Secret& kek,
                                                    const std::string& temp) {
  std::filesystem::create_directories(temp);
  auto opened = kern::synccore::SyncCore::open(
      records::CoreConfig{home, home + "/toestand.sqlite", temp, kek.clone(), "app", false, ""});
  if (!opened) {
    ADD_FAILURE() << opened.error().describe();
    return nullptr;
  }
  return *opened;
}

std::optional<records::CoreItem> child(kern::synccore::SyncCore& core, const std::string& parent,
                                       const std::string& name) {
  auto listed = core.children(parent);
  if (!listed) return std::nullopt;
  for (const auto& item : *listed) {
    if (item.name == name) return item;
  }
  return std::nullopt;
}

class ReadOnlyShare : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = kestrove_test_account_new();
    ASSERT_NE(fixture_, nullptr);
    // The owner: the fixture's account, logged in on its first home.
    const std::string owner_home = kestrove_test_account_home(fixture_);
    auto login = kern::account::Login::begin(owner_home, kestrove_test_account_server(fixture_),
                                             kestrove_test_account_email(fixture_),
                                             SecretText::from_text(kestrove_test_account_password(fixture_)), "Laptop");
    ASSERT_TRUE(login) << login.error().describe();
    auto session = (*login)->finish_totp(SecretText::from_text(kestrove_test_account_code(fixture_)), std::nullopt);
    ASSERT_TRUE(session) << session.error().describe();
    owner_ = open_core(owner_home, session->kek, owner_home + "/tmp");
    ASSERT_NE(owner_, nullptr);
    // The member: a new account by invitation, on the other home.
    const SecretText link = SecretText::from_text("https://kestrove.nl/uitnodiging#" +
                                                  std::string(kestrove_test_account_invite(fixture_, kMember)));
    auto enrollment = kern::account::Enrollment::accept(kestrove_test_account_server(fixture_), link,
                                                        SecretText::from_text("een-lang-wachtwoord"));
    ASSERT_TRUE(enrollment) << enrollment.error().describe();
    auto setup = (*enrollment)->totp_start();
    ASSERT_TRUE(setup) << setup.error().describe();
    const std::string code = kestrove_test_account_code_for(fixture_, std::string(setup->text()).c_str());
    member_home_ = kestrove_test_account_other_home(fixture_);
    auto member_session = (*enrollment)->totp_finish(member_home_, SecretText::from_text(code), "app", "Desktop");
    ASSERT_TRUE(member_session) << member_session.error().describe();
    member_kek_ = std::make_shared<records::Secret>(member_session->kek.clone());
    member_id_ = member_session->user_id;
  }
  void TearDown() override {
    if (extension_) (void)extension_->drop_core(std::chrono::seconds(30));
    bridge_.reset();
    host_.reset();
    extension_.reset();
    owner_.reset();
    if (fixture_ != nullptr) kestrove_test_account_free(fixture_);
  }
  // The member's extension as its process runs it, over the member's core opened in the host's temporary
  // directory; the app is not running.
  void start_member_extension() {
    bridge_ = std::make_shared<bridge::CoreBridge>(bridge::BridgeEnv{
        .clock = clock_,
        .open = [this](const std::filesystem::path& temp) -> bridge::CoreResult<std::shared_ptr<bridge::BridgeCore>> {
          auto opened = kern::synccore::SyncCore::open(records::CoreConfig{
              member_home_, member_home_ + "/toestand.sqlite", temp.string(), member_kek_->clone(), "extensie", false, ""});
          if (!opened) return std::unexpected(bridge::core_error_of(opened.error()));
          return bridge::bridge_core_over(std::move(*opened));
        },
        .app_running = [] { return false; },
        .signals = &signals_,
        .container = dir_.path(),
    });
    extension_ = std::make_shared<extension::FileProviderExtension>(bridge_);
    auto made = platform::provider::Host::open({.replica_dir = dir_.path() / "replica", .container = dir_.path(),
                                                .visible_root = "/home/bea/Kestrove", .clock = &clock_,
                                                .answer_wait = std::chrono::milliseconds(60'000)},
                                               extension_);
    ASSERT_TRUE(made) << made.error().description;
    host_ = std::move(*made);
    extension_->start(*host_);
  }
  // The shared folder in the owner's root (a unit of its own: its item is the mount) and the names in it.
  std::optional<std::string> owner_folder() {
    auto root = owner_->root_item();
    if (!root || !*root) return std::nullopt;
    auto folder = child(*owner_, (**root).id, "Gedeeld");
    if (!folder) return std::nullopt;
    return folder->id;
  }
  std::vector<std::string> owner_files() {
    std::vector<std::string> names;
    auto folder = owner_folder();
    if (!folder) return names;
    for (const auto& item : owner_->children(*folder).value_or(std::vector<records::CoreItem>{})) {
      names.push_back(item.name);
    }
    std::ranges::sort(names);
    return names;
  }
  // Steps the member's host, with its clock moved on past every pause, until `done` holds or the rounds run out.
  template <class Done>
  bool step_until(Done done, int rounds = 300) {
    for (int i = 0; i < rounds; ++i) {
      if (host_) host_->run_until_idle();
      if (done()) return true;
      clock_.advance(std::chrono::seconds(61));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return done();
  }

  KestroveTestAccount* fixture_ = nullptr;
  test::TempDir dir_{"read-only-share"};
  platform::clock::FakeClock clock_;
  bridge::fakes::RecordingSignals signals_;
  std::shared_ptr<kern::synccore::SyncCore> owner_;
  std::string member_home_;
  std::shared_ptr<records::Secret> member_kek_;
  std::string member_id_;
  std::shared_ptr<bridge::CoreBridge> bridge_;
  std::shared_ptr<extension::FileProviderExtension> extension_;
  std::unique_ptr<platform::provider::Host> host_;
};

TEST_F(ReadOnlyShare, AFileRefusedForAViewerLandsOnceTheOwnerGivesEditRights) {
  // The owner makes "Gedeeld" a unit of its own with a file in it and shares it with the member, to view.
  ASSERT_TRUE(owner_->sync_all());
  auto root = owner_->root_item();
  ASSERT_TRUE(root && *root);
  auto made = owner_->create_folder_item((**root).id, "Gedeeld");
  ASSERT_TRUE(made) << made.error().describe();
  ASSERT_TRUE(owner_->sync_all());
  auto unit = owner_->make_shareable(made->item.id);
  ASSERT_TRUE(unit) << unit.error().describe();
  ASSERT_TRUE(owner_->sync_all());
  {
    // Content the core may read: in its temporary directory.
    const auto content = std::filesystem::path(kestrove_test_account_home(fixture_)) / "tmp" / "van-ana.txt";
    std::ofstream(content) << "van ana";
    auto folder = owner_folder();
    ASSERT_TRUE(folder);
    auto put = owner_->create_file_item(*folder, "van-ana.txt", content.string(), false);
    ASSERT_TRUE(put) << put.error().describe();
    ASSERT_TRUE(owner_->sync_all());
  }
  auto contact = owner_->contact_fingerprint(kMember);
  ASSERT_TRUE(contact) << contact.error().describe();
  auto shared = owner_->share(*unit, kMember, records::Role::View, contact->fingerprint);
  ASSERT_TRUE(shared) << shared.error().describe();

  // The member confirms the owner's keys, as the invitation asks; the folder is then in the member's tree,
  // read-only, and the member's host lists it.
  {
    auto member = open_core(member_home_, *member_kek_, member_home_ + "/tmp-app");
    ASSERT_NE(member, nullptr);
    ASSERT_TRUE(member->sync_all());
    auto owner_key = member->contact_fingerprint(kestrove_test_account_email(fixture_));
    ASSERT_TRUE(owner_key) << owner_key.error().describe();
    auto confirmed = member->confirm_owner(*unit, owner_key->fingerprint);
    ASSERT_TRUE(confirmed) << confirmed.error().describe();
    // The next sync puts the unit in the member's tree.
    ASSERT_TRUE(step_until([&] {
      (void)member->sync_all();
      auto mroot = member->root_item();
      return mroot && *mroot && child(*member, (**mroot).id, "Gedeeld").has_value();
    }, 20)) << "the shared folder never reached the member's tree";
    auto read_only = member->folder_read_only(*unit);
    ASSERT_TRUE(read_only) << read_only.error().describe();
    ASSERT_TRUE(*read_only);
  }
  start_member_extension();
  // As a user opens it: the root listed, then the folder.
  ASSERT_TRUE(step_until([&] {
    (void)host_->signal_enumerator(platform::provider::kWorkingSet);
    (void)host_->signal_enumerator(platform::provider::kRootContainer);
    (void)host_->enumerate_folder(platform::provider::kRootNode);
    auto folder = host_->lookup(platform::provider::kRootNode, "Gedeeld");
    if (folder && *folder) (void)host_->enumerate_folder((*folder)->node);
    auto names = host_->list("Gedeeld");
    return names && std::ranges::find(*names, "van-ana.txt") != names->end();
  })) << "the member's host never listed the shared folder: " << (host_->list("") ? ::testing::PrintToString(*host_->list("")) : host_->list("").error().description)
        << " / " << ::testing::PrintToString(host_->list("Gedeeld").value_or(std::vector<std::string>{"(none)"}));
  const auto requests = appshared::container::PathLayout(dir_.path()).requests();
  (void)appshared::requests::drain(requests, clock_.wall_now());

  // The member makes a file in the shared folder: refused, parked with cannot-synchronize, the app told, the
  // unit remembered; nothing reaches the owner.
  ASSERT_TRUE(host_->create_file("Gedeeld/van-bea.txt", "van bea"));
  auto parked = [&] {
    auto waiting = host_->pending();
    return waiting && waiting->size() == 1 && (*waiting)[0].path == "Gedeeld/van-bea.txt" && (*waiting)[0].parked &&
           (*waiting)[0].parked->code == platform::provider::code::kCannotSynchronize;
  };
  ASSERT_TRUE(step_until(parked, 50)) << "the create was not parked as cannot-synchronize";
  const auto notices = appshared::requests::drain(requests, clock_.wall_now());
  EXPECT_NE(std::ranges::find(notices, appshared::requests::FinderRequest{appshared::requests::Notice{
                                           appshared::requests::ExtensionNotice::ReadOnlyRefused}}),
            notices.end());
  std::ifstream remembered(dir_.path() / bridge::kRefusedUnitsFile);
  const std::string refused((std::istreambuf_iterator<char>(remembered)), std::istreambuf_iterator<char>());
  EXPECT_NE(refused.find(*unit), std::string::npos) << refused;
  ASSERT_TRUE(owner_->sync_all());
  EXPECT_EQ(owner_files(), std::vector<std::string>{"van-ana.txt"});

  // The owner gives the member edit rights (the core has no change of role: the member leaves and is shared with
  // again, to edit). The member's extension learns it at a pull, lets the unit go, the host asks again, and the
  // file lands at the owner's, once.
  auto removed = owner_->unshare(*unit, member_id_);
  ASSERT_TRUE(removed) << removed.error().describe();
  auto again = owner_->share(*unit, kMember, records::Role::Edit, contact->fingerprint);
  ASSERT_TRUE(again) << again.error().describe();
  ASSERT_TRUE(step_until([&] {
    (void)host_->signal_enumerator(platform::provider::kWorkingSet);
    if (!owner_->sync_all()) return false;
    return owner_files().size() > 1;
  })) << "the member's file never reached the owner";
  EXPECT_EQ(owner_files(), (std::vector<std::string>{"van-ana.txt", "van-bea.txt"}));
  ASSERT_TRUE(step_until([&] {
    auto waiting = host_->pending();
    return waiting && waiting->empty();
  }, 50)) << "the member's host still holds the change";
}

}  // namespace
}  // namespace kestrove::fileprovider::writer
