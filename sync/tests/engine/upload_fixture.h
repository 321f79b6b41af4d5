// The upload tests' fixture: a unit of the owner's on the loopback server, opened by a device of the owner whose
// engine holds the unit's lease, and operations queued by hand: a spool copy of chosen bytes, an outbox row in
// state uploading with its node key wrapped under the unit's ring, and its block plan stored in upload_chunks.
// The server records every request, so a test counts the blocks sent, their bytes and the round trips.
#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/node.h"
#include "kestrove/core/random.h"

#include "engine/core/engine.h"
#include "engine/core/test_access.h"
#include "engine/harness.h"
#include "engine/push/push_plan_blocks.h"
#include "engine/push/upload_plan.h"
#include "engine/push/upload_spool.h"
#include "spool.h"
#include "store/outbox/chunks.h"
#include "store/model/outbox_row.h"
#include "store/outbox/tables.h"
#include "store/tables/folders.h"
#include "store/tables/leases.h"
#include "store/test_access.h"

namespace kestrove::sync::engine::test {

// Bytes from a seeded generator: a seed replays the same content.
inline std::vector<std::uint8_t> seeded_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::vector<std::uint8_t> out(size);
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    const std::uint64_t word = generator();
    for (std::size_t b = 0; b < 8; ++b) out[i + b] = static_cast<std::uint8_t>(word >> (8 * b));
  }
  for (; i < size; ++i) out[i] = static_cast<std::uint8_t>(generator());
  return out;
}

// One queued file operation as the fixture made it.
struct QueuedOp {
  outbox::OutboxRow row;
  client::chain::SharedNodeKey key;
  std::vector<outbox::UploadChunkRow> plan;
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    harness_.serve(chain_);
    device_ = &harness_.add_device(harness_.adopt(chain_.owner()));
    engine_ = open_engine();
    ASSERT_TRUE(engine_);
    ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
      if (auto put = store::tables::upsert_folder(tx, store::tables::FolderRow::fresh(unit(), false)); !put) return put;
      auto taken = store::tables::take_lease(tx, unit(), "app-1", now(), store::tables::kUnitLeaseMs);
      if (!taken) return std::unexpected(taken.error());
      return {};
    }));
  }

  std::shared_ptr<Engine> open_engine() {
    auto opened = harness_.open(*device_, {.events = log_.sink(), .transfers = transfers_});
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return opened ? *opened : nullptr;
  }

  const core::Id16& unit() const { return chain_.folder(); }
  std::int64_t now() const { return harness_.clock()->now_ms(); }
  std::uint32_t chunk() const { return chunk_size_; }

  // Writes the bytes as a spool copy, inserts a create in state uploading and stores its plan.
  QueuedOp queue(const std::vector<std::uint8_t>& content) {
    QueuedOp op;
    auto& random = core::system_random();
    const std::string name = std::string(spool::kFinalPrefix) + spool::fresh_suffix(random);
    const auto path = spool::spool_path(engine_->spool_side(), name);
    std::filesystem::create_directories(path.parent_path());
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    const auto node = core::Id16::random(random);
    auto key = core::NodeKey::generate(random);
    auto row = outbox::OutboxRow::make(unit(), node, outbox::OpKind::CreateFile, now());
    row.name = std::vector<std::uint8_t>{'a', '.', 'b', 'i', 'n'};
    row.spool_name = name;
    row.content_hash = core::crypto::blake3(content);
    row.size = content.size();
    row.wrapped_node_key = core::node::wrap_node_key(key.key.view(), chain_.ring().current(), unit(), node, random);
    row.wrap_generation = chain_.ring().generation();
    auto plan = push::chunk_spool(engine_->local_fs(), path, key, node, chunk_size_);
    EXPECT_TRUE(plan.has_value());
    std::vector<std::pair<std::array<std::uint8_t, 32>, std::uint32_t>> chunks;
    for (const auto& block : plan.value_or(push::BlockPlan{})) chunks.emplace_back(block.block_id, block.length);
    auto stored = engine_->with_tx([&](store::WriteTx& tx) -> Result<outbox::OutboxRow> {
      auto op_id = outbox::insert_outbox(tx, row);
      if (!op_id) return std::unexpected(op_id.error());
      if (auto put = outbox::replace_upload_chunks(tx, *op_id, chunks); !put) return std::unexpected(put.error());
      auto claimed = outbox::claim_outbox(tx, *op_id);
      if (!claimed) return std::unexpected(claimed.error());
      return claimed->value_or(outbox::OutboxRow{});
    });
    EXPECT_TRUE(stored.has_value()) << stored.error().message();
    op.row = stored.value_or(row);
    op.key = std::make_shared<const core::NodeKey>(std::move(key));
    op.plan = plan_of(op.row.op_id);
    return op;
  }

  std::vector<outbox::UploadChunkRow> plan_of(std::int64_t op_id) {
    auto rows = engine_->with_read([&](store::Connection& c) { return outbox::upload_chunks(c, op_id); });
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<outbox::UploadChunkRow>{});
  }
  std::vector<std::uint32_t> confirmed_of(std::int64_t op_id) {
    std::vector<std::uint32_t> out;
    for (const auto& row : plan_of(op_id)) {
      if (row.confirmed) out.push_back(row.idx);
    }
    return out;
  }

  // Runs SQL on the engine's connection, to arrange rows by hand.
  void sql(const std::string& text) {
    auto guard = store::StoreTestAccess::lock(store_of(*engine_));
    ASSERT_TRUE(guard.connection().execute_batch(text.c_str()).has_value()) << text;
  }
  // Stands in for the materializer: `content` becomes the operation's own spool copy; `calls` counts the calls.
  Materialize materialize_from(std::vector<std::uint8_t> content, int& calls) {
    return [this, content = std::move(content), &calls](Engine& engine, Job& job) -> Result<Step> {
      ++calls;
      const std::string name = std::string(spool::kFinalPrefix) + spool::fresh_suffix(core::system_random());
      std::ofstream out(spool::spool_path(engine.spool_side(), name), std::ios::binary);
      out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
      out.close();
      sql("UPDATE outbox SET spool_name = '" + name +
          "', source_folder = NULL, source_node = NULL, source_version = NULL WHERE op_id = " +
          std::to_string(job.row.op_id));
      job.row.spool_name = name;
      job.row.source.reset();
      return Step::ready();
    };
  }

  // The PUT requests of blocks of the unit that reached the server, in order, as block id texts.
  std::vector<std::string> block_puts() const {
    std::vector<std::string> out;
    for (const auto& request : harness_.server().http().requests()) {
      if (request.method == "PUT" && request.path.find("/blocks/") != std::string::npos) {
        out.push_back(request.path.substr(request.path.rfind('/') + 1));
      }
    }
    return out;
  }
  std::size_t request_count() const { return harness_.server().http().requests().size(); }
  std::string block_path(const core::BlockId& block) const {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    for (const auto byte : block) {
      text.push_back(kHex[byte >> 4]);
      text.push_back(kHex[byte & 15]);
    }
    return text;
  }
  // The path part of a block's URL, as the server records it.
  std::string put_path(const core::BlockId& block) const {
    return "/api/v1/folders/" + unit().to_uuid_text() + "/blocks/" + block_path(block);
  }

  kestrove::test::TestChain chain_;
  mutable Harness harness_;
  EventLog log_;
  Device* device_ = nullptr;
  std::shared_ptr<Engine> engine_;
  // Small blocks keep the tests quick; the engine's own size is exercised by the crash test.
  std::uint32_t chunk_size_ = 1024;
  // One block at a time, whose order the tests can see; a test of several at once sets more and reopens.
  std::size_t transfers_ = 1;
};

}  // namespace kestrove::sync::engine::test
