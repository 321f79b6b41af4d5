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
std::vector<std::uint8_t> seeded_bytes(std::size_t size, std::uint64_t seed);

// One queued file operation as the fixture made it.
struct QueuedOp {
  outbox::OutboxRow row;
  client::chain::SharedNodeKey key;
  std::vector<outbox::UploadChunkRow> plan;
};

class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override;

  std::shared_ptr<Engine> open_engine();

  const core::Id16& unit() const { return chain_.folder(); }
  std::int64_t now() const { return harness_.clock()->now_ms(); }
  std::uint32_t chunk() const { return chunk_size_; }

  // Writes the bytes as a spool copy, inserts a create in state uploading and stores its plan.
  QueuedOp queue(const std::vector<std::uint8_t>& content);

  std::vector<outbox::UploadChunkRow> plan_of(std::int64_t op_id);
  std::vector<std::uint32_t> confirmed_of(std::int64_t op_id);

  // Runs SQL on the engine's connection, to arrange rows by hand.
  void sql(const std::string& text);
  // Stands in for the materializer: `content` becomes the operation's own spool copy; `calls` counts the calls.
  Materialize materialize_from(std::vector<std::uint8_t> content, int& calls);

  // The PUT requests of blocks of the unit that reached the server, in order, as block id texts.
  std::vector<std::string> block_puts() const;
  std::size_t request_count() const { return harness_.server().http().requests().size(); }
  std::string block_path(const core::BlockId& block) const;
  // The path part of a block's URL, as the server records it.
  std::string put_path(const core::BlockId& block) const;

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
