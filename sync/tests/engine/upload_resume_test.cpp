// An upload survives the death of its process: a real child process uploads a 64 MiB file and is killed
// (SIGKILL) once half of its blocks are confirmed; the parent goes on from the stored plan. No block the child
// had confirmed reaches the server twice, and every block ends up there.
#include <map>
#include <thread>

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "engine/push/upload_blocks.h"
#include "engine/upload_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

class UploadResumeTest : public UploadTest {};

TEST_F(UploadResumeTest, AKilledUploadGoesOnWithoutSendingAConfirmedBlockTwice) {
  chunk_size_ = kChunkSize;
  constexpr std::uint64_t kSeed = 20261217;
  SCOPED_TRACE("seed " + std::to_string(kSeed));
  const auto op = queue(seeded_bytes(16 * std::size_t{kChunkSize}, kSeed));
  ASSERT_EQ(op.plan.size(), 16u);
  harness_.server().http().clear_requests();

  const UploadRequest request{.unit = unit(),
                              .spool_name = op.row.spool_name,
                              .node = op.row.node_id,
                              .rows = {},
                              .op_id = op.row.op_id,
                              .key = op.key,
                              .chunk_size = kChunkSize,
                              .mode = PlanMode::Stored};
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child: its own engine over the same database and profile, as a restarted program would have.
    auto engine = open_engine();
    if (!engine) ::_exit(2);
    auto mine = request;
    auto rows = engine->with_read([&](store::Connection& c) { return outbox::upload_chunks(c, op.row.op_id); });
    if (!rows) ::_exit(3);
    mine.rows = std::move(*rows);
    auto step = upload_rows(*engine, mine);
    ::_exit(step && step->is_ready() ? 0 : 4);
  }
  // Kill the child once half of the blocks are confirmed: it is then sending the next block, or about to.
  for (;;) {
    auto counts =
        engine_->with_read([&](store::Connection& c) { return outbox::upload_chunk_counts(c, op.row.op_id); });
    if (counts && counts->confirmed >= 8) break;
    int early = 0;
    ASSERT_EQ(::waitpid(pid, &early, WNOHANG), 0) << "the child ended before it was killed: " << early;
    std::this_thread::yield();
  }
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended with " << status;
  EXPECT_EQ(WTERMSIG(status), SIGKILL);

  const auto confirmed_at_kill = confirmed_of(op.row.op_id);
  ASSERT_GE(confirmed_at_kill.size(), 8u);
  ASSERT_LT(confirmed_at_kill.size(), 16u);

  // The restarted upload goes on from the stored plan.
  auto resumed_request = request;
  resumed_request.rows = plan_of(op.row.op_id);
  auto step = upload_rows(*engine_, resumed_request);
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(*step, Step::ready());
  EXPECT_EQ(confirmed_of(op.row.op_id).size(), 16u);

  std::map<std::string, int> sent;
  for (const auto& path : block_puts()) ++sent[path];
  for (const auto idx : confirmed_at_kill) {
    EXPECT_EQ(sent[block_path(op.plan[idx].chunk_id)], 1) << "block " << idx;
  }
  // One round trip per block, plus at most the one the child was sending when it died.
  EXPECT_GE(block_puts().size(), 16u);
  EXPECT_LE(block_puts().size(), 17u);
  for (const auto& row : op.plan) {
    auto held = engine_->api().has_block(unit(), row.chunk_id);
    ASSERT_TRUE(held.has_value());
    EXPECT_TRUE(*held) << "block " << row.idx;
  }
}

}  // namespace
}  // namespace kestrove::sync::engine::test
