/*
 * Sets up a served unit and works on it from both sides. SetUp puts two files on the chain, serves
 * it and opens the laptop's engine; commit_on_a then adds links through a client API, and the pull
 * and row helpers show what reached the laptop. They share the chain, the harness with its server
 * and the event log that the engine writes to. Helpers that return a value record a failure and
 * hand back an empty or zero value, so the calling test runs on.
 */
#include "engine/pull_fixture.h"

namespace kestrove::sync::engine::test {

// A fatal failure here keeps the test body from running, so tests may use laptop_ without a null
// check.
void PullTest::SetUp() {
  chain_.add_content(chain_.owner_device(),
                     {{.node = a_, .name = "a.txt", .content = {1}}, {.node = b_, .name = "b.txt", .content = {2, 2}}});
  harness_.serve(chain_);
  laptop_ = open_b();
  ASSERT_NE(laptop_, nullptr);
}

// Each call opens an engine on the same laptop device; another holder name makes it a separate
// party for the unit's lease.
std::shared_ptr<Engine> PullTest::open_b(std::string holder) {
  auto opened = harness_.open(laptop_device_, {.holder = std::move(holder), .events = log_.sink()});
  EXPECT_TRUE(opened.has_value()) << opened.error().message();
  return opened ? *opened : nullptr;
}

// Loads the unit afresh on each call, so the new link builds on what the server has now. After
// SetUp the first commit gives 3; 0 means that loading or committing failed.
std::uint64_t PullTest::commit_on_a(const std::string& name, std::size_t size) {
  const auto& device = chain_.owner_device();
  // a_keys_ is filled last, so once it is set the API objects exist too and later calls reuse all
  // three.
  if (!a_keys_) {
    a_http_ = kestrove::test::api_for(harness_.server(), device);
    EXPECT_TRUE(a_http_.has_value());
    a_api_ = std::make_unique<client::api::DirectApi>(*a_http_);
    client::Secrets secrets;
    secrets.writer_cert = device.cert.encode();
    a_keys_.emplace(client::Unlocked::create(chain_.owner().secret.clone(), device.secret.clone(), chain_.owner().user,
                                             device.writer, std::move(secrets)));
  }
  client::chain::FolderApiSource source(*a_api_);
  SilentIo io;
  auto loaded = client::chain::load_folder_from(std::nullopt, source, *a_keys_, io, unit(),
                                                client::Confirm{client::Confirm::Defer{}});
  EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
  if (!loaded) return 0;
  auto& random = core::system_random();
  client::chain::PendingEntry entry;
  entry.node_id = core::Id16::random(random);
  auto key = std::make_shared<const core::NodeKey>(core::NodeKey::generate(random));
  entry.meta.kind = core::NodeMeta::kKindFile;
  entry.meta.name = name;
  entry.meta.parent_id = loaded->view.root_node;
  entry.meta.size = size;
  // The whole content is one chunk: size 3 gives a chunk size of 3, and size 0 still gives 1.
  entry.meta.chunk_size = static_cast<std::uint32_t>(std::max<std::size_t>(size, 1));
  core::Bytes content(size, 7);
  entry.meta.content_hash = core::crypto::blake3(content);
  auto sealed = core::chunk::encrypt_chunk(key->key, entry.node_id, content);
  EXPECT_TRUE(sealed.has_value());
  // The block is uploaded before the commit, so the new link never names a block the server has
  // yet to receive.
  EXPECT_TRUE(a_api_->put_block(unit(), sealed->block_id, sealed->sealed).has_value());
  entry.chunk_ids.push_back(sealed->block_id);
  entry.meta.chunks.push_back(core::ChunkEntry{sealed->block_id, static_cast<std::uint32_t>(size)});
  // Moved only now, because the encryption above still reads through this pointer.
  entry.key = std::move(key);
  client::chain::WriteContext context{*a_api_, io, client::Confirm{client::Confirm::Defer{}}, random};
  auto committed = client::chain::commit::commit(context, loaded->view, *a_keys_, {std::move(entry)}, {});
  EXPECT_TRUE(committed.has_value()) << committed.error().message();
  return committed ? committed->seq : 0;
}

std::vector<std::uint64_t> PullTest::pages_after() const {
  std::vector<std::uint64_t> out;
  for (const auto& request : harness_server().http().requests()) {
    if (!request.path.ends_with("/changes")) continue;
    const auto at = request.query.find("after=");
    if (at == std::string::npos) continue;
    // Skips the six characters of "after="; the number ends at the first non-digit, so
    // "after=2&x=1" gives 2.
    out.push_back(std::stoull(request.query.substr(at + 6)));
  }
  return out;
}

std::vector<std::uint64_t> PullTest::pull_laptop_one_new_link() {
  harness_.server().http().clear_requests();
  auto pulled = pull_all(*laptop_);
  EXPECT_EQ(pulled.size(), 1u);
  // The expectation above does not stop the function, so the size is checked again before
  // indexing.
  if (pulled.size() == 1) {
    EXPECT_TRUE(pulled[0].has_value()) << pulled[0].error().message();
    if (pulled[0]) {
      EXPECT_EQ(pulled[0]->new_links, 1u);
    }
  }
  EXPECT_EQ(log_.field_of("eenheid bijgewerkt", "incremental"), "true");
  EXPECT_EQ(log_.field_of("eenheid bijgewerkt", "real_full"), "false");
  return pages_after();
}

tables::FolderRow PullTest::row(Engine& engine) {
  auto got = engine.with_read([&](store::Connection& c) { return tables::get_folder(c, unit()); });
  EXPECT_TRUE(got.has_value() && got->has_value());
  return got && *got ? **got : tables::FolderRow{};
}

std::vector<tables::NodeRow> PullTest::nodes(Engine& engine) {
  auto got = engine.with_read([&](store::Connection& c) { return tables::nodes_in_folder(c, unit()); });
  EXPECT_TRUE(got.has_value());
  return got ? *got : std::vector<tables::NodeRow>{};
}

bool PullTest::has_node_named(Engine& engine, std::string_view name) {
  for (const auto& node : nodes(engine)) {
    // The name is stored as bytes, so it is compared by length and needs no terminator.
    if (std::string_view(reinterpret_cast<const char*>(node.name.data()), node.name.size()) == name) return true;
  }
  return false;
}

// Empty means the read failed, while false means the holder has no lease at the engine's current
// time.
std::optional<bool> PullTest::lease_held(Engine& engine, std::string_view holder) {
  auto held =
      engine.with_read([&](store::Connection& c) { return tables::holds_lease(c, unit(), holder, engine.now_ms()); });
  return held ? std::optional<bool>(*held) : std::nullopt;
}

void PullTest::take_lease_as(Engine& engine, std::string_view holder) {
  auto taken = engine.with_tx([&](store::WriteTx& tx) {
    return tables::take_lease(tx, unit(), holder, engine.now_ms(), tables::kUnitLeaseMs);
  });
  // The call can succeed and still refuse the lease, so both the result and its value are checked.
  ASSERT_TRUE(taken.has_value() && *taken);
}

}  // namespace kestrove::sync::engine::test
