// Spool blocks: the fast path that adopts a copy's blocks from its source, the recoveries after a marker (a fresh
// key and plan from the spool copy, at most three per job; leaving the fast path through materialization), the
// re-encryption itself, and removing spool copies.
#include "engine/push/upload_spool.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/source.h"
#include "engine/pull/pull_report.h"
#include "engine/push/upload_blocks.h"
#include "engine/push/upload_rekey.h"
#include "store/test_access.h"

#include "engine/upload_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

using model::PauseReason;

// Drives spool_blocks() on a hand-built job with one entry against the loopback server. The tests
// queue an operation, wrap it with job_of() and run it through blocks(), then read the outcome
// from the stored plan, the job, the log and the recorded requests. The tally and the purge count
// outlive a call to blocks(), so a second call in the same test acts on what the first one
// learned.
class UploadSpoolTest : public UploadTest {
 protected:
  // The base SetUp() has to come first, because loading the view uses engine_. A failed ASSERT
  // here makes gtest skip the test body, so blocks() does not dereference an empty view_.
  void SetUp() override {
    UploadTest::SetUp();
    auto keys = engine_->lock_keys();
    client::chain::FolderApiSource source(engine_->api());
    SilentIo io;
    auto loaded = client::chain::load_folder_from(std::nullopt, source, *keys, io, unit(),
                                                  client::Confirm{client::Confirm::Defer{}}, {});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    view_.emplace(std::move(loaded->view));
  }

  // original and landed both name the row's own node, so the job is not redirected to another one.
  // wrap_generation starts at 1 so that a test can see a re-encryption clear it, and the entry
  // starts without block ids so that a test can see them filled in from the plan.
  Job job_of(const QueuedOp& op) {
    Job job;
    job.row = op.row;
    job.original = op.row.node_id;
    job.landed = op.row.node_id;
    JobEntry entry;
    entry.entry.node_id = op.row.node_id;
    entry.entry.key = op.key;
    entry.entry.meta.kind = core::NodeMeta::kKindFile;
    entry.entry.wrap_generation = 1;
    job.entries.push_back(std::move(entry));
    return job;
  }
  // The plan is read from the store on each call, so a repeated call sees the rows and
  // confirmations the previous one left. The job goes in by reference, which is how a new key, row
  // or block list gets back to the test. A verdict stands for an upload outcome that is already
  // known.
  Result<Step> blocks(Job& job, std::optional<Step> verdict = std::nullopt, Materialize materialize = {}) {
    return spool_blocks(*engine_, SpoolBlocks{.view = *view_,
                                              .job = job,
                                              .entry = 0,
                                              .plan = plan_of(job.row.op_id),
                                              .verdict = std::move(verdict),
                                              .tally = tally_,
                                              .purges = purges_,
                                              .materialize = std::move(materialize)});
  }
  std::vector<core::BlockId> ids_of(const std::vector<outbox::UploadChunkRow>& rows) {
    std::vector<core::BlockId> out;
    for (const auto& row : rows) out.push_back(row.chunk_id);
    return out;
  }
  // One number per adoption request since the requests were last cleared, in the order they were
  // recorded, so a test can check both how many batches went out and how they were filled.
  std::vector<std::size_t> adopt_sizes() const {
    std::vector<std::size_t> out;
    for (const auto& r : harness_.server().http().requests()) {
      if (r.method == "POST" && r.path.ends_with("/blocks/adopt")) {
        out.push_back(nlohmann::json::parse(r.body).at("chunks").size());
      }
    }
    return out;
  }
  bool logged(std::string_view message) const {
    for (const auto& e : log_.events()) {
      if (e.message == message) return true;
    }
    return false;
  }
  // A copy of `from` on the fast path: the same plan, a source triple and no spool copy.
  QueuedOp fast_copy(const QueuedOp& from) {
    // The one-byte operation is there to get a valid outbox row and key. The SQL then turns it
    // into a copy: no spool name, a source triple taken from the row of `from`, and that
    // operation's plan rows with confirmed set to 0, even if the source's own blocks were
    // confirmed.
    auto op = queue({1});
    sql("UPDATE outbox SET spool_name = NULL, source_folder = (SELECT folder_id FROM outbox WHERE op_id = " +
        std::to_string(from.row.op_id) + "), source_node = (SELECT node_id FROM outbox WHERE op_id = " +
        std::to_string(from.row.op_id) + "), source_version = 1 WHERE op_id = " + std::to_string(op.row.op_id) +
        "; DELETE FROM upload_chunks WHERE op_id = " + std::to_string(op.row.op_id) +
        "; INSERT INTO upload_chunks (op_id, idx, chunk_id, len, confirmed) SELECT " + std::to_string(op.row.op_id) +
        ", idx, chunk_id, len, 0 FROM upload_chunks WHERE op_id = " + std::to_string(from.row.op_id));
    // The struct still holds what queue() returned, so the changes made in the database are
    // repeated here. job_of() copies this row and would otherwise carry a spool name.
    op.row.spool_name.reset();
    op.row.source = outbox::OutboxSource{unit(), from.row.node_id, 1};
    op.plan = plan_of(op.row.op_id);
    return op;
  }

  std::optional<client::chain::FolderView> view_;
  Tally tally_;
  // Passed into spool_blocks() and raised there for each purge answer. A test that starts a second
  // job sets it back to 0, or that job would get fewer recoveries.
  std::uint32_t purges_ = 0;
};

TEST_F(UploadSpoolTest, PurgedBlocksGetAFreshKeyAndPlanAndTheFourthPurgeEndsTheJob) {
  chunk_size_ = kChunkSize;  // a fresh plan is cut in the engine's block size
  const auto op = queue(seeded_bytes(2 * std::size_t{kChunkSize}, 21));
  auto job = job_of(op);
  // The refusal is tied to the path of the old first block. The new key gives other block ids, so
  // the retry goes to other paths.
  harness_.server().http().script("PUT", put_path(op.plan[0].chunk_id),
                                  testserver::Reply::error(409, "block_purging", "bezig"));
  auto step = blocks(job);
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(*step, Step::ready());
  EXPECT_EQ(purges_, 1u);
  EXPECT_TRUE(tally_.rekeyed.contains({unit(), op.row.node_id}));
  EXPECT_TRUE(tally_.checked_ops.contains(op.row.op_id));
  const auto fresh = plan_of(op.row.op_id);
  ASSERT_EQ(fresh.size(), 2u);
  EXPECT_NE(fresh[0].chunk_id, op.plan[0].chunk_id);
  EXPECT_EQ(job.entries[0].entry.chunk_ids, ids_of(fresh));
  EXPECT_EQ(job.entries[0].entry.meta.chunks.size(), 2u);
  EXPECT_FALSE(job.entries[0].entry.wrap_generation.has_value());
  EXPECT_NE(job.row.wrapped_node_key, op.row.wrapped_node_key);
  EXPECT_EQ(job.row.effective_node_id, op.row.node_id);
  // The entry's new key is the one the stored plan was cut with.
  auto recut = push::chunk_spool(engine_->local_fs(), spool::spool_path(engine_->spool_side(), *op.row.spool_name),
                                 *job.entries[0].entry.key, op.row.node_id, engine_->chunk_size());
  ASSERT_TRUE(recut.has_value());
  // Cutting the same spool copy with the same key, node and block size gives the same ids, so
  // equality here shows that the job and the store agree on the key. With any other key the link
  // would name blocks that cannot be decrypted with it.
  EXPECT_EQ(ids_of(push::rows_from_chunks(*recut)), ids_of(fresh));
  for (const auto& row : fresh) EXPECT_TRUE(engine_->api().has_block(unit(), row.chunk_id).value_or(false));

  // A server that keeps purging: three recoveries, then the job ends with the text that asks to try later.
  harness_.server().http().route("PUT", "/api/v1/folders/{id}/blocks/{block}", [](const auto&, const auto&) {
    return testserver::Reply::error(409, "block_purging", "bezig");
  });
  const auto other = queue(seeded_bytes(chunk(), 22));
  auto other_job = job_of(other);
  purges_ = 0;
  auto ended = blocks(other_job);
  ASSERT_TRUE(ended.has_value()) << ended.error().message();
  EXPECT_EQ(*ended, Step::fail(std::string(kPurgedAgain)));
  // The first three refusals each lead to a new key and another try. The fourth is counted as well
  // and then ends the job, hence 4 and not 3.
  EXPECT_EQ(purges_, 4u);
}

TEST_F(UploadSpoolTest, AStalePlanIsCutAgainOnlyWhileTheCopyIsStillTheOperationsContent) {
  chunk_size_ = kChunkSize;
  const auto op = queue(seeded_bytes(2 * std::size_t{kChunkSize} + 10, 23));
  auto job = job_of(op);
  auto step = blocks(job, Step::fail(std::string(kRowsStale)));
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(*step, Step::ready());
  EXPECT_TRUE(logged("blokrijen opnieuw uit de spool"));
  // Two full blocks and one of 10 bytes make three. No more than three also means that nothing of
  // the stale plan was sent before the new cut.
  EXPECT_EQ(block_puts().size(), 3u);
  EXPECT_TRUE(tally_.rekeyed.contains({unit(), op.row.node_id}));

  // Without a recorded content hash the copy cannot be trusted: the operation fails, nothing is read or sent.
  const auto unknown = queue(seeded_bytes(chunk(), 24));
  auto unknown_job = job_of(unknown);
  // The hash is dropped from the job's row alone; the stored row keeps it. The refusal therefore
  // follows from the row the caller hands in.
  unknown_job.row.content_hash.reset();
  harness_.server().http().clear_requests();
  auto failed = blocks(unknown_job, Step::fail(std::string(kRowsStale)));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(*failed, Step::fail(std::string(kCopyChanged)));
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(UploadSpoolTest, TheFastPathAdoptsEachBlockOnceInBatchesAndIsCheckedOncePerPush) {
  // 130 distinct pieces and the first one again: 131 rows, 130 distinct block ids.
  auto content = seeded_bytes(130 * std::size_t{chunk()}, 25);
  content.insert(content.end(), content.begin(), content.begin() + chunk());
  const auto from = queue(content);
  ASSERT_EQ(from.plan.size(), 131u);
  ASSERT_EQ(from.plan.front().chunk_id, from.plan.back().chunk_id);
  // The source's blocks go to the server first, so that there is something to adopt. The requests
  // are cleared afterwards, which keeps these uploads out of the block_puts() check on the copy.
  ASSERT_TRUE(upload_rows(*engine_, {.unit = unit(),
                                     .spool_name = from.row.spool_name,
                                     .node = from.row.node_id,
                                     .rows = from.plan,
                                     .op_id = from.row.op_id,
                                     .key = from.key,
                                     .chunk_size = chunk(),
                                     .mode = PlanMode::Stored})
                  .has_value());

  const auto copy = fast_copy(from);
  auto job = job_of(copy);
  harness_.server().http().clear_requests();
  auto step = blocks(job);
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(*step, Step::ready());
  // 64 + 64 + 2 = 130: the repeated block is asked for once. All 131 rows still end up confirmed,
  // so one adopted id has to confirm each row that carries it.
  EXPECT_EQ(adopt_sizes(), (std::vector<std::size_t>{64, 64, 2}));
  EXPECT_EQ(confirmed_of(copy.row.op_id).size(), 131u);
  EXPECT_TRUE(block_puts().empty());

  // Checked in this push and all confirmed: no gate, no request.
  harness_.server().http().clear_requests();
  // tally_ still holds the check from the first call, and blocks() reads the plan again with its
  // confirmed marks. Both are needed to finish without a request.
  auto again = blocks(job);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, Step::ready());
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(UploadSpoolTest, ARefusedAdoptionLeavesTheFastPathThroughMaterialization) {
  const auto content = seeded_bytes(2 * chunk(), 26);
  const auto from = queue(content);
  const auto copy = fast_copy(from);
  harness_.server().http().script("POST", "/api/v1/folders/" + unit().to_uuid_text() + "/blocks/adopt",
                                  testserver::Reply::error(403, "forbidden", "nee"));
  // Without a way to materialize, the marker is all the caller gets.
  auto job = job_of(copy);
  auto marker = blocks(job);
  ASSERT_TRUE(marker.has_value()) << marker.error().message();
  EXPECT_EQ(*marker, Step::fail(std::string(kAdoptFallback)));
  EXPECT_TRUE(tally_.no_adopt_sources.contains(unit()));

  // A source that refused is not asked again; the content comes from the source into the spool instead.
  int materialized = 0;
  const Materialize materialize = materialize_from(content, materialized);
  harness_.server().http().clear_requests();
  // Same job and same tally_ as before: the unit is already in no_adopt_sources, so this call goes
  // straight to materialize.
  auto step = blocks(job, std::nullopt, materialize);
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(*step, Step::ready());
  EXPECT_EQ(materialized, 1);
  EXPECT_TRUE(adopt_sizes().empty());
  // The plan copied from the source had two rows of chunk() bytes. Both pieces together fit in one
  // block of the engine's size, so the new plan has a single row.
  EXPECT_EQ(block_puts().size(), 1u);  // the materialized copy is cut in the engine's block size
  EXPECT_EQ(job.effective, copy.row.node_id);
  EXPECT_TRUE(logged("overnemen lukt niet; de inhoud komt uit de bron"));
}

TEST_F(UploadSpoolTest, RekeyingStoresKeyAndPlanTogether) {
  auto op = queue(seeded_bytes(2 * chunk(), 27));
  // Uploading first gives the old plan two confirmed rows. Without them, the check that
  // re-encryption leaves no confirmation behind would pass on any plan.
  ASSERT_TRUE(upload_rows(*engine_, {.unit = unit(),
                                     .spool_name = op.row.spool_name,
                                     .node = op.row.node_id,
                                     .rows = op.plan,
                                     .op_id = op.row.op_id,
                                     .key = op.key,
                                     .chunk_size = chunk(),
                                     .mode = PlanMode::Stored})
                  .has_value());
  ASSERT_EQ(confirmed_of(op.row.op_id).size(), 2u);
  auto row = op.row;
  // A node other than the operation's own, so that the change of effective_node_id shows both in
  // the caller's row and in the stored one.
  const auto other_node = core::Id16::random(core::system_random());
  ASSERT_TRUE(push::rekey_from_local(*engine_, row, core::NodeKey::generate(core::system_random()), other_node,
                                     view_->ring, chunk()));
  EXPECT_EQ(row.effective_node_id, other_node);
  // The confirmations belonged to blocks under the old key. If one survived, the upload would skip
  // a new block that the server does not have.
  EXPECT_TRUE(confirmed_of(op.row.op_id).empty());
  EXPECT_EQ(plan_of(op.row.op_id).size(), 2u);
  auto stored = engine_->with_read([&](store::Connection& c) { return outbox::get_outbox(c, op.row.op_id); });
  ASSERT_TRUE(stored.has_value() && stored->has_value());
  EXPECT_EQ((*stored)->wrapped_node_key, row.wrapped_node_key);
  EXPECT_EQ((*stored)->effective_node_id, other_node);

  // Without a spool copy the plan is one empty block.
  row.spool_name.reset();
  ASSERT_TRUE(push::rekey_from_local(*engine_, row, core::NodeKey::generate(core::system_random()), other_node,
                                     view_->ring, chunk()));
  const auto empty = plan_of(op.row.op_id);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].len, 0u);

  // A failing write leaves the caller's row as it was.
  auto missing = row;
  // No operation has this id, so the store refuses the write. The row has no spool name by now,
  // which rules out an unreadable copy as the cause. The new wrapped key may reach the caller's
  // row only after the write has succeeded, or the comparison with `before` fails.
  missing.op_id = 999;
  const auto before = missing;
  EXPECT_FALSE(push::rekey_from_local(*engine_, missing, core::NodeKey::generate(core::system_random()), other_node,
                                      view_->ring, chunk()));
  EXPECT_EQ(missing, before);
}

TEST_F(UploadSpoolTest, RemovingASpoolCopyNeverFailsTheCaller) {
  const auto op = queue({1, 2, 3});
  const auto path = spool::spool_path(engine_->spool_side(), *op.row.spool_name);
  // Without a name there is nothing to remove, and the copy of the queued operation has to stay
  // where it is.
  remove_spool(*engine_, std::nullopt);
  EXPECT_TRUE(std::filesystem::exists(path));
  remove_spool(*engine_, op.row.spool_name);
  EXPECT_FALSE(std::filesystem::exists(path));
  remove_spool(*engine_, op.row.spool_name);  // already gone: no warning
  EXPECT_FALSE(logged("spoolkopie niet te wissen"));

  // A name that cannot be removed (a directory with something in it) is only logged.
  const std::string stuck = "tmp-vast";
  // This creates the named directory with a subdirectory in it. A plain remove fails on a
  // directory that is not empty, while a recursive one would succeed; the last check of this test
  // would notice that.
  std::filesystem::create_directories(spool::spool_path(engine_->spool_side(), stuck) / "binnen");
  remove_spool(*engine_, stuck);
  EXPECT_TRUE(logged("spoolkopie niet te wissen"));
  EXPECT_TRUE(std::filesystem::exists(spool::spool_path(engine_->spool_side(), stuck)));
}

}  // namespace
}  // namespace kestrove::sync::engine::test
