// Two devices of one account on the loopback server, each with the real core: a file the user makes in A's
// synced folder goes from our host through the change requests and the writer into A's core, is pushed, and
// device B sees it with A's bytes; a name never synced stays on A. (The extension process and its push loop
// are left out: the test pushes with A's core itself, as the extension's push loop does.)
#include <gtest/gtest.h>

#include <fstream>
#include <memory>

#include "fakes/bridge_fakes.h"
#include "fakes/changes_extension.h"
#include "kestrove/fileprovider/changes/change_requests.h"
#include "kestrove/platform/provider/host.h"
#include "kestrove/platform/provider/scripted_front.h"
#include "kestrove/fileprovider/bridge/core_bridge.h"
#include "kestrove/fileprovider/writer/kern_writer_core.h"
#include "kestrove/fileprovider/writer/writer.h"
#include "kestrove/kern/account/login.h"
#include "kestrove/kern/cancel/cancel_token.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove_ffi_account_fixture.h"

namespace kestrove::fileprovider::writer {
namespace {

namespace records = kern::records;
using records::SecretText;

struct Device {
  std::string home;
  std::string temp;
  std::shared_ptr<kern::synccore::SyncCore> core;
};

class TwoDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = kestrove_test_account_new();
    ASSERT_NE(fixture_, nullptr);
    // A's host of the synced folder; A's core works in the host's temporary directory, as the bridge opens it.
    auto opened = platform::provider::Host::open({.replica_dir = dir_.path() / "replica", .container = dir_.path(),
                                                  .visible_root = "/home/u/Kestrove", .clock = &clock_,
                                                  .answer_wait = std::chrono::milliseconds(30'000)},
                                                 extension_);
    ASSERT_TRUE(opened) << opened.error().description;
    host_ = std::move(*opened);
    a_ = log_in(kestrove_test_account_home(fixture_), "Laptop", *host_->temporary_directory());
    b_ = log_in(kestrove_test_account_other_home(fixture_), "Desktop",
                std::filesystem::path(kestrove_test_account_other_home(fixture_)) / "tmp");
    ASSERT_TRUE(a_.core && b_.core);
  }
  void TearDown() override {
    host_.reset();
    requests_.reset();
    writer_.reset();
    bridge_.reset();
    a_.core.reset();
    b_.core.reset();
    if (fixture_ != nullptr) kestrove_test_account_free(fixture_);
  }
  Device log_in(const std::string& home, const std::string& name, const std::filesystem::path& temp_dir) {
    auto login = kern::account::Login::begin(home, kestrove_test_account_server(fixture_),
                                             kestrove_test_account_email(fixture_),
                                             SecretText::from_text(kestrove_test_account_password(fixture_)), name);
    if (!login) {
      ADD_FAILURE() << login.error().describe();
      return {};
    }
    auto session = (*login)->finish_totp(SecretText::from_text(kestrove_test_account_code(fixture_)), std::nullopt);
    if (!session) {
      ADD_FAILURE() << session.error().describe();
      return {};
    }
    const std::string temp = temp_dir.string();
    std::filesystem::create_directories(temp);
    auto opened = kern::synccore::SyncCore::open(records::CoreConfig{home, home + "/toestand.sqlite", temp,
                                                                     std::move(session->kek), "extensie", false, ""});
    if (!opened) {
      ADD_FAILURE() << opened.error().describe();
      return {};
    }
    return {home, temp, *opened};
  }
  // A's writer, over A's core, its clones in A's core's temporary directory.
  void make_writer() {
    auto core = std::make_shared<KernWriterCore>(a_.core);
    bridge_ = std::make_unique<bridge::CoreBridge>(bridge::BridgeEnv{
        .clock = clock_,
        .open = [this](const std::filesystem::path&) -> CoreResult<std::shared_ptr<bridge::BridgeCore>> {
          return bridge_core_;
        },
        .app_running = [] { return true; },
        .signals = &signals_,
        .container = dir_.path(),
    });
    writer_ = std::make_unique<Writer>(WriterEnv{
        .bridge = *bridge_,
        .core = [core]() -> CoreResult<std::shared_ptr<WriterCore>> { return core; },
        .clock = clock_,
        .container = dir_.path(),
        .add_pending_delete = {},
    });
    const std::filesystem::path temp = a_.temp;
    requests_ = std::make_unique<changes::ChangeRequests>(changes::ChangeEnv{
        .writer = *writer_,
        .bridge = *bridge_,
        .temp_dir = [temp]() -> std::optional<std::filesystem::path> { return temp; },
        .manager = [this]() -> platform::provider::Manager* { return host_.get(); },
    });
    extension_->requests = requests_.get();
  }
  static std::optional<records::CoreItem> root_of(kern::synccore::SyncCore& core) {
    auto root = core.root_item();
    if (!root || !root->has_value()) return std::nullopt;
    return **root;
  }
  static std::vector<std::string> names_under_root(kern::synccore::SyncCore& core) {
    std::vector<std::string> names;
    auto root = root_of(core);
    if (!root) return names;
    auto listed = core.children(root->id);
    if (listed) {
      for (const auto& item : *listed) names.push_back(item.name);
    }
    std::ranges::sort(names);
    return names;
  }

  KestroveTestAccount* fixture_ = nullptr;
  test::TempDir dir_{"writer-devices"};
  platform::clock::FakeClock clock_;
  std::shared_ptr<bridge::fakes::FakeCore> bridge_core_ = std::make_shared<bridge::fakes::FakeCore>(clock_);
  bridge::fakes::RecordingSignals signals_;
  Device a_;
  Device b_;
  std::unique_ptr<bridge::CoreBridge> bridge_;
  std::unique_ptr<Writer> writer_;
  std::unique_ptr<changes::ChangeRequests> requests_;
  std::shared_ptr<changes::fakes::ChangesOnlyExtension> extension_ =
      std::make_shared<changes::fakes::ChangesOnlyExtension>();
  std::unique_ptr<platform::provider::Host> host_;
};

TEST_F(TwoDevices, ANewFileInAsFolderReachesBAndAnExcludedNameStaysOnA) {
  // The first full sync brings each device its root.
  ASSERT_TRUE(a_.core->sync_all()) << "A's first sync";
  ASSERT_TRUE(root_of(*a_.core));
  make_writer();

  // The user makes two files in A's synced folder; the host hands them to the extension.
  const std::string content = "van apparaat A";
  platform::provider::ScriptedFront front(*host_);
  ASSERT_TRUE(front.run("maak van-a.txt " + content + "\nmaak .DS_Store rommel\nstap\n"));
  host_->run_until_idle();
  EXPECT_GE(signals_.count(appshared::requests::kWorkSignal), 1);
  auto waiting = host_->pending();
  ASSERT_TRUE(waiting);
  ASSERT_EQ(waiting->size(), 1U);  // the excluded file, parked here
  EXPECT_EQ((*waiting)[0].path, ".DS_Store");
  ASSERT_TRUE((*waiting)[0].parked);
  EXPECT_EQ((*waiting)[0].parked->code, platform::provider::code::kExcludedFromSync);

  // A pushes what is queued (the extension's push loop does this while the app is away); B syncs.
  auto pushed = a_.core->sync_all();
  ASSERT_TRUE(pushed) << pushed.error().describe();
  auto pulled = b_.core->sync_all();
  ASSERT_TRUE(pulled) << pulled.error().describe();
  EXPECT_EQ(names_under_root(*b_.core), std::vector<std::string>{"van-a.txt"});

  // B reads A's bytes.
  auto b_root = root_of(*b_.core);
  ASSERT_TRUE(b_root);
  auto listed = b_.core->children(b_root->id);
  ASSERT_TRUE(listed && listed->size() == 1);
  // Into B's core's temporary directory, where the host has its fetched files.
  const auto target = std::filesystem::path(b_.temp) / "op-b.txt";
  auto token = kern::cancel::CancelToken::create();
  auto fetched = b_.core->fetch_content((*listed)[0].id, std::nullopt, target.string(), *token, nullptr);
  ASSERT_TRUE(fetched) << fetched.error().describe();
  std::ifstream in(target, std::ios::binary);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, content);
}

}  // namespace
}  // namespace kestrove::fileprovider::writer
