// A small tree for the intake tests, over one engine whose file system can be made to fail at a chosen step.
//
//   unit_ (owned, with a ring that opens)          other_ (owned, with a ring)
//     root_                                          other_root_
//       folder_/                                   bare_ (a pulled unit whose ring does not open)
//       file_                                        bare_root_
//       trashed_/ (trashed)
//       mount_ → other_
//       lost_mount_ → an unknown unit
#pragma once

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/node.h"
#include "kestrove/core/share.h"
#include "kestrove/sync/fs/local_fs.h"
#include "kestrove/test/ids.h"

#include "engine/core/test_access.h"
#include "engine/harness.h"
#include "fs/forwarding_fs.h"
#include "snapshot/snapshot.h"
#include "store/model/outbox_row.h"
#include "store/outbox/tables.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"
#include "store/test_access.h"

namespace kestrove::sync::engine::test {

// The content hash the intake records for a file that holds `text`.
inline std::array<std::uint8_t, 32> hash_of(const std::string& text) {
  return core::crypto::blake3(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Forwards to the standard file system, failing at the step a test names.
class FaultFs final : public kestrove::sync::test::ForwardingFs {
 public:
  enum class Step { None, Copy, Flush, FlushCopy, Rename, Remove };
  using ForwardingFs::ForwardingFs;

  std::atomic<Step> fail{Step::None};
  // Runs after each successful copy into the spool, outside any transaction; the copy then reports the source
  // as the hook left it, as if the change came while the copy ran.
  std::function<void()> after_copy;

  Result<void> clone_file(const fs::path& source, const fs::path& target,
                          std::optional<std::int64_t> modified_ms) override {
    if (fail == Step::Copy) return refused();
    return inner().clone_file(source, target, modified_ms);
  }
  Result<sync::fs::Measured> copy_measured(const fs::path& source, const fs::path& target,
                                           std::optional<std::int64_t> modified_ms, std::uint64_t max_bytes) override {
    if (fail == Step::Copy) return refused();
    auto copied = inner().copy_measured(source, target, modified_ms, max_bytes);
    if (copied && after_copy) after_copy();
    return copied;
  }
  // The standard file system's own form, which leaves a small copy for the promotion to flush.
  Result<sync::fs::MeasuredCopy> copy_measured_deferred(const fs::path& source, const fs::path& target,
                                                        std::optional<std::int64_t> modified_ms,
                                                        std::uint64_t max_bytes,
                                                        std::uint64_t unflushed_up_to) override {
    if (fail == Step::Copy) return refused();
    auto copied = inner().copy_measured_deferred(source, target, modified_ms, max_bytes, unflushed_up_to);
    if (copied) ++copies;
    if (copied && after_copy) {
      // What the hook changes counts as changed while the copy ran: the source is looked at again after it.
      after_copy();
      auto meta = inner().metadata(source);
      copied->source_at_end.reset();
      if (meta && *meta) copied->source_at_end = sync::fs::SourceStamp::of(**meta);
    }
    return copied;
  }
  Result<void> sync_file(const fs::path& path) override {
    if (fail == Step::FlushCopy) return refused();
    {
      std::scoped_lock lock(seen_mutex);
      flushes_seen.push_back({copies.load(), dir_flushes.load()});
    }
    return inner().sync_file(path);
  }
  Result<void> rename(const fs::path& source, const fs::path& target) override {
    if (fail == Step::Rename) return refused();
    return inner().rename(source, target);
  }
  Result<void> rename_no_clobber(const fs::path& source, const fs::path& target) override {
    if (fail == Step::Rename) return refused();
    return inner().rename_no_clobber(source, target);
  }
  Result<void> remove_file(const fs::path& path) override {
    if (fail == Step::Remove) return refused();
    return inner().remove_file(path);
  }
  Result<void> sync_dir(const fs::path& directory) override {
    if (fail == Step::Flush) return refused();
    ++dir_flushes;
    return inner().sync_dir(directory);
  }
  // Directory flushes that succeeded.
  std::atomic<int> dir_flushes{0};
  // Copies into the spool made (copy_measured_deferred), and what each file flush found made before it.
  std::atomic<int> copies{0};
  struct Seen {
    int copies = 0;
    int dir_flushes = 0;
  };
  std::mutex seen_mutex;
  std::vector<Seen> flushes_seen;  // guarded by seen_mutex

 private:
  static std::unexpected<SyncError> refused() { return std::unexpected(SyncError::io_kind(IoKind::InputOutputError)); }
};

class IntakeTest : public EngineTest {
 protected:
  void SetUp() override {
    open_engine();
    put_unit(unit_, root_, true);
    put_unit(other_, other_root_, true);
    put_unit(bare_, bare_root_, false);
    put_node(unit_, folder_, root_, "map", 2);
    put_node(unit_, file_, root_, "los.txt", 1);
    put_node(unit_, trashed_, root_, "weg", 2, std::nullopt, true);
    put_node(unit_, mount_, root_, "gedeeld", 2, other_);
    put_node(unit_, lost_mount_, root_, "kwijt", 2, kestrove::test::id(0xAF));
  }

  // (Re)opens the engine over the phone's database, as the next start of the program does.
  void open_engine() {
    engine_.reset();
    auto opened = harness_.open(phone_, {.events = log_.sink(), .wrap_fs = [this](auto inner) {
                                           fs_ = std::make_shared<FaultFs>(std::move(inner));
                                           return fs_;
                                         }});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
  }

  void put_unit(const core::Id16& unit, const core::Id16& root, bool with_ring) {
    auto& random = core::system_random();
    auto ring = core::FolderKeyRing::create(unit, random);
    core::FolderState state;
    state.folder_id = unit;
    state.anchor_seq = 3;
    state.members = {{ana_.user, core::Role::Owner}};
    state.generation = ring.generation();
    auto row = store::tables::FolderRow::fresh(unit, false);
    row.snapshot = snapshot::encode(state, root, false, {}, {}, {});
    if (with_ring) {
      row.ring_blob = ring.seal_ring(random);
      auto grant = core::share::grant_folder_key(ana_.secret, ana_.user, ana_.keys, unit, ring.current(),
                                                 core::ChainAnchor{1, {}}, 1000, random);
      ASSERT_TRUE(grant.has_value());
      row.my_grant = grant->encode();
      generations_[unit] = ring.generation();
      rings_.emplace(unit, std::move(ring));
    }
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return store::tables::upsert_folder(tx, row); }));
    put_node(unit, root, std::nullopt, "", 2);
  }

  void put_node(const core::Id16& unit, const core::Id16& node, std::optional<core::Id16> parent,
                std::string_view name, std::uint8_t kind, std::optional<core::Id16> mount = std::nullopt,
                bool trashed = false, std::optional<std::uint8_t> content = std::nullopt) {
    store::tables::NodeRow row;
    row.folder_id = unit;
    row.node_id = node;
    row.version = 1;
    row.parent_id = parent;
    row.name.assign(name.begin(), name.end());
    row.kind = kind;
    row.mount = mount;
    row.trashed = trashed;
    if (content) row.content_hash.fill(*content);  // a content hash of that byte throughout
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return store::tables::upsert_node(tx, row); }));
  }

  // A node of unit_ at version 4 with a fresh node key wrapped under the unit's current ring key; `text` is the
  // content it stands for (its size and hash).
  void put_keyed(const core::Id16& node, const core::Id16& parent, std::string_view name, std::uint8_t kind = 2,
                 std::string_view text = {}) {
    store::tables::NodeRow row;
    row.folder_id = unit_;
    row.node_id = node;
    row.version = 4;
    row.parent_id = parent;
    row.name.assign(name.begin(), name.end());
    row.kind = kind;
    row.size = text.size();
    row.content_hash = core::crypto::blake3(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
    row.key_generation = generations_.at(unit_);
    core::SecretKey32 key;
    core::system_random().fill(key.fill());
    row.wrapped_node_key = core::node::wrap_node_key(key.view(), rings_.at(unit_).current(), unit_, node,
                                                     core::system_random());
    row.wrap_generation = generations_.at(unit_);
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return store::tables::upsert_node(tx, row); }));
  }

  std::int64_t insert(const outbox::OutboxRow& row) {
    auto id = engine_->with_tx([&](store::WriteTx& tx) { return outbox::insert_outbox(tx, row); });
    EXPECT_TRUE(id.has_value());
    return id.value_or(0);
  }
  outbox::OutboxRow row_of(std::int64_t op_id) {
    auto row = engine_->with_read(
        [&](store::Connection& connection) { return outbox::get_outbox(connection, op_id); });
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? **row : outbox::OutboxRow{};
  }
  void sql(const std::string& text) {
    auto guard = store::StoreTestAccess::lock(store_of(*engine_));
    ASSERT_TRUE(guard.connection().execute_batch(text.c_str()).has_value()) << text;
  }
  std::int64_t outbox_count() {
    auto guard = store::StoreTestAccess::lock(store_of(*engine_));
    auto statement = guard.connection().prepare("SELECT COUNT(*) FROM outbox");
    EXPECT_TRUE(statement.has_value());
    if (!statement || !statement->step().value_or(false)) return -1;
    return statement->column_i64(0).value_or(-1);
  }
  // The names in the spool folder, sorted.
  std::vector<std::string> spool_files() const {
    std::vector<std::string> names;
    const auto dir = engine_->spool_dir();
    if (!fs::exists(dir)) return names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // A content file in the phone's home.
  fs::path content(const std::string& name, const std::string& bytes) {
    const auto dir = phone_.home->path() / "bron";
    fs::create_directories(dir);
    const auto path = dir / name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  EventLog log_;
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<FaultFs> fs_;
  std::map<core::Id16, std::uint32_t> generations_;
  std::map<core::Id16, core::FolderKeyRing> rings_;  // of the units whose ring opens
  const core::Id16 unit_ = kestrove::test::id(0xA1);
  const core::Id16 other_ = kestrove::test::id(0xA2);
  const core::Id16 bare_ = kestrove::test::id(0xA3);
  const core::Id16 root_ = kestrove::test::id(0xB1);
  const core::Id16 folder_ = kestrove::test::id(0xB2);
  const core::Id16 file_ = kestrove::test::id(0xB3);
  const core::Id16 trashed_ = kestrove::test::id(0xB4);
  const core::Id16 mount_ = kestrove::test::id(0xB5);
  const core::Id16 lost_mount_ = kestrove::test::id(0xB6);
  const core::Id16 other_root_ = kestrove::test::id(0xC1);
  const core::Id16 bare_root_ = kestrove::test::id(0xC2);
};

}  // namespace kestrove::sync::engine::test
