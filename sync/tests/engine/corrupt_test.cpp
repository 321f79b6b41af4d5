// Recording what the content fetch found: corrupt versions (the marks, the node, the change feed) and blocks
// that are not what their id says (the tamper record, the block, the cached view).
#include "engine/core/corrupt.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/status.h"
#include "store/tables/feed.h"
#include "store/tables/folders.h"
#include "store/tables/marks.h"
#include "store/tables/nodes.h"
#include "kestrove/test/ids.h"

#include "engine/harness.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
using kestrove::test::id;

// Fixture with one unit and two nodes: `live_` at version 5 and `trashed_` at version 6, both with
// stored versions from 3 up. GoogleTest builds a new fixture object for each test, so marks, feed
// rows and findings made by one test don't reach the next.
class CorruptTest : public EngineTest {
 protected:
  void SetUp() override {
    Harness::OpenOptions options;
    options.events = log_.sink();
    auto opened = harness_.open(phone_, std::move(options));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
    // Everything is seeded in one transaction. The first put that fails returns its error from the
    // lambda, the ASSERT then fails, and GoogleTest skips the test body.
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      if (auto put = tables::upsert_folder(tx, tables::FolderRow::fresh(unit_, false)); !put) return put;
      // The number is both the node's current version and the last version stored for it, so the
      // two can't drift apart.
      for (const auto& [node, current, trashed] : {std::tuple{live_, 5u, false}, std::tuple{trashed_, 6u, true}}) {
        tables::NodeRow row;
        row.folder_id = unit_;
        row.node_id = node;
        row.version = current;
        row.trashed = trashed;
        row.name = {'f'};
        if (auto put = tables::upsert_node(tx, row); !put) return put;
        // Starting at 3 gives `live_` versions 3, 4 and 5: 5 is current, and 3 serves as the older
        // version that may be marked without touching the node.
        for (std::uint64_t seq = 3; seq <= current; ++seq) {
          tables::VersionRow version;
          version.folder_id = unit_;
          version.node_id = node;
          version.seq = seq;
          if (auto put = tables::put_version(tx, version); !put) return put;
        }
      }
      return {};
    }));
  }

  // Reads from position 0 with a limit of 100, so comparing sizes only works while a test stays
  // below that many rows. Seeding in SetUp adds none: a test below expects the feed to be empty.
  std::vector<tables::FeedRow> feed() {
    auto rows = engine_->with_read([](store::Connection& c) { return tables::feed_after(c, 0, 100); });
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<tables::FeedRow>{});
  }
  // The outer result tells whether the read worked, the inner optional whether the row exists. If
  // either is missing the test fails but goes on with a default row instead of dereferencing
  // nothing.
  tables::VersionRow version(const core::Id16& node, std::uint64_t seq) {
    auto row = engine_->with_read([&](store::Connection& c) { return tables::get_version(c, unit_, node, seq); });
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? **row : tables::VersionRow{};
  }
  bool node_corrupt(const core::Id16& node) {
    auto row = engine_->with_read([&](store::Connection& c) { return tables::get_node(c, unit_, node); });
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row && (*row)->corrupt;
  }
  // Needs a write transaction because taking uses the entries up: in the first test the trashed
  // case expects its own node alone, after the live case took the other.
  std::vector<core::Id16> unreported() {
    auto taken = engine_->with_tx([&](store::WriteTx& tx) { return tables::take_unreported_corrupt(tx, unit_); });
    EXPECT_TRUE(taken.has_value());
    return taken.value_or(std::vector<core::Id16>{});
  }
  SyncError corrupt_error(const core::Id16& node, std::uint64_t seq) { return SyncError::corrupt(unit_, node, seq); }

  // Declared before `engine_`, so it is destroyed after the fixture has let go of its engine
  // reference.
  EventLog log_;
  std::shared_ptr<Engine> engine_;
  const core::Id16 unit_ = id(0x10);
  const core::Id16 live_ = id(0x20);
  const core::Id16 trashed_ = id(0x21);
};

TEST_F(CorruptTest, MarkingTheCurrentVersionMarksTheNodeAndTellsTheFeedOnce) {
  struct Case {
    const char* what;
    core::Id16 node;
    std::uint64_t seq;
    std::uint8_t kind;
  };
  const Case cases[] = {
      {"live node", live_, 5, tables::kFeedUpdated},
      {"node in the trash", trashed_, 6, tables::kFeedDeleted},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = feed().size();
    // The same call runs twice: the first sets the mark and logs "true", the second finds it set
    // and logs "false". Both return the caller's error.
    for (const char* marked : {"true", "false"}) {
      const auto error = mark_corrupt(*engine_, unit_, c.node, c.seq, corrupt_error(c.node, c.seq));
      EXPECT_EQ(error, corrupt_error(c.node, c.seq));
      EXPECT_EQ(log_.field_of("beschadigde versie overgeslagen", "marked"), marked);
    }
    const auto row = version(c.node, c.seq);
    EXPECT_TRUE(row.corrupt);
    EXPECT_TRUE(row.content_corrupt);
    EXPECT_TRUE(node_corrupt(c.node));
    const auto rows = feed();
    // One row for two calls: the live case goes from 0 to 1, the trashed case from 1 to 2.
    ASSERT_EQ(rows.size(), before + 1);
    EXPECT_EQ(rows.back().node_id, c.node);
    EXPECT_EQ(rows.back().kind, c.kind);
    EXPECT_EQ(rows.back().seq, c.seq);
    EXPECT_EQ(unreported(), std::vector<core::Id16>{c.node});
  }
}

TEST_F(CorruptTest, AnOlderVersionOrAMissingNodeMarksOnlyTheVersion) {
  EXPECT_EQ(mark_corrupt(*engine_, unit_, live_, 3, corrupt_error(live_, 3)), corrupt_error(live_, 3));
  EXPECT_TRUE(version(live_, 3).corrupt);
  EXPECT_FALSE(version(live_, 5).corrupt);
  EXPECT_FALSE(node_corrupt(live_));
  EXPECT_TRUE(feed().empty());

  // Nothing stored for the node at all: nothing to mark, and the caller's error still comes back.
  const auto nowhere = id(0x29);
  EXPECT_EQ(mark_corrupt(*engine_, unit_, nowhere, 1, corrupt_error(nowhere, 1)), corrupt_error(nowhere, 1));
  EXPECT_EQ(log_.field_of("beschadigde versie overgeslagen", "marked"), "false");
  EXPECT_TRUE(feed().empty());
}

TEST_F(CorruptTest, ABlockMismatchBlocksTheUnitKeepsTheFirstReportAndDropsTheCachedView) {
  const model::Tamper first = model::Tamper::other("eerder gevonden");
  // Recorded beforehand so that the unit is already blocked when the mismatch comes in.
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) { return record_tamper(tx, unit_, first, 1); }));
  // Without a view put here, the check that the cache is empty afterwards would pass even if
  // nothing was dropped.
  engine_->put_cache(unit_, client::chain::FolderView(unit_, core::FolderState{},
                                                      core::FolderKeyRing::create(unit_, core::system_random()),
                                                      client::api::FolderInfo{}));
  const model::Tamper::BlockMismatch report{unit_, live_};

  const auto error = report_block_mismatch(*engine_, report);
  ASSERT_EQ(error.kind(), SyncError::Kind::Tamper);
  EXPECT_EQ(error.tamper_report(), model::Tamper{report});
  EXPECT_FALSE(engine_->take_cache(unit_).has_value());
  auto status = engine_->folder_status(unit_);
  ASSERT_TRUE(status.has_value());
  // The status still names the first finding alone, while the highest finding id of 2 below shows
  // that the later report was stored as well.
  EXPECT_EQ(*status, model::FolderStatus::blocked({first}));
  auto findings = engine_->with_read([&](store::Connection& c) { return tables::max_tamper_id(c, unit_); });
  ASSERT_TRUE(findings.has_value());
  EXPECT_EQ(*findings, 2u);

  // A unit without a row records nothing.
  const auto missing = report_block_mismatch(*engine_, {id(0x11), live_});
  // SetUp made a folder row for `unit_` only, so id 0x11 gives NotFound instead of Tamper.
  EXPECT_EQ(missing.kind(), SyncError::Kind::NotFound);
}

// With no earlier finding, the mismatch itself becomes the reason shown in the status.
TEST_F(CorruptTest, ABlockMismatchOnAnUnblockedUnitBecomesItsBlock) {
  const model::Tamper::BlockMismatch report{unit_, trashed_};
  EXPECT_EQ(report_block_mismatch(*engine_, report).kind(), SyncError::Kind::Tamper);
  auto status = engine_->folder_status(unit_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, model::FolderStatus::blocked({model::Tamper{report}}));
  EXPECT_EQ(log_.events().back().message, "blok past niet bij zijn id; de eenheid is geblokkeerd");
}

}  // namespace
}  // namespace kestrove::sync::engine::test
