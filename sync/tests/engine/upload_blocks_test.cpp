// Sending an operation's blocks from its spool copy: one round trip per unconfirmed block, confirmed blocks never
// sent again, a recheck that asks the server, a stale plan or changed copy caught by its block ids, and server
// refusals turned into steps.
#include "engine/core/test_access.h"
#include "engine/push/upload_blocks.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/push/pauses.h"
#include "store/test_access.h"

#include "engine/upload_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
using model::PauseReason;

// Each test queues an operation through the fixture and hands its rows straight to upload_rows, so
// block sending is tested without the preparation that normally comes before it. The assertions
// then compare three records: the returned Step, the requests the server saw and the confirmed
// flags in the store.
class UploadBlocksTest : public UploadTest {
 protected:
  // Without rows the plan is read from the store at every call, so a second upload of the same
  // operation sees the confirmations of the first. Passing rows fixes the plan instead, which the
  // empty and deleted plan cases need.
  Result<Step> upload(const QueuedOp& op, PlanMode mode, std::optional<std::vector<outbox::UploadChunkRow>> rows = {}) {
    return upload_rows(*engine_, {.unit = unit(),
                                  .spool_name = op.row.spool_name,
                                  .node = op.row.node_id,
                                  .rows = rows ? *rows : plan_of(op.row.op_id),
                                  .op_id = op.row.op_id,
                                  .key = op.key,
                                  .chunk_size = chunk(),
                                  .mode = mode});
  }
  // Gives the ids in the same hex form as block_puts(), so the two compare directly. Indexes are
  // positions in the plan taken when the operation was queued and must lie within it.
  std::vector<std::string> paths_of(const QueuedOp& op, std::vector<std::uint32_t> indexes) {
    std::vector<std::string> out;
    for (const auto i : indexes) out.push_back(block_path(op.plan[i].chunk_id));
    return out;
  }
  void sql(const std::string& text) {
    auto guard = store::StoreTestAccess::lock(store_of(*engine_));
    ASSERT_TRUE(guard.connection().execute_batch(text.c_str()).has_value()) << text;
  }
  std::filesystem::path spool_file(const QueuedOp& op) {
    return spool::spool_path(engine_->spool_side(), *op.row.spool_name);
  }
  // Truncates first, so fewer bytes really shorten the copy. The stored plan is left alone, and
  // that mismatch is what the upload has to notice. The stream closes on return, before any upload
  // reads the file.
  void overwrite(const QueuedOp& op, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(spool_file(op), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
};

// Several blocks at once: each block still goes up once and is confirmed; a refusal of one ends the upload for
// all of them, keeps what was confirmed, and the next upload sends exactly the blocks not confirmed.
TEST_F(UploadBlocksTest, SeveralAtOnceSendEachBlockOnceAndAFailureEndsThemAll) {
  // The number of transfers is read only when an engine is opened, so the one from SetUp is
  // dropped and a new one opened after the change. The lease is not taken again here.
  engine_.reset();
  transfers_ = 3;
  engine_ = open_engine();
  ASSERT_TRUE(engine_);
  // With three transfers at once the order of arrival is not fixed, so both sides of a comparison
  // are sorted.
  const auto sorted = [](std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto all_paths = [&](const QueuedOp& op) {
    std::vector<std::string> out;
    for (const auto& row : op.plan) out.push_back(block_path(row.chunk_id));
    return sorted(out);
  };

  // 10 * 1024 + 5 is 10245 bytes: ten full blocks and a last one of 5 bytes, eleven in all.
  const auto whole = queue(seeded_bytes(10 * chunk() + 5, 31));
  ASSERT_EQ(whole.plan.size(), 11u);
  harness_.server().http().clear_requests();
  auto step = upload(whole, PlanMode::Stored);
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(*step, Step::ready());
  EXPECT_EQ(sorted(block_puts()), all_paths(whole));
  EXPECT_EQ(confirmed_of(whole.row.op_id).size(), 11u);

  // 12288 bytes divide evenly into twelve blocks; no empty block follows the last full one.
  const auto cut = queue(seeded_bytes(12 * chunk(), 32));
  ASSERT_EQ(cut.plan.size(), 12u);
  harness_.server().http().clear_requests();
  // Only block 5 is refused. The reply must not outlast this upload, because the resumed one sends
  // the same block to the same path and has to succeed.
  harness_.server().http().script("PUT", put_path(cut.plan[5].chunk_id),
                                  testserver::Reply::error(503, "unavailable", "even niet"));
  auto failed = upload(cut, PlanMode::Stored);
  ASSERT_TRUE(failed.has_value()) << failed.error().message();
  EXPECT_EQ(*failed, Step::defer(PauseReason::Offline));
  // How many blocks got through before the refusal depends on timing, so no exact count is
  // expected. What must hold is that no block went twice, block 5 is unconfirmed, and each
  // confirmed block was really sent.
  const auto first = block_puts();
  EXPECT_EQ(std::set<std::string>(first.begin(), first.end()).size(), first.size());  // none sent twice
  const auto confirmed = confirmed_of(cut.row.op_id);
  EXPECT_EQ(std::count(confirmed.begin(), confirmed.end(), 5u), 0);
  for (const auto idx : confirmed) {
    EXPECT_NE(std::find(first.begin(), first.end(), block_path(cut.plan[idx].chunk_id)), first.end()) << idx;
  }

  harness_.server().http().clear_requests();
  auto resumed = upload(cut, PlanMode::Stored);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
  EXPECT_EQ(*resumed, Step::ready());
  // Worked out from the confirmations read before resuming. If blocks 0 to 4 were confirmed, the
  // rest is 5 to 11, seven blocks; a block that was sent but not confirmed belongs to the rest as
  // well.
  std::vector<std::string> rest;
  for (const auto& row : cut.plan) {
    if (std::find(confirmed.begin(), confirmed.end(), row.idx) == confirmed.end()) {
      rest.push_back(block_path(row.chunk_id));
    }
  }
  EXPECT_EQ(sorted(block_puts()), sorted(rest));
  EXPECT_EQ(confirmed_of(cut.row.op_id).size(), 12u);
}

TEST_F(UploadBlocksTest, SendsEachUnconfirmedBlockOnceInOrderAndConfirmsIt) {
  // 2148 bytes are cut into blocks of 1024, 1024 and 100.
  const auto content = seeded_bytes(2 * chunk() + 100, 11);
  const auto op = queue(content);
  ASSERT_EQ(op.plan.size(), 3u);
  harness_.server().http().clear_requests();

  auto step = upload(op, PlanMode::Stored);
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(*step, Step::ready());
  EXPECT_EQ(block_puts(), paths_of(op, {0, 1, 2}));
  // One round trip per block and nothing else; the bytes are the content plus each block's 42-byte seal.
  const auto requests = harness_.server().http().requests();
  EXPECT_EQ(requests.size(), 3u);
  // The sum must be 2148 + 3 * 42 = 2274 bytes, so a block sent twice or padded to full size would
  // show up here.
  std::size_t sent = 0;
  for (const auto& r : requests) sent += r.body_size;
  EXPECT_EQ(sent, content.size() + 3 * core::chunk::kOverhead);
  EXPECT_EQ(confirmed_of(op.row.op_id), (std::vector<std::uint32_t>{0, 1, 2}));
  auto progress = upload_progress(*engine_, op.row.op_id);
  ASSERT_TRUE(progress.has_value());
  EXPECT_EQ(*progress, (outbox::ChunkCounts{3, 3}));

  // Done is done: no file is opened, nothing is asked.
  std::filesystem::remove(spool_file(op));
  // The plan read by the next call has three confirmed rows. With the copy gone, an upload that
  // still needed its bytes could not end ready.
  harness_.server().http().clear_requests();
  auto again = upload(op, PlanMode::Stored);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, Step::ready());
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(UploadBlocksTest, ARecheckAsksForConfirmedBlocksAndResendsTheLostOnes) {
  const auto op = queue(seeded_bytes(3 * chunk(), 12));
  ASSERT_TRUE(upload(op, PlanMode::Stored).has_value());
  ASSERT_EQ(confirmed_of(op.row.op_id), (std::vector<std::uint32_t>{0, 1, 2}));
  harness_.server().http().clear_requests();
  // The server has since lost block 1.
  harness_.server().http().script("HEAD", put_path(op.plan[1].chunk_id), testserver::Reply::empty(404));

  // All three rows are confirmed, so a stored plan would send nothing. The recheck puts a HEAD
  // before trusting each row, and only the 404 for block 1 leads to a new PUT, read from the spool
  // copy that must therefore still exist.
  auto step = upload(op, PlanMode::Recheck);
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(*step, Step::ready());
  std::vector<std::string> heads;
  for (const auto& r : harness_.server().http().requests()) {
    if (r.method == "HEAD") heads.push_back(r.path);
  }
  EXPECT_EQ(heads.size(), 3u);
  EXPECT_EQ(block_puts(), paths_of(op, {1}));
  EXPECT_EQ(log_.field_of("de server is een bevestigd blok kwijt", "idx"), "1");

  // A stored empty plan asks nothing at all.
  harness_.server().http().clear_requests();
  // An empty vector is still a given value, so the helper passes it on and does not fall back to
  // the stored plan.
  auto empty = upload(op, PlanMode::Stored, std::vector<outbox::UploadChunkRow>{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty, Step::ready());
  EXPECT_EQ(request_count(), 0u);
}

TEST_F(UploadBlocksTest, ALostLeaseStopsBeforeTheNextBlockAndTheNextCallGoesOnFromThere) {
  const auto op = queue(seeded_bytes(3 * chunk(), 13));
  // Another process takes the unit over (our lease ran out) once block 0 is confirmed; each request is slowed
  // down, so the take-over lands while block 1 is on its way.
  harness_.server().set_latency(std::chrono::milliseconds(200));
  // Written by the uploader thread and read only after join(), which orders the two accesses, so
  // no lock is needed.
  std::optional<Result<Step>> result;
  std::thread uploader([&] { result = upload(op, PlanMode::Stored); });
  while (confirmed_of(op.row.op_id).empty()) std::this_thread::yield();
  // The lease follows the harness clock while the latency follows real time. Moving the clock one
  // millisecond past the lease lets the other holder take it at once, without waiting.
  harness_.clock()->advance(tables::kUnitLeaseMs + 1);
  auto taken = engine_->with_tx(
      [&](store::WriteTx& tx) { return tables::take_lease(tx, unit(), "extensie-2", now(), tables::kUnitLeaseMs); });
  // An ASSERT here would return while the thread is still joinable, and destroying such a thread
  // ends the whole process. The checks that may return come after join().
  EXPECT_TRUE(taken.has_value() && *taken);
  uploader.join();
  harness_.server().set_latency(std::chrono::milliseconds(0));
  ASSERT_TRUE(result.has_value());
  auto& step = *result;
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(*step, Step::defer(PauseReason::Busy));
  // Block 1 may have reached the server, but its confirmation needs the lease, which was gone by
  // then. It stays unconfirmed and is sent again below.
  EXPECT_EQ(confirmed_of(op.row.op_id), (std::vector<std::uint32_t>{0}));

  // The other process lets go; the next round sends blocks 1 and 2 only.
  harness_.clock()->advance(tables::kUnitLeaseMs + 1);
  harness_.server().http().clear_requests();
  // The test takes no lease for the engine here; the upload has to win back the expired one by
  // itself.
  auto resumed = upload(op, PlanMode::Stored);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
  EXPECT_EQ(*resumed, Step::ready());
  EXPECT_EQ(block_puts(), paths_of(op, {1, 2}));
  EXPECT_EQ(confirmed_of(op.row.op_id), (std::vector<std::uint32_t>{0, 1, 2}));
}

TEST_F(UploadBlocksTest, AChangedCopyIsCaughtByItsBlockIds) {
  const auto content = seeded_bytes(2 * chunk(), 14);
  auto changed = content;
  // Byte 1029 is byte 5 of block 1. One flipped bit leaves the length as it was, so only the block
  // id can give the change away.
  changed[chunk() + 5] ^= 0x40;  // block 1 differs
  // The same changed bytes give a different failure for each plan mode. The shorter copy has 1034
  // bytes: block 0 whole and 10 of the 1024 bytes of block 1, which ends in an error instead of a
  // Step.
  const struct {
    const char* name;
    std::vector<std::uint8_t> bytes;
    PlanMode mode;
    std::optional<Step> step;  // none: the storage error of a copy that ended early
  } cases[] = {
      {"stored plan", changed, PlanMode::Stored, Step::fail(std::string(kRowsStale))},
      {"temporary copy", changed, PlanMode::Temporary, Step::fail(std::string(kCopyChanged))},
      {"shorter copy", std::vector<std::uint8_t>(content.begin(), content.begin() + chunk() + 10), PlanMode::Stored,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own operation, since the copy is overwritten and a confirmation of block
    // 0 would carry over.
    const auto op = queue(content);
    overwrite(op, c.bytes);
    auto rows = op.plan;
    harness_.server().http().clear_requests();
    auto step = upload(op, c.mode, rows);
    if (c.step) {
      ASSERT_TRUE(step.has_value()) << step.error().message();
      EXPECT_EQ(*step, *c.step);
    } else {
      ASSERT_FALSE(step.has_value());
      EXPECT_EQ(step.error().message(), SyncError::storage_kind(kSpoolShortDetail).message());
    }
    EXPECT_EQ(block_puts(), paths_of(op, {0}));  // block 0 still fitted and went
    // A temporary copy's blocks are never marked in the store, even though block 0 was sent and
    // this operation has stored rows.
    const std::vector<std::uint32_t> kept =
        c.mode == PlanMode::Temporary ? std::vector<std::uint32_t>{} : std::vector<std::uint32_t>{0};
    EXPECT_EQ(confirmed_of(op.row.op_id), kept);
  }
}

TEST_F(UploadBlocksTest, ServerRefusalsBecomeStepsAndKeepWhatWasConfirmed) {
  // Status 409 occurs twice with different outcomes: rotation_required defers and block_purging
  // fails. The step therefore follows the error code, not the status alone.
  const struct {
    const char* name;
    int status;
    const char* code;
    Step step;
  } cases[] = {
      {"quota", 413, "quota_exceeded", Step::defer(PauseReason::QuotaFull)},
      {"read only", 403, "read_only", Step::defer(PauseReason::ReadOnly)},
      {"rotation", 409, "rotation_required", Step::defer(PauseReason::RotationRequired)},
      {"unavailable", 503, "unavailable", Step::defer(PauseReason::Offline)},
      {"purging", 409, "block_purging", Step::fail(std::string(kBlockPurging))},
      {"refused", 400, "bad_request",
       Step::fail(push::failure_message(client::ClientError::server("bad_request", "nee")))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The seed is the same in every case, but queue() makes a new node and key each time, so the
    // block ids differ and a scripted reply fits only its own case.
    const auto op = queue(seeded_bytes(2 * chunk(), 15));
    // With one transfer at a time block 0 is confirmed before block 1 is refused, which makes the
    // expected confirmations exact.
    harness_.server().http().script("PUT", put_path(op.plan[1].chunk_id),
                                    testserver::Reply::error(c.status, c.code, "nee"));
    auto step = upload(op, PlanMode::Stored);
    ASSERT_TRUE(step.has_value()) << step.error().message();
    EXPECT_EQ(*step, c.step);
    EXPECT_EQ(confirmed_of(op.row.op_id), (std::vector<std::uint32_t>{0}));
  }
}

TEST_F(UploadBlocksTest, QuotaAndReadOnlyFaultsOfTheServerDeferAndPauseTheUnit) {
  const struct {
    const char* name;
    testserver::FolderFaults faults;
    PauseReason reason;
  } cases[] = {
      {"quota", {.quota_exceeded = true}, PauseReason::QuotaFull},
      {"read only", {.read_only = true}, PauseReason::ReadOnly},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    harness_.server().set_folder_faults(unit(), c.faults);
    const auto op = queue(seeded_bytes(chunk(), 16));
    auto step = upload(op, PlanMode::Stored);
    ASSERT_TRUE(step.has_value()) << step.error().message();
    ASSERT_EQ(*step, Step::defer(c.reason));
    auto& store = store_of(*engine_);
    // The test stores the pause itself from the reason in the step, then reads it back through the
    // folder status and the row. Only the read-only reason may set the row's read_only flag.
    ASSERT_TRUE(store.with_tx([&](store::WriteTx& tx) { return push::write_pause(store, tx, unit(), c.reason); }));
    auto status = engine_->folder_status(unit());
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, model::FolderStatus::paused(c.reason));
    auto row = engine_->with_read([&](store::Connection& conn) { return tables::get_folder(conn, unit()); });
    ASSERT_TRUE(row.has_value() && row->has_value());
    EXPECT_EQ((*row)->read_only, c.reason == PauseReason::ReadOnly);
  }
}

TEST_F(UploadBlocksTest, ProgressAndAMissingCopy) {
  // An unknown operation is an error, while a known one without a plan counts as zero of zero.
  auto missing = upload_progress(*engine_, 999);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), SyncError::Kind::NotFound);

  auto op = queue(seeded_bytes(chunk(), 17));
  sql("DELETE FROM upload_chunks");
  auto none = upload_progress(*engine_, op.row.op_id);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, (outbox::ChunkCounts{0, 0}));

  op.row.spool_name.reset();
  // The rows must be passed by hand: the table was emptied above, and an empty stored plan would
  // end ready before the absent spool name mattered.
  auto no_copy = upload(op, PlanMode::Stored, op.plan);
  ASSERT_FALSE(no_copy.has_value());
  EXPECT_EQ(no_copy.error(), push::no_spool());
}

}  // namespace
}  // namespace kestrove::sync::engine::test
