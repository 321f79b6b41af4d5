/*
 * Builds the state an upload starts from and reads back what it left behind. SetUp puts a unit on
 * the loopback server, opens an engine and takes the unit's lease; queue() then writes a spool
 * copy, plans its blocks and stores the claimed operation. The block ids depend on the key and
 * node, so the wrapped key, the plan and the returned key must all come from the same pair. The
 * remaining helpers read confirmations from the store and block requests from the server, with
 * block ids as hex text.
 */
#include "engine/upload_fixture.h"

namespace kestrove::sync::engine::test {

// The bytes are taken from each word by shifting, lowest first, so they do not depend on the
// machine's byte order. A tail byte uses up a whole word: with one seed, sizes 10 and 16 agree up
// to index 8 and part at index 9.
std::vector<std::uint8_t> seeded_bytes(std::size_t size, std::uint64_t seed) {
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

void UploadTest::SetUp() {
  harness_.serve(chain_);
  device_ = &harness_.add_device(harness_.adopt(chain_.owner()));
  engine_ = open_engine();
  ASSERT_TRUE(engine_);
  // The folder row and the lease are written in one transaction, so no test starts with only one
  // of them.
  ASSERT_TRUE(engine_->with_tx([&](store::WriteTx& tx) -> Result<void> {
    if (auto put = store::tables::upsert_folder(tx, store::tables::FolderRow::fresh(unit(), false)); !put) return put;
    auto taken = store::tables::take_lease(tx, unit(), "app-1", now(), store::tables::kUnitLeaseMs);
    if (!taken) return std::unexpected(taken.error());
    return {};
  }));
}

std::shared_ptr<Engine> UploadTest::open_engine() {
  auto opened = harness_.open(*device_, {.events = log_.sink(), .transfers = transfers_});
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
  // the null result lets the caller stop.
  EXPECT_TRUE(opened.has_value()) << opened.error().message();
  return opened ? *opened : nullptr;
}

QueuedOp UploadTest::queue(const std::vector<std::uint8_t>& content) {
  QueuedOp op;
  auto& random = core::system_random();
  const std::string name = std::string(spool::kFinalPrefix) + spool::fresh_suffix(random);
  const auto path = spool::spool_path(engine_->spool_side(), name);
  std::filesystem::create_directories(path.parent_path());
  {
    // The inner scope closes the stream, so the bytes are on file before chunk_spool reads them.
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
  // The generation stored next to the wrapped key must be that of the same ring, because
  // preparation compares it to tell a stale wrap.
  row.wrapped_node_key = core::node::wrap_node_key(key.key.view(), chain_.ring().current(), unit(), node, random);
  row.wrap_generation = chain_.ring().generation();
  auto plan = push::chunk_spool(engine_->local_fs(), path, key, node, chunk_size_);
  EXPECT_TRUE(plan.has_value());
  std::vector<std::pair<std::array<std::uint8_t, 32>, std::uint32_t>> chunks;
  for (const auto& block : plan.value_or(push::BlockPlan{})) chunks.emplace_back(block.block_id, block.length);
  // The insert yields the operation id that the block rows need, and the claim comes last. The
  // claimed row is returned so that the caller holds the state as stored, not the row as first
  // built.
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
  // The key is moved only now, after wrapping and planning have used it.
  op.key = std::make_shared<const core::NodeKey>(std::move(key));
  // Read back from the store, so each row carries its index and confirmed flag.
  op.plan = plan_of(op.row.op_id);
  return op;
}

std::vector<outbox::UploadChunkRow> UploadTest::plan_of(std::int64_t op_id) {
  auto rows = engine_->with_read([&](store::Connection& c) { return outbox::upload_chunks(c, op_id); });
  EXPECT_TRUE(rows.has_value());
  return rows.value_or(std::vector<outbox::UploadChunkRow>{});
}

std::vector<std::uint32_t> UploadTest::confirmed_of(std::int64_t op_id) {
  std::vector<std::uint32_t> out;
  for (const auto& row : plan_of(op_id)) {
    if (row.confirmed) out.push_back(row.idx);
  }
  return out;
}

void UploadTest::sql(const std::string& text) {
  auto guard = store::StoreTestAccess::lock(store_of(*engine_));
  ASSERT_TRUE(guard.connection().execute_batch(text.c_str()).has_value()) << text;
}

// The counter is held by reference and the fixture by pointer, so both must outlive the returned
// function; the content is moved into it.
Materialize UploadTest::materialize_from(std::vector<std::uint8_t> content, int& calls) {
  return [this, content = std::move(content), &calls](Engine& engine, Job& job) -> Result<Step> {
    ++calls;
    const std::string name = std::string(spool::kFinalPrefix) + spool::fresh_suffix(core::system_random());
    std::ofstream out(spool::spool_path(engine.spool_side(), name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    // Closed before returning, so an upload that follows finds all the bytes.
    out.close();
    sql("UPDATE outbox SET spool_name = '" + name +
        "', source_folder = NULL, source_node = NULL, source_version = NULL WHERE op_id = " +
        std::to_string(job.row.op_id));
    // The job has its own copy of the row, which the SQL does not touch, so the same change is
    // made here.
    job.row.spool_name = name;
    job.row.source.reset();
    return Step::ready();
  };
}

std::vector<std::string> UploadTest::block_puts() const {
  std::vector<std::string> out;
  for (const auto& request : harness_.server().http().requests()) {
    if (request.method == "PUT" && request.path.find("/blocks/") != std::string::npos) {
      out.push_back(request.path.substr(request.path.rfind('/') + 1));
    }
  }
  return out;
}

// Two lowercase hex digits per byte, high half first: 0xa7 becomes "a7". The result is the bare
// id; put_path() adds the folder part.
std::string UploadTest::block_path(const core::BlockId& block) const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const auto byte : block) {
    text.push_back(kHex[byte >> 4]);
    text.push_back(kHex[byte & 15]);
  }
  return text;
}

std::string UploadTest::put_path(const core::BlockId& block) const {
  return "/api/v1/folders/" + unit().to_uuid_text() + "/blocks/" + block_path(block);
}

}  // namespace kestrove::sync::engine::test
