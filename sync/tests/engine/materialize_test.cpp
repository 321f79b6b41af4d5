// Materializing a copy between units from its source: the source version fetched into a spool copy of the
// operation's own, checked against the operation and written with a fresh key and no source; what each
// refusal comes to; a whole group whose source refuses adoption ending uploaded and confirmed; and a fresh node
// id for a create whose planned id is taken.
#include "engine/core/test_access.h"
#include "engine/push/materialize.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "kestrove/client/api/folder_records.h"
#include "kestrove/core/chunk.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/node.h"
#include "engine/push/adopt.h"
#include "engine/core/ring.h"
#include "engine/push/upload_prepare.h"
#include "store/outbox/chunks.h"
#include "store/model/outbox_row.h"
#include "store/outbox/tables.h"
#include "snapshot/snapshot.h"
#include "spool.h"
#include "store/tables/folders.h"
#include "store/tables/nodes.h"
#include "store/test_access.h"
#include "kestrove/test/ids.h"

#include "engine/harness.h"
#include "engine/owned_unit.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
namespace fs = std::filesystem;
using kestrove::test::id;

// Runs materialize_step, adopt_group and fresh_id_from_source on an opened engine with a test
// server behind it. SetUp builds the unit, its key ring and one source file whose blocks are on
// the server; queue_copy then stores and claims an outbox row that plans to reuse those blocks.
// Each test changes the row or the server, makes one call and compares four things: the caller's
// row, the stored row, the block plan and the spool folder. The request counters show how much was
// really fetched or sent.
core::Bytes materialize_pattern(std::size_t size, std::uint8_t seed) {
  core::Bytes out(size);
  // i * 31 alone repeats every 256 bytes, which would make all full 4096-byte pieces equal. The
  // xor with i >> 8 sets them apart: with seed 9 the first piece starts with 9 and the second with
  // 9 ^ 16 = 25.
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 31 + seed) ^ (i >> 8));
  return out;
}

// A file that cannot be opened gives empty bytes, so a missing copy shows up as a content mismatch
// in the caller.
core::Bytes materialize_read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return core::Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// owner_ and device_ are borrowed from harness_, and put_source must have run before queue_copy,
// which takes its hash, size and block plan from content_ and source_chunks_.
class MaterializeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_.serve(chain_);
    owner_ = &harness_.adopt(chain_.owner());
    device_ = &harness_.add_device(*owner_);
    auto sink = log_.sink();
    auto opened = harness_.open(*device_, {.events = [this, sink](Level level, std::string_view message,
                                                                  std::span<const Field> fields) {
                                   // The event is logged first and then handed to on_event_, which
                                   // lets a test act at a named moment inside a running step. It
                                   // is empty unless a test sets it.
                                   sink(level, message, fields);
                                   if (on_event_) on_event_(message);
                                 }});
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
    unit_ = chain_.folder();

    auto [row, info, state] = owned_unit(chain_, *owner_, root_);
    // The unit's row is stored before the ring is built, because ring_from_rows is given the store
    // as well as the row.
    store_owned_unit(*engine_, row, root_);
    auto ring = ring_from_rows(store_of(*engine_), engine_->key_store(), engine_->identity().user_id, row);
    // Two layers are checked before the double dereference below: the call may fail, or succeed
    // without a ring.
    ASSERT_TRUE(ring.has_value() && ring->has_value());
    view_.emplace(unit_, state, std::move(**ring), info);
    // 3 * 4096 + 100 = 12388 bytes: three full pieces and a tail of 100, so the source has four
    // blocks and covers a short last piece.
    content_ = materialize_pattern(3 * kBlock + 100, 9);
    put_source(content_);
  }

  // The source file: node source_ at version 1, sealed in kBlock pieces, its blocks on the server.
  void put_source(const core::Bytes& content) {
    auto& random = core::system_random();
    source_key_ = core::NodeKey::generate(random);
    core::NodeMeta meta;
    meta.kind = core::NodeMeta::kKindFile;
    meta.name = "bron.bin";
    meta.parent_id = root_;
    meta.size = content.size();
    meta.modified_ms = 1000;
    meta.content_hash = core::crypto::blake3(content);
    meta.chunk_size = kBlock;
    for (std::size_t at = 0; at < content.size(); at += kBlock) {
      const auto length = std::min<std::size_t>(kBlock, content.size() - at);
      // The blocks are sealed with the source's key for the source's node, so a copy with a key of
      // its own cannot simply reuse them.
      auto sealed = core::chunk::encrypt_chunk(source_key_.key, source_, core::ByteView(content.data() + at, length));
      ASSERT_TRUE(sealed.has_value());
      ASSERT_TRUE(engine_->api().put_block(unit_, sealed->block_id, sealed->sealed).has_value());
      meta.chunks.push_back({sealed->block_id, static_cast<std::uint32_t>(length)});
    }
    tables::VersionRow version;
    version.folder_id = unit_;
    version.node_id = source_;
    version.seq = 1;
    // The wrap is bound to the unit and node given here; unwrapping needs the same two ids, which
    // later tests use to prove whose key a row carries.
    version.wrapped_node_key = core::node::wrap_node_key(source_key_.key.view(), chain_.ring().current(), unit_,
                                                         source_, random);
    version.wrap_generation = chain_.generation();
    // The 1 is the version the metadata is sealed for. It has to agree with version.seq,
    // node.version and the version queue_copy puts in the row's source.
    auto sealed_meta = core::node::seal_node_meta(meta, source_key_, unit_, source_, 1, random);
    ASSERT_TRUE(sealed_meta.has_value());
    version.meta_blob = *sealed_meta;
    for (const auto& chunk : meta.chunks) version.chunk_ids.push_back(chunk.block_id);
    version.author = owner_->user;
    version.author_writer = chain_.owner_device().writer;
    tables::NodeRow node;
    node.folder_id = unit_;
    node.node_id = source_;
    node.version = 1;
    node.parent_id = root_;
    node.name = {'b', 'r', 'o', 'n'};
    node.kind = 1;
    node.size = meta.size;
    node.content_hash = meta.content_hash;
    // Node and version go in together: if the first write fails, the error returns before a
    // version without its node is stored.
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      if (auto put = tables::upsert_node(tx, node); !put) return put;
      return tables::put_version(tx, version);
    }));
    // Cleared first, so that a repeated call describes only the latest source. These pairs become
    // the block plan of every queued copy.
    source_chunks_.clear();
    for (const auto& chunk : meta.chunks) source_chunks_.emplace_back(chunk.block_id, chunk.length);
  }

  // A copy of the source as a move between units queues it: uploading, the source's plan, no spool copy.
  outbox::OutboxRow queue_copy(const core::Id16& node, std::optional<std::string> spool_name = std::nullopt) {
    auto& random = core::system_random();
    // The copy gets its own key from the start, while its plan still lists blocks sealed with
    // source_key_. This is why materializing has to drop the plan.
    const auto key = core::NodeKey::generate(random);
    auto row = outbox::OutboxRow::make(unit_, node, outbox::OpKind::CreateFile, 1000);
    row.name = std::vector<std::uint8_t>{'k', 'o', 'p', 'i', 'e'};
    row.parent_id = root_;
    row.content_hash = core::crypto::blake3(content_);
    row.size = content_.size();
    row.wrapped_node_key = core::node::wrap_node_key(key.key.view(), chain_.ring().current(), unit_, node, random);
    row.wrap_generation = chain_.generation();
    row.spool_name = std::move(spool_name);
    // A row has either a spool copy or a source, never both: giving a spool name leaves the source
    // empty.
    if (!row.spool_name) row.source = outbox::OutboxSource{unit_, source_, 1};
    // One transaction covers the insert, the plan and the claim. The insert comes first because
    // the other two need the op_id it returns.
    auto stored = engine_->with_tx([&](store::WriteTx& tx) -> Result<outbox::OutboxRow> {
      auto op_id = outbox::insert_outbox(tx, row);
      if (!op_id) return std::unexpected(op_id.error());
      if (auto put = outbox::replace_upload_chunks(tx, *op_id, source_chunks_); !put) return std::unexpected(put.error());
      auto claimed = outbox::claim_outbox(tx, *op_id);
      if (!claimed) return std::unexpected(claimed.error());
      // A claim that finds nothing to claim is not an error here; it yields a default row, which
      // the caller's comparisons then expose.
      return claimed->value_or(outbox::OutboxRow{});
    });
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded and
    // the unsaved row is returned.
    EXPECT_TRUE(stored.has_value()) << stored.error().message();
    return stored.value_or(row);
  }

  // Reads the row afresh, so a test can tell what was stored from what a step changed in the
  // caller's copy. A missing row fails the test and gives a default row.
  outbox::OutboxRow stored(std::int64_t op_id) {
    auto row = engine_->with_read([&](store::Connection& c) { return outbox::get_outbox(c, op_id); });
    EXPECT_TRUE(row.has_value() && row->has_value());
    return row && *row ? **row : outbox::OutboxRow{};
  }
  std::vector<outbox::UploadChunkRow> plan_of(std::int64_t op_id) {
    auto rows = engine_->with_read([&](store::Connection& c) { return outbox::upload_chunks(c, op_id); });
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<outbox::UploadChunkRow>{});
  }
  // Writes around the outbox functions, which is how the tests bring about states and gaps in a
  // row that the normal calls would not leave.
  void sql(const std::string& text) {
    auto guard = store::StoreTestAccess::lock(store_of(*engine_));
    ASSERT_TRUE(guard.connection().execute_batch(text.c_str()).has_value()) << text;
  }
  // The names in the spool folder that start with `prefix`.
  std::vector<std::string> spool_files(std::string_view prefix) {
    std::vector<std::string> out;
    // The name x stands for no file; only the folder part of its path is used. A folder that does
    // not exist yet counts as holding no copies.
    const auto dir = spool::spool_path(engine_->spool_side(), "x").parent_path();
    if (!fs::exists(dir)) return out;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const auto name = entry.path().filename().string();
      if (name.starts_with(prefix)) out.push_back(name);
    }
    return out;
  }
  // Counts since the last clear_requests. SetUp itself only puts blocks, so a test that counts
  // fetches alone can do without clearing.
  std::size_t block_gets() const {
    std::size_t count = 0;
    for (const auto& request : harness_.server().http().requests()) {
      if (request.method == "GET" && request.path.find("/blocks/") != std::string::npos) ++count;
    }
    return count;
  }
  std::size_t block_puts() const {
    std::size_t count = 0;
    for (const auto& request : harness_.server().http().requests()) {
      if (request.method == "PUT" && request.path.find("/blocks/") != std::string::npos) ++count;
    }
    return count;
  }

  // The piece size of the source only. The engine cuts larger blocks, so the same content is four
  // blocks at the source and one in an uploaded copy.
  static constexpr std::uint32_t kBlock = 4096;
  kestrove::test::TestChain chain_{7};
  // Mutable because the const request counters reach the server through it.
  mutable Harness harness_;
  EventLog log_;
  const Account* owner_ = nullptr;
  Device* device_ = nullptr;
  std::shared_ptr<Engine> engine_;
  core::Id16 unit_;
  const core::Id16 root_ = id(0x40);
  const core::Id16 source_ = id(0x41);
  core::NodeKey source_key_;
  std::vector<std::pair<std::array<std::uint8_t, 32>, std::uint32_t>> source_chunks_;
  core::Bytes content_;
  std::optional<client::chain::FolderView> view_;
  std::function<void(std::string_view message)> on_event_;
};

TEST_F(MaterializeTest, TheSourceBecomesTheOperationsOwnCopyUnderAFreshKey) {
  auto row = queue_copy(id(0x50));
  // Kept apart because the step rewrites row in place.
  const auto before = row;
  auto step = materialize_step(*engine_, row);
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(*step, Step::ready());

  const auto now = stored(row.op_id);
  EXPECT_EQ(row, now);  // the caller's row is the stored one
  EXPECT_FALSE(now.source.has_value());
  ASSERT_TRUE(now.spool_name.has_value());
  EXPECT_TRUE(now.spool_name->starts_with(spool::kFinalPrefix));
  EXPECT_EQ(materialize_read_all(spool::spool_path(engine_->spool_side(), *now.spool_name)), content_);
  EXPECT_TRUE(spool_files(spool::kPrepPrefix).empty());
  // The old plan named the source's blocks, which the fresh key does not open, so it must be gone
  // before the upload plans its own.
  EXPECT_TRUE(plan_of(row.op_id).empty());
  EXPECT_EQ(now.state, outbox::OpState::Uploading);
  EXPECT_EQ(now.effective_node_id, id(0x50));
  ASSERT_TRUE(now.wrapped_node_key.has_value());
  EXPECT_NE(now.wrapped_node_key, before.wrapped_node_key);
  // Opening with the copy's own node id shows that the key was wrapped for this node and not taken
  // over from the source's wrap.
  auto opened = core::node::unwrap_node_key(chain_.ring(), unit_, id(0x50), *now.wrapped_node_key);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->first, chain_.generation());
  EXPECT_EQ(now.wrap_generation, chain_.generation());

  // Once it has its copy, a second call fetches nothing and writes nothing.
  harness_.server().http().clear_requests();
  auto again = materialize_step(*engine_, row);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, Step::ready());
  EXPECT_EQ(block_gets(), 0u);
  EXPECT_EQ(stored(row.op_id), now);
}

TEST_F(MaterializeTest, EachRefusalComesToItsStepAndLeavesNoCopyBehind) {
  const std::string block_path =
      "/api/v1/folders/" + unit_.to_uuid_text() + "/blocks/" + [&] {
        // Each byte gives two lowercase digits, high half first, so 0x4f becomes 4f. The path has
        // to match the request exactly for the scripted reply to be used.
        static constexpr char kHex[] = "0123456789abcdef";
        std::string text;
        for (const auto byte : source_chunks_.front().first) {
          text.push_back(kHex[byte >> 4]);
          text.push_back(kHex[byte & 15]);
        }
        return text;
      }();
  const std::string gone_text(kCopyGone);
  const struct {
    const char* name;
    std::function<void(std::int64_t op_id)> arrange;
    Step step;
    // Where this is false the step clears the source in the caller's row only. The stored row
    // keeps what it had, as the comparison with before shows.
    bool source_kept;  // the caller's row still names its source
  } cases[] = {
      {"no source and no copy", [&](std::int64_t op) {
         sql("UPDATE outbox SET source_folder = NULL, source_node = NULL, source_version = NULL WHERE op_id = " +
             std::to_string(op));
       },
       Step::fail(gone_text), false},
      {"content of another hash", [&](std::int64_t op) {
         // The fetched content is intact here; it is the operation's expected hash that differs.
         // The error still names the source's node and version, not the copy.
         sql("UPDATE outbox SET content_hash = zeroblob(32) WHERE op_id = " + std::to_string(op));
       },
       Step::fail(SyncError::corrupt(unit_, source_, 1).message()), false},
      {"no recorded size", [&](std::int64_t op) {
         sql("UPDATE outbox SET size = NULL WHERE op_id = " + std::to_string(op));
       },
       Step::fail(SyncError::corrupt(unit_, source_, 1).message()), false},
      {"a source version the store does not know", [&](std::int64_t op) {
         // put_source stores version 1 only, so version 9 is not found and ends the same way as
         // having no source at all.
         sql("UPDATE outbox SET source_version = 9 WHERE op_id = " + std::to_string(op));
       },
       Step::fail(gone_text), false},
      {"the server wants a new session", [&](std::int64_t) {
         // A 429 on the first block is something to wait out: the step is deferred and not failed,
         // and the source stays for a later try.
         harness_.server().http().script("GET", block_path, testserver::Reply::error(429, "egress_exceeded", "op"));
       },
       Step::defer(model::PauseReason::Offline), true},
  };
  // Each case gets a node of its own, 0x60 to 0x64, so the rows left by earlier cases never share
  // a node with the current one.
  std::uint8_t next = 0x60;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = queue_copy(id(next++));
    c.arrange(row.op_id);
    // Read again after arrange, so that the step starts from the changed row and not from the one
    // queue_copy returned.
    row = stored(row.op_id);
    const auto before = row;
    auto step = materialize_step(*engine_, row);
    ASSERT_TRUE(step.has_value()) << step.error().message();
    EXPECT_EQ(*step, c.step);
    EXPECT_EQ(row.source.has_value(), c.source_kept);
    EXPECT_EQ(stored(row.op_id), before);  // the store is not touched
    EXPECT_TRUE(spool_files(spool::kPrepPrefix).empty());
  }
}

TEST_F(MaterializeTest, AnOperationThatStoppedWhileFetchedKeepsNothing) {
  auto row = queue_copy(id(0x70));
  // Another process cancels the operation as its content is being fetched.
  on_event_ = [&](std::string_view message) {
    // The text must equal the engine's event exactly. If it did not, the state would never change
    // and the step would not end cancelled.
    if (message == "inhoud uit de bron naar de spool") {
      sql("UPDATE outbox SET state = 7 WHERE op_id = " + std::to_string(row.op_id));
    }
  };
  auto step = materialize_step(*engine_, row);
  // The hook refers to row and would run again on later events, so it is removed once the step is
  // over.
  on_event_ = nullptr;
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(*step, Step::cancelled());
  // All four blocks were fetched and the result is still cancelled, so the state is checked again
  // after the fetch, before anything is recorded.
  EXPECT_EQ(block_gets(), source_chunks_.size());
  const auto now = stored(row.op_id);
  EXPECT_FALSE(now.spool_name.has_value());
  // The source and the plan stay as they were, since the change that swaps them for a spool copy
  // was never stored.
  EXPECT_TRUE(now.source.has_value());
  EXPECT_EQ(plan_of(row.op_id).size(), source_chunks_.size());
  EXPECT_TRUE(spool_files(spool::kPrepPrefix).empty());
  EXPECT_TRUE(spool_files(spool::kFinalPrefix).empty());
}

TEST_F(MaterializeTest, ARefusedSourceGroupIsMaterializedUploadedAndConfirmed) {
  const auto first = queue_copy(id(0x80));
  const auto second = queue_copy(id(0x81));
  std::vector<Job> jobs;
  for (const auto& row : {first, second}) {
    Job job;
    job.row = row;
    job.original = row.node_id;
    job.landed = row.node_id;
    JobEntry entry;
    entry.entry.node_id = row.node_id;
    entry.entry.meta.kind = core::NodeMeta::kKindFile;
    // Deliberately a key that belongs to neither row. The last check of this test only holds if
    // materializing replaces it with the operation's new key.
    entry.entry.key = std::make_shared<const core::NodeKey>(core::NodeKey::generate(core::system_random()));
    job.entries.push_back(std::move(entry));
    // The plan is offered for adoption into the job's first entry, index 0, and names the source
    // version the blocks belong to.
    job.adoption = Adoption{.rows = plan_of(row.op_id), .entry = 0, .source_unit = unit_, .source_node = source_,
                            .source_version = 1};
    jobs.push_back(std::move(job));
  }
  std::vector<Step> steps(2, Step::ready());
  Tally tally;
  harness_.server().refuse_adopt(true);
  // Without this the four puts of SetUp would be counted as uploads of the copies.
  harness_.server().http().clear_requests();
  // Indexes into both jobs and steps, so the two lists must stay parallel.
  const std::vector<std::size_t> group{0, 1};
  auto ran = adopt_group(*engine_, unit_, *view_, jobs, group, steps, tally, materializer());
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_EQ(steps, std::vector<Step>(2, Step::ready()));
  // Source and destination are the same unit in this test, so unit_ is recorded here as the source
  // that refused.
  EXPECT_TRUE(tally.no_adopt_sources.contains(unit_));
  EXPECT_EQ(block_gets(), 2 * source_chunks_.size());  // each copy fetched its source once
  EXPECT_EQ(block_puts(), 2u);                          // and sent its own one block (the engine's size)
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    SCOPED_TRACE(i);
    const auto now = stored(jobs[i].row.op_id);
    EXPECT_FALSE(now.source.has_value());
    ASSERT_TRUE(now.spool_name.has_value());
    const auto plan = plan_of(now.op_id);
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_TRUE(plan.front().confirmed);
    // The entry has to list the block that was really uploaded and confirmed, not the four source
    // blocks the adoption offered.
    EXPECT_EQ(jobs[i].entries[0].entry.chunk_ids, std::vector<core::BlockId>{plan.front().chunk_id});
    auto opened = core::node::unwrap_node_key(chain_.ring(), unit_, now.node_id, *now.wrapped_node_key);
    ASSERT_TRUE(opened.has_value());
    EXPECT_TRUE(std::ranges::equal(opened->second.key.view(), jobs[i].entries[0].entry.key->key.view()))
        << "the entry carries the operation's new key";
  }
}

// Five operations share one node, queued in the order create, done, follows, shut, later. The
// bound is later's own op_id and is exclusive, so later keeps the old node although it is open.
TEST_F(MaterializeTest, AFreshIdMovesOnlyTheOpenOperationsBelowTheBound) {
  const auto old_node = id(0x90);
  const auto create = queue_copy(old_node, "tmp-00000000000000000000000000000001");
  const auto done = queue_copy(old_node, "tmp-00000000000000000000000000000002");
  const auto follows = queue_copy(old_node, "tmp-00000000000000000000000000000004");
  const auto shut = queue_copy(old_node, "tmp-00000000000000000000000000000005");
  const auto later = queue_copy(old_node, "tmp-00000000000000000000000000000003");
  // This takes the row out of the open operations, so it keeps the old node even though its op_id
  // lies below the bound.
  sql("UPDATE outbox SET state = 4 WHERE op_id = " + std::to_string(done.op_id));
  // A key wrapped for some other node opens under neither id and is left for the round to fail.
  const auto stray = core::node::wrap_node_key(core::NodeKey::generate(core::system_random()).key.view(),
                                               chain_.ring().current(), unit_, id(0x91), core::system_random());
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) {
    return outbox::set_outbox_wrap(tx, shut.op_id, stray, chain_.generation());
  }));
  auto moved = fresh_id_from_source(*engine_, create, chain_.ring(), later.op_id);
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  ASSERT_TRUE(moved->has_value());
  const auto& now = **moved;
  EXPECT_NE(now.node_id, old_node);
  // Both ids must move together, or later steps would still find the old node through the
  // effective one.
  EXPECT_EQ(now.effective_node_id, now.node_id);
  EXPECT_TRUE(plan_of(now.op_id).empty());
  auto opened = core::node::unwrap_node_key(chain_.ring(), unit_, now.node_id, *now.wrapped_node_key);
  EXPECT_TRUE(opened.has_value());
  EXPECT_EQ(stored(done.op_id).node_id, old_node);
  EXPECT_EQ(stored(later.op_id).node_id, old_node);

  // The operation that followed keeps its node key, now wrapped for the fresh id, and loses the block plan
  // sealed for the old one; the stray key is not touched.
  const auto followed = stored(follows.op_id);
  EXPECT_EQ(followed.node_id, now.node_id);
  // Opens the wrap as it was queued, for the old node, to have the original key to compare with;
  // follows itself was not changed by the call.
  auto before = core::node::unwrap_node_key(chain_.ring(), unit_, old_node, *follows.wrapped_node_key);
  ASSERT_TRUE(before.has_value());
  auto after = core::node::unwrap_node_key(chain_.ring(), unit_, now.node_id, *followed.wrapped_node_key);
  ASSERT_TRUE(after.has_value()) << "the key of an operation that follows the create opens for the fresh id";
  EXPECT_TRUE(std::ranges::equal(before->second.key.view(), after->second.key.view()));
  EXPECT_TRUE(plan_of(follows.op_id).empty());
  // The node still moves although the key could not be wrapped again; only the wrap and the plan
  // stay behind.
  EXPECT_EQ(stored(shut.op_id).node_id, now.node_id);
  EXPECT_EQ(stored(shut.op_id).wrapped_node_key, stray);
  EXPECT_EQ(plan_of(shut.op_id).size(), source_chunks_.size());
  EXPECT_EQ(log_.field_of("B6: het id staat al in het doel; een vers id en de oude weg", "op_id"),
            std::to_string(now.op_id));
}

}  // namespace
}  // namespace kestrove::sync::engine::test
