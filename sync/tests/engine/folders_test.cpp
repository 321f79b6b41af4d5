// The unit list refresh: merging the server's list into the folders table (a table of row histories over a
// crafted list), and the whole refresh against the loopback server, offline and with a refused list.
#include "store/tables/folders.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "engine/core/units.h"
#include "kestrove/sync/model/status.h"
#include "kestrove/sync/names.h"
#include "snapshot/snapshot.h"
#include "store/model/codecs.h"
#include "store/tables/nodes.h"
#include "kestrove/test/ids.h"

#include "engine/harness.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
using kestrove::test::id;
using model::FolderStatus;
using model::PauseReason;

// Fixture around one engine opened on ana's phone. Most tests seed rows straight into the store,
// call refresh() with a hand-made list and compare three things: the summaries returned, the rows
// left in the table and the fields logged. No server is involved on that path; only the last test
// goes through folders() and the loopback server.
class FoldersTest : public EngineTest {
 protected:
  void SetUp() override {
    auto opened = harness_.open(phone_, {.events = log_.sink()});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
  }
  void put(const tables::FolderRow& row) {
    // ASSERT leaves only this helper, not the calling test, so after a failed write the test runs
    // on with the row missing and later checks fail too.
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return tables::upsert_folder(tx, row); }));
  }
  // A status is stored as two columns, code and detail, which must come from the same
  // encode_status call to decode to the same value again.
  tables::FolderRow row_with(const core::Id16& unit, const FolderStatus& status, bool unlisted = false) {
    auto row = tables::FolderRow::fresh(unit, false);
    const auto stored = model::encode_status(status);
    row.status = stored.code;
    row.status_detail = stored.detail;
    row.unlisted = unlisted;
    return row;
  }
  // The role stays "owner" even when another owner_id is passed, so a test can change the
  // ownership of a unit without changing anything else in the summary.
  client::api::FolderSummary listed(const core::Id16& unit, bool is_root = false,
                                    std::optional<core::Id16> owner = std::nullopt) {
    client::api::FolderSummary summary;
    summary.folder_id = unit;
    summary.role = "owner";
    summary.is_root = is_root;
    summary.owner_id = owner.value_or(ana_.user);
    return summary;
  }
  // The optional separates two cases: nullopt means there is no list to merge, while an empty
  // vector is a real answer that unlists every row. The merge and the summaries run inside one
  // write transaction.
  Result<std::vector<FolderSummaryLocal>> refresh(std::optional<std::vector<client::api::FolderSummary>> list) {
    return engine_->with_tx(
        [&](store::WriteTx& tx) { return refresh_in(tx, list, ana_.user, engine_->sharers_now(), log_.sink()); });
  }
  // The result has two layers: the read can fail, and the row can be absent. Either one records a
  // failure and yields a default row, so the caller's field checks continue without dereferencing
  // nothing.
  tables::FolderRow row_of(const core::Id16& unit) {
    auto row = engine_->with_read([&](store::Connection& c) { return tables::get_folder(c, unit); });
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? **row : tables::FolderRow{};
  }
  // A failed read also collapses to nullopt, but the EXPECT has already failed the test by then,
  // so a check for "no root" cannot pass because of a read error.
  std::optional<std::string> meta_root() {
    auto value = engine_->with_read([&](store::Connection& c) { return tables::get_meta(c, kMetaRootFolder); });
    EXPECT_TRUE(value.has_value());
    return value.value_or(std::nullopt);
  }
  std::vector<tables::FolderRow> all_rows() {
    auto rows = engine_->with_read([&](store::Connection& c) { return tables::list_folders(c); });
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<tables::FolderRow>{});
  }

  EventLog log_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(FoldersTest, AListIsMergedRowByRowAndNothingIsDeleted) {
  const auto unavailable = FolderStatus::paused(PauseReason::Unavailable);
  const auto blocked = FolderStatus::blocked({model::Tamper{model::Tamper::Rollback{id(4), 2}}});
  const auto back = id(1);     // unlisted and paused "unavailable", listed again
  const auto offline = id(2);  // paused offline, still listed
  const auto dropped = id(3);  // ok, no longer listed
  const auto blocked_gone = id(4);
  const auto paused_gone = id(5);  // paused busy, no longer listed
  const auto still_gone = id(6);   // already unlisted and "unavailable"
  const auto fresh = id(9);        // listed for the first time (the root, owned by this account)
  const auto mounted = id(8);      // mounted here, neither stored nor listed
  put(row_with(back, unavailable, true));
  put(row_with(offline, FolderStatus::paused(PauseReason::Offline)));
  put(row_with(dropped, FolderStatus::ok()));
  put(row_with(blocked_gone, blocked));
  put(row_with(paused_gone, FolderStatus::paused(PauseReason::Busy)));
  put(row_with(still_gone, unavailable, true));
  // Unit 8 gets no folder row of its own. The mount field of this node, stored in unit 2, is the
  // only trace of it, and the merge has to create a row from that.
  tables::NodeRow node;
  node.folder_id = offline;
  node.node_id = id(0x70);
  node.version = 1;
  node.name = {'m'};
  node.kind = 2;
  node.mount = mounted;
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return tables::upsert_node(tx, node); }));

  // The server's order is not the result's order.
  auto summaries = refresh(std::vector{listed(fresh, true), listed(offline), listed(back)});
  ASSERT_TRUE(summaries.has_value()) << summaries.error().message();

  struct Expect {
    core::Id16 unit;
    FolderStatus status;
    bool unlisted;
  };
  // Listed by ascending id, 1 to 6, then 8 and 9, while the list was passed as 9, 2, 1. The loop
  // compares index by index, so the order is part of what is tested. A blocked row keeps its block
  // when it drops off the list; only its unlisted flag changes.
  const Expect expected[] = {
      {back, FolderStatus::ok(), false}, {offline, FolderStatus::paused(PauseReason::Offline), false},
      {dropped, unavailable, true},      {blocked_gone, blocked, true},
      {paused_gone, unavailable, true},  {still_gone, unavailable, true},
      {mounted, unavailable, true},      {fresh, FolderStatus::ok(), false},
  };
  // Must be fatal, since the loop below indexes the summaries by the length of the expected table.
  ASSERT_EQ(summaries->size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& e = expected[i];
    SCOPED_TRACE(e.unit.to_uuid_text());
    EXPECT_EQ((*summaries)[i].folder_id, e.unit);
    EXPECT_EQ((*summaries)[i].status, e.status);
    const auto row = row_of(e.unit);
    EXPECT_EQ(row.unlisted, e.unlisted);
    EXPECT_EQ(row.known_seq, 0u);
    EXPECT_TRUE((*summaries)[i].read_only);  // never pulled: no snapshot to grant a role
  }
  EXPECT_TRUE(row_of(fresh).is_root);
  EXPECT_EQ((*summaries)[7].name, "");
  EXPECT_EQ(meta_root(), fresh.to_uuid_text());
  EXPECT_EQ(log_.field_of("mappenlijst samengevoegd", "listed"), "3");
  EXPECT_EQ(log_.field_of("mappenlijst samengevoegd", "new"), "1");
  // Matches dropped and paused_gone, the stored rows that newly turn "unavailable"; still_gone was
  // so already and blocked_gone stays blocked.
  EXPECT_EQ(log_.field_of("mappenlijst samengevoegd", "gone"), "2");
  EXPECT_EQ(log_.field_of("mappenlijst samengevoegd", "denied"), "1");

  // An empty list: every row unlisted, every one not blocked and not yet "unavailable" paused.
  ASSERT_TRUE(refresh(std::vector<client::api::FolderSummary>{}).has_value());
  EXPECT_EQ(log_.field_of("mappenlijst samengevoegd", "listed"), "0");
  EXPECT_EQ(log_.field_of("mappenlijst samengevoegd", "gone"), "3");  // back, offline and fresh
  // This loop would pass on an empty table, so the size check after it is what proves that no row
  // was deleted.
  for (const auto& row : all_rows()) EXPECT_TRUE(row.unlisted);
  EXPECT_EQ(all_rows().size(), std::size(expected));
}

// The first list marks unit 1 as root but gives it a different owner, so the meta stays unset. The
// second has unit 2 as root owned by ana, and its id is stored as uuid text.
TEST_F(FoldersTest, OnlyAnOwnRootUnitSetsTheRootMeta) {
  ASSERT_TRUE(refresh(std::vector{listed(id(1), true, id(0x77))}).has_value());
  EXPECT_EQ(meta_root(), std::nullopt);
  ASSERT_TRUE(refresh(std::vector{listed(id(2), true)}).has_value());
  EXPECT_EQ(meta_root(), id(2).to_uuid_text());
}

TEST_F(FoldersTest, NamesComeFromTheRootNodeOrTheOwnerConfirmationDetail) {
  const auto named = id(1);
  const auto damaged = id(2);
  const auto waiting = id(3);
  core::FolderState state;
  state.folder_id = named;
  state.anchor_seq = 1;
  state.members = {{ana_.user, core::Role::Owner}};
  state.generation = 1;
  auto row = tables::FolderRow::fresh(named, false);
  row.known_seq = 1;
  // The snapshot names node 0x40 as the root, and the node row below uses the same id; that link
  // gives the unit its name. Ana's Owner role in the encoded state is what makes read_only false.
  row.snapshot = snapshot::encode(state, id(0x40), false, {}, {}, {});
  put(row);
  tables::NodeRow root;
  root.folder_id = named;
  root.node_id = id(0x40);
  root.version = 1;
  // 0xff can never occur in UTF-8. The summary carries U+FFFD in its place, the bytes EF BF BD, so
  // the name becomes "Foto" plus those three bytes.
  root.name = {'F', 'o', 't', 'o', 0xff};
  root.kind = 2;
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return tables::upsert_node(tx, root); }));
  auto broken = tables::FolderRow::fresh(damaged, false);
  // These bytes take the place of a snapshot. The refresh must still succeed and leave just this
  // name empty, so one damaged row does not hide the other units.
  broken.snapshot = {'{', '}'};
  put(broken);
  put(row_with(waiting,
               FolderStatus::blocked({model::BlockReason::NeedsOwnerConfirmation{"ab cd", "Vakantie/2026", id(5)}})));
  // Has to come before refresh(), which reads the sharers at the moment of the merge. Units
  // without an entry get nullopt.
  engine_->replace_sharers({{waiting, "bob@example.test"}});

  auto summaries = refresh(std::nullopt);
  ASSERT_TRUE(summaries.has_value()) << summaries.error().message();
  ASSERT_EQ(summaries->size(), 3u);
  EXPECT_EQ((*summaries)[0].name, "Foto\xEF\xBF\xBD");
  EXPECT_FALSE((*summaries)[0].read_only);
  EXPECT_EQ((*summaries)[0].known_seq, 1u);
  EXPECT_EQ((*summaries)[1].name, "");
  // The name in the block detail contains a slash, so the expected value goes through
  // safe_mount_name instead of being the raw text.
  EXPECT_EQ((*summaries)[2].name, names::safe_mount_name("Vakantie/2026"));
  EXPECT_EQ((*summaries)[2].sharer, "bob@example.test");
  EXPECT_EQ((*summaries)[0].sharer, std::nullopt);
}

TEST_F(FoldersTest, TheServersListReachesTheTableAndItsFailuresAreSortedByKind) {
  kestrove::test::TestChain chain(11);
  harness_.serve(chain);
  const auto& owner = harness_.adopt(chain.owner());
  auto& laptop = harness_.add_device(owner);
  EventLog events;
  auto opened = harness_.open(laptop, {.events = events.sink()});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto& engine = **opened;
  // Stored locally but unknown to the server, so the first refresh returns two units: the served
  // one and this one, which is kept.
  const auto stale = id(0x33);
  ASSERT_TRUE(engine.with_tx(
      [&](store::WriteTx& tx) { return tables::upsert_folder(tx, tables::FolderRow::fresh(stale, false)); }));

  auto first = folders(engine);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  ASSERT_EQ(first->size(), 2u);
  const auto rows_after = [&] {
    auto rows = engine.with_read([&](store::Connection& c) { return tables::list_folders(c); });
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<tables::FolderRow>{});
  };
  // Taken after the first successful refresh, because that one does write. Each failure below must
  // leave the table equal to this state.
  const auto merged = rows_after();

  // With fails set, folders() must return the error itself; otherwise it must succeed with the
  // same summaries as the first call. An empty event skips the log check.
  struct Case {
    std::string_view name;
    int status;
    std::string code;
    bool fails;
    std::string_view event;
  };
  const Case cases[] = {
      {"unavailable", 503, "unavailable", false, "mappenlijst niet opgehaald: tijdelijke serverfout"},
      {"internal", 500, "internal", false, "mappenlijst niet opgehaald: tijdelijke serverfout"},
      {"too many attempts", 429, "too_many_attempts", false, "mappenlijst niet opgehaald: tijdelijke serverfout"},
      {"forbidden", 403, "forbidden", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness_.server().fail_next("GET", "/api/v1/folders", c.status, c.code);
    auto again = folders(engine);
    EXPECT_EQ(again.has_value(), !c.fails);
    if (again) {
      EXPECT_EQ(*again, *first);
    }
    if (!c.event.empty()) {
      EXPECT_TRUE(std::ranges::any_of(events.events(),
                                      [&](const auto& e) { return e.message == c.event && e.level == Level::Debug; }));
    }
    EXPECT_EQ(rows_after(), merged);  // nothing written
  }
  // Here the request gets no HTTP answer at all. That counts as being offline, so the stored list
  // is returned, as with a 503, and not an error as with a 403.
  harness_.server().drop_next_request("GET", "/api/v1/folders");
  auto offline = folders(engine);
  ASSERT_TRUE(offline.has_value()) << offline.error().message();
  EXPECT_EQ(*offline, *first);
  EXPECT_EQ(rows_after(), merged);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
