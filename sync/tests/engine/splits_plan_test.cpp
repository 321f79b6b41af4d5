#include "engine/splits/splits_plan.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/core/state.h"

#include "nodes_test_fixture.h"
#include "snapshot/snapshot.h"
#include "store/tables/folders.h"

namespace kestrove::sync::engine::test {
namespace {

using store::tables::FolderRow;
using store::tables::NodeRow;
using store::tables::test::bytes;
using store::tables::test::ok;
using kestrove::test::id;

// kPlanUnit holds root kPlanRoot; kFolder "Foto's" under it holds kSub, which holds the file kLeaf.
const core::Id16 kPlanUnit = id(0x10);
const core::Id16 kMe = id(0xA0);
const core::Id16 kPlanRoot = id(1);
const core::Id16 kFolder = id(2);
const core::Id16 kSub = id(3);
const core::Id16 kLeaf = id(4);

class SplitPlan : public store::tables::test::StoreTest {
 public:
  using StoreTest::put;
  void SetUp() override {
    put_unit(core::Role::Owner);
    put(node_at(kPlanRoot, std::nullopt, 2));
    put(node_at(kFolder, kPlanRoot, 2, "Foto's"));
    put(node_at(kSub, kFolder, 2));
    put(node_at(kLeaf, kSub, 1));
  }
  void put_unit(core::Role role, std::function<void(FolderRow&)> shape = {}) {
    core::FolderState state;
    state.folder_id = kPlanUnit;
    state.owner = id(0xA9);
    state.members = {{kMe, role}, {id(0xA9), core::Role::Owner}};
    auto row = FolderRow::fresh(kPlanUnit, false);
    row.snapshot = snapshot::encode(state, kPlanRoot, false, {}, {}, {});
    if (shape) shape(row);
    put_folder(row);
  }
  static NodeRow node_at(const core::Id16& node_id, std::optional<core::Id16> parent, std::uint8_t kind,
                         std::string_view name = "naam") {
    auto row = store::tables::test::node(kPlanUnit, node_id);
    row.parent_id = parent;
    row.kind = kind;
    row.name = bytes(name);
    return row;
  }
  Result<split::Checked> plan(const core::Id16& node = kFolder) {
    return read([&](store::Connection& c) { return split::plan_split(c, kMe, {kPlanUnit, node}); });
  }
  std::int64_t add_split(const char* state) {
    auto split_id = ok(tx([&](store::WriteTx& t) {
      return store::tables::insert_split(t, SplitRow::make({kPlanUnit, kFolder}, id(0x20), bytes("Foto's"), 1));
    }));
    sql("UPDATE splits SET state = '" + std::string(state) + "' WHERE id = " + std::to_string(split_id));
    return split_id;
  }
};

TEST_F(SplitPlan, APlainFolderOfAnOwnedUnitIsPlannedWithItsName) {
  auto checked = plan();
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  EXPECT_EQ(checked->name, bytes("Foto's"));
  EXPECT_FALSE(checked->previous.has_value());
}

TEST_F(SplitPlan, RefusalsComeBeforeAnythingIsWritten) {
  using ErrorKind = SyncError::Kind;
  const std::string plain(split::kNotPlainFolder);
  struct Case {
    const char* what;
    std::function<void(SplitPlan&)> shape;
    core::Id16 node;
    ErrorKind kind;
    std::string text;  // for InvalidName
  };
  const Case cases[] = {
      {"a file", {}, kLeaf, ErrorKind::InvalidName, plain},
      {"the unit's root", {}, kPlanRoot, ErrorKind::InvalidName, plain},
      {"a mount point", [](SplitPlan& t) { auto n = node_at(kSub, kFolder, 2); n.mount = id(0x77); t.put(n); }, kSub,
       ErrorKind::InvalidName, plain},
      {"a folder without a parent", [](SplitPlan& t) { t.put(node_at(kSub, std::nullopt, 2)); }, kSub,
       ErrorKind::InvalidName, plain},
      {"a mount two levels down", [](SplitPlan& t) { auto n = node_at(id(5), kSub, 2); n.mount = id(0x77); t.put(n); },
       kFolder, ErrorKind::InvalidName, std::string(split::kHoldsMount)},
      {"a trashed folder", [](SplitPlan& t) { auto n = node_at(kFolder, kPlanRoot, 2); n.trashed = true; t.put(n); }, kFolder,
       ErrorKind::NotFound, ""},
      {"a missing node", {}, id(0x55), ErrorKind::NotFound, ""},
      {"a read-only unit", [](SplitPlan& t) { t.put_unit(core::Role::Owner, [](FolderRow& r) { r.read_only = true; }); },
       kFolder, ErrorKind::ReadOnly, ""},
      {"an editor", [](SplitPlan& t) { t.put_unit(core::Role::Editor); }, kFolder, ErrorKind::ReadOnly, ""},
      {"a viewer", [](SplitPlan& t) { t.put_unit(core::Role::Viewer); }, kFolder, ErrorKind::ReadOnly, ""},
      {"not a member",
       [](SplitPlan& t) {
         t.put_unit(core::Role::Owner, [](FolderRow& r) {
           core::FolderState state;
           state.folder_id = kPlanUnit;
           state.members = {{id(0xA9), core::Role::Owner}};
           r.snapshot = snapshot::encode(state, kPlanRoot, false, {}, {}, {});
         });
       },
       kFolder, ErrorKind::Unavailable, ""},
      {"a snapshot that does not decode",
       [](SplitPlan& t) { t.put_unit(core::Role::Owner, [](FolderRow& r) { r.snapshot.push_back(0xFF); }); }, kFolder,
       ErrorKind::Unavailable, ""},
      {"a tamper record", [](SplitPlan& t) { t.put_unit(core::Role::Owner, [](FolderRow& r) { r.tamper = "{}"; }); },
       kFolder, ErrorKind::Blocked, ""},
      {"an open split", [](SplitPlan& t) { t.add_split("moving"); }, kFolder, ErrorKind::Busy, ""},
      {"an unreadable split", [](SplitPlan& t) { t.add_split("Done"); }, kFolder, ErrorKind::Busy, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sql("DELETE FROM splits");
    sql("DELETE FROM nodes");
    SetUp();
    if (c.shape) c.shape(*this);
    const auto before = scalar("SELECT count(*) FROM splits");
    auto checked = plan(c.node);
    ASSERT_FALSE(checked.has_value());
    EXPECT_EQ(checked.error().kind(), c.kind) << checked.error().message();
    if (c.kind == ErrorKind::InvalidName) {
      EXPECT_EQ(checked.error().message(), c.text);
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM splits"), before);
  }
}

TEST_F(SplitPlan, APausedUnitIsPlannedAndAFailedSplitComesBackAsPrevious) {
  sql("UPDATE folders SET status = 1");  // any paused status passes
  const auto done = add_split("done");
  auto checked = plan();
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  EXPECT_FALSE(checked->previous.has_value());
  const auto failed = add_split("failed");
  checked = plan();
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  ASSERT_TRUE(checked->previous.has_value());
  EXPECT_EQ(checked->previous->id, failed);
  EXPECT_NE(failed, done);
}

TEST(SplitFunctions, SeverityAndKindNameOfEveryKind) {
  using split::Severity;
  struct Case {
    SyncError error;
    Severity severity;
    std::string_view name;
  };
  const Case cases[] = {
      {SyncError::offline("x"), Severity::Later, "offline"},
      {SyncError::api("internal", "x"), Severity::Later, "server"},
      {SyncError::api("unavailable", "x"), Severity::Later, "server"},
      {SyncError::api("too_many_attempts", "x"), Severity::Later, "server"},
      {SyncError::api("internal_error", "x"), Severity::GiveUp, "server"},
      {SyncError::api("folder_exists", "x"), Severity::GiveUp, "server"},
      {SyncError::crypto("x"), Severity::GiveUp, "crypto"},
      {SyncError::read_only(kPlanUnit), Severity::Later, "read_only"},
      {SyncError::busy(kPlanUnit), Severity::Later, "busy"},
      {SyncError::blocked(kPlanUnit), Severity::Later, "blocked"},
      {SyncError::not_found(), Severity::Later, "not_found"},
      {SyncError::cancelled(), Severity::Later, "cancelled"},
      {SyncError::anchor_expired(), Severity::GiveUp, "anchor_expired"},
      {SyncError::too_large(), Severity::GiveUp, "too_large"},
      {SyncError::invalid_name("x"), Severity::GiveUp, "invalid_name"},
      {SyncError::storage("x"), Severity::Local, "storage"},
      {SyncError::own_key_changed(), Severity::Later, "own_key_changed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split::severity(c.error), c.severity) << c.name;
    EXPECT_EQ(split::kind_name(c.error), c.name);
  }
}

TEST(SplitFunctions, SharingNameReplacesBadBytes) {
  const std::vector<std::uint8_t> name{'F', 'o', 't', 0xFF, 'o'};
  EXPECT_EQ(split::sharing_name(name), "Fot\xEF\xBF\xBDo (wordt gedeeld)");
}

}  // namespace
}  // namespace kestrove::sync::engine::test
