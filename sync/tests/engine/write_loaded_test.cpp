// The pieces of writing a loaded unit: the node entries of new links, and the node row made for a node of the
// loaded view over what the store holds.
#include <gtest/gtest.h>

#include "kestrove/sync/engine/write_loaded.h"
#include "kestrove/sync/store/tables/folders.h"
#include "kestrove/test/ids.h"

#include "engine/harness.h"

namespace kestrove::sync::engine::test {
namespace {

namespace tables = store::tables;
using kestrove::test::id;

std::vector<client::chain::Link> links_of(const kestrove::test::TestChain& chain) {
  std::vector<client::chain::Link> out;
  for (const auto& built : chain.links()) out.push_back({built.payload, built.change, built.seq, built.hash});
  return out;
}

TEST(WriteLoaded, EntriesComeFromContentAndAppendLinksALaterOneReplacingAnEarlier) {
  kestrove::test::TestChain chain(5);
  const auto& device = chain.owner_device();
  const auto a = chain.new_node();
  const auto b = chain.new_node();
  const auto c = chain.new_node();
  chain.add_content(device, {{.node = a, .name = "a"}, {.node = b, .name = "b"}});  // seq 2
  chain.add_content_without_payload(device, {{.node = c, .name = "c"}});            // seq 3
  chain.add_append(device, {{.node = c, .name = "c"}});                             // seq 4
  auto links = links_of(chain);
  auto garbage = links[1];
  garbage.seq = 5;
  garbage.payload = core::Bytes{1, 2, 3};
  links.push_back(garbage);  // does not decode: nothing
  auto again = links[1];     // the same key again: the later entry wins
  again.change.change.time = 777;
  links.push_back(again);

  const auto entries = entries_of(links);
  ASSERT_EQ(entries.size(), 3u);  // (a,2), (b,2), (c,4); the genesis and the payload-less link add nothing
  const auto& first = entries.at({a, 2});
  EXPECT_EQ(first.node_id, a);
  EXPECT_EQ(first.author, chain.owner().user);
  EXPECT_EQ(first.author_writer, device.writer);
  EXPECT_EQ(first.timestamp_ms, 777u);
  EXPECT_FALSE(first.appended);
  EXPECT_EQ(first.wrapped_node_key.size(), core::node::kWrappedNodeKeySize);
  EXPECT_FALSE(first.metadata.empty());
  EXPECT_TRUE(entries.at({c, 4}).appended);
  EXPECT_FALSE(entries.contains({c, 3}));
}

class NodeRowTest : public EngineTest {
 protected:
  void SetUp() override {
    auto opened = harness_.open(phone_);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    engine_ = *opened;
    ASSERT_TRUE(engine_->store().with_tx(
        [&](store::WriteTx& tx) { return tables::upsert_folder(tx, tables::FolderRow::fresh(unit_, false)); }));
  }
  client::chain::NodeView view(std::uint64_t version, std::string name, std::optional<core::Id16> parent) {
    client::chain::NodeView out;
    out.id = node_;
    out.version = version;
    out.meta.kind = core::NodeMeta::kKindFile;
    out.meta.name = std::move(name);
    out.meta.parent_id = parent;
    out.meta.size = 5;
    out.meta.chunks = {{core::BlockId{}, 5}};
    out.timestamp_ms = 4242;
    out.key_generation = 2;
    return out;
  }
  Result<tables::NodeRow> make(const client::chain::NodeView& v, bool corrupt, const LinkEntries* entries) {
    return engine_->store().with_read(
        [&](store::Connection& c) { return node_row(c, unit_, v, false, corrupt, 3, entries); });
  }

  std::shared_ptr<Engine> engine_;
  const core::Id16 unit_ = id(1);
  const core::Id16 node_ = id(2);
};

TEST_F(NodeRowTest, WhatTheDeviceKeepsSurvivesAndTheMetaVersionMovesOnlyWithPlaceOrName) {
  // Nothing stored: the view's values, no wrapped key, meta version = version.
  auto fresh = make(view(1, "x.txt", id(9)), false, nullptr);
  ASSERT_TRUE(fresh.has_value()) << fresh.error().message();
  EXPECT_EQ(fresh->meta_version, 1u);
  EXPECT_TRUE(fresh->wrapped_node_key.empty());
  EXPECT_EQ(fresh->policy, std::nullopt);
  EXPECT_EQ(fresh->wrap_generation, 3u);
  EXPECT_EQ(fresh->key_generation, 2u);
  EXPECT_EQ(fresh->chunks, (std::vector<tables::Chunk>{{tables::Hash32{}, 5}}));

  auto stored = *fresh;
  stored.wrapped_node_key = {7};
  stored.policy = 2;
  stored.materialized = true;
  stored.meta_version = 1;
  ASSERT_TRUE(engine_->store().with_tx([&](store::WriteTx& tx) { return tables::upsert_node(tx, stored); }));
  tables::VersionRow version;
  version.folder_id = unit_;
  version.node_id = node_;
  version.seq = 4;
  version.wrapped_node_key = {8};
  version.corrupt = true;
  ASSERT_TRUE(engine_->store().with_tx([&](store::WriteTx& tx) { return tables::put_version(tx, version); }));

  struct Case {
    std::string_view name;
    std::uint64_t version;
    std::string file_name;
    std::optional<core::Id16> parent;
    bool with_entry;
    std::uint64_t meta_version;
    std::vector<std::uint8_t> wrapped;
    bool corrupt;
  };
  const Case cases[] = {
      {"content only changed", 3, "x.txt", id(9), false, 1, {7}, false},
      {"renamed", 3, "y.txt", id(9), false, 3, {7}, false},
      {"moved", 3, "x.txt", id(8), false, 3, {7}, false},
      {"version row's key and mark", 4, "x.txt", id(9), false, 1, {8}, true},
      {"the link's key first", 4, "x.txt", id(9), true, 1, {6}, true},
  };
  LinkEntries entries;
  entries[{node_, 4}].wrapped_node_key = {6};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto row = make(view(c.version, c.file_name, c.parent), false, c.with_entry ? &entries : nullptr);
    ASSERT_TRUE(row.has_value()) << row.error().message();
    EXPECT_EQ(row->meta_version, c.meta_version);
    EXPECT_EQ(row->wrapped_node_key, c.wrapped);
    EXPECT_EQ(row->corrupt, c.corrupt);
    EXPECT_EQ(row->policy, std::optional<std::uint8_t>(2));
    EXPECT_TRUE(row->materialized);
  }
  auto marked = make(view(3, "x.txt", id(9)), true, nullptr);
  ASSERT_TRUE(marked.has_value());
  EXPECT_TRUE(marked->corrupt);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
