// Test chains on the behaving loopback server, read through the client's real Api calls: the honest server
// serves the chain the builder signed, and each fault mode serves what it says it does (a rollback, a withheld
// tail, a fork by head or by link, a wrong ring blob, listed keys other than the real ones, pages with too
// many or too few links, a head that grows while a reader pages). Whether the loader catches each is the
// loader's tests' business; these show the faults reach the client as meant.
#include <gtest/gtest.h>

#include "fakes/fixed_random.h"
#include "fakes/served_chain.h"
#include "fakes/test_chains.h"
#include "kestrove/client/api/folders.h"

namespace kestrove::client::api::e2e {
namespace {

using core::Bytes;
using test::TestChain;

// Every link after `after`, through pages of `limit`, as a reader pages: from the last link received, until a
// page is empty or the head named by the first page is reached. At most `max_pages` requests.
std::vector<ChangeItem> page_all(Api& api, const core::Id16& folder, std::uint64_t after, std::uint32_t limit,
                                 std::size_t max_pages = 1000) {
  std::vector<ChangeItem> out;
  std::optional<std::uint64_t> head;
  for (std::size_t page = 0; page < max_pages; ++page) {
    auto got = changes(api, folder, after, limit);
    EXPECT_TRUE(got.has_value());
    if (!got) break;
    if (!head) head = got->head.seq;
    if (got->changes.empty()) break;
    after = got->changes.back().seq;
    for (auto& item : got->changes) out.push_back(std::move(item));
    if (after >= *head) break;
  }
  return out;
}

// The state the core replays from what the server served.
core::CryptoResult<core::FolderState> replay_items(const std::vector<ChangeItem>& items, const core::KeysOf& keys) {
  auto genesis = core::SignedChange::decode(items.at(0).signed_change);
  if (!genesis) return std::unexpected(genesis.error());
  auto state = core::state::genesis(*genesis, *items[0].payload);
  if (!state) return state;
  std::vector<core::ChainLink> rest;
  for (std::size_t i = 1; i < items.size(); ++i) {
    auto change = core::SignedChange::decode(items[i].signed_change);
    if (!change) return std::unexpected(change.error());
    rest.push_back({*change, items[i].payload});
  }
  return core::state::replay(std::move(*state), rest, keys);
}

class ChainServing : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testserver::BehavingServer::start(random_);
    ASSERT_NE(server_, nullptr);
  }

  // A unit with a bit of everything: folders and files, an append, a member who joins, a key rotation, a
  // second writer admitted and revoked, and a member who leaves; then `versions` more versions of one file.
  void build(TestChain& chain, std::size_t versions = 0) {
    const auto& owner = chain.owner_device();
    const auto docs = chain.new_node();
    chain.add_folder_node(owner, docs, "documenten");
    chain.add_file(owner, chain.new_node(), "notities.txt", docs, Bytes{1, 2, 3});
    member_.emplace(chain.make_account("bea@example.test"));
    chain.add_member(*member_, core::Role::Editor);
    member_device_.emplace(chain.make_device(*member_));
    chain.add_writer(*member_device_, &*member_device_);
    chain.add_file(*member_device_, chain.new_node(), "van bea.txt", docs);
    chain.add_append(*member_device_, {test::NodeSpec{.node = chain.new_node(), .name = "aangevuld.txt"}});
    chain.rotate();
    const auto extra = chain.make_device(chain.owner());
    chain.add_writer(extra);
    chain.revoke_writer(extra);
    const auto file = chain.new_node();
    chain.add_versions(owner, file, versions, docs);
  }

  Api api_of(const test::ChainDevice& device) {
    auto api = test::api_for(*server_, device);
    EXPECT_TRUE(api.has_value());
    return std::move(*api);
  }

  test::FixedRandom random_;
  std::unique_ptr<testserver::BehavingServer> server_;
  std::optional<test::ChainAccount> member_;
  std::optional<test::ChainDevice> member_device_;
};

TEST_F(ChainServing, TheHonestServerServesTheBuiltChainLinkForLink) {
  TestChain chain(7);
  build(chain, 40);
  ASSERT_TRUE(test::serve_chain(*server_, chain).has_value());
  Api api = api_of(chain.owner_device());

  const auto info = folder(api, chain.folder()).value();
  EXPECT_EQ(info.head.seq, chain.head().seq);
  EXPECT_EQ(info.head.hash, Bytes(chain.head().hash.begin(), chain.head().hash.end()));
  EXPECT_EQ(info.generation, 2);
  EXPECT_EQ(info.ring_blob, chain.ring_blob());
  ASSERT_EQ(info.members.size(), 2u);

  // Pages of 7: every link as built, in order, with its payload (none where the builder left it out).
  const auto items = page_all(api, chain.folder(), 0, 7);
  ASSERT_EQ(items.size(), chain.links().size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& built = chain.links()[i];
    EXPECT_EQ(items[i].seq, built.seq);
    EXPECT_EQ(items[i].hash, Bytes(built.hash.begin(), built.hash.end()));
    EXPECT_EQ(items[i].signed_change, built.signed_change);
    EXPECT_EQ(items[i].payload, built.payload);
  }

  // What was served replays to the builder's own state, and the ring blob is the one it names.
  const auto served = replay_items(items, chain.keys_of());
  ASSERT_TRUE(served.has_value()) << served.error().message();
  const auto expected = chain.replay();
  ASSERT_TRUE(expected.has_value()) << expected.error().message();
  EXPECT_EQ(*served, *expected);
  EXPECT_TRUE(core::state::verify_ring_blob(*served, info.ring_blob).has_value());
  EXPECT_EQ(served->members.at(member_->user), core::Role::Editor);

  // The founder's grant is of generation 1 and rests on the genesis; after the rotation the server hands out
  // each member's grant of the rotation, the owner's included.
  const auto founder_grant = core::ShareGrant::decode(chain.owner_grant()).value();
  EXPECT_EQ(founder_grant.generation, 1u);
  EXPECT_EQ(founder_grant.anchor_seq, 1u);
  EXPECT_EQ(founder_grant.anchor_hash, chain.links()[0].hash);
  EXPECT_EQ(core::ShareGrant::decode(*info.owner_grant).value().generation, 2u);
  Api bea = api_of(*member_device_);
  const auto bea_grant = core::ShareGrant::decode(*folder(bea, chain.folder()).value().owner_grant).value();
  EXPECT_EQ(bea_grant.generation, 2u);
  EXPECT_EQ(bea_grant.recipient, member_->user);
  // The member opens the current key with it, and the ring with that key.
  auto key = core::share::accept_grant(bea_grant, member_->secret, member_->user, chain.owner().keys);
  ASSERT_TRUE(key.has_value()) << key.error().message();
  EXPECT_TRUE(core::FolderKeyRing::open_ring(chain.folder(), std::move(*key), info.ring_blob).has_value());

  // Links built later arrive after the checkpoint only.
  const std::uint64_t checkpoint = chain.head().seq;
  chain.add_versions(chain.owner_device(), chain.new_node(), 5);
  chain.remove_member(*member_);
  ASSERT_TRUE(test::serve_new_links(*server_, chain, checkpoint).has_value());
  const auto fresh = page_all(api, chain.folder(), checkpoint, 500);
  ASSERT_EQ(fresh.size(), 6u);
  EXPECT_EQ(fresh.front().seq, checkpoint + 1);
  EXPECT_EQ(fresh.back().signed_change, chain.head().signed_change);
  EXPECT_EQ(folder(bea, chain.folder()).error().server()->code, "not_found");
}

TEST_F(ChainServing, ImportRefusesALinkTheRulesRefuse) {
  TestChain chain(8);
  chain.add_file(chain.owner_device(), chain.new_node(), "a.txt");
  // A stranger's device signs: it is no writer of the unit.
  const auto stranger = chain.make_account("vreemd@example.test");
  chain.add_file(chain.make_device(stranger), chain.new_node(), "b.txt");
  const auto refused = test::serve_chain(*server_, chain);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().find("schakel 3"), std::string::npos) << refused.error();
  // Nothing was stored.
  Api api = api_of(chain.owner_device());
  EXPECT_EQ(folder(api, chain.folder()).error().server()->code, "not_found");
}

TEST_F(ChainServing, RollbackAndWithheldTailReachTheReader) {
  TestChain chain(9);
  chain.add_versions(chain.owner_device(), chain.new_node(), 9);
  ASSERT_TRUE(test::serve_chain(*server_, chain).has_value());
  ASSERT_TRUE(server_->add_head(chain.folder(), chain.owner().user, chain.owner_device().writer,
                                chain.signed_head(chain.owner_device(), chain.anchor())));
  Api api = api_of(chain.owner_device());
  using Heads = testserver::BehavingServer::Heads;

  struct Case {
    const char* name;
    Heads heads;
    std::size_t listed_heads;
  };
  for (const Case c : {Case{"rollback: the head and its published heads end at seq 4", Heads::HideNewer, 0},
                       Case{"withheld: the chain ends at seq 4, the head of seq 10 is still listed", Heads::ShowAll,
                            1}}) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->serve_prefix(chain.folder(), std::nullopt, 4, c.heads));
    const auto info = folder(api, chain.folder()).value();
    EXPECT_EQ(info.head.seq, 4u);
    EXPECT_EQ(info.head.hash, Bytes(chain.links()[3].hash.begin(), chain.links()[3].hash.end()));
    EXPECT_EQ(page_all(api, chain.folder(), 0, 500).size(), 4u);
    // A reader with a checkpoint at seq 10 asks after it and gets nothing, under a head behind it.
    const auto after = changes(api, chain.folder(), 10, 500).value();
    EXPECT_TRUE(after.changes.empty());
    EXPECT_EQ(after.head.seq, 4u);
    const auto listed = heads(api, chain.folder()).value();
    ASSERT_EQ(listed.size(), c.listed_heads);
    if (!listed.empty()) {
      EXPECT_EQ(core::SignedHead::decode(listed[0].signed_head).value().seq, 10u);
    }
  }
  server_->serve_real_chain(chain.folder());
  EXPECT_EQ(folder(api, chain.folder()).value().head.seq, 10u);
}

TEST_F(ChainServing, ForksReachTheReaderByHeadAndByLink) {
  TestChain chain(10);
  chain.add_versions(chain.owner_device(), chain.new_node(), 5);  // seq 2 to 6
  ASSERT_TRUE(test::serve_chain(*server_, chain).has_value());
  Api api = api_of(chain.owner_device());
  const auto& device = chain.owner_device();

  // A head signed by a real writer, contrary to the chain at seq 4, and one beyond its end.
  const core::ChainAnchor contrary{4, core::crypto::blake3(Bytes{4})};
  const core::ChainAnchor beyond{9, chain.head().hash};
  for (const auto& anchor : {contrary, beyond}) {
    SCOPED_TRACE(anchor.seq);
    ASSERT_TRUE(server_->add_head(chain.folder(), device.user, device.writer, chain.signed_head(device, anchor)));
    const auto listed = heads(api, chain.folder()).value();
    ASSERT_EQ(listed.size(), 1u);
    const auto head = core::SignedHead::decode(listed[0].signed_head).value();
    EXPECT_EQ(head.anchor(), anchor);
    EXPECT_TRUE(head.verify(device.cert.public_key).has_value());  // a valid signature: only the chain refutes it
  }

  // Another history from seq 4 on, served to this account: a reader with a checkpoint at seq 5 gets a first
  // new link that does not rest on its seq 5, and a head of the same height with another hash.
  TestChain fork = chain.fork_at(3);
  fork.add_versions(fork.owner_device(), fork.new_node(), 4);  // seq 4 to 7
  ASSERT_TRUE(server_->serve_fork(chain.folder(), chain.owner().user, test::served_links(fork)));
  const auto next = changes(api, chain.folder(), 5, 500).value();
  EXPECT_EQ(next.head.seq, 7u);
  ASSERT_EQ(next.changes.size(), 2u);
  const auto first_new = core::SignedChange::decode(next.changes[0].signed_change).value();
  EXPECT_EQ(first_new.change.seq, 6u);
  EXPECT_NE(first_new.change.prev_hash, chain.links()[4].hash);
  // The forked links are validly signed: they replay as a chain of their own.
  EXPECT_TRUE(replay_items(page_all(api, chain.folder(), 0, 500), chain.keys_of()).has_value());
  // Same height, other hash: served to this account only.
  TestChain same_height = chain.fork_at(5);
  same_height.add_versions(same_height.owner_device(), same_height.new_node(), 1);
  ASSERT_TRUE(server_->serve_fork(chain.folder(), chain.owner().user, test::served_links(same_height)));
  const auto info = folder(api, chain.folder()).value();
  EXPECT_EQ(info.head.seq, chain.head().seq);
  EXPECT_NE(info.head.hash, Bytes(chain.head().hash.begin(), chain.head().hash.end()));
}

TEST_F(ChainServing, RingBlobAndListedKeysCanBeOtherThanTheChainSays) {
  TestChain chain(11);
  const auto before_rotation = chain.ring_blob();
  const auto bea = chain.make_account("bea@example.test");
  chain.add_member(bea, core::Role::Viewer);
  chain.rotate();
  ASSERT_TRUE(test::serve_chain(*server_, chain).has_value());
  TestChain other(12);  // another unit's ring
  Api api = api_of(chain.owner_device());
  const auto state = chain.replay().value();
  ASSERT_TRUE(core::state::verify_ring_blob(state, folder(api, chain.folder()).value().ring_blob).has_value());

  for (const auto& wrong : {before_rotation, other.ring_blob()}) {
    server_->set_serve_faults(chain.folder(), {.ring_blob = wrong});
    const auto served = folder(api, chain.folder()).value().ring_blob;
    EXPECT_EQ(served, wrong);
    EXPECT_FALSE(core::state::verify_ring_blob(state, served).has_value());
  }

  // Keys for the owner and the member other than those the chain vouches for, in both lists.
  const auto impostor = other.owner().keys;
  server_->set_serve_faults(chain.folder(), {.account_keys = {{chain.owner().user, impostor.encode()},
                                                              {bea.user, other.owner().keys.encode()}}});
  const auto info = folder(api, chain.folder()).value();
  ASSERT_EQ(info.members.size(), 2u);
  for (const auto& member : info.members) {
    EXPECT_EQ(member.account_public_keys, impostor.encode());
    EXPECT_NE(core::state::account_keys_hash(core::AccountPublicKeys::decode(member.account_public_keys).value()),
              state.member_keys.at(member.user_id));
  }
  ASSERT_FALSE(info.chain_keys.empty());
  for (const auto& key : info.chain_keys) EXPECT_EQ(key.account_public_keys, impostor.encode());
  server_->set_serve_faults(chain.folder(), {});
  const auto honest = folder(api, chain.folder()).value();
  EXPECT_EQ(honest.ring_blob, chain.ring_blob());
  for (const auto& member : honest.members) EXPECT_NE(member.account_public_keys, impostor.encode());
}

TEST_F(ChainServing, PagesCanHoldTooManyOrTooFewLinks) {
  TestChain chain(13);
  chain.add_versions(chain.owner_device(), chain.new_node(), 29);  // 30 links
  ASSERT_TRUE(test::serve_chain(*server_, chain).has_value());
  Api api = api_of(chain.owner_device());

  struct Case {
    const char* name;
    testserver::ServeFaults faults;
    std::uint64_t after;
    std::uint32_t limit;
    std::size_t served;
  };
  const Case cases[] = {
      {"honest", {}, 0, 10, 10},
      {"one too many", {.page_extra = 1}, 0, 10, 11},
      {"one too many near the head stops at the head", {.page_extra = 1}, 25, 5, 5},
      {"short but not empty", {.page_max = 3}, 0, 10, 3},
      {"dry before the head", {.pages_end = 12}, 12, 10, 0},
      {"dry in the middle of a page", {.pages_end = 12}, 5, 10, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_->set_serve_faults(chain.folder(), c.faults);
    const auto page = changes(api, chain.folder(), c.after, c.limit).value();
    ASSERT_EQ(page.changes.size(), c.served);
    EXPECT_EQ(page.head.seq, 30u);  // the head stays the real one
    for (std::size_t i = 0; i < page.changes.size(); ++i) EXPECT_EQ(page.changes[i].seq, c.after + 1 + i);
  }
  // Short pages still reach the head when followed.
  server_->set_serve_faults(chain.folder(), {.page_max = 4});
  EXPECT_EQ(page_all(api, chain.folder(), 0, 500).size(), 30u);
}

TEST_F(ChainServing, TheHeadGrowsWhileAReaderPages) {
  TestChain chain(14);
  chain.add_versions(chain.owner_device(), chain.new_node(), 11);  // 12 links
  ASSERT_TRUE(test::serve_chain(*server_, chain).has_value());
  Api api = api_of(chain.owner_device());
  chain.add_versions(chain.owner_device(), chain.new_node(), 3);  // 13 to 15
  server_->grow_while_paging(chain.folder(), test::served_links(chain, 12), 2);

  const auto first = changes(api, chain.folder(), 0, 5).value();
  EXPECT_EQ(first.head.seq, 12u);
  const auto second = changes(api, chain.folder(), 5, 5).value();
  EXPECT_EQ(second.head.seq, 12u);  // the page that triggers the growth still names the old head
  const auto third = changes(api, chain.folder(), 10, 5).value();
  EXPECT_EQ(third.head.seq, 15u);
  ASSERT_EQ(third.changes.size(), 5u);
  EXPECT_EQ(third.changes.back().signed_change, chain.head().signed_change);
}

// The builder's content is what a reader with the ring opens: wrapped node keys, sealed metadata, appended node
// keys; a version marked unreadable does not open, and a link built without its payload is served without one.
TEST(TestChainContent, OpensWithTheRingExceptWhereMadeUnreadable) {
  TestChain chain(15);
  const auto& owner = chain.owner_device();
  const auto dir = chain.new_node();
  const auto file = chain.new_node();
  chain.add_folder_node(owner, dir, "map");
  chain.add_file(owner, file, "a.txt", dir, Bytes{5, 6, 7});
  chain.rotate();
  const auto appended = chain.new_node();
  chain.add_append(owner, {test::NodeSpec{.node = appended, .name = "erbij.txt", .parent = dir}});
  const auto hidden = chain.new_node();
  chain.add_content(owner, {test::NodeSpec{.node = hidden, .name = "dicht.txt", .unreadable = true}});
  chain.add_content_without_payload(owner, {test::NodeSpec{.node = chain.new_node(), .name = "weg.txt"}});
  ASSERT_TRUE(chain.replay().has_value()) << chain.replay().error().message();
  EXPECT_FALSE(chain.head().payload.has_value());

  const auto& ring = chain.ring();
  const auto open = [&](const test::BuiltLink& link, bool append) -> std::optional<core::NodeMeta> {
    const auto entries = append ? core::AppendPayload::decode(*link.payload).value().entries
                                : core::ContentPayload::decode(*link.payload).value().entries;
    EXPECT_EQ(entries.size(), 1u);
    const auto& entry = entries.at(0);
    EXPECT_EQ(entry.seq, link.seq);
    std::optional<core::NodeKey> key;
    if (append) {
      auto opened = core::append::open_appended_node_key(ring, chain.folder(), entry.node_id, entry.wrapped_node_key);
      if (opened) key = std::move(*opened);
    } else {
      auto unwrapped = core::node::unwrap_node_key(ring, chain.folder(), entry.node_id, entry.wrapped_node_key);
      if (unwrapped) key = std::move(unwrapped->second);
    }
    if (!key) {
      ADD_FAILURE() << "the node key does not open";
      return std::nullopt;
    }
    auto meta = core::node::open_node_meta(*key, chain.folder(), entry.node_id, link.seq, entry.meta_blob);
    if (!meta) return std::nullopt;
    EXPECT_TRUE(core::node::verify_chunks(*meta).has_value());
    return std::move(*meta);
  };
  const auto& links = chain.links();
  const auto folder_meta = open(links[1], false).value();
  EXPECT_EQ(folder_meta.kind, core::NodeMeta::kKindFolder);
  EXPECT_EQ(folder_meta.name, "map");
  const auto file_meta = open(links[2], false).value();
  EXPECT_EQ(file_meta.name, "a.txt");
  EXPECT_EQ(file_meta.parent_id, dir);
  EXPECT_EQ(file_meta.size, 3u);
  EXPECT_EQ(links[4].change.change.kind, core::kChangeAppend);
  EXPECT_EQ(open(links[4], true).value().name, "erbij.txt");
  EXPECT_FALSE(open(links[5], false).has_value());
}

}  // namespace
}  // namespace kestrove::client::api::e2e
