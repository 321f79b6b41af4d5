// A unit with a long history (hundreds of versions of one file, so its rows are written many per statement):
// the view rebuilt from the rows after the first pull is the view the load made, and after a restart the pull
// continues from the rows, fetching only the pages after the known head.
#include <gtest/gtest.h>

#include "served_chain.h"
#include "engine/core/test_access.h"
#include "engine/pull_fixture.h"
#include "snapshot/rebuild.h"
#include "store/tables/bulk.h"

namespace kestrove::sync::engine::test {
namespace {

using model::FolderStatus;

void expect_same_versions(const std::vector<client::chain::VersionView>& rebuilt,
                          const std::vector<client::chain::VersionView>& loaded) {
  ASSERT_EQ(rebuilt.size(), loaded.size());
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    SCOPED_TRACE(loaded[i].seq);
    const auto& a = rebuilt[i];
    const auto& b = loaded[i];
    EXPECT_EQ(a.seq, b.seq);
    EXPECT_EQ(a.timestamp_ms, b.timestamp_ms);
    EXPECT_EQ(a.meta, b.meta);
    ASSERT_NE(a.key, nullptr);
    EXPECT_TRUE(std::ranges::equal(a.key->key.view(), b.key->key.view()));
    EXPECT_EQ(a.key_digest(), b.key_digest());
    EXPECT_EQ(a.chunk_ids(), b.chunk_ids());
    EXPECT_EQ(a.wrap_generation, b.wrap_generation);
    EXPECT_EQ(a.appended, b.appended);
    EXPECT_EQ(a.author, b.author);
    EXPECT_EQ(a.author_writer, b.author_writer);
  }
}

TEST_F(PullTest, ALongHistoryIsRebuiltFromTheRowsAsLoadedAndARestartFetchesOnlyWhatIsNew) {
  // 700 links: more link hashes and versions than one statement of the bulk writes holds.
  const auto before = chain_.links().size();
  chain_.add_versions(chain_.owner_device(), a_, 698);
  ASSERT_TRUE(kestrove::test::serve_new_links(harness_.server(), chain_, before).has_value());
  const std::uint64_t head = chain_.links().size();

  ASSERT_TRUE(folders(*laptop_).has_value());
  auto first = pull_with(*laptop_, unit(), PullOptions{});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->status, FolderStatus::ok());
  EXPECT_EQ(first->new_links, head);
  auto versions = laptop_->with_read(
      [&](store::Connection& c) { return tables::versions_in_folder(c, unit()); });
  ASSERT_TRUE(versions.has_value());
  EXPECT_EQ(versions->size(), head);

  auto loaded = laptop_->take_cache(unit());
  ASSERT_TRUE(loaded.has_value());
  std::optional<client::chain::Checkpoint> rebuilt;
  {
    auto keys = laptop_->lock_keys();
    auto made = snapshot::view_from_rows(store_of(*laptop_), unit(), keys->account, keys->user_id, keys->secrets.pins,
                                         log_.sink());
    ASSERT_TRUE(made.has_value()) << made.error().message();
    rebuilt = std::move(*made);
  }
  ASSERT_TRUE(rebuilt.has_value());
  const auto& view = rebuilt->view;
  EXPECT_EQ(rebuilt->link_hashes.size(), head);
  ASSERT_EQ(view.nodes.size(), loaded->nodes.size());
  for (const auto& [id, node] : loaded->nodes) {
    SCOPED_TRACE(id.to_uuid_text());
    const auto found = view.nodes.find(id);
    ASSERT_NE(found, view.nodes.end());
    EXPECT_EQ(found->second.meta, node.meta);
    EXPECT_EQ(found->second.version, node.version);
    EXPECT_EQ(found->second.key_generation, node.key_generation);
    expect_same_versions(view.versions.at(id), loaded->versions.at(id));
  }
  EXPECT_EQ(view.versions.at(a_).size(), 699u);
  EXPECT_TRUE(view.unreadable.empty());

  // Five more versions; after a restart only the pages after the known head are fetched.
  chain_.add_versions(chain_.owner_device(), a_, 5);
  ASSERT_TRUE(kestrove::test::serve_new_links(harness_.server(), chain_, head).has_value());
  laptop_.reset();
  laptop_ = open_b();
  ASSERT_NE(laptop_, nullptr);
  harness_.server().http().clear_requests();
  auto next = pull_with(*laptop_, unit(), PullOptions{});
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->new_links, 5u);
  EXPECT_EQ(log_.field_of("eenheid bijgewerkt", "incremental"), "true");
  const auto pages = pages_after();
  ASSERT_FALSE(pages.empty());
  for (const auto after : pages) EXPECT_GE(after, head);
  EXPECT_EQ(row(*laptop_).known_seq, head + 5);
}

}  // namespace
}  // namespace kestrove::sync::engine::test
