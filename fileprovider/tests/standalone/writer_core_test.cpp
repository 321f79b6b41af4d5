// The writer over the bindings' SyncCore and the real core, on a temporary profile with a small tree (a unit
// whose root holds the folder "map" and the file "los.txt"): what the writer queues is what the core keeps.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <span>

#include "fakes/bridge_fakes.h"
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

TEST_F(WriterOverTheCore, NewContentARenameAndADeletionReachTheCore) {
  const std::string root = kestrove_test_core_root_id(fixture_);
  const std::string file = kestrove_test_core_file_id(fixture_);
  auto before = sync_->item(file);
  ASSERT_TRUE(before && before->has_value());
  client::CancelFlag never;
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

}  // namespace
}  // namespace kestrove::fileprovider::writer
