// The writer over the bindings' SyncCore and the real core, on a temporary profile with a small tree (a unit
// whose root holds the folder "map" and the file "los.txt"): what the writer queues is what the core keeps.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <set>
#include <span>

#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "fakes/bridge_fakes.h"
#include "fakes/changes_extension.h"
#include "kestrove/fileprovider/changes/change_requests.h"
#include "kestrove/platform/provider/host.h"
#include "kestrove/fileprovider/bridge/core_bridge.h"
#include "kestrove/fileprovider/writer/kern_writer_core.h"
#include "kestrove/fileprovider/writer/writer.h"
#include "kestrove/kern/synccore/sync_core.h"
#include "kestrove/platform/clock/fake_clock.h"
#include "kestrove/test/temp_dir.h"
#include "kestrove_ffi_core_fixture.h"

namespace kestrove::fileprovider::writer {
namespace {

namespace records = kern::records;

// The fixture's unit is no account root; its root stands in for the account's (the writer needs one only for
// the host's containers).
class RootedCore final : public KernWriterCore {
 public:
  RootedCore(std::shared_ptr<kern::synccore::SyncCore> core, std::string root)
      : KernWriterCore(std::move(core)), root_(std::move(root)) {}
  CoreResult<std::optional<records::CoreItem>> root_item() override { return item(root_); }

 private:
  std::string root_;
};

class WriterOverTheCore : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_ = kestrove_test_core_new();
    ASSERT_NE(fixture_, nullptr);
    std::filesystem::create_directories(kestrove_test_core_temp_dir(fixture_));
    records::CoreConfig config{kestrove_test_core_home(fixture_),
                               kestrove_test_core_db_path(fixture_),
                               kestrove_test_core_temp_dir(fixture_),
                               records::Secret::from_bytes(std::span<const std::uint8_t>(kestrove_test_core_kek(fixture_), 32)),
                               "extensie",
                               false,
                               ""};
    auto opened = kern::synccore::SyncCore::open(config);
    ASSERT_TRUE(opened) << opened.error().describe();
    sync_ = *opened;
    core_ = std::make_shared<RootedCore>(sync_, kestrove_test_core_root_id(fixture_));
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
        .core = [this]() -> CoreResult<std::shared_ptr<WriterCore>> { return core_; },
        .clock = clock_,
        .container = dir_.path(),
        .add_pending_delete = {},
    });
  }
  void TearDown() override {
    writer_.reset();
    bridge_.reset();
    core_.reset();
    sync_.reset();
    if (fixture_ != nullptr) kestrove_test_core_free(fixture_);
  }
  std::filesystem::path source(const std::string& name, const std::string& bytes) {
    auto path = dir_.path() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::optional<records::CoreItem> child(const std::string& parent, const std::string& name) {
    auto listed = sync_->children(parent);
    if (!listed) return std::nullopt;
    for (const auto& item : *listed) {
      if (item.name == name) return item;
    }
    return std::nullopt;
  }
  std::size_t ops_of(const std::string& item) {
    auto ops = sync_->pending_ops(std::nullopt);
    if (!ops) return 0;
    return static_cast<std::size_t>(std::ranges::count_if(*ops, [&](const auto& op) { return op.item == item; }));
  }
  // The kinds of the item's queued operations, in the core's order.
  std::vector<std::string> op_kinds(const std::string& item) {
    std::vector<std::string> kinds;
    auto ops = sync_->pending_ops(std::nullopt);
    if (!ops) return kinds;
    static const char* const names[] = {"CreateFile", "CreateFolder", "Modify", "Rename", "Delete", "Restore", "CreateMount"};
    for (const auto& op : *ops) {
      if (op.item == item) kinds.emplace_back(names[op.kind.value.index()]);
    }
    return kinds;
  }
  // The temporary directory's clone directories.
  int clones_left() const {
    int count = 0;
    if (!std::filesystem::exists(temp())) return 0;
    for (const auto& entry : std::filesystem::directory_iterator(temp())) {
      if (entry.path().filename().string().starts_with("kloon-")) ++count;
    }
    return count;
  }
  // The host's temporary directory is the one the core was opened with (the bridge opens it so), so the core
  // may read the writer's clones there; the host's own files lie elsewhere.
  std::filesystem::path temp() const { return kestrove_test_core_temp_dir(fixture_); }

  KestroveTestCore* fixture_ = nullptr;
  test::TempDir dir_{"writer-core"};
  platform::clock::FakeClock clock_;
  std::shared_ptr<bridge::fakes::FakeCore> bridge_core_ = std::make_shared<bridge::fakes::FakeCore>(clock_);
  bridge::fakes::RecordingSignals signals_;
  std::shared_ptr<kern::synccore::SyncCore> sync_;
  std::shared_ptr<RootedCore> core_;
  std::unique_ptr<bridge::CoreBridge> bridge_;
  std::unique_ptr<Writer> writer_;
};

TEST_F(WriterOverTheCore, ANewFileBecomesAQueuedCreationAndARecreationIsNotDoubled) {
  const std::string folder = kestrove_test_core_folder_id(fixture_);
  const std::string content(200'000, 'k');
  CreateRequest request{.name = "nieuw.bin", .parent = ItemRef::item(folder), .url = source("bron.bin", content)};
  auto created = writer_->create(request, temp());
  ASSERT_TRUE(created) << (std::holds_alternative<kern::error::CoreError>(created.error()) ? std::get<kern::error::CoreError>(created.error()).describe() : kind(created.error()));
  auto kept = child(folder, "nieuw.bin");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->size, content.size());
  EXPECT_EQ(ops_of(kept->id), 1U);
  EXPECT_EQ(clones_left(), 0);
  EXPECT_EQ(signals_.count(appshared::requests::kWorkSignal), 1);

  // The host asks again (its answer was lost): the core's dedupe keeps one file.
  request.may_already_exist = true;
  auto again = writer_->create(request, temp());
  ASSERT_TRUE(again) << kind(again.error());
  auto listed = sync_->children(folder);
  ASSERT_TRUE(listed);
  EXPECT_EQ(std::ranges::count_if(*listed, [](const auto& i) { return i.name == "nieuw.bin"; }), 1);
}

// New files reach the core's spool as the host's own files (a second name of each, no copy of its
// bytes) where all lie on one file system, and the content queued is what the host's file held.
TEST_F(WriterOverTheCore, NewFilesAreKeptInTheSpoolAsTheHostsOwnFiles) {
  const std::string folder = kestrove_test_core_folder_id(fixture_);
  std::vector<CreateRequest> group;
  std::vector<std::filesystem::path> sources;
  for (int i = 0; i < 3; ++i) {
    sources.push_back(source("eigen" + std::to_string(i), std::string(100'000 + i, static_cast<char>('a' + i))));
    group.push_back(CreateRequest{.name = "eigen" + std::to_string(i) + ".bin", .parent = ItemRef::item(folder),
                                  .url = sources.back()});
  }
  struct stat host_file {};
  struct stat spool_dir {};
  ASSERT_EQ(::stat(sources[0].c_str(), &host_file), 0);
  const auto spool = std::filesystem::path(kestrove_test_core_db_path(fixture_) + std::string(".spool"));
  std::filesystem::create_directories(spool);
  ASSERT_EQ(::stat(spool.c_str(), &spool_dir), 0);
  if (host_file.st_dev != spool_dir.st_dev) GTEST_SKIP() << "the host's files and the spool lie on two file systems";

  auto answers = writer_->create_group(group, temp());
  // One file alone (a group of one, or a file asked for by itself) is kept the same way.
  sources.push_back(source("eigen3", std::string(100'003, 'd')));
  group.push_back(CreateRequest{.name = "eigen3.bin", .parent = ItemRef::item(folder), .url = sources.back()});
  answers.push_back(writer_->create(group.back(), temp()));
  ASSERT_EQ(answers.size(), group.size());
  std::set<ino_t> spooled;
  for (const auto& entry : std::filesystem::directory_iterator(spool)) {
    struct stat st {};
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    spooled.insert(st.st_ino);
  }
  for (std::size_t i = 0; i < group.size(); ++i) {
    ASSERT_TRUE(answers[i]) << kind(answers[i].error());
    auto kept = child(folder, group[i].name);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->size, 100'000 + i);
    struct stat st {};
    ASSERT_EQ(::stat(sources[i].c_str(), &st), 0);
    EXPECT_TRUE(spooled.contains(st.st_ino)) << group[i].name;
    EXPECT_EQ(st.st_nlink, 2U);  // the host's name and the spool's; the writer's clone is gone
  }
  EXPECT_EQ(clones_left(), 0);
}

TEST_F(WriterOverTheCore, NewContentARenameAndADeletionReachTheCore) {
  const std::string root = kestrove_test_core_root_id(fixture_);
  const std::string file = kestrove_test_core_file_id(fixture_);
  auto before = sync_->item(file);
  ASSERT_TRUE(before && before->has_value());
  core::CancelFlag never;
  ModifyRequest request{.id = file, .name = "hernoemd.txt", .parent = ItemRef::root_container(),
                        .fields = kContentsField | kFilenameField, .url = source("nieuw.txt", "nieuwe inhoud"),
                        .base = (*before)->version};
  auto answer = writer_->modify(request, temp(), never);
  ASSERT_TRUE(answer) << kind(answer.error());
  EXPECT_EQ(answer->pending_fields, 0U);
  // Queued in the core: new content, then the new name.
  EXPECT_EQ(op_kinds(file), (std::vector<std::string>{"Modify", "Rename"}));
  EXPECT_EQ(clones_left(), 0);

  const std::string folder = kestrove_test_core_folder_id(fixture_);
  auto map = sync_->item(folder);
  ASSERT_TRUE(map && map->has_value());
  auto deleted = writer_->delete_item(folder, (*map)->version, true);
  ASSERT_TRUE(deleted) << kind(deleted.error());
  EXPECT_EQ(op_kinds(folder), (std::vector<std::string>{"Delete"}));
  (void)root;
}


// The extension process killed (SIGKILL) while it hands a new 64 MiB file to the core, then started again over
// the same replica and database: the host still holds the file and asks again, and the core ends with exactly
// one complete file, never a half one.
// What a second process needs to open the same profile and host: handed over in its environment.
struct Profile {
  std::string home, db, temp, root, dir;
  std::vector<std::uint8_t> kek;

  static Profile of(KestroveTestCore* fixture, const std::filesystem::path& dir) {
    const auto* key = kestrove_test_core_kek(fixture);
    return {kestrove_test_core_home(fixture), kestrove_test_core_db_path(fixture),
            kestrove_test_core_temp_dir(fixture), kestrove_test_core_root_id(fixture), dir.string(),
            std::vector<std::uint8_t>(key, key + 32)};
  }
  std::vector<std::string> environment() const {
    std::string hex;
    for (auto b : kek) {
      static const char* const digits = "0123456789abcdef";
      hex += digits[b >> 4];
      hex += digits[b & 15];
    }
    return {"KESTROVE_KILLED_HOME=" + home, "KESTROVE_KILLED_DB=" + db,  "KESTROVE_KILLED_TEMP=" + temp,
            "KESTROVE_KILLED_ROOT=" + root, "KESTROVE_KILLED_DIR=" + dir, "KESTROVE_KILLED_KEK=" + hex};
  }
  static std::optional<Profile> from_environment() {
    auto get = [](const char* name) -> std::optional<std::string> {
      const char* value = std::getenv(name);
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    };
    auto home = get("KESTROVE_KILLED_HOME"), db = get("KESTROVE_KILLED_DB"), temp = get("KESTROVE_KILLED_TEMP"),
         root = get("KESTROVE_KILLED_ROOT"), dir = get("KESTROVE_KILLED_DIR"), hex = get("KESTROVE_KILLED_KEK");
    if (!home || !db || !temp || !root || !dir || !hex || hex->size() != 64) return std::nullopt;
    Profile p{*home, *db, *temp, *root, *dir, {}};
    for (std::size_t i = 0; i < 64; i += 2) p.kek.push_back(static_cast<std::uint8_t>(std::stoi(hex->substr(i, 2), nullptr, 16)));
    return p;
  }
};

// The 64 MiB the killed extension hands over.
std::string large_content() {
  std::string bytes(std::size_t{64} << 20, '\0');
  std::uint32_t x = 2463534242U;
  for (auto& c : bytes) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return bytes;
}

class ExtensionKilled : public ::testing::Test {
 public:
  void SetUp() override {
    fixture_ = kestrove_test_core_new();
    ASSERT_NE(fixture_, nullptr);
    std::filesystem::create_directories(kestrove_test_core_temp_dir(fixture_));
  }
  void TearDown() override {
    if (fixture_ != nullptr) kestrove_test_core_free(fixture_);
  }

  // The extension's side: the host over the replica, the change requests, the writer over a core opened here.
  struct Extension {
    platform::clock::FakeClock clock;
    std::shared_ptr<bridge::fakes::FakeCore> bridge_core = std::make_shared<bridge::fakes::FakeCore>(clock);
    std::shared_ptr<kern::synccore::SyncCore> sync;
    std::shared_ptr<RootedCore> core;
    std::unique_ptr<bridge::CoreBridge> bridge;
    std::unique_ptr<Writer> writer;
    std::unique_ptr<changes::ChangeRequests> requests;
    std::shared_ptr<changes::fakes::ChangesOnlyExtension> extension =
        std::make_shared<changes::fakes::ChangesOnlyExtension>();
    std::unique_ptr<platform::provider::Host> host;

    bool open(const Profile& profile) {
      const std::filesystem::path dir = profile.dir;
      records::CoreConfig config{profile.home, profile.db, profile.temp,
                                 records::Secret::from_bytes(std::span<const std::uint8_t>(profile.kek)), "extensie",
                                 false, ""};
      auto opened = kern::synccore::SyncCore::open(config);
      if (!opened) return false;
      sync = *opened;
      core = std::make_shared<RootedCore>(sync, profile.root);
      bridge = std::make_unique<bridge::CoreBridge>(bridge::BridgeEnv{
          .clock = clock,
          .open = [this](const std::filesystem::path&) -> CoreResult<std::shared_ptr<bridge::BridgeCore>> {
            return bridge_core;
          },
          .app_running = [] { return true; },
          .signals = nullptr,
          .container = dir,
      });
      writer = std::make_unique<Writer>(WriterEnv{
          .bridge = *bridge,
          .core = [this]() -> CoreResult<std::shared_ptr<WriterCore>> { return core; },
          .clock = clock,
          .container = dir,
          .add_pending_delete = {},
      });
      const std::filesystem::path temp = profile.temp;
      requests = std::make_unique<changes::ChangeRequests>(changes::ChangeEnv{
          .writer = *writer,
          .bridge = *bridge,
          .temp_dir = [temp]() -> std::optional<std::filesystem::path> { return temp; },
          .manager = [this]() -> platform::provider::Manager* { return host.get(); },
      });
      extension->requests = requests.get();
      auto made = platform::provider::Host::open({.replica_dir = dir / "replica", .container = dir,
                                                  .visible_root = "/home/u/Kestrove", .clock = &clock,
                                                  .answer_wait = std::chrono::milliseconds(60'000)},
                                                 extension);
      if (!made) return false;
      host = std::move(*made);
      return true;
    }
    ~Extension() {
      host.reset();
      requests.reset();
      writer.reset();
      bridge.reset();
    }
  };

  std::filesystem::path recorded() const { return dir_.path() / "vastgelegd"; }
  // A child process (the extension) records a new 64 MiB file in the host's replica and hands it over; it is
  // killed once `kill_now` holds; then the extension starts again over the same replica and database.
  void killed_during_create(const std::function<bool()>& kill_now, bool may_finish = false);

  KestroveTestCore* fixture_ = nullptr;
  test::TempDir dir_{"writer-killed"};
};

void ExtensionKilled::killed_during_create(const std::function<bool()>& kill_now, bool may_finish) {
  const std::string content = large_content();
  // The child (this program again, running only the child's test) records the file in its replica and hands
  // it over; a new process, so that no core of this one is inherited half-way.
  const auto profile = Profile::of(fixture_, dir_.path());
  std::vector<std::string> env_text = profile.environment();
  for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
  std::vector<char*> env;
  for (auto& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=KilledExtensionChild.RecordsAndHandsOverALargeFile";
  char* argv[] = {program.data(), filter.data(), nullptr};
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, env.data()), 0);
  for (int i = 0; i < 20'000 && !kill_now(); ++i) std::this_thread::sleep_for(std::chrono::microseconds(500));
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  if (WIFSIGNALED(status)) {
    std::printf("killed\n");
  } else {
    // The hand-over may have ended before the kill came (allowed where the caller says so).
    ASSERT_TRUE(may_finish && WIFEXITED(status) && WEXITSTATUS(status) == 3) << "the child failed: " << status;
    std::printf("the hand-over ended before the kill\n");
  }
  ASSERT_TRUE(std::filesystem::exists(recorded()));

  Extension again;
  ASSERT_TRUE(again.open(profile));
  const std::string root = kestrove_test_core_root_id(fixture_);
  auto named = [&] {
    std::vector<records::CoreItem> found;
    auto listed = again.sync->children(root);
    if (listed) {
      for (const auto& item : *listed) {
        if (item.name == "groot.bin") found.push_back(item);
      }
    }
    return found;
  };
  // Never half a file in the core; the host still holds the whole file here.
  const auto before = named();
  for (const auto& item : before) EXPECT_EQ(item.size, content.size());
  std::printf("before the restart: %zu file(s) of the name in the core\n", before.size());
  auto local = again.host->read_file("groot.bin");
  ASSERT_TRUE(local);
  EXPECT_TRUE(*local == content);

  // Started again, the host asks again and the core keeps one complete file.
  again.host->run_until_idle();
  auto after = named();
  ASSERT_EQ(after.size(), 1U);
  EXPECT_EQ(after[0].size, content.size());
  auto waiting = again.host->pending();
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(waiting->empty());
}

// The killed extension's body; does nothing unless a killed-extension test started it.
TEST(KilledExtensionChild, RecordsAndHandsOverALargeFile) {
  auto profile = Profile::from_environment();
  if (!profile) GTEST_SKIP() << "started only by the killed-extension tests";
  ExtensionKilled::Extension child;
  if (!child.open(*profile)) std::_Exit(2);
  if (!child.host->create_file("groot.bin", large_content())) std::_Exit(2);
  ::close(::creat((std::filesystem::path(profile->dir) / "vastgelegd").c_str(), 0600));
  child.host->run_until_idle();
  std::_Exit(3);  // it was meant to be killed
}

TEST_F(ExtensionKilled, WhileTheCloneIsMade) {
  const std::filesystem::path temp = kestrove_test_core_temp_dir(fixture_);
  // On a loaded machine the whole hand-over may end between two looks; the outcome is checked all the same.
  killed_during_create([&] {
    std::error_code error;
    for (std::filesystem::directory_iterator it(temp, error), end; !error && it != end; it.increment(error)) {
      if (it->path().filename().string().starts_with("kloon-")) return true;
    }
    return false;
  }, /*may_finish=*/true);
}

TEST_F(ExtensionKilled, AtARandomMomentOfTheHandOver) {
  // KESTROVE_SEED=<n> replays a run's moment.
  const char* given = std::getenv("KESTROVE_SEED");
  const auto seed = given != nullptr ? static_cast<unsigned>(std::stoul(given)) : static_cast<unsigned>(std::random_device{}());
  std::printf("seed %u (KESTROVE_SEED=%u replays it)\n", seed, seed);
  std::mt19937 random(seed);
  const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 250'000)(random));
  std::optional<std::chrono::steady_clock::time_point> since;
  killed_during_create([&] {
    if (!std::filesystem::exists(recorded())) return false;
    if (!since) since = std::chrono::steady_clock::now();
    return std::chrono::steady_clock::now() - *since >= delay;
  }, /*may_finish=*/true);
}

}  // namespace
}  // namespace kestrove::fileprovider::writer
