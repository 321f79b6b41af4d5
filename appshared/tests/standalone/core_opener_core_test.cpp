// The core opener over the bindings and the real core, on a temporary profile of an account on the loopback
// server (the profile copied into the container's home): our own failures come before any call to the core,
// the configuration reaches the core field for field, and the core's refusal arrives unchanged.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/appshared/container/core_opener.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove_ffi_core_fixture.h"

namespace kestrove::appshared::container {
namespace {

namespace fs = std::filesystem;
using kern::error::CoreError;

// Checks how a container's configuration and key become an open core, using a real core fixture
// and its profile. A test picks a path layout, copies the profile in where it needs one, and
// passes a key loader to one of the opening forms. The recording opener sits between the
// configuration and the bindings, so a test can see both what was handed over and what came back.
// Key loaders stand in for the keychain: a good key, no key, a failing read or a wrong key.
class RealCoreOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = kestrove_test_core_new();
    // A fatal failure here skips the test body, but TearDown still runs, which is why it checks
    // for null before freeing.
    ASSERT_NE(fixture_, nullptr);
  }
  void TearDown() override {
    if (fixture_ != nullptr) kestrove_test_core_free(fixture_);
  }

  // The fixture's profile as the container's home. SQLite rebuilds its shared-memory file itself.
  void move_profile_into(const PathLayout& layout) const {
    fs::create_directories(layout.home());
    for (const auto& entry : fs::directory_iterator(kestrove_test_core_home(fixture_))) {
      if (entry.path().filename().string().ends_with("-shm")) continue;
      // Without an overwrite option the copy throws when a target file exists, so call this once
      // per layout. Everything but the shared-memory file goes along, a write-ahead log included,
      // since it may hold commits not yet in the main database file.
      fs::copy(entry.path(), layout.home() / entry.path().filename(), fs::copy_options::recursive);
    }
  }
  // A view of the fixture's own 32 bytes, valid only until TearDown frees the fixture.
  std::span<const std::uint8_t> kek() const { return {kestrove_test_core_kek(fixture_), 32}; }
  KekLoader key() const {
    // The loader owns a copy of the key, so it does not depend on the fixture's memory and builds
    // a fresh secret buffer on each call.
    const std::vector<std::uint8_t> bytes(kek().begin(), kek().end());
    return [bytes]() -> platform::keychain::KeychainResult<std::optional<core::SecretBuffer>> {
      return std::optional<core::SecretBuffer>(core::SecretBuffer(std::span<const std::uint8_t>(bytes)));
    };
  }
  // A successful read that finds nothing: an empty optional, which is a different case from the
  // error that failing_key returns.
  static KekLoader no_key() {
    return []() -> platform::keychain::KeychainResult<std::optional<core::SecretBuffer>> {
      return std::optional<core::SecretBuffer>{};
    };
  }
  static KekLoader failing_key() {
    return []() -> platform::keychain::KeychainResult<std::optional<core::SecretBuffer>> {
      return std::unexpected(platform::keychain::KeychainError(platform::keychain::KeychainError::Kind::Failed, "x"));
    };
  }
  // The road to the core, with every configuration it was given kept as the core's record.
  OpenCore<OpenedCore, SyncCoreOpenError> recording() {
    // The returned function captures this, so it must not outlive the test object.
    return [this](CoreConfig config) -> std::expected<OpenedCore, SyncCoreOpenError> {
      ++core_calls_;
      // The record is taken before the configuration is moved into the bindings, with the key
      // cloned, so it is kept even when the core then refuses.
      seen_.push_back(core_record_of(CoreConfig{config.home, config.db_path, config.temp_dir, config.kek.clone(),
                                                config.process_label, config.default_always_local,
                                                config.display_name}));
      return open_through_bindings()(std::move(config));
    };
  }
  // The opened core answers from the profile's database: the folder and the file under the unit's root.
  bool reads_its_tree(const kern::synccore::SyncCore& core) const {
    const auto children = core.children(kestrove_test_core_root_id(fixture_));
    if (!children) {
      ADD_FAILURE() << children.error().describe();
      return false;
    }
    bool folder = false, file = false;
    // Neither order nor extra items matter; both names just have to turn up somewhere among the
    // children.
    for (const auto& item : *children) {
      folder = folder || item.name == "map";
      file = file || item.name == "los.txt";
    }
    return folder && file;
  }
  static kern::Error error_of(std::expected<OpenedCore, SyncCoreOpenError>&& opened) {
    EXPECT_FALSE(opened.has_value());
    return opened ? kern::Error(CoreError::internal("opened")) : opened.error().error;
  }

  KestroveTestCore* fixture_ = nullptr;
  test::TempDir dir_{"real-opener"};
  int core_calls_ = 0;
  std::vector<kern::records::CoreConfig> seen_;
};

TEST_F(RealCoreOpener, WithoutAUsableKeyTheCoreIsNeverCalled) {
  struct Row {
    const char* what;
    KekLoader loader;
    CoreError expected;
  };
  const Row rows[] = {
      {"no key stored", no_key(), CoreError::of(CoreError::Kind::NotLoggedIn)},
      {"the keychain fails", failing_key(), CoreError::storage("keychain")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row gets a container of its own, so the directory checks below cannot pass on what an
    // earlier row left behind.
    const PathLayout layout(dir_ / row.what);
    // The counter belongs to the fixture object, which all rows share.
    core_calls_ = 0;
    auto opened = open_now<OpenedCore, SyncCoreOpenError>(layout, kAppLabel, layout.app_temp(), "", row.loader,
                                                          recording());
    EXPECT_EQ(error_of(std::move(opened)), kern::Error(row.expected));
    EXPECT_EQ(core_calls_, 0);
    EXPECT_TRUE(fs::is_directory(layout.home()) && fs::is_directory(layout.requests()) &&
                fs::is_directory(layout.app_temp()))
        << "the directories are made before the key is read";
    // The same through the bindings' own form.
    auto direct = open_sync_core_now(layout, kAppLabel, layout.app_temp(), "", row.loader);
    ASSERT_FALSE(direct.has_value());
    EXPECT_EQ(direct.error(), kern::Error(row.expected));
  }
}

TEST_F(RealCoreOpener, TheCoreOpensTheContainersProfileFromTheConfigurationAsBuilt) {
  const PathLayout layout(dir_ / "group");
  move_profile_into(layout);
  // Appending an empty component gives the path a trailing separator, "group/tmp/", while the
  // recorded configuration must say "group/tmp".
  auto opened =
      open_now<OpenedCore, SyncCoreOpenError>(layout, kAppLabel, layout.app_temp() / "", "", key(), recording());
  ASSERT_TRUE(opened.has_value()) << opened.error().error.describe();
  EXPECT_TRUE(reads_its_tree(**opened));

  ASSERT_EQ(seen_.size(), 1u);
  // This refers into seen_, and the second opening appends to that vector and may move its
  // elements, so config must not be used after that.
  const auto& config = seen_[0];
  EXPECT_EQ(config.home, (dir_ / "group/Library/Application Support/Kestrove").string());
  EXPECT_EQ(config.db_path, (dir_ / "group/Library/Application Support/Kestrove/toestand.sqlite").string());
  EXPECT_EQ(config.temp_dir, (dir_ / "group/tmp").string()) << "a plain path, no trailing separator";
  EXPECT_TRUE(std::ranges::equal(config.kek.view(), kek()));
  EXPECT_EQ(config.process_label, "app");
  EXPECT_FALSE(config.default_always_local);
  EXPECT_EQ(config.display_name, "");
  // Lets go of the first core before the same profile is opened again under the extension's label.
  opened->reset();

  // The extension's opening: its label and a temporary directory of its own.
  const fs::path provider_temp = dir_ / "provider-tmp";
  fs::create_directories(provider_temp);
  auto extension =
      open_now<OpenedCore, SyncCoreOpenError>(layout, kExtensionLabel, provider_temp, "", key(), recording());
  ASSERT_TRUE(extension.has_value()) << extension.error().error.describe();
  ASSERT_EQ(seen_.size(), 2u);
  EXPECT_EQ(seen_[1].process_label, "extensie");
  EXPECT_EQ(seen_[1].temp_dir, provider_temp.string());
  EXPECT_FALSE(seen_[1].default_always_local);
}

TEST_F(RealCoreOpener, TheCoresRefusalArrivesUnchanged) {
  const PathLayout layout(dir_ / "group");
  move_profile_into(layout);
  std::vector<std::uint8_t> wrong(kek().begin(), kek().end());
  // Flips four bits in every byte, 0x00 becoming 0x5A for example, so the key keeps its length but
  // is certain to differ.
  for (auto& byte : wrong) byte ^= 0x5A;
  KekLoader wrong_key = [wrong]() -> platform::keychain::KeychainResult<std::optional<core::SecretBuffer>> {
    return std::optional<core::SecretBuffer>(core::SecretBuffer(std::span<const std::uint8_t>(wrong)));
  };
  auto opened = open_sync_core_now(layout, kAppLabel, layout.app_temp(), "", wrong_key);
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error(), kern::Error(CoreError::of(CoreError::Kind::WrongKek))) << opened.error().describe();

  // An empty container: no profile for the key to open.
  const PathLayout empty(dir_ / "empty");
  auto none = open_sync_core_now(empty, kAppLabel, empty.app_temp(), "", key());
  ASSERT_FALSE(none.has_value());
  // Only the family of the error is checked here, not its kind, unlike the wrong key above.
  EXPECT_TRUE(none.error().is_core()) << none.error().describe();
}

TEST_F(RealCoreOpener, TheMainLoopsFormOpensOnAWorker) {
  platform::clock::FakeClock clock;
  platform::loop::FakeLoop loop(clock);
  platform::loop::WorkerPool pool(1);
  const PathLayout layout(dir_ / "group");
  move_profile_into(layout);
  // Declared after the loop and the pool, so it is destroyed before them. It starts empty because
  // the task is only created once the loop runs the posted function.
  std::optional<platform::loop::Task<kern::Result<OpenedCore>>> task;
  loop.post([&] { task.emplace(open_sync_core(pool, loop, layout, "app", layout.app_temp(), "", key())); });
  // Tests the optional first, since the condition may be evaluated before the posted function has
  // filled it.
  ASSERT_TRUE(loop.run_until([&] { return task && task->done(); }));
  ASSERT_TRUE(task->result().has_value()) << task->result().error().describe();
  EXPECT_TRUE(reads_its_tree(**task->result()));
}

}  // namespace
}  // namespace kestrove::appshared::container
