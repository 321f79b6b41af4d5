/*
 * Exercises move_across and key_known_elsewhere against the fixture's engine. A test moves docs/
 * or a single item out of unit_, then reads back the outbox rows, spool files and log events the
 * move left behind. Content comes from a fake fetch that writes what put_keyed remembered, notes
 * each request in fetched_ and then runs after_fetch_, the hook through which a test makes a fetch
 * fail or changes state halfway. Making both units private to the same owner switches the move
 * from fresh keys to keeping a folder's key.
 */
#include "engine/across/moves_across.h"

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/api/folder_records.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/node.h"

#include "engine/across/moves_plan.h"
#include "engine/core/ring.h"
#include "engine/intake_fixture.h"
#include "store/tables/moves.h"
#include "spool.h"
#include "store/outbox/queries.h"

namespace kestrove::sync::engine::test {
namespace {

namespace fs = std::filesystem;
using kestrove::test::id;
using outbox::OpKind;

std::vector<std::uint8_t> as_bytes(std::string_view text) { return {text.begin(), text.end()}; }

// unit_ (the root unit here) holds docs/ with the files a, b and c; other_ is the target of the moves.
class MoveAcross : public IntakeTest {
 protected:
  // The folder goes in before the files that name it as parent. Kind 2 is the folder and kind 1 a
  // file, and the three contents have different lengths (4, 5 and 7 bytes).
  void SetUp() override {
    IntakeTest::SetUp();
    put_keyed(docs_, root_, "docs", 2, "");
    put_keyed(a_, docs_, "a", 1, "alfa");
    put_keyed(b_, docs_, "b", 1, "bravo");
    put_keyed(c_, docs_, "c", 1, "charlie");
  }

  // A node of unit_ with a real key and, for a file, the content `text`.
  void put_keyed(const core::Id16& node, const core::Id16& parent, std::string_view name, std::uint8_t kind,
                 std::string_view text) {
    IntakeTest::put_keyed(node, parent, name, kind, text);
    // fetch() later writes exactly this text, so it has to equal what the base fixture was given;
    // a node that was never put makes contents_.at throw.
    contents_[node] = std::string(text);
  }
  // Makes the unit private to ana with info that asks for no rotation, optionally the root unit.
  void make_private(const core::Id16& unit, bool is_root) {
    auto row = engine_->with_read(
        [&](store::Connection& connection) { return store::tables::get_folder(connection, unit); });
    ASSERT_TRUE(row && *row);
    // The owner sits inside the encoded snapshot, so it is decoded, changed and encoded again
    // before the whole row is written back.
    auto decoded = snapshot::decode((*row)->snapshot);
    ASSERT_TRUE(decoded.has_value());
    decoded->state.owner = ana_.user;
    (*row)->snapshot = snapshot::encode(*decoded);
    (*row)->is_root = is_root;
    client::api::FolderInfo info;
    (*row)->info_json = client::api::write_folder_info(info);
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return store::tables::upsert_folder(tx, **row); }));
  }

  // A fetch that writes the planned content and records what it was asked.
  ContentFetch fetch() {
    // The lambda reads after_fetch_ and contents_ through `this` when it is called, so it uses the
    // hook in place at that moment.
    return [this](const model::ItemId& item, std::uint64_t version, const fs::path& path,
                  const core::CancelFlag&) -> Result<void> {
      // Recorded before anything can fail, so fetched_ also holds the item whose fetch then
      // returns an error.
      fetched_.push_back(item);
      EXPECT_EQ(version, 4u);
      // The temporary stream closes at the end of this statement, so the hook finds the complete
      // file on disk and can resize it.
      std::ofstream(path, std::ios::binary) << contents_.at(item.node_id);
      if (after_fetch_) return after_fetch_(item, path);
      return {};
    };
  }
  Result<model::ItemId> move(const model::ItemId& item, std::optional<std::string> name = std::nullopt) {
    return move_across(*engine_, item, {other_, other_root_}, name, *cancel_, fetch());
  }
  std::vector<outbox::OutboxRow> ops_in(const core::Id16& unit) {
    auto rows = engine_->with_read(
        [&](store::Connection& connection) { return outbox::pending_outbox(connection, unit); });
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<outbox::OutboxRow>{};
  }
  // Returns the plain key, or nullopt when the wrapped one does not open for this unit and node.
  // Plain keys can be compared across units, where the wrapped bytes belong to different rings.
  std::optional<std::array<std::uint8_t, 32>> key_of(const core::Id16& unit, const core::Id16& node,
                                                     const std::vector<std::uint8_t>& wrapped) {
    auto opened = core::node::unwrap_node_key(rings_.at(unit), unit, node, wrapped);
    if (!opened) return std::nullopt;
    std::array<std::uint8_t, 32> plain;
    std::copy(opened->second.key.view().begin(), opened->second.key.view().end(), plain.begin());
    return plain;
  }
  std::vector<std::uint8_t> stored_key(const core::Id16& node) {
    auto row = engine_->with_read(
        [&](store::Connection& connection) { return store::tables::get_node(connection, unit_, node); });
    return row && *row ? (*row)->wrapped_node_key : std::vector<std::uint8_t>{};
  }

  bool logged(std::string_view message) const {
    for (const auto& event : log_.events()) {
      if (event.message == message) return true;
    }
    return false;
  }

  // Held by pointer so that a test can swap a raised flag for a fresh one.
  std::unique_ptr<core::CancelFlag> cancel_ = std::make_unique<core::CancelFlag>();
  std::vector<model::ItemId> fetched_;
  std::function<Result<void>(const model::ItemId&, const fs::path&)> after_fetch_;
  std::map<core::Id16, std::string> contents_;
  const core::Id16 docs_ = id(0xD1);
  const core::Id16 a_ = id(0xD2);
  const core::Id16 b_ = id(0xD3);
  const core::Id16 c_ = id(0xD4);
};

TEST_F(MoveAcross, AFolderIsQueuedWithFreshKeysForTheTargetAndFetchedContent) {
  auto moved = move({unit_, docs_}, "verplaatst");
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(moved->folder_id, other_);
  EXPECT_NE(moved->node_id, docs_);
  // Only files are fetched, in the order a, b, c; docs itself has no content to ask for.
  EXPECT_EQ(fetched_, (std::vector<model::ItemId>{{unit_, a_}, {unit_, b_}, {unit_, c_}}));
  // The source is not the root unit here: its links were never asked for.
  EXPECT_FALSE(logged("linklijst niet beschikbaar; elk bestand gaat de oude weg"));

  const auto creates = ops_in(other_);
  // One create for docs and one for each of its three files, with the folder first.
  ASSERT_EQ(creates.size(), 4u);
  EXPECT_EQ(creates[0].node_id, moved->node_id);
  EXPECT_EQ(creates[0].name, as_bytes("verplaatst"));
  for (const auto& create : creates) {
    SCOPED_TRACE(static_cast<int>(create.kind));
    const auto key = key_of(other_, create.node_id, *create.wrapped_node_key);
    ASSERT_TRUE(key.has_value());  // opens under the target's ring, for its new id
    EXPECT_EQ(create.wrap_generation, generations_.at(other_));
    // A folder has no spooled copy, so the content checks below apply to files only.
    if (create.kind != OpKind::CreateFile) continue;
    ASSERT_TRUE(create.spool_name.has_value());
    std::ifstream copy(engine_->spool_dir() / *create.spool_name, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(copy)), std::istreambuf_iterator<char>());
    EXPECT_EQ(core::crypto::blake3(as_bytes(text)), *create.content_hash);
  }
  EXPECT_EQ(ops_in(unit_).size(), 8u);  // each item's mark and delete
  // Four creates in the target plus the eight source rows make 12.
  EXPECT_EQ(log_.field_of("verplaatsing tussen eenheden in de outbox", "ops"), "12");
  // Fresh keys: nothing of the moved items is known elsewhere.
  for (const auto& node : {docs_, a_}) EXPECT_FALSE(key_known_elsewhere(*engine_, {unit_, node}).value_or(true));
}

TEST_F(MoveAcross, AFastMoveKeepsTheKeyWhichKeyKnownElsewhereThenReports) {
  make_private(unit_, true);
  make_private(other_, false);
  auto moved = move({unit_, docs_});
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  // The root unit's links cannot be listed here: folders still move fast, files go the old way.
  EXPECT_TRUE(logged("linklijst niet beschikbaar; elk bestand gaat de oude weg"));
  EXPECT_EQ(moved->node_id, docs_);
  const auto creates = ops_in(other_);
  ASSERT_EQ(creates.size(), 4u);
  // The wrapped keys belong to different units, so both are opened and the plain keys compared.
  EXPECT_EQ(key_of(other_, docs_, *creates[0].wrapped_node_key), key_of(unit_, docs_, stored_key(docs_)));
  EXPECT_EQ(fetched_.size(), 3u);

  // value_or supplies the answer that fails the check, so a read error cannot pass as a result.
  EXPECT_TRUE(key_known_elsewhere(*engine_, {unit_, docs_}).value_or(false));
  // The file went the old way and got a new key, so its stored key is not in use in the other
  // unit.
  EXPECT_FALSE(key_known_elsewhere(*engine_, {unit_, a_}).value_or(true));
  // Outside the root unit the question does not arise.
  EXPECT_FALSE(key_known_elsewhere(*engine_, {other_, docs_}).value_or(true));
}

TEST_F(MoveAcross, AKeyThatCannotBeComparedCountsAsKnown) {
  make_private(unit_, true);
  // Plants a create for the same node in bare_, carrying a key that was wrapped for unit_ and so
  // cannot be opened there.
  auto row = outbox::OutboxRow::make(bare_, a_, OpKind::CreateFile, 0);
  row.wrapped_node_key = stored_key(a_);
  insert(row);
  EXPECT_TRUE(key_known_elsewhere(*engine_, {unit_, a_}).value_or(false));
  // b has no row in another unit; the unreadable key counts against a alone.
  EXPECT_FALSE(key_known_elsewhere(*engine_, {unit_, b_}).value_or(true));
}

TEST_F(MoveAcross, ABadNameOrARaisedFlagStopsBeforeAnythingIsRead) {
  cancel_->cancel();
  // The flag is already raised, yet the name error is reported, so the name is checked before the
  // flag.
  auto bad = move({unit_, docs_}, "a/b");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), SyncError::Kind::InvalidName);
  auto cancelled = move({unit_, docs_});
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().kind(), SyncError::Kind::Cancelled);
  EXPECT_EQ(outbox_count(), 0);
}

TEST_F(MoveAcross, EveryFailureAfterTheFirstCopyLeavesNoCopyAndNoRow) {
  struct Case {
    const char* what;
    std::function<Result<void>(const model::ItemId&, const fs::path&)> after_fetch;
    SyncError::Kind kind;
    // With nullopt the log field is not checked.
    std::optional<std::string> copies;  // the count logged when a fetch step failed
  };
  const Case cases[] = {
      {"the second fetch fails",
       [this](const model::ItemId& item, const fs::path&) -> Result<void> {
         // The fake fetch writes its file before the hook fails it, so b's copy counts as well: a
         // and b make 2.
         if (item.node_id == b_) return std::unexpected(SyncError::offline("weg"));
         return {};
       },
       SyncError::Kind::Offline, "2"},
      {"content one byte short",
       [this](const model::ItemId& item, const fs::path& path) -> Result<void> {
         // "charlie" shrinks from 7 bytes to 6 while the fetch still reports success, so the move
         // itself has to notice the difference.
         if (item.node_id == c_) fs::resize_file(path, contents_.at(c_).size() - 1);
         return {};
       },
       SyncError::Kind::Storage, "3"},
      {"cancelled during the last fetch",
       [this](const model::ItemId& item, const fs::path&) -> Result<void> {
         // The last fetch succeeds with the flag raised, so this case passes only if the flag is
         // looked at again after fetching.
         if (item.node_id == c_) cancel_->cancel();
         return {};
       },
       SyncError::Kind::Cancelled, std::nullopt},
      {"an item changed before the write",
       [this](const model::ItemId& item, const fs::path&) -> Result<void> {
         // A rename of a is queued after a was already copied, so the move must check its items
         // again when it writes.
         if (item.node_id == c_) insert(outbox::OutboxRow::make(unit_, a_, OpKind::Rename, 0));
         return {};
       },
       SyncError::Kind::Busy, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cancel case leaves its flag raised, which would stop every case after it.
    cancel_ = std::make_unique<core::CancelFlag>();
    after_fetch_ = [&](const model::ItemId& item, const fs::path& path) { return c.after_fetch(item, path); };
    auto result = move({unit_, docs_});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), c.kind);
    for (const auto& name : spool_files()) EXPECT_FALSE(name.starts_with("prep-") || name.starts_with("tmp-")) << name;
    EXPECT_EQ(ops_in(other_).size(), 0u);
    if (c.copies) {
      EXPECT_EQ(log_.field_of("verplaatsing niet voorbereid", "copies"), c.copies);
    }
    // Clears rows a hook inserted, so that no case starts with an item already busy.
    sql("DELETE FROM outbox");
  }
}

TEST_F(MoveAcross, ATargetWhoseRingDoesNotOpenIsRefused) {
  // Called directly because move() always targets other_.
  auto moved = move_across(*engine_, {unit_, a_}, {bare_, bare_root_}, std::nullopt, *cancel_, fetch());
  ASSERT_FALSE(moved.has_value());
  EXPECT_EQ(moved.error().message(), kRingShut);
  // The refusal comes before any content is fetched.
  EXPECT_TRUE(fetched_.empty());
}

}  // namespace
}  // namespace kestrove::sync::engine::test
