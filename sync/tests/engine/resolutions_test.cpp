// Jobs from the resolutions of a round: which operations become jobs, wait for the next link, or settle at once.
#include "engine/push/resolutions.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/core/node.h"
#include "kestrove/test/ids.h"

#include "engine/conflict_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

using kestrove::test::id;
using outbox::OpState;

// Rows go through plan(), which wraps them as pending claims, runs plan_jobs over the fixture's
// tree and returns the JobPlan that the tests compare. A row meant to become a job passes keyed()
// first, because one whose node key does not open is settled as failed instead. Tree, remap and
// claims are members because plan_jobs gets them by pointer or reference.
class PlanJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.folder(id(0x10), kRoot, "Docs").file(id(0x11), id(0x10), "a.txt", 1, 3);
  }
  // A row whose node key is wrapped under the unit's ring for its node.
  OutboxRow keyed(OutboxRow row) {
    // The wrap is bound to row.node_id, so the id must be final before this call; a key wrapped
    // for one node does not open for another.
    const auto key = core::NodeKey::generate(core::system_random());
    row.wrapped_node_key = core::node::wrap_node_key(key.key.view(), tree_.view.ring.current(), kUnit, row.node_id,
                                                     core::system_random());
    row.state = OpState::Uploading;
    return row;
  }
  JobPlan plan(std::vector<OutboxRow> rows) {
    // A second call in one test plans just its own rows, while remap_ carries over from the first.
    pending_.clear();
    for (auto& row : rows) pending_.push_back(Claimed{std::move(row), std::nullopt});
    JobPlanInput input;
    input.view = &tree_.view;
    input.pending = &pending_;
    input.device_label = "laptop";
    input.date_label = "2026-12-17";
    input.user = kMe;
    input.writer = kMyWriter;
    input.chunk_size = 4'194'304;
    return plan_jobs(input, remap_);
  }
  // Keeps the order of the jobs, so a comparison with {1, 2} also checks that operation 1 comes
  // before 2.
  static std::vector<std::int64_t> job_ids(const JobPlan& plan) {
    std::vector<std::int64_t> out;
    for (const auto& job : plan.jobs) out.push_back(job.row.op_id);
    return out;
  }

  Tree tree_;
  conflict::Remap remap_;
  std::vector<Claimed> pending_;
};

TEST_F(PlanJobsTest, CreatesBecomeJobsWithTheirEntries) {
  // Folder 0x20 is not in the tree, so the file can find its parent only through operation 1 of
  // the same plan.
  const auto plan_of = plan({keyed(placed(op(1, OpKind::CreateFolder, id(0x20)), id(0x10), "Nieuw")),
                             keyed(content(placed(op(2, OpKind::CreateFile, id(0x21)), id(0x20), "b.txt"), 7))});
  ASSERT_EQ(job_ids(plan_of), (std::vector<std::int64_t>{1, 2}));
  const auto& folder = plan_of.jobs[0];
  ASSERT_EQ(folder.entries.size(), 1u);
  EXPECT_EQ(folder.entries[0].source, Source::Folder);
  EXPECT_EQ(folder.entries[0].entry.meta.kind, core::NodeMeta::kKindFolder);
  EXPECT_EQ(folder.entries[0].entry.meta.name, "Nieuw");
  EXPECT_EQ(folder.entries[0].entry.meta.parent_id, id(0x10));
  EXPECT_EQ(folder.settle_state, OpState::Done);
  const auto& file = plan_of.jobs[1];
  EXPECT_EQ(file.entries[0].source, Source::Spool);
  EXPECT_EQ(file.entries[0].entry.meta.content_hash, hash_of(7));
  EXPECT_EQ(file.entries[0].entry.meta.parent_id, id(0x20));  // the folder coming in the same link
  EXPECT_EQ(file.landed, id(0x21));
  ASSERT_EQ(plan_of.effective.size(), 2u);
  EXPECT_EQ(plan_of.effective[1].effective, id(0x21));
  EXPECT_TRUE(plan_of.settles.empty());
}

TEST_F(PlanJobsTest, ASecondOperationOnANodeWaitsForTheNextLink) {
  // Both rows name node 0x11: the rename, queued first, takes the job, and the modify is held back
  // rather than failed.
  const auto plan_of = plan({keyed(placed(based(op(1, OpKind::Rename, id(0x11)), 3), id(0x10), "b.txt")),
                             keyed(content(based(op(2, OpKind::Modify, id(0x11)), 3), 8))});
  EXPECT_EQ(job_ids(plan_of), std::vector<std::int64_t>{1});
  ASSERT_EQ(plan_of.next_link.size(), 1u);
  EXPECT_EQ(plan_of.next_link[0].op_id, 2);
}

// An operation whose key does not open fails alone; the round goes on with the others.
TEST_F(PlanJobsTest, AKeyThatDoesNotOpenFailsOnlyItsOperation) {
  // Skips keyed(), so no key is wrapped for it under the ring; the state is therefore set by hand
  // to match the other row.
  auto broken = placed(op(1, OpKind::CreateFolder, id(0x20)), id(0x10), "Kapot");
  broken.state = OpState::Uploading;
  // The broken row goes first, which shows that its failure does not stop the rows after it.
  const auto plan_of = plan({broken, keyed(placed(op(2, OpKind::CreateFolder, id(0x22)), id(0x10), "Heel"))});
  EXPECT_EQ(job_ids(plan_of), std::vector<std::int64_t>{2});
  ASSERT_EQ(plan_of.settles.size(), 1u);
  EXPECT_EQ(plan_of.settles[0].row.op_id, 1);
  EXPECT_EQ(plan_of.settles[0].state, OpState::Failed);
  EXPECT_EQ(plan_of.settles[0].result,
            (model::OpResult{model::OpResult::Failed{"De sleutel van een opdracht opent niet onder de mapsleutel."}}));
}

TEST_F(PlanJobsTest, DeletesRemoveTheirNode) {
  const auto plan_of = plan({keyed(based(op(1, OpKind::Delete, id(0x11)), 3))});
  ASSERT_EQ(plan_of.jobs.size(), 1u);
  // A delete writes no entry; its node id travels in removed alone.
  EXPECT_TRUE(plan_of.jobs[0].entries.empty());
  EXPECT_EQ(plan_of.jobs[0].removed, std::vector<core::Id16>{id(0x11)});
}

}  // namespace
}  // namespace kestrove::sync::engine::test
