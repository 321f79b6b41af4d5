/*
 * Covers what happens between a root directory and an opened core. PathLayout computes locations,
 * and its ensure() creates the private directories. Environment variables choose the root and, for
 * loopback addresses, the server. open_now() then prepares the directories, loads the key and
 * hands a configuration to the core, and open() does this on a worker for a caller on the loop.
 * Core and error types are template parameters, so small fakes take their place and record what
 * reached them.
 */
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "kestrove/appshared/container/core_opener.h"
#include "kestrove/appshared/container/paths.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/platform/loop/fake_loop.h"
#include "kestrove/test/temp_dir.h"

namespace kestrove::appshared::container {
namespace {

// Uses lstat, so a symbolic link is reported as itself and not as its target. The mask 07777 keeps
// the set-id and sticky bits, which would make a comparison with 0700 fail. A failed call leaves
// the zeroed mode, after the expectation has reported it.
mode_t mode_of(const std::filesystem::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(PathLayout, LocationsAreComputedFromTheRootAndNoneIsCreated) {
  test::TempDir dir("layout");
  const PathLayout layout(dir / "group");
  EXPECT_EQ(layout.home(), dir / "group/Library/Application Support/Kestrove");
  EXPECT_EQ(layout.db(), dir / "group/Library/Application Support/Kestrove/toestand.sqlite");
  EXPECT_EQ(layout.requests(), dir / "group/verzoeken");
  EXPECT_EQ(layout.app_temp(), dir / "group/tmp");
  EXPECT_EQ(layout.saved(), dir / "group/Bewaard");
  EXPECT_EQ(layout.test_server_url(), dir / "group/toets-server-url");
  EXPECT_FALSE(std::filesystem::exists(dir / "group"));
  EXPECT_EQ(layout, PathLayout(dir / "group"));
}

TEST(PathLayout, EnsureMakesRootHomeRequestsAndTmpOwnerOnly) {
  test::TempDir dir("layout");
  const PathLayout layout(dir / "group");
  ASSERT_TRUE(layout.ensure().has_value());
  // The directories in between are listed too, because creating just the last one with a narrow
  // mode would leave its parents at the default.
  for (const auto& made : {layout.group(), layout.group() / "Library", layout.group() / "Library/Application Support",
                           layout.home(), layout.requests(), layout.app_temp()}) {
    SCOPED_TRACE(made.string());
    EXPECT_EQ(mode_of(made), 0700u);
  }
  EXPECT_FALSE(std::filesystem::exists(layout.saved())) << "made by whoever saves a copy";

  ::chmod(layout.requests().c_str(), 0755);
  ::chmod(layout.group().c_str(), 0755);
  // A second run must also correct directories that already exist, not just skip them.
  ASSERT_TRUE(layout.ensure().has_value());
  EXPECT_EQ(mode_of(layout.requests()), 0700u);
  EXPECT_EQ(mode_of(layout.group()), 0700u) << "the root, which holds the lock and job files, is narrowed too";
}

TEST(PathLayout, AFileNamedTmpFailsWithStorageIoAfterTheEarlierDirectories) {
  test::TempDir dir("layout");
  const PathLayout layout(dir.path());
  // The file occupies the path of app_temp, so making that directory fails after home and requests
  // have been made. Those stay: a failed ensure() does not roll back.
  std::ofstream(dir / "tmp") << "in the way";
  const auto made = layout.ensure();
  ASSERT_FALSE(made.has_value());
  EXPECT_EQ(made.error(), SharedError::io());
  EXPECT_TRUE(std::filesystem::is_directory(layout.home()));
  EXPECT_TRUE(std::filesystem::is_directory(layout.requests()));
}

TEST(Paths, TheRootComesFromKestroveRootAndAMissingOneIsStorageIo) {
  const char* old = std::getenv("KESTROVE_ROOT");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::setenv("KESTROVE_ROOT", "/tmp/kestrove-root-test", 1);
  EXPECT_EQ(paths::layout()->group(), "/tmp/kestrove-root-test");
  ::setenv("KESTROVE_ROOT", "not/absolute", 1);
  // A relative root is refused and not resolved against the working directory, which would make
  // the location depend on where the process was started.
  EXPECT_EQ(paths::layout().error(), SharedError::io());
  // The checks above are EXPECT, so a failing one still reaches this restore and later tests see
  // the old environment.
  saved ? ::setenv("KESTROVE_ROOT", saved->c_str(), 1) : ::unsetenv("KESTROVE_ROOT");
}

TEST(Server, OnlyALoopbackAddressReplacesProduction) {
  struct Case {
    const char* value;
    std::optional<std::string> url;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost:8080/", "http://localhost:8080"},
      {"https://[::1]", "https://[::1]"},
      {"http://127.0.0.1.evil.example:80", std::nullopt},
      {"http://localhost@evil.example", std::nullopt},
      {"http://127.0.0.1:8080/pad", std::nullopt},
      {"http://127.0.0.1:0", std::nullopt},
      {"http://127.0.0.1:65536", std::nullopt},
      {"https://kestrove.example", std::nullopt},
      {"ftp://127.0.0.1", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(server::loopback_url(c.value), c.url);
  }
  const char* old = std::getenv("KESTROVE_SERVER");
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("KESTROVE_SERVER");
  EXPECT_EQ(server::url(), server::kProduction);
  ::setenv("KESTROVE_SERVER", "https://elders.example", 1);
  EXPECT_EQ(server::url(), server::kProduction) << "anything else is ignored";
  ::setenv("KESTROVE_SERVER", "http://127.0.0.1:9000", 1);
  EXPECT_EQ(server::url(), "http://127.0.0.1:9000");
  saved ? ::setenv("KESTROVE_SERVER", saved->c_str(), 1) : ::unsetenv("KESTROVE_SERVER");
}

// The core's side, as the opener sees it: an opened core, or one of the core's own refusals.
struct FakeCore {
  std::string label;
};
struct CoreRefusal {
  std::string name;  // "WrongKek", …
};
// Stands for the core's error type: built from our own failures, or the core's refusal.
struct FakeError {
  // Implicit on purpose: the opener can return a SharedError where the core's error type is
  // expected.
  FakeError(SharedError shared) : value(std::move(shared)) {}  // NOLINT: converts like the core's error will
  FakeError(CoreRefusal refusal) : value(std::move(refusal)) {}
  // Which alternative is held tells whether the failure arose before the core or inside it.
  std::variant<SharedError, CoreRefusal> value;
};

class CoreOpenerTest : public ::testing::Test {
 protected:
  OpenCore<FakeCore, FakeError> open_core() {
    // Captures the fixture, so the returned function must not outlive the test. It counts the call
    // and keeps the configuration before it looks at the refusal, so both can be checked for a
    // refused opening too.
    return [this](CoreConfig config) -> std::expected<FakeCore, FakeError> {
      ++core_calls_;
      seen_ = std::move(config);
      if (refusal_) return std::unexpected(FakeError(*refusal_));
      return FakeCore{seen_->process_label};
    };
  }
  // The text is captured by value, because the loader may run later and on a worker. No text gives
  // a successful result without a key, which is a different case from a loader that fails.
  static KekLoader key(std::optional<std::string> kek) {
    return [kek]() -> platform::keychain::KeychainResult<std::optional<core::SecretBuffer>> {
      if (!kek) return std::optional<core::SecretBuffer>{};
      return std::optional<core::SecretBuffer>(core::SecretBuffer::from_text(*kek));
    };
  }
  static KekLoader failing_key() {
    return []() -> platform::keychain::KeychainResult<std::optional<core::SecretBuffer>> {
      return std::unexpected(platform::keychain::KeychainError(platform::keychain::KeychainError::Kind::Failed, "x"));
    };
  }

  test::TempDir dir_{"opener"};
  int core_calls_ = 0;
  std::optional<CoreConfig> seen_;
  std::optional<CoreRefusal> refusal_;
};

TEST_F(CoreOpenerTest, BuildsTheConfigurationFieldForField) {
  const PathLayout layout(dir_ / "group");
  // Joining with an empty component adds a trailing separator, which the configuration must not
  // contain.
  auto opened = open_now<FakeCore, FakeError>(layout, kAppLabel, layout.app_temp() / "", "", key("k-e-k"), open_core());
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->label, "app");
  ASSERT_TRUE(seen_.has_value());
  EXPECT_EQ(seen_->home, (dir_ / "group/Library/Application Support/Kestrove").string());
  EXPECT_EQ(seen_->db_path, (dir_ / "group/Library/Application Support/Kestrove/toestand.sqlite").string());
  EXPECT_EQ(seen_->temp_dir, (dir_ / "group/tmp").string()) << "a plain path, no trailing separator";
  EXPECT_EQ(seen_->kek.text(), "k-e-k");
  EXPECT_EQ(seen_->process_label, "app");
  EXPECT_FALSE(seen_->default_always_local);
  EXPECT_EQ(seen_->display_name, "");

  auto extension = open_now<FakeCore, FakeError>(layout, kExtensionLabel, dir_ / "provider-tmp", "", key("k"), open_core());
  ASSERT_TRUE(extension.has_value());
  // seen_ was overwritten by the second opening, so these checks concern the extension and no
  // longer the app.
  EXPECT_EQ(seen_->process_label, "extensie");
  EXPECT_EQ(seen_->temp_dir, (dir_ / "provider-tmp").string());
}

TEST_F(CoreOpenerTest, FailuresBeforeTheCoreAreOursAndTheCoresOwnPassUnchanged) {
  struct Case {
    const char* name;
    bool block_tmp;
    KekLoader loader;
    std::optional<CoreRefusal> refusal;
    std::variant<SharedError, std::string> expected;  // ours, or the core refusal's name
    int core_calls;
  };
  // The call count shows how far each opening got: 0 when the key or the directories fail, 1 when
  // the core itself refuses.
  const Case cases[] = {
      {"no key", false, key(std::nullopt), std::nullopt, SharedError::not_logged_in(), 0},
      {"failing key loader", false, failing_key(), std::nullopt, SharedError::keychain(), 0},
      {"directories cannot be made", true, key("k"), std::nullopt, SharedError::io(), 0},
      {"core refuses", false, key("k"), CoreRefusal{"WrongKek"}, std::string("WrongKek"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate root for each case, so directories made by an earlier one cannot hide a failure
    // to make them.
    test::TempDir root("opener-case");
    const PathLayout layout(root / "group");
    if (c.block_tmp) {
      std::filesystem::create_directories(layout.group());
      std::ofstream(layout.app_temp()) << "x";
    }
    core_calls_ = 0;
    refusal_ = c.refusal;
    auto opened = open_now<FakeCore, FakeError>(layout, kAppLabel, layout.app_temp(), "", c.loader, open_core());
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(core_calls_, c.core_calls);
    if (const auto* ours = std::get_if<SharedError>(&c.expected)) {
      ASSERT_TRUE(std::holds_alternative<SharedError>(opened.error().value));
      EXPECT_EQ(std::get<SharedError>(opened.error().value), *ours);
    } else {
      ASSERT_TRUE(std::holds_alternative<CoreRefusal>(opened.error().value));
      EXPECT_EQ(std::get<CoreRefusal>(opened.error().value).name, std::get<std::string>(c.expected));
    }
    // Even the opening without a key leaves its directories behind. The blocked case is left out,
    // since there making the directories is what fails.
    if (!c.block_tmp) {
      EXPECT_TRUE(std::filesystem::is_directory(layout.home())) << "the directories exist before the key is read";
    }
  }
}

TEST_F(CoreOpenerTest, OpensOnAWorkerAndACallerThatStopsWaitingLeavesTheOpeningToFinish) {
  platform::clock::FakeClock clock;
  platform::loop::FakeLoop loop(clock);
  auto pool = std::make_unique<platform::loop::WorkerPool>(1);
  const PathLayout layout(dir_ / "group");
  std::promise<void> gate;
  // A shared future can be copied, which lets the lambda below hold its own copy.
  auto gate_open = gate.get_future().share();
  // Atomic because the worker writes these while the test thread reads them.
  std::atomic<std::thread::id> opened_on{};
  std::atomic<bool> core_opened{false};
  OpenCore<FakeCore, FakeError> slow = [&, gate_open](CoreConfig) -> std::expected<FakeCore, FakeError> {
    opened_on = std::this_thread::get_id();
    gate_open.wait();
    core_opened = true;
    return FakeCore{"app"};
  };
  std::optional<platform::loop::Task<std::expected<FakeCore, FakeError>>> task;
  loop.post([&] {
    task.emplace(open<FakeCore, FakeError>(*pool, loop, layout, "app", layout.app_temp(), "", key("k"), slow));
  });
  loop.run_ready();
  // Destroying the task stands for a caller that stops waiting. It happens on the loop, where the
  // task was made.
  loop.post([&] { task.reset(); });  // the caller gives up
  loop.run_ready();
  // Opened just after the caller has gone, so the core cannot have finished opening before that.
  gate.set_value();
  // The checks that follow rely on the pool's destructor waiting for the running job. The job also
  // refers to locals of this test, so it must end before they do.
  pool.reset();
  EXPECT_TRUE(core_opened.load()) << "the opening ran to its end";
  EXPECT_NE(opened_on.load(), std::this_thread::get_id());

  // And a caller that waits gets the core on the loop.
  pool = std::make_unique<platform::loop::WorkerPool>(1);
  loop.post([&] {
    task.emplace(open<FakeCore, FakeError>(*pool, loop, layout, "app", layout.app_temp(), "", key("k"), open_core()));
  });
  // The optional is still empty until the posted function has run, hence the test of task before
  // done().
  ASSERT_TRUE(loop.run_until([&] { return task && task->done(); }));
  ASSERT_TRUE(task->result().has_value());
  EXPECT_EQ(task->result()->label, "app");
}

}  // namespace
}  // namespace kestrove::appshared::container
