// The push's pieces working together on the loopback server: a link refused for blocks the server does not
// know is re-encrypted from the spool and offered again, and a unit a refusal made read-only becomes writable
// again at the pull after its role came back.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/chain/genesis/genesis.h"
#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/source.h"

#include "engine/pull/pull.h"
#include "engine/pull/pull_report.h"
#include "engine/push/offer.h"
#include "engine/push/push_plan_blocks.h"
#include "engine/push/upload_blocks.h"
#include "engine/push/upload_plan.h"
#include "engine/upload_fixture.h"

namespace kestrove::sync::engine::test {
namespace {

using model::FolderStatus;
using model::PauseReason;
using outbox::OpState;

std::size_t count_of(const EventLog& log, std::string_view message) {
  return static_cast<std::size_t>(
      std::ranges::count_if(log.events(), [&](const auto& event) { return event.message == message; }));
}

class WireTest : public UploadTest {
 protected:
  // The owner's own chain device: a writer of the unit, so its links are taken.
  void SetUp() override {
    harness_.serve(chain_);
    device_ = &harness_.add_chain_device(harness_.adopt(chain_.owner()), chain_.owner_device());
    engine_ = open_engine();
    ASSERT_TRUE(engine_);
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      if (auto put = store::tables::upsert_folder(tx, store::tables::FolderRow::fresh(unit(), false)); !put) return put;
      auto taken = store::tables::take_lease(tx, unit(), "app-1", now(), store::tables::kUnitLeaseMs);
      if (!taken) return std::unexpected(taken.error());
      return {};
    }));
    chunk_size_ = kChunkSize;
  }

  client::chain::FolderView load() {
    auto keys = engine_->lock_keys();
    client::chain::FolderApiSource source(engine_->api());
    SilentIo io;
    auto loaded = client::chain::load_folder_from(std::nullopt, source, *keys, io, unit(),
                                                  client::Confirm{client::Confirm::Defer{}});
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().message());
    if (!loaded) std::abort();
    return std::move(loaded->view);
  }

  // A file create at the top of the unit whose entry names the blocks of `plan` under `key`, uploaded or not.
  Job file_job(const outbox::OutboxRow& row, const client::chain::SharedNodeKey& key,
               const std::vector<outbox::UploadChunkRow>& plan) {
    Job job;
    job.row = row;
    job.original = row.node_id;
    job.landed = row.node_id;
    JobEntry entry;
    entry.entry.node_id = row.node_id;
    entry.entry.key = key;
    entry.entry.meta.kind = core::NodeMeta::kKindFile;
    entry.entry.meta.name = "a.bin";
    entry.entry.meta.size = row.size.value_or(0);
    if (row.content_hash) entry.entry.meta.content_hash = *row.content_hash;
    push::chunks_into_entry(entry.entry, plan, chunk());
    job.entries.push_back(std::move(entry));
    return job;
  }

  Result<RoundEnd> offer(Job job, client::chain::FolderView& view) {
    const std::int64_t claimed_max = job.row.op_id;
    std::vector<Job> jobs;
    jobs.push_back(std::move(job));
    return offer_jobs(*engine_, std::move(jobs), view, conflict::Remap{}, tally_, unit(), claimed_max, false);
  }

  outbox::OutboxRow stored(std::int64_t op_id) {
    auto got = engine_->with_read([&](store::Connection& c) { return outbox::get_outbox(c, op_id); });
    EXPECT_TRUE(got.has_value() && got->has_value());
    return got && *got ? **got : outbox::OutboxRow{};
  }

  bool spool_there(const outbox::OutboxRow& row) {
    return row.spool_name && std::filesystem::exists(spool::spool_path(engine_->spool_side(), *row.spool_name));
  }

  std::optional<bool> read_only_mark() {
    auto got = engine_->with_read(
        [&](store::Connection& c) { return store::tables::get_folder(c, unit()); });
    if (!got || !*got) return std::nullopt;
    return (*got)->read_only;
  }

  Tally tally_;
};

// The server refuses the link: it has none of the blocks the entry names. The offer gives the operation a new
// key and plan from its spool copy; the next round uploads those blocks and its link is accepted.
TEST_F(WireTest, AnUnknownBlockRefusalReEncryptsFromTheSpoolAndTheNextOfferSucceeds) {
  auto op = queue(seeded_bytes(std::size_t{kChunkSize} + 100, 41));
  ASSERT_EQ(op.plan.size(), 2u);
  const std::int64_t op_id = op.row.op_id;
  const core::Id16 node = op.row.node_id;
  auto view = load();

  // Blocks never sent: the entry names blocks the server has never seen.
  auto end = offer(file_job(op.row, op.key, op.plan), view);
  ASSERT_TRUE(end.has_value()) << end.error().message();
  EXPECT_EQ(*end, RoundEnd{RoundEnd::Again{}});
  EXPECT_EQ(count_of(log_, "chain_rejected (unknown-block): opnieuw versleutelen uit de spool"), 1u);
  EXPECT_EQ(count_of(log_, "blokken opnieuw versleuteld uit de spool"), 1u);

  const auto row = stored(op_id);
  EXPECT_EQ(row.state, OpState::Uploading);
  EXPECT_NE(row.wrapped_node_key, op.row.wrapped_node_key);
  EXPECT_EQ(row.effective_node_id, std::optional<core::Id16>{node});
  const auto fresh = plan_of(op_id);
  ASSERT_EQ(fresh.size(), op.plan.size());
  std::set<core::BlockId> old_ids;
  for (const auto& block : op.plan) old_ids.insert(block.chunk_id);
  for (const auto& block : fresh) {
    EXPECT_FALSE(block.confirmed);
    EXPECT_FALSE(old_ids.contains(block.chunk_id));
  }
  EXPECT_TRUE(tally_.rekeyed.contains(model::ItemId{unit(), node}));
  EXPECT_TRUE(spool_there(row));

  // The next round: the new blocks go up under the new key, and the link is taken.
  auto key = push::op_key(view.ring, row);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  auto uploaded = upload_rows(*engine_, {.unit = unit(),
                                         .spool_name = row.spool_name,
                                         .node = node,
                                         .rows = fresh,
                                         .op_id = op_id,
                                         .key = *key,
                                         .chunk_size = chunk(),
                                         .mode = PlanMode::Stored});
  ASSERT_TRUE(uploaded.has_value()) << uploaded.error().message();
  ASSERT_EQ(*uploaded, Step::ready());
  auto again = offer(file_job(row, *key, plan_of(op_id)), view);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, RoundEnd{RoundEnd::Done{}});
  EXPECT_EQ(stored(op_id).state, OpState::Done) << stored(op_id).error.value_or("");

  const auto landed = load();
  const auto found = landed.nodes.find(node);
  ASSERT_NE(found, landed.nodes.end());
  std::vector<core::BlockId> ids;
  for (const auto& block : fresh) ids.push_back(block.chunk_id);
  EXPECT_EQ(found->second.chunk_ids(), ids);
}

// The server answers "read_only": the unit is marked read-only. Once the role is back, the next pull (whose
// chain shows this account writing) lifts the mark and the unit takes links again.
TEST_F(WireTest, APullAfterTheRoleCameBackClearsTheReadOnlyMark) {
  auto view = load();
  auto folder = [&](std::string name) {
    SilentIo io;
    client::chain::WriteContext context{engine_->api(), io, client::Confirm{client::Confirm::Defer{}},
                                        core::system_random()};
    auto entry = client::chain::genesis::new_folder_entry(context, {}, name, unit(), std::nullopt);
    EXPECT_TRUE(entry.has_value()) << (entry ? "" : entry.error().message());
    if (!entry) std::abort();
    auto row = outbox::OutboxRow::make(unit(), entry->node_id, outbox::OpKind::CreateFolder, now());
    row.name = std::vector<std::uint8_t>(name.begin(), name.end());
    auto inserted = engine_->with_tx([&](store::WriteTx& tx) -> Result<outbox::OutboxRow> {
      auto op_id = outbox::insert_outbox(tx, row);
      if (!op_id) return std::unexpected(op_id.error());
      auto claimed = outbox::claim_outbox(tx, *op_id);
      if (!claimed) return std::unexpected(claimed.error());
      return claimed->value_or(row);
    });
    EXPECT_TRUE(inserted.has_value());
    Job job;
    job.row = inserted.value_or(row);
    job.original = entry->node_id;
    job.landed = entry->node_id;
    job.entries.push_back(JobEntry{std::move(*entry), Source::Folder});
    return job;
  };

  auto refused = folder("eerst");
  harness_.server().set_folder_faults(unit(), testserver::FolderFaults{.read_only = true});
  auto end = offer(std::move(refused), view);
  ASSERT_TRUE(end.has_value()) << end.error().message();
  EXPECT_EQ(*end, RoundEnd{RoundEnd::Stopped{FolderStatus::paused(PauseReason::ReadOnly)}});
  EXPECT_EQ(read_only_mark(), std::optional<bool>{true});

  harness_.server().set_folder_faults(unit(), testserver::FolderFaults{});
  auto pulled = pull_with(*engine_, unit(), PullOptions{.ignore_retry_wait = true});
  ASSERT_TRUE(pulled.has_value()) << pulled.error().message();
  EXPECT_EQ(read_only_mark(), std::optional<bool>{false});
  EXPECT_EQ(count_of(log_, "weer schrijfbaar; alleen-lezen opgeheven"), 1u);

  // Taken again by the push's next round.
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
    auto taken = store::tables::take_lease(tx, unit(), "app-1", now(), store::tables::kUnitLeaseMs);
    if (!taken) return std::unexpected(taken.error());
    return {};
  }));
  auto fresh_view = load();
  auto retried = offer(folder("daarna"), fresh_view);
  ASSERT_TRUE(retried.has_value()) << retried.error().message();
  EXPECT_EQ(*retried, RoundEnd{RoundEnd::Done{}});
}

}  // namespace
}  // namespace kestrove::sync::engine::test
