// The chain loader against the behaving loopback server, through the real Api: full and incremental loads of
// test chains with members, rotations and transfers of ownership, the tree built early, from held links or in
// a second pass, and the account's folder list.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/fixed_random.h"
#include "kestrove/client/api/direct_api.h"
#include "kestrove/client/chain/loader.h"
#include "kestrove/client/pins.h"

#include "fakes/recording_io.h"
#include "fakes/served_chain.h"
#include "fakes/test_chains.h"

namespace kestrove::client::chain {
namespace {

using kestrove::test::ChainAccount;
using kestrove::test::ChainDevice;
using kestrove::test::NodeSpec;
using kestrove::test::RecordingIo;
using kestrove::test::TestChain;

Unlocked chain_unlocked_as(const ChainAccount& account, const ChainDevice& device) {
  return Unlocked::create(account.secret.clone(), device.secret.clone(), account.user, device.writer, Secrets{});
}

LinkHashes hashes_of(const TestChain& chain) {
  LinkHashes out;
  for (const auto& link : chain.links()) out[link.seq] = link.hash;
  return out;
}

// Counts the pages a load asks for, so a test sees whether a second pass ran.
class CountingSource final : public ChainSource {
 public:
  explicit CountingSource(ChainSource& inner) : inner_(inner) {}
  ClientResult<api::FolderInfo> folder(const core::Id16& f) override { return inner_.folder(f); }
  ClientResult<std::vector<api::HeadEntry>> heads(const core::Id16& f) override { return inner_.heads(f); }
  ClientResult<std::vector<api::ChangeItem>> changes(const core::Id16& f, std::uint64_t after,
                                                     std::uint32_t limit) override {
    if (after == 0) ++passes;
    return inner_.changes(f, after, limit);
  }
  ClientResult<void> put_head(const core::Id16& f, std::span<const std::uint8_t> head) override {
    return inner_.put_head(f, head);
  }
  ClientResult<std::vector<api::PurgedVersion>> purged(const core::Id16& f) override { return inner_.purged(f); }

  int passes = 0;

 private:
  ChainSource& inner_;
};

class ServedUnit : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = testserver::BehavingServer::start(random_);
    ASSERT_NE(server_, nullptr);
    root_ = chain_.new_node();
    file_ = chain_.new_node();
    chain_.add_folder_node(chain_.owner_device(), root_, "thuis");
    chain_.add_file(chain_.owner_device(), file_, "a.txt", root_, core::Bytes{1, 2, 3});
  }

  void serve() { ASSERT_TRUE(kestrove::test::serve_chain(*server_, chain_).has_value()); }
  void serve_after(std::uint64_t after) { ASSERT_TRUE(kestrove::test::serve_new_links(*server_, chain_, after).has_value()); }

  // One load by `device`, through a fresh session and the real Api.
  ClientResult<Loaded> load(const ChainDevice& device, Unlocked& unlocked, std::optional<Checkpoint> checkpoint,
                            Confirm confirm = Confirm{Confirm::Defer{}}, LoadOptions options = {},
                            int* passes = nullptr) {
    auto api = kestrove::test::api_for(*server_, device);
    EXPECT_TRUE(api.has_value());
    if (!api) return std::unexpected(ClientError::offline("geen sessie"));
    api::DirectApi direct(*api);
    FolderApiSource source(direct);
    CountingSource counting(source);
    auto loaded = load_folder_from(std::move(checkpoint), counting, unlocked, io_, chain_.folder(), confirm, options);
    if (passes != nullptr) *passes = counting.passes;
    return loaded;
  }

  // A content history, with a version that does not open, a link without payload, an append and a trash.
  void add_history(int versions) {
    const auto other = chain_.new_node();
    chain_.add_versions(chain_.owner_device(), file_, static_cast<std::size_t>(versions), root_);
    chain_.add_content(chain_.owner_device(), {NodeSpec{.node = other, .name = "b.txt", .parent = root_}});
    chain_.add_content(chain_.owner_device(), {NodeSpec{.node = other, .name = "b.txt", .parent = root_,
                                                        .unreadable = true}});
    chain_.add_content_without_payload(chain_.owner_device(), {NodeSpec{.node = file_, .name = "weg.txt"}});
    chain_.add_append(chain_.owner_device(), {NodeSpec{.node = chain_.new_node(), .name = "a.txt", .parent = root_}});
    chain_.add_content(chain_.owner_device(), {}, {other});
  }

  kestrove::test::FixedRandom random_;
  std::unique_ptr<testserver::BehavingServer> server_;
  TestChain chain_{7};
  core::Id16 root_;
  core::Id16 file_;
  RecordingIo io_;
};

void expect_same_tree(const FolderView& a, const FolderView& b) {
  EXPECT_EQ(a.state, b.state);
  EXPECT_EQ(a.info, b.info);
  EXPECT_EQ(a.root_node, b.root_node);
  EXPECT_EQ(a.owners, b.owners);
  EXPECT_EQ(a.authors, b.authors);
  EXPECT_EQ(a.ever_shared, b.ever_shared);
  EXPECT_EQ(a.unreadable, b.unreadable);
  EXPECT_EQ(a.trashed_at, b.trashed_at);
  EXPECT_EQ(a.ring.generation(), b.ring.generation());
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (const auto& [id, node] : a.nodes) {
    ASSERT_TRUE(b.nodes.contains(id));
    const auto& other = b.nodes.at(id);
    EXPECT_EQ(node.meta, other.meta);
    EXPECT_EQ(node.version, other.version);
    EXPECT_EQ(node.key_generation, other.key_generation);
    EXPECT_EQ(node.appended, other.appended);
  }
  ASSERT_EQ(a.trash.size(), b.trash.size());
  for (std::size_t i = 0; i < a.trash.size(); ++i) EXPECT_EQ(a.trash[i].id, b.trash[i].id);
  ASSERT_EQ(a.versions.size(), b.versions.size());
  for (const auto& [id, list] : a.versions) {
    const auto& other = b.versions.at(id);
    ASSERT_EQ(list.size(), other.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].seq, other[i].seq);
      EXPECT_EQ(list[i].key_digest(), other[i].key_digest());
      EXPECT_EQ(list[i].wrap_generation, other[i].wrap_generation);
    }
  }
}

TEST_F(ServedUnit, FullThenIncrementalAcrossARotationEqualsAFreshFullLoad) {
  serve();
  Unlocked owner = chain_unlocked_as(chain_.owner(), chain_.owner_device());
  auto full = load(chain_.owner_device(), owner, std::nullopt);
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->view.name(), "thuis");
  EXPECT_EQ(full->view.nodes.size(), 2u);
  ASSERT_TRUE(full->grant);
  EXPECT_EQ(*full->grant, chain_.owner_grant());
  const std::uint64_t first_head = chain_.head().seq;
  auto hashes = hashes_of(chain_);

  // A member joins, the key rotates and content follows under the new generation.
  const auto bea = chain_.make_account("bea@example.test");
  chain_.add_member(bea, core::Role::Editor);
  chain_.rotate();
  add_history(3);
  serve_after(first_head);

  auto step = load(chain_.owner_device(), owner, Checkpoint{std::move(full->view), hashes});
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(step->links.size(), chain_.head().seq - first_head);
  ASSERT_TRUE(step->grant);  // the ring opened anew, from the rotation's grant
  EXPECT_EQ(core::ShareGrant::decode(*step->grant)->generation, 2u);
  EXPECT_EQ(step->view.ring.generation(), 2u);
  EXPECT_TRUE(step->view.ever_shared);
  EXPECT_EQ(owner.secrets.known_heads.at(chain_.folder()), chain_.anchor());

  Unlocked fresh = chain_unlocked_as(chain_.owner(), chain_.owner_device());
  auto again = load(chain_.owner_device(), fresh, std::nullopt);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  expect_same_tree(step->view, again->view);
  EXPECT_EQ(owner.secrets.known_heads, fresh.secrets.known_heads);

  // Nothing new: no links, no grant, the same tree.
  auto unchanged = load(chain_.owner_device(), owner, Checkpoint{std::move(step->view), hashes_of(chain_)});
  ASSERT_TRUE(unchanged.has_value()) << unchanged.error().message();
  EXPECT_TRUE(unchanged->links.empty());
  EXPECT_FALSE(unchanged->grant);
  EXPECT_TRUE(unchanged->touched.empty());
  expect_same_tree(unchanged->view, again->view);
}

TEST_F(ServedUnit, AMemberFollowsARotationIncrementallyUntilSheIsRemoved) {
  const auto bea = chain_.make_account("bea@example.test");
  const auto bea_device = chain_.make_device(bea);
  chain_.add_member(bea, core::Role::Editor);
  serve();
  Unlocked me = chain_unlocked_as(bea, bea_device);
  auto full = load(bea_device, me, std::nullopt,
                   Confirm{Confirm::Fingerprint{core::account::fingerprint(chain_.owner().keys)}});
  ASSERT_TRUE(full.has_value()) << full.error().message();
  std::uint64_t head = chain_.head().seq;

  // The owner, whom she confirmed, rotates: no question on the way, under Defer too.
  chain_.rotate();
  add_history(2);
  serve_after(head);
  auto step = load(bea_device, me, Checkpoint{std::move(full->view), hashes_of(chain_)});
  ASSERT_TRUE(step.has_value()) << step.error().message();
  ASSERT_TRUE(step->grant);
  EXPECT_EQ(core::ShareGrant::decode(*step->grant)->sharer, chain_.owner().user);
  EXPECT_EQ(step->view.ring.generation(), 2u);
  Unlocked fresh = chain_unlocked_as(bea, bea_device);
  auto again = load(bea_device, fresh, std::nullopt,
                    Confirm{Confirm::Fingerprint{core::account::fingerprint(chain_.owner().keys)}});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  expect_same_tree(step->view, again->view);

  // Removed and rotated out: the server no longer shows her the unit, and her account stays as it was.
  head = chain_.head().seq;
  chain_.remove_member(bea);
  chain_.rotate();
  serve_after(head);
  const auto pins = me.secrets.pins;
  const auto known = me.secrets.known_heads;
  auto gone = load(bea_device, me, Checkpoint{std::move(step->view), hashes_of(chain_)});
  ASSERT_FALSE(gone.has_value());
  const auto* refused = gone.error().get_if<ClientError::Server>();
  ASSERT_NE(refused, nullptr) << gone.error().message();
  EXPECT_EQ(refused->code, "not_found");
  EXPECT_EQ(me.secrets.pins, pins);
  EXPECT_EQ(me.secrets.known_heads, known);
}

// Whether the ring opens at once (the founder's grant), only at the end (a member added last, a rotation last),
// or the held links pass the budget and a second pass builds the tree: the same tree and touched set.
TEST_F(ServedUnit, TheTreeIsTheSameWhereverTheRingOpens) {
  add_history(40);
  const auto bea = chain_.make_account("bea@example.test");
  const auto bea_device = chain_.make_device(bea);
  chain_.rotate();
  add_history(5);
  chain_.add_member(bea, core::Role::Viewer);  // her grant is the last link
  serve();
  // Pages of 7 links, so that the ring opens many pages into the chain.
  server_->set_serve_faults(chain_.folder(), testserver::ServeFaults{.page_max = 7});

  struct Case {
    std::string name;
    bool owner;
    std::size_t budget;
    int passes;
  };
  const Case cases[] = {
      {"owner, rotation mid-chain, held", true, kHeldContentBytes, 1},
      {"owner, rotation mid-chain, second pass", true, 0, 2},
      {"member added last, held", false, kHeldContentBytes, 1},
      {"member added last, second pass", false, 0, 2},
  };
  std::optional<Loaded> reference[2];  // the member's, the owner's (whose FolderInfo differs in its role)
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& account = c.owner ? chain_.owner() : bea;
    const auto& device = c.owner ? chain_.owner_device() : bea_device;
    Unlocked me = chain_unlocked_as(account, device);
    int passes = 0;
    auto loaded = load(device, me, std::nullopt, Confirm{Confirm::Fingerprint{core::account::fingerprint(chain_.owner().keys)}},
                       LoadOptions{.held_content_bytes = c.budget}, &passes);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    EXPECT_EQ(passes, c.passes);
    EXPECT_EQ(loaded->view.ring.generation(), 2u);
    EXPECT_FALSE(loaded->view.unreadable.empty());
    auto& same = reference[c.owner ? 1 : 0];
    if (!same) {
      same = std::move(*loaded);
      continue;
    }
    expect_same_tree(loaded->view, same->view);
    EXPECT_EQ(loaded->touched, same->touched);
  }
}

// The first owner adds a member, hands the unit over, and the new owner adds a third member: the third member's
// key comes from someone other than the genesis owner, so that member is the one to confirm.
TEST_F(ServedUnit, AThirdMemberWhoGrantedTheKeyIsConfirmed) {
  const auto bea = chain_.make_account("bea@example.test");
  const auto bea_device = chain_.make_device(bea);
  const auto cas = chain_.make_account("cas@example.test");
  const auto cas_device = chain_.make_device(cas);
  chain_.add_member(bea, core::Role::Editor);
  chain_.add_writer(bea_device, &bea_device);
  chain_.transfer_owner(bea);
  chain_.add_member(cas, core::Role::Editor, &bea_device);
  serve();

  Unlocked me = chain_unlocked_as(cas, cas_device);
  auto deferred = load(cas_device, me, std::nullopt);
  ASSERT_FALSE(deferred.has_value());
  EXPECT_EQ(deferred.error(), ClientError::needs_confirmation(core::account::fingerprint(bea.keys),
                                                              std::string("thuis"), bea.user, false));
  EXPECT_TRUE(me.secrets.pins.empty());
  EXPECT_TRUE(me.secrets.known_heads.empty());

  // The genesis owner's fingerprint does not confirm the member who granted the key.
  auto wrong = load(cas_device, me, std::nullopt,
                    Confirm{Confirm::Fingerprint{core::account::fingerprint(chain_.owner().keys)}});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_TRUE(me.secrets.pins.empty());

  auto loaded = load(cas_device, me, std::nullopt, Confirm{Confirm::Fingerprint{core::account::fingerprint(bea.keys)}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->view.owners, (std::vector<core::Id16>{chain_.owner().user, bea.user}));
  EXPECT_TRUE(me.secrets.pins.at(bea.user).confirmed);
  ASSERT_TRUE(me.secrets.pins.contains(chain_.owner().user));
  EXPECT_FALSE(me.secrets.pins.at(chain_.owner().user).confirmed);
  EXPECT_EQ(me.secrets.known_heads.at(chain_.folder()), chain_.anchor());
}

TEST_F(ServedUnit, ListsTheAccountsFoldersOrSaysWhyNot) {
  serve();
  auto api = kestrove::test::api_for(*server_, chain_.owner_device());
  ASSERT_TRUE(api.has_value());
  api::DirectApi direct(*api);
  auto listed = list_folders(direct);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().folder_id, chain_.folder());
  EXPECT_EQ(listed->front().head.seq, chain_.head().seq);

  server_->fail_next("GET", "/api/v1/folders", 503, "unavailable");
  auto refused = list_folders(direct);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::Server);
}

}  // namespace
}  // namespace kestrove::client::chain
