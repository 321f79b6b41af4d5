// Two devices of one account on the loopback server, each with the real core: a file the user makes in A's
// synced folder goes from our host to A's extension object, through its change requests and writer into A's
// core; the app is not running, so the extension posts "werk" and its own push loop sends it; device B sees
// it with A's bytes. A name never synced stays on A.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <random>
#include <span>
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
  std::shared_ptr<records::Secret> kek;  // to open the profile again
};

// Device A's extension as its process runs it: the bridge opening A's core (in the host's temporary
// directory), the extension object, and the host over the replica in `dir`. The app is not running.
struct AExtension {
  platform::clock::FakeClock clock;
  std::shared_ptr<bridge::CoreBridge> bridge;
  std::shared_ptr<extension::FileProviderExtension> ext;
  std::unique_ptr<platform::provider::Host> host;

  bool open(const std::string& home, const records::Secret& kek, const std::filesystem::path& dir) {
    bridge = std::make_shared<bridge::CoreBridge>(bridge::BridgeEnv{
        .clock = clock,
        .open = [home, kek = std::make_shared<records::Secret>(kek.clone())](const std::filesystem::path& temp)
            -> bridge::CoreResult<std::shared_ptr<bridge::BridgeCore>> {
          auto opened = kern::synccore::SyncCore::open(
              records::CoreConfig{home, home + "/toestand.sqlite", temp.string(), kek->clone(), "extensie", false, ""});
          if (!opened) return std::unexpected(bridge::core_error_of(opened.error()));
          return bridge::bridge_core_over(std::move(*opened));
        },
        .app_running = [] { return false; },
        .signals = nullptr,
        .container = dir,
    });
    ext = std::make_shared<extension::FileProviderExtension>(bridge);
    auto made = platform::provider::Host::open({.replica_dir = dir / "replica", .container = dir,
                                                .visible_root = "/home/u/Kestrove", .clock = &clock,
                                                .answer_wait = std::chrono::milliseconds(60'000)},
                                               ext);
    if (!made) return false;
    host = std::move(*made);
    ext->start(*host);
    return true;
  }
  // The bridge's background work tells the host what it pushed: the bridge goes before the host.
  ~AExtension() {
    if (ext) (void)ext->drop_core(std::chrono::seconds(30));
    bridge.reset();
    host.reset();
  }
};

// The 64 MiB the killed extension hands over; `variant` 1 is the file's earlier content.
std::string large_content(int variant = 0) {
  std::string bytes(std::size_t{64} << 20, '\0');
  std::uint32_t x = variant == 0 ? 2463534242U : 88675123U;
  for (auto& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

std::string hex_of(std::span<const std::uint8_t> bytes) {
  static const char* const digits = "0123456789abcdef";
  std::string hex;
  for (auto b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  return hex;
}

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
    // The bridge (its push loop tells the host what it pushed) goes before the host.
    if (extension_) {
      EXPECT_TRUE(extension_->drop_core(std::chrono::seconds(10)));
    }
    bridge_.reset();
    host_.reset();
    extension_.reset();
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
    auto kek = std::make_shared<records::Secret>(session->kek.clone());
    auto opened = kern::synccore::SyncCore::open(records::CoreConfig{home, home + "/toestand.sqlite", temp,
                                                                     std::move(session->kek), "extensie", false, ""});
    if (!opened) {
      ADD_FAILURE() << opened.error().describe();
      return {};
    }
    return {home, temp, *opened, kek};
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

// The files of `name` under B's root after B pulled; each must be whole (A's 64 MiB, byte-equal).
std::vector<records::CoreItem> named(kern::synccore::SyncCore& core, const std::string& name) {
  std::vector<records::CoreItem> found;
  auto root = core.root_item();
  if (!root || !root->has_value()) return found;
  auto listed = core.children((**root).id);
  if (!listed) return found;
  for (const auto& item : *listed) {
    if (item.name == name) found.push_back(item);
  }
  return found;
}

std::string fetched(kern::synccore::SyncCore& core, const records::CoreItem& item, const std::filesystem::path& to) {
  auto token = kern::cancel::CancelToken::create();
  auto got = core.fetch_content(item.id, std::nullopt, to.string(), *token, nullptr);
  if (!got) return "fetch failed: " + got.error().describe();
  std::ifstream in(to, std::ios::binary);
  return {(std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()};
}

// A's extension process killed (SIGKILL) in the middle of a change of a 64 MiB file (a creation, new content,
// a deletion), perhaps while it pushes it, then started again over the same replica and database: B sees the
// old state or the new one, never half a file; the host still holds its local state, asks again, and B ends
// with the new state, once.
struct KillCase {
  const char* kind;  // what the child does to "groot.bin": "maak", "wijzig", "verwijder"
  bool exists_before;
  bool exists_after;
};

class KilledChange : public TwoDevices, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledChange, LeavesBTheOldOrTheNewStateNeverAHalfFile) {
  const auto& c = GetParam();
  ASSERT_TRUE(a_.core->sync_all()) << "A's first sync";
  ASSERT_TRUE(b_.core->sync_all()) << "B's first sync";
  // Only A's extension opens A from here on.
  host_.reset();
  a_.core.reset();
  const std::string old_content = large_content(1);
  const std::string new_content = large_content(0);
  const auto dir = dir_.path() / "a";
  std::filesystem::create_directories(dir);
  const auto recorded = dir / "vastgelegd";
  // Steps `ext`'s host until B holds `count` files of the name, none with the content hash `old_hash`; the
  // files B holds then.
  std::string old_hash;
  auto until_b_has = [&](AExtension& ext, std::size_t count) {
    std::vector<records::CoreItem> on_b;
    for (int i = 0; i < 300; ++i) {
      ext.host->run_until_idle();
      ext.clock.advance(std::chrono::seconds(61));
      if (!b_.core->sync_all()) continue;
      on_b = named(*b_.core, "groot.bin");
      if (on_b.size() == count && std::ranges::none_of(on_b, [&](const auto& f) { return f.content_hash == old_hash; })) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return on_b;
  };
  if (c.exists_before) {
    AExtension first;
    ASSERT_TRUE(first.open(a_.home, *a_.kek, dir));
    ASSERT_TRUE(first.host->create_file("groot.bin", old_content));
    auto on_b = until_b_has(first, 1);
    ASSERT_EQ(on_b.size(), 1U);
    old_hash = on_b[0].content_hash;
  }

  std::vector<std::string> env_text = {"KESTROVE_KILLED_HOME=" + a_.home, "KESTROVE_KILLED_DIR=" + dir.string(),
                                       "KESTROVE_KILLED_KEK=" + hex_of(a_.kek->view()),
                                       std::string("KESTROVE_KILLED_KIND=") + c.kind};
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=KilledAExtension.ChangesALargeFile";
  char* argv[] = {program.data(), filter.data(), nullptr};
  // KESTROVE_SEED=<n> replays a run's moment of the kill after the change was recorded in the replica.
  const char* given = std::getenv("KESTROVE_SEED");
  const auto seed = given != nullptr ? static_cast<unsigned>(std::stoul(given)) : static_cast<unsigned>(std::random_device{}());
  std::printf("%s: seed %u (KESTROVE_SEED=%u replays it)\n", c.kind, seed, seed);
  std::mt19937 random(seed);
  const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 400'000)(random));
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()), 0);
  for (int i = 0; i < 60'000 && !std::filesystem::exists(recorded); ++i) {
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  std::this_thread::sleep_for(delay);
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 3)) << "the child failed: " << status;
  std::printf(WIFSIGNALED(status) ? "killed\n" : "the change ended before the kill\n");
  ASSERT_TRUE(std::filesystem::exists(recorded));

  // B: the old state or the new one, each whole.
  ASSERT_TRUE(b_.core->sync_all());
  const auto before = named(*b_.core, "groot.bin");
  std::printf("before the restart B has %zu file(s) of the name\n", before.size());
  ASSERT_LE(before.size(), 1U);
  for (const auto& item : before) {
    EXPECT_EQ(item.size, new_content.size());
    const auto got = fetched(*b_.core, item, std::filesystem::path(b_.temp) / "voor.bin");
    EXPECT_TRUE(got == new_content || (c.exists_before && got == old_content)) << "half a file on B";
  }

  // Started again: the host still holds its local state, asks again, the extension pushes, B gets the new state.
  AExtension again;
  ASSERT_TRUE(again.open(a_.home, *a_.kek, dir));
  auto local = again.host->read_file("groot.bin");
  if (c.exists_after) {
    ASSERT_TRUE(local);
    EXPECT_TRUE(*local == new_content);
  } else {
    EXPECT_FALSE(local);
  }
  auto on_b = until_b_has(again, c.exists_after ? 1 : 0);
  ASSERT_EQ(on_b.size(), c.exists_after ? 1U : 0U);
  if (c.exists_after) {
    EXPECT_TRUE(fetched(*b_.core, on_b[0], std::filesystem::path(b_.temp) / "na.bin") == new_content);
  }
  auto waiting = again.host->pending();
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->empty());
}

INSTANTIATE_TEST_SUITE_P(EachKind, KilledChange,
                         ::testing::Values(KillCase{"maak", false, true}, KillCase{"wijzig", true, true},
                                           KillCase{"verwijder", true, false}),
                         [](const auto& test_case) { return std::string(test_case.param.kind); });

// The killed extension's body; does nothing unless a killed-change test started it.
TEST(KilledAExtension, ChangesALargeFile) {
  const char* home = std::getenv("KESTROVE_KILLED_HOME");
  const char* dir = std::getenv("KESTROVE_KILLED_DIR");
  const char* hex = std::getenv("KESTROVE_KILLED_KEK");
  const char* kind = std::getenv("KESTROVE_KILLED_KIND");
  if (home == nullptr || dir == nullptr || hex == nullptr || kind == nullptr) {
    GTEST_SKIP() << "started only by the killed-change tests";
  }
  std::vector<std::uint8_t> key;
  for (std::size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
    key.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex + i, 2), nullptr, 16)));
  }
  AExtension child;
  if (!child.open(home, records::Secret::from_bytes(key), dir)) std::_Exit(2);
  const std::string_view what = kind;
  bool made = false;
  if (what == "maak") made = child.host->create_file("groot.bin", large_content()).has_value();
  if (what == "wijzig") made = child.host->write_file("groot.bin", large_content()).has_value();
  if (what == "verwijder") made = child.host->remove("groot.bin").has_value();
  if (!made) std::_Exit(2);
  ::close(::creat((std::filesystem::path(dir) / "vastgelegd").c_str(), 0600));
  for (int i = 0; i < 100; ++i) {
    child.host->run_until_idle();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::_Exit(3);  // it was meant to be killed
}

}  // namespace
}  // namespace kestrove::fileprovider::writer
