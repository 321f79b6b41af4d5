// Block adoption for a group of copies between units: each distinct block asked once in batches of at most 64,
// confirmed through the group gate, no block byte sent; a source that refuses adoption sends its copies the
// other way (materialized, cut and uploaded); and what the gate says about the lease, the unit and the
// operations.
#include "engine/push/adopt.h"

#include <filesystem>
#include <fstream>
#include <set>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/source.h"
#include "engine/core/facts.h"
#include "engine/pull/pull_report.h"
#include "engine/push/upload_blocks.h"
#include "store/tables/rights.h"
#include "store/test_access.h"

#include "engine/upload_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
using model::FolderStatus;
using model::PauseReason;

// Fixture for adopt_group. A test makes a source with uploaded(), derives copies with copy_of(),
// wraps them with job_of() into jobs_ and calls run(), then reads the outcome from steps_, tally_,
// the store and the requests the server recorded.
class AdoptTest : public UploadTest {
 protected:
  void SetUp() override {
    // Has to come first, because the lines below already use engine_ and unit().
    UploadTest::SetUp();
    auto keys = engine_->lock_keys();
    client::chain::FolderApiSource source(engine_->api());
    SilentIo io;
    auto loaded = client::chain::load_folder_from(std::nullopt, source, *keys, io, unit(),
                                                  client::Confirm{client::Confirm::Defer{}}, {});
    // run() dereferences view_ without a check, so a failed load must stop here; a fatal failure
    // in SetUp keeps the test body from running.
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    view_.emplace(std::move(loaded->view));
  }


  // An operation whose blocks are on the server.
  QueuedOp uploaded(const std::vector<std::uint8_t>& content) {
    auto op = queue(content);
    // Sends the blocks for real, so that the server knows the ids which copies of this operation
    // later ask to adopt.
    EXPECT_TRUE(upload_rows(*engine_, {.unit = unit(),
                                       .spool_name = op.row.spool_name,
                                       .node = op.row.node_id,
                                       .rows = op.plan,
                                       .op_id = op.row.op_id,
                                       .key = op.key,
                                       .chunk_size = chunk(),
                                       .mode = PlanMode::Stored})
                    .has_value());
    return op;
  }

  // A copy of `from` as block adoption gets it: the same plan (unconfirmed), a source triple, no spool copy.
  QueuedOp copy_of(const QueuedOp& from) {
    // One byte is enough to get a valid outbox row and a key; everything that describes the
    // content is then overwritten with the source's values.
    auto op = queue({1});
    const auto id = std::to_string(op.row.op_id);
    const auto from_id = std::to_string(from.row.op_id);
    // The operation's own one-byte plan is deleted before the source's rows are copied in, or its
    // block would stay among them. The copied rows get confirmed = 0 whatever the source had,
    // since adoption still has to confirm them for this operation.
    sql("UPDATE outbox SET spool_name = NULL, source_folder = (SELECT folder_id FROM outbox WHERE op_id = " +
        from_id + "), source_node = (SELECT node_id FROM outbox WHERE op_id = " + from_id +
        "), source_version = 1, content_hash = (SELECT content_hash FROM outbox WHERE op_id = " + from_id +
        "), size = (SELECT size FROM outbox WHERE op_id = " + from_id + ") WHERE op_id = " + id +
        "; DELETE FROM upload_chunks WHERE op_id = " + id +
        "; INSERT INTO upload_chunks (op_id, idx, chunk_id, len, confirmed) SELECT " + id +
        ", idx, chunk_id, len, 0 FROM upload_chunks WHERE op_id = " + from_id);
    // Repeats in memory what the SQL did to the row, because job_of() builds from op.row and does
    // not read the outbox again. The key stays the one that queue() gave.
    op.row.spool_name.reset();
    op.row.source = outbox::OutboxSource{unit(), from.row.node_id, 1};
    op.row.content_hash = from.row.content_hash;
    op.row.size = from.row.size;
    op.plan = plan_of(op.row.op_id);
    return op;
  }

  // A job with one file entry, where the original and the landed node are both the operation's own
  // node.
  Job job_of(const QueuedOp& op) {
    Job job;
    job.row = op.row;
    job.original = op.row.node_id;
    job.landed = op.row.node_id;
    JobEntry entry;
    entry.entry.node_id = op.row.node_id;
    entry.entry.key = op.key;
    entry.entry.meta.kind = core::NodeMeta::kKindFile;
    // Set so that a test can see adoption clear it: a finished entry is expected to have no wrap
    // generation.
    entry.entry.wrap_generation = 1;
    job.entries.push_back(std::move(entry));
    // The rows are read from the store again instead of taken from op.plan, so a job built after
    // an earlier run carries the confirmations written by that run.
    job.adoption = Adoption{.rows = plan_of(op.row.op_id),
                            .entry = 0,
                            .source_unit = unit(),
                            .source_node = op.row.source ? op.row.source->node : op.row.node_id,
                            .source_version = 1};
    return job;
  }

  // Runs one group of all `jobs_`, every slot starting Ready.
  Result<void> run(const Materialize& materialize = {}) {
    // Only the steps start afresh. jobs_ and tally_ keep what earlier runs left, so a second run()
    // in one test behaves as a later group of the same push.
    steps_.assign(jobs_.size(), Step::ready());
    // The group holds indices into jobs_, and steps_ uses the same indices, so the two vectors
    // must stay equally long.
    std::vector<std::size_t> group;
    for (std::size_t i = 0; i < jobs_.size(); ++i) group.push_back(i);
    return adopt_group(*engine_, unit(), *view_, jobs_, group, steps_, tally_, materialize);
  }

  // The number of block ids in each adoption request, in the order of the requests; an empty
  // result means that nothing was asked.
  std::vector<std::size_t> adopt_sizes() const {
    std::vector<std::size_t> out;
    for (const auto& r : harness_.server().http().requests()) {
      if (r.method == "POST" && r.path.ends_with("/blocks/adopt")) {
        out.push_back(nlohmann::json::parse(r.body).at("chunks").size());
      }
    }
    return out;
  }
  // Every block id named by the adoption requests, each as often as it was named.
  std::multiset<std::string> adopted_ids() const {
    // A multiset, because a set would hide an id that was asked for twice.
    std::multiset<std::string> out;
    for (const auto& r : harness_.server().http().requests()) {
      if (r.method == "POST" && r.path.ends_with("/blocks/adopt")) {
        for (const auto& id : nlohmann::json::parse(r.body).at("chunks")) out.insert(id.get<std::string>());
      }
    }
    return out;
  }
  // Writes the status straight into the unit's stored row in its encoded form, which is where the
  // gate finds it.
  void set_status(const FolderStatus& status) {
    const auto encoded = model::encode_status(status);
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      auto set = tables::set_folder_status(tx, unit(), encoded.code, encoded.detail, std::nullopt, read_only_rule());
      if (!set) return std::unexpected(set.error());
      return {};
    }));
  }

  std::optional<client::chain::FolderView> view_;
  std::vector<Job> jobs_;
  std::vector<Step> steps_;
  // Remembers across runs which operations were checked and which sources refuse adoption; the
  // repeat runs below depend on it.
  Tally tally_;
};

TEST_F(AdoptTest, CopiesAreAdoptedInSharedBatchesWithoutSendingABlock) {
  // Two copies of the same 100-block file share every block id; a third copies a 40-block file.
  const auto a = uploaded(seeded_bytes(100 * std::size_t{chunk()}, 1));
  const auto b = uploaded(seeded_bytes(40 * std::size_t{chunk()}, 2));
  const auto copies = std::vector{copy_of(a), copy_of(a), copy_of(b)};
  for (const auto& copy : copies) jobs_.push_back(job_of(copy));
  // The uploads that prepared the sources made requests of their own, which must not count below.
  harness_.server().http().clear_requests();

  auto ran = run();
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(steps_, std::vector<Step>(3, Step::ready()));
  // The three copies have 100 + 100 + 40 = 240 rows but only 140 distinct ids, and 64 + 64 + 12 =
  // 140. Batches run on across files: cut per file they would be 64, 36 and 40.
  EXPECT_EQ(adopt_sizes(), (std::vector<std::size_t>{64, 64, 12}));
  const auto ids = adopted_ids();
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "a block id was asked twice";
  EXPECT_TRUE(block_puts().empty());
  // The log line is looked up by its literal text, so rewording the message breaks this check.
  EXPECT_EQ(log_.field_of("overneemverzoeken van de groep klaar", "requests"), "3");
  for (std::size_t i = 0; i < copies.size(); ++i) {
    SCOPED_TRACE(i);
    // The second copy of the first file is fully confirmed as well, although its ids were asked
    // for only once: one answer counts for each operation that has the block.
    EXPECT_EQ(confirmed_of(copies[i].row.op_id).size(), copies[i].plan.size());
    EXPECT_TRUE(tally_.checked_ops.contains(copies[i].row.op_id));
    // A finished job has given up its adoption data; the block ids and the chunk metadata now sit
    // in the entry, in plan order, ready for the commit.
    EXPECT_FALSE(jobs_[i].adoption.has_value());
    const auto& entry = jobs_[i].entries[0].entry;
    ASSERT_EQ(entry.chunk_ids.size(), copies[i].plan.size());
    EXPECT_EQ(entry.chunk_ids.front(), copies[i].plan.front().chunk_id);
    EXPECT_EQ(entry.meta.chunks.size(), copies[i].plan.size());
    EXPECT_FALSE(entry.wrap_generation.has_value());
  }

  // The same jobs again in this push: checked and confirmed, so nothing is asked and nothing is gated.
  jobs_.clear();
  // Built anew because the first run emptied the adoption field of the old jobs.
  for (const auto& copy : copies) jobs_.push_back(job_of(copy));
  harness_.server().http().clear_requests();
  ASSERT_TRUE(run().has_value());
  EXPECT_EQ(steps_, std::vector<Step>(3, Step::ready()));
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(AdoptTest, ASourceThatRefusesAdoptionSendsItsCopiesTheOtherWay) {
  const auto content = seeded_bytes(3 * std::size_t{chunk()}, 3);
  const auto a = uploaded(content);
  const auto copies = std::vector{copy_of(a), copy_of(a)};
  for (const auto& copy : copies) jobs_.push_back(job_of(copy));
  // Makes the server refuse adoption for the source as a whole, unlike the single scripted reply
  // in the next test.
  harness_.server().refuse_adopt(true);
  harness_.server().http().clear_requests();

  // Stands in for the materializer: the source's content as the operation's own spool copy.
  int materialized = 0;
  const Materialize materialize = materialize_from(content, materialized);
  auto ran = run(materialize);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(steps_, std::vector<Step>(2, Step::ready()));
  EXPECT_EQ(adopt_sizes(), (std::vector<std::size_t>{3}));  // asked once, refused for the whole source
  EXPECT_TRUE(tally_.no_adopt_sources.contains(unit()));
  // The refused request is shared, but the fallback is done per operation: two copies, two
  // materializations.
  EXPECT_EQ(materialized, 2);
  EXPECT_FALSE(block_puts().empty());
  for (const auto& copy : copies) {
    // Read again from the store, since the fallback cuts the content anew and the plan held in
    // copies may no longer apply.
    const auto plan = plan_of(copy.row.op_id);
    ASSERT_FALSE(plan.empty());
    EXPECT_EQ(confirmed_of(copy.row.op_id).size(), plan.size());
  }

  // A later group from the same source in this push does not ask again.
  const auto late = copy_of(a);
  // tally_ still lists the unit as refusing, so this job goes straight to the materializer and
  // brings the count from 2 to 3.
  jobs_ = {job_of(late)};
  harness_.server().http().clear_requests();
  ASSERT_TRUE(run(materialize).has_value());
  EXPECT_EQ(steps_, std::vector<Step>{Step::ready()});
  EXPECT_TRUE(adopt_sizes().empty());
  EXPECT_EQ(materialized, 3);
}

TEST_F(AdoptTest, ABatchRefusedForOneCopyLeavesOnlyThatCopyToItsOwnWay) {
  const auto a = uploaded(seeded_bytes(2 * std::size_t{chunk()}, 4));
  jobs_.push_back(job_of(copy_of(a)));
  // A not_found answer to the batch concerns the blocks named in it. It must not put the source on
  // the refusing list, or later copies would lose adoption for nothing.
  harness_.server().http().script("POST", "/api/v1/folders/" + unit().to_uuid_text() + "/blocks/adopt",
                                  testserver::Reply::error(404, "not_found", "weg"));
  // Without a materializer the marker decided for the batch is what the job ends with.
  auto ran = run();
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(steps_, std::vector<Step>{Step::fail(std::string(kAdoptFallback))});
  EXPECT_FALSE(tally_.no_adopt_sources.contains(unit()));
}

// In each case two copies of one file are made, something is changed behind the engine's back, and
// the group is run. Either one operation drops out and the other goes on, or the whole group stops
// with the same step for both.
TEST_F(AdoptTest, TheGateStopsTheGroupOrCancelsWhatLeftUploading) {
  const auto a = uploaded(seeded_bytes(2 * std::size_t{chunk()}, 5));
  const auto blocked = FolderStatus::blocked({model::BlockReason::OwnKeyChanged{}});
  const struct {
    const char* name;
    // Called after both copies exist and before the run, so the change is one that the jobs in
    // memory know nothing of.
    std::function<void(const QueuedOp& second)> arrange;
    std::vector<Step> steps;
  } cases[] = {
      {"the second operation was cancelled",
       [&](const QueuedOp& second) { sql("UPDATE outbox SET state = 7 WHERE op_id = " + std::to_string(second.row.op_id)); },
       {Step::ready(), Step::cancelled()}},
      {"the second operation's row is gone",
       [&](const QueuedOp& second) {
         // The block rows go first, as they refer to the operation by its id.
         const auto id = std::to_string(second.row.op_id);
         sql("DELETE FROM upload_chunks WHERE op_id = " + id + "; DELETE FROM outbox WHERE op_id = " + id);
       },
       {Step::ready(), Step::cancelled()}},
      {"the unit is blocked", [&](const QueuedOp&) { set_status(blocked); }, {Step::held(blocked), Step::held(blocked)}},
      {"another process holds the lease",
       [&](const QueuedOp&) {
         // One millisecond past the lease term, so that the lease the engine held has run out and
         // another holder can take it.
         harness_.clock()->advance(tables::kUnitLeaseMs + 1);
         ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
           auto taken = tables::take_lease(tx, unit(), "extensie-2", now(), tables::kUnitLeaseMs);
           if (!taken) return std::unexpected(taken.error());
           // Without this a refused takeover would leave the case checking nothing.
           EXPECT_TRUE(*taken);
           return {};
         }));
       },
       {Step::defer(PauseReason::Busy), Step::defer(PauseReason::Busy)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto first = copy_of(a);
    const auto second = copy_of(a);
    jobs_ = {job_of(first), job_of(second)};
    c.arrange(second);
    harness_.server().http().clear_requests();
    auto ran = run();
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
    EXPECT_EQ(steps_, c.steps);
    const bool goes_on = steps_[0].is_ready();
    // One request when the group goes on, because both copies share the same two ids. None when it
    // stops, which shows that the gate is passed before anything is asked.
    EXPECT_EQ(adopt_sizes().size(), goes_on ? 1u : 0u);
    EXPECT_EQ(confirmed_of(first.row.op_id).size(), goes_on ? first.plan.size() : 0u);
    if (goes_on) {
      // The accepted batch also covers the blocks of the operation that dropped out, yet nothing
      // may be confirmed for it.
      EXPECT_TRUE(confirmed_of(second.row.op_id).empty());
    }
    // Undoes the blocked case for the next one. The other holder's lease is not given back, so the
    // lease case has to stay last.
    set_status(FolderStatus::ok());
  }
}

// Calls gate_group directly. Its answer lists the operations that should not go on, while the
// lease and the unit's row decide whether the confirmations are kept at all.
TEST_F(AdoptTest, TheGroupGateConfirmsOnlyUnderTheLeaseAndReadsEveryOperation) {
  const auto a = queue(seeded_bytes(2 * std::size_t{chunk()}, 6));
  const auto b = queue(seeded_bytes(2 * std::size_t{chunk()}, 7));
  sql("UPDATE outbox SET state = 4 WHERE op_id = " + std::to_string(b.row.op_id));
  // One operation that may go on, one moved to another state, and one id without a row.
  const std::vector<std::int64_t> ops{a.row.op_id, b.row.op_id, 999'999};
  const std::vector<Confirmation> confirm{{a.row.op_id, 1}, {b.row.op_id, 0}};
  auto go = gate_group(*engine_, unit(), ops, confirm);
  ASSERT_TRUE(go.has_value()) << go.error().message();
  EXPECT_EQ(*go, (GroupGate{GroupGate::Go{{b.row.op_id, 999'999}}}));
  EXPECT_EQ(confirmed_of(a.row.op_id), (std::vector<std::uint32_t>{1}));
  // The gate writes the confirmations it is given, also for an operation it reports as dropped;
  // leaving those out is up to the caller.
  EXPECT_EQ(confirmed_of(b.row.op_id), (std::vector<std::uint32_t>{0}));

  // Without operations only the lease and the confirmations count: a blocked unit is not read.
  set_status(FolderStatus::blocked({model::BlockReason::OwnKeyChanged{}}));
  auto bare = gate_group(*engine_, unit(), {}, std::vector<Confirmation>{{a.row.op_id, 0}});
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(*bare, GroupGate{GroupGate::Go{}});
  // Index 0 joins the index 1 confirmed earlier: confirmations add up and do not replace each
  // other.
  EXPECT_EQ(confirmed_of(a.row.op_id), (std::vector<std::uint32_t>{0, 1}));

  // A unit without a folders row is NotFound, and its confirmations are not kept.
  sql("DELETE FROM folders");
  auto missing = gate_group(*engine_, unit(), ops, std::vector<Confirmation>{{b.row.op_id, 1}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), SyncError::Kind::NotFound);
  // Still only index 0: the confirmation of index 1 went down with the failed call.
  EXPECT_EQ(confirmed_of(b.row.op_id), (std::vector<std::uint32_t>{0}));
}

}  // namespace
}  // namespace kestrove::sync::engine::test
