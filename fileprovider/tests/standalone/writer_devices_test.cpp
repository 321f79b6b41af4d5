// Two devices of one account on the loopback server, each with the real core: a file the user makes in A's
// synced folder goes from our host to A's extension object, through its change requests and writer into A's
// core; the app is not running, so the extension posts "werk" and its own push loop sends it; device B sees
// it with A's bytes. A name never synced stays on A.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>

#include "fakes/bridge_fakes.h"
#include "kestrove/fileprovider/extension/extension.h"
#include "kestrove/platform/provider/host.h"
#include "kestrove/platform/provider/scripted_front.h"
#include "kestrove/fileprovider/bridge/core_bridge.h"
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
    // A's extension over A's core, which the bridge opens in the host's temporary directory. The app runs
    // nowhere: the extension pushes itself.
    bridge_ = std::make_shared<bridge::CoreBridge>(bridge::BridgeEnv{
        .clock = clock_,
        .open = [this](const std::filesystem::path&) -> bridge::CoreResult<std::shared_ptr<bridge::BridgeCore>> {
          if (!a_.core) return std::unexpected(kern::error::CoreError::internal("not yet"));
          return bridge::bridge_core_over(a_.core);
        },
        .app_running = [] { return false; },
        .signals = &signals_,
        .container = dir_.path(),
    });
    extension_ = std::make_shared<extension::FileProviderExtension>(bridge_);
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
    if (extension_) {
      EXPECT_TRUE(extension_->drop_core(std::chrono::seconds(10)));
    }
    extension_.reset();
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
  bridge::fakes::RecordingSignals signals_;
  Device a_;
  Device b_;
  std::shared_ptr<bridge::CoreBridge> bridge_;
  std::shared_ptr<extension::FileProviderExtension> extension_;
  std::unique_ptr<platform::provider::Host> host_;
};

TEST_F(TwoDevices, ANewFileInAsFolderReachesBAndAnExcludedNameStaysOnA) {
  // The first full sync brings each device its root.
  ASSERT_TRUE(a_.core->sync_all()) << "A's first sync";
  ASSERT_TRUE(root_of(*a_.core));
  extension_->start(*host_);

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

  // A's extension pushed what was queued through its own push loop; B syncs until it sees the file.
  std::vector<std::string> seen;
  for (int i = 0; i < 200 && seen.empty(); ++i) {
    auto pulled = b_.core->sync_all();
    ASSERT_TRUE(pulled) << pulled.error().describe();
    seen = names_under_root(*b_.core);
    if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(seen, std::vector<std::string>{"van-a.txt"});
  // Nothing waits in A's core any more: the extension's push sent it.
  auto left = a_.core->pending_ops(std::nullopt);
  ASSERT_TRUE(left);
  EXPECT_TRUE(std::ranges::none_of(*left, [](const auto& op) {
    return op.state == records::CoreOpState::Queued || op.state == records::CoreOpState::Uploading;
  }));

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
