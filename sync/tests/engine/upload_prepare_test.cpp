// Preparing one job: the spool copy check, a stored plan reused with its confirmations, a fresh key for content
// whose wrap went stale, a folder's empty block, a copy between units handed over to block adoption (or
// deferred while the source's link list cannot be read), and a node's fetched version taking the place of the
// operation's earlier spool copy.
#include "engine/core/test_access.h"
#include "engine/push/upload_prepare.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/source.h"
#include "engine/pull/pull_report.h"
#include "engine/push/upload_blocks.h"
#include "store/test_access.h"

#include "engine/upload_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

using model::PauseReason;

class UploadPrepareTest : public UploadTest {
 protected:
  void SetUp() override {
    UploadTest::SetUp();
    auto keys = engine_->lock_keys();
    client::chain::FolderApiSource source(engine_->api());
    SilentIo io;
    auto loaded = client::chain::load_folder_from(std::nullopt, source, *keys, io, unit(),
                                                  client::Confirm{client::Confirm::Defer{}}, {});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    view_.emplace(std::move(loaded->view));
    // Content here is cut in the engine's own block size.
    chunk_size_ = kChunkSize;
  }
  Job job_of(const QueuedOp& op, Source source = Source::Spool) {
    Job job;
    job.row = op.row;
    job.original = op.row.node_id;
    job.landed = op.row.node_id;
    JobEntry entry;
    entry.entry.node_id = op.row.node_id;
    entry.entry.key = op.key;
    entry.entry.meta.kind = source == Source::Folder ? core::NodeMeta::kKindFolder : core::NodeMeta::kKindFile;
    entry.entry.wrap_generation = 1;
    entry.source = source;
    job.entries.push_back(std::move(entry));
    return job;
  }
  Result<Step> prepare(Job& job) { return prepare_and_upload(*engine_, *view_, job, tally_, services_); }
  void sql(const std::string& text) {
    auto guard = store::StoreTestAccess::lock(store_of(*engine_));
    ASSERT_TRUE(guard.connection().execute_batch(text.c_str()).has_value()) << text;
  }
  std::size_t gets_of(std::string_view suffix) const {
    std::size_t n = 0;
    for (const auto& r : harness_.server().http().requests()) n += r.method == "GET" && r.path.ends_with(suffix);
    return n;
  }

  std::optional<client::chain::FolderView> view_;
  Tally tally_;
  PrepareServices services_;
};

TEST_F(UploadPrepareTest, AStoredPlanIsReusedWithItsConfirmations) {
  // Two of three blocks went out in an earlier round.
  auto op = queue(seeded_bytes(2 * std::size_t{kChunkSize} + 10, 31));
  ASSERT_EQ(op.plan.size(), 3u);
  auto first_two = op.plan;
  first_two.pop_back();
  ASSERT_TRUE(upload_rows(*engine_, {.unit = unit(),
                                     .spool_name = op.row.spool_name,
                                     .node = op.row.node_id,
                                     .rows = first_two,
                                     .op_id = op.row.op_id,
                                     .key = op.key,
                                     .chunk_size = kChunkSize,
                                     .mode = PlanMode::Stored})
                  .has_value());
  harness_.server().http().clear_requests();

  auto job = job_of(op);
  auto step = prepare(job);
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(*step, Step::ready());
  EXPECT_EQ(block_puts(), std::vector<std::string>{block_path(op.plan[2].chunk_id)});
  EXPECT_EQ(job.entries[0].entry.chunk_ids.size(), 3u);
  EXPECT_EQ(job.entries[0].entry.key, op.key);  // no new key
  EXPECT_TRUE(tally_.rekeyed.empty());
}

TEST_F(UploadPrepareTest, AVanishedSpoolCopyFailsTheOperation) {
  const struct {
    const char* name;
    bool folder_in_its_place;
  } cases[] = {{"deleted", false}, {"a folder in its place", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto op = queue(seeded_bytes(100, 32));
    const auto path = spool::spool_path(engine_->spool_side(), *op.row.spool_name);
    std::filesystem::remove(path);
    if (c.folder_in_its_place) std::filesystem::create_directory(path);
    auto job = job_of(op);
    auto step = prepare(job);
    ASSERT_TRUE(step.has_value()) << step.error().message();
    EXPECT_EQ(*step, Step::fail(std::string(kCopyGone)));
  }
  EXPECT_EQ(log_.events().back().message, "spoolkopie van een opdracht verdwenen; de opdracht mislukt");
}

TEST_F(UploadPrepareTest, AStaleWrapGetsAFreshKeyBeforeAnyBlockIsSent) {
  auto op = queue(seeded_bytes(1000, 33));
  auto job = job_of(op);
  job.row.wrap_generation = 0;  // wrapped under a folder key older than the ring's
  auto step = prepare(job);
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(*step, Step::ready());
  EXPECT_TRUE(tally_.rekeyed.contains({unit(), op.row.node_id}));
  EXPECT_NE(job.entries[0].entry.key, op.key);
  const auto plan = plan_of(op.row.op_id);
  ASSERT_EQ(plan.size(), 1u);
  EXPECT_NE(plan[0].chunk_id, op.plan[0].chunk_id);
  EXPECT_EQ(block_puts(), std::vector<std::string>{block_path(plan[0].chunk_id)});
  EXPECT_EQ(job.row.wrap_generation, view_->ring.generation());
}

TEST_F(UploadPrepareTest, AFolderSendsItsOneEmptyBlock) {
  auto op = queue({});
  auto job = job_of(op, Source::Folder);
  harness_.server().http().clear_requests();
  auto step = prepare(job);
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(*step, Step::ready());
  ASSERT_EQ(job.entries[0].entry.chunk_ids.size(), 1u);
  EXPECT_EQ(block_puts(), std::vector<std::string>{block_path(job.entries[0].entry.chunk_ids[0])});
  EXPECT_FALSE(job.entries[0].entry.wrap_generation.has_value());
}

TEST_F(UploadPrepareTest, ACopyBetweenUnitsIsHandedOverOrWaitsForTheSourcesLinks) {
  auto from = queue(seeded_bytes(500, 34));
  auto make_copy = [&] {
    auto op = queue({1});
    sql("UPDATE outbox SET spool_name = NULL WHERE op_id = " + std::to_string(op.row.op_id));
    op.row.spool_name.reset();
    op.row.source = outbox::OutboxSource{unit(), from.row.node_id, 1};
    return op;
  };
  // The link list cannot be read for lack of connection: asked once for two jobs, both wait.
  const std::string links = "/api/v1/folders/" + unit().to_uuid_text() + "/links";
  harness_.server().http().script("GET", links, testserver::Reply::error(503, "unavailable", "later"));
  for (int i = 0; i < 2; ++i) {
    auto op = make_copy();
    auto job = job_of(op);
    auto step = prepare(job);
    ASSERT_TRUE(step.has_value()) << step.error().message();
    EXPECT_EQ(*step, Step::defer(PauseReason::Offline));
  }
  EXPECT_EQ(gets_of("/links"), 1u);

  // Links known, none on the source node: handed over to adoption as the job's last entry, nothing uploaded.
  tally_ = Tally{};
  services_.link_nodes = [](const std::vector<client::api::LinkInfo>&) { return std::set<core::Id16>{}; };
  harness_.server().http().clear_requests();
  auto op = make_copy();
  auto job = job_of(op);
  auto step = prepare(job);
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(*step, Step::ready());
  ASSERT_TRUE(job.adoption.has_value());
  EXPECT_EQ(job.adoption->rows, plan_of(op.row.op_id));
  EXPECT_EQ(job.adoption->source_node, from.row.node_id);
  EXPECT_TRUE(block_puts().empty());
}

}  // namespace
}  // namespace kestrove::sync::engine::test

namespace kestrove::sync::engine::test {
namespace {

// A unit with an appended file: its key is sealed to the unit's append key, so a job that keeps it must give it
// a key of its own.
class UploadPrepareNodeTest : public UploadPrepareTest {
 protected:
  UploadPrepareNodeTest() {
    chain_.add_append(chain_.owner_device(), {{.node = file_, .name = "b.txt", .content = {5}}});
  }
  Job node_job() {
    Job job;
    job.row = queue({1}).row;
    job.landed = job.row.node_id;  // the file is not the node the operation lands on
    JobEntry entry;
    entry.entry.node_id = file_;
    entry.entry.wrap_generation = 1;
    entry.source = Source::Node;
    job.entries.push_back(std::move(entry));
    return job;
  }

  const core::Id16 file_ = chain_.new_node();
};

TEST_F(UploadPrepareNodeTest, AnAppendedNodeIsFetchedAndSentUnderAKeyOfItsOwn) {
  ASSERT_TRUE(view_->nodes.contains(file_));
  ASSERT_TRUE(view_->nodes.at(file_).appended);
  const std::vector<std::uint8_t> current{9, 8, 7, 6};
  services_.fetch = [&](Engine&, const client::chain::FolderView&, const client::chain::NodeView& node,
                        const std::filesystem::path& path) -> Result<void> {
    EXPECT_EQ(node.id, file_);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(current.data()), static_cast<std::streamsize>(current.size()));
    return {};
  };
  auto job = node_job();
  harness_.server().http().clear_requests();
  auto step = prepare(job);
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(*step, Step::ready());
  const auto& entry = job.entries[0].entry;
  ASSERT_TRUE(entry.key);
  ASSERT_EQ(entry.chunk_ids.size(), 1u);
  EXPECT_EQ(block_puts(), std::vector<std::string>{block_path(entry.chunk_ids[0])});
  EXPECT_FALSE(entry.wrap_generation.has_value());
  EXPECT_TRUE(tally_.rekeyed.contains({unit(), file_}));
  ASSERT_EQ(tally_.prep_names.size(), 1u);
  EXPECT_TRUE(tally_.prep_names[0].starts_with(spool::kPrepPrefix));
  // The block is the fetched content sealed under the entry's new key.
  auto sealed = core::chunk::encrypt_chunk(entry.key->key, file_, current);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->block_id, entry.chunk_ids[0]);
}

// Every round that lands on an appended node fetches its current version again and makes it the operation's
// spool copy; the copy the row named before is removed, so the spool never holds a copy no row names (a round
// cut short after the promotion, by a kill or a failed upload, leaves the row naming its copy for the next one).
TEST_F(UploadPrepareNodeTest, TheLandedNodesNewCopyReplacesTheOneTheRowNamed) {
  services_.fetch = [](Engine&, const client::chain::FolderView&, const client::chain::NodeView&,
                       const std::filesystem::path& path) -> Result<void> {
    std::ofstream out(path, std::ios::binary);
    out << "current";
    return {};
  };
  auto spool_copies = [&] {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(engine_->spool_dir())) {
      const auto name = entry.path().filename().string();
      if (name.starts_with(spool::kFinalPrefix)) names.insert(name);
    }
    return names;
  };
  auto job = node_job();
  job.landed = file_;
  std::optional<std::string> named = job.row.spool_name;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(named.has_value());
    auto step = prepare(job);
    ASSERT_TRUE(step.has_value()) << step.error().message();
    EXPECT_EQ(*step, Step::ready());
    auto row = engine_->with_read(
        [&](store::Connection& c) { return outbox::get_outbox(c, job.row.op_id); });
    ASSERT_TRUE(row.has_value() && row->has_value());
    const auto& stored = **row;
    ASSERT_TRUE(stored.spool_name.has_value());
    EXPECT_NE(*stored.spool_name, *named);
    EXPECT_EQ(spool_copies(), std::set<std::string>{*stored.spool_name});
    // The next round starts from the row as stored, as a claim after a restart reads it.
    named = stored.spool_name;
    job.row = stored;
    job.entries[0].source = Source::Node;
  }
}

TEST_F(UploadPrepareNodeTest, AFailedFetchBecomesTheJobsStep) {
  const struct {
    const char* name;
    SyncError error;
    Step step;
  } cases[] = {
      {"offline", SyncError::offline("weg"), Step::defer(PauseReason::Offline)},
      {"corrupt", SyncError::corrupt(unit(), file_, 2), Step::fail(SyncError::corrupt(unit(), file_, 2).message())},
      {"not found", SyncError::not_found(), Step::fail(SyncError::not_found().message())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    services_.fetch = [&](Engine&, const client::chain::FolderView&, const client::chain::NodeView&,
                          const std::filesystem::path&) -> Result<void> { return std::unexpected(c.error); };
    auto job = node_job();
    auto step = prepare(job);
    ASSERT_TRUE(step.has_value()) << step.error().message();
    EXPECT_EQ(*step, c.step);
  }
}

}  // namespace
}  // namespace kestrove::sync::engine::test
