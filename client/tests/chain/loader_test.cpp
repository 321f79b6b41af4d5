/*
 * Drives load_folder_from with chains built in memory and checks what it returns, what it
 * publishes and what it leaves in the account. A ChainBuilder makes the links, a FakeChainSource
 * serves them with a folder info that the tests bend, and an Unlocked carries pins and known heads
 * from one load to the next. The source serves the builder's links as they stand at the moment of
 * a call, while its head stays as it was at construction or the last refresh(), so growing,
 * refreshing and setting the grant must happen in that order. Refusals are judged by their error
 * and often by unchanged secrets.
 */
#include "kestrove/client/chain/loader.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/chain/pseudo/pseudo.h"
#include "kestrove/client/chain/trust.h"
#include "kestrove/client/pins.h"

#include "fakes/chain_builder.h"
#include "fakes/fake_chain_source.h"
#include "fakes/recording_io.h"

namespace kestrove::client::chain {
namespace {

using kestrove::test::ChainBuilder;
using kestrove::test::FakeChainSource;
using kestrove::test::RecordingIo;

// Starts with empty Secrets, so the result has no pins and no known heads, like a device that
// never loaded anything. The secrets are cloned, which lets one fixture account be unlocked
// several times within a test.
Unlocked unlocked_as(const kestrove::test::TestAccount& account, const kestrove::test::TestDevice& device) {
  return Unlocked::create(account.secret.clone(), device.secret.clone(), account.user, device.writer, Secrets{});
}

// A unit the owner created, with a root folder and a file, served with the owner grant.
struct OwnerUnit {
  // The grant is taken while the chain holds nothing but its genesis. The content link then
  // becomes seq 2, so a new unit has two links and two nodes.
  OwnerUnit() {
    b.source_grant = b.owner_grant();
    b.content({b.entry(root, ChainBuilder::folder_meta("thuis", std::nullopt)),
               b.entry(file, ChainBuilder::file_meta("a.txt", root))});
    source.refresh();
    // An owner's full load finds the folder key through this grant; without it the load ends with
    // the error that no key can be found. It is therefore set again after a refresh.
    source.info.owner_grant = b.source_grant;
  }

  // Adds a single link that gives the file a new version and creates node 3. A load from a
  // checkpoint just before it touches those two nodes and leaves the root alone.
  void grow() {
    b.content({b.entry(file, ChainBuilder::file_meta("a.txt", root, 2)),
               b.entry(ChainBuilder::node(3), ChainBuilder::file_meta("b.txt", root))});
    source.refresh();
    source.info.owner_grant = b.source_grant;
  }

  // `count` links that change nothing, served two to a page.
  void grow_in_small_pages(int count) {
    // Links without entries lengthen the chain and leave the tree as it is: a new unit grown by 5
    // ends at seq 7 and still has two nodes.
    for (int i = 0; i < count; ++i) b.content({});
    source.refresh();
    source.info.owner_grant = b.source_grant;
    source.page_size = 2;
  }

  core::Id16 root = ChainBuilder::node(1);
  core::Id16 file = ChainBuilder::node(2);
  // Keeps the genesis grant next to the chain it belongs to, so that other sources built over the
  // same builder can be given it too.
  struct Builder : ChainBuilder {
    core::Bytes source_grant;
  } b;
  // Must come after b, as must me below: members are initialised in the order of declaration, and
  // both are built from b.
  FakeChainSource source{b};
  Unlocked me = unlocked_as(b.f.owner, b.f.owner_device);
  RecordingIo io;
};

// Compares what a load derives from the chain, however the load got there. For versions it
// compares the length of each list and not the entries. A failed ASSERT leaves just this helper,
// so the calling test runs on and is still marked as failed.
void expect_same_view(const FolderView& a, const FolderView& b) {
  EXPECT_EQ(a.state, b.state);
  EXPECT_EQ(a.root_node, b.root_node);
  EXPECT_EQ(a.owners, b.owners);
  EXPECT_EQ(a.authors, b.authors);
  EXPECT_EQ(a.ever_shared, b.ever_shared);
  EXPECT_EQ(a.info, b.info);
  EXPECT_EQ(a.purged, b.purged);
  EXPECT_EQ(a.unreadable, b.unreadable);
  ASSERT_EQ(a.nodes.size(), b.nodes.size());
  for (const auto& [id, node] : a.nodes) {
    // The sizes are equal here, so a node under another id shows up as a throw from at(), which
    // gtest reports as a failure.
    const auto& other = b.nodes.at(id);
    EXPECT_EQ(node.meta, other.meta);
    EXPECT_EQ(node.version, other.version);
    EXPECT_EQ(node.key_generation, other.key_generation);
  }
  ASSERT_EQ(a.versions.size(), b.versions.size());
  for (const auto& [id, list] : a.versions) EXPECT_EQ(list.size(), b.versions.at(id).size());
}

// The simplest full load: no checkpoint, and an owner who opens the ring with his own grant. Under
// Defer a needed confirmation would be returned as an error, so success shows that an owner need
// not confirm himself.
TEST(ChainLoader, OwnerLoadsInFullPinsItselfAndPublishesItsHead) {
  OwnerUnit u;
  auto loaded = load_folder_from(std::nullopt, u.source, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->view.name(), "thuis");
  EXPECT_EQ(loaded->view.nodes.size(), 2u);
  EXPECT_EQ(loaded->touched, (Touched{u.root, u.file}));
  ASSERT_TRUE(loaded->grant);
  EXPECT_EQ(*loaded->grant, u.b.source_grant);
  EXPECT_TRUE(u.io.prompts.empty());
  // One head is published, at the end of the chain (genesis 1, content 2), and the same anchor is
  // remembered as the known head. Later rollback checks measure against that anchor.
  ASSERT_EQ(u.source.published.size(), 1u);
  EXPECT_EQ(u.source.published[0].seq, 2u);
  EXPECT_EQ(u.source.published[0].hash, u.b.links.back().hash);
  EXPECT_EQ(u.me.secrets.known_heads.at(u.b.f.folder), (core::ChainAnchor{2, u.b.links.back().hash}));
  ASSERT_TRUE(u.me.secrets.pins.contains(u.b.f.owner.user));
  EXPECT_TRUE(u.me.secrets.pins.at(u.b.f.owner.user).confirmed);
}

// Takes one account through a full load, a load without news and a load with one new link, each
// starting from the view of the one before, and then compares the result with a full load by an
// account that has no history.
TEST(ChainLoader, IncrementalLoadEqualsFullLoad) {
  OwnerUnit u;
  auto first = load_folder_from(std::nullopt, u.source, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  // A checkpoint is a view together with the hashes of the links it rests on, keyed by seq. This
  // map ends at seq 2 and is not extended after grow(), because the view it goes with still stands
  // at 2.
  LinkHashes hashes;
  for (const auto& link : u.b.links) hashes[link.seq] = link.hash;

  // Unchanged: no links, no head published, the anchor remembered.
  u.source.published.clear();
  // The view is moved into the checkpoint, so first->view must not be read after this call. The
  // next step continues from same->view instead.
  auto same = load_folder_from(Checkpoint{std::move(first->view), hashes}, u.source, u.me, u.io, u.b.f.folder,
                               Confirm{Confirm::Defer{}});
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_TRUE(same->links.empty());
  EXPECT_TRUE(same->touched.empty());
  EXPECT_FALSE(same->grant);
  EXPECT_TRUE(u.source.published.empty());

  u.grow();
  auto step = load_folder_from(Checkpoint{std::move(same->view), hashes}, u.source, u.me, u.io, u.b.f.folder,
                               Confirm{Confirm::Defer{}});
  ASSERT_TRUE(step.has_value()) << step.error().message();
  EXPECT_EQ(step->links.size(), 1u);
  // Only the nodes named in the new link count as touched. The root was in the checkpoint and does
  // not appear.
  EXPECT_EQ(step->touched, (Touched{u.file, ChainBuilder::node(3)}));
  EXPECT_EQ(u.source.published.size(), 1u);

  // A separate account, so that pins and known heads from the earlier loads cannot help the full
  // load, and the known heads of both can be compared at the end.
  Unlocked fresh = unlocked_as(u.b.f.owner, u.b.f.owner_device);
  auto full = load_folder_from(std::nullopt, u.source, fresh, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_TRUE(full.has_value()) << full.error().message();
  expect_same_view(step->view, full->view);
  EXPECT_EQ(u.me.secrets.known_heads, fresh.secrets.known_heads);
}

// The account first accepts seq 3. It is then shown a shorter chain, once without and once with a
// checkpoint, and after that a signed head which the chain does not contain. Each is refused and
// leaves pins and known heads as they were.
TEST(ChainLoader, RefusesRollbacksAndForksAndKeepsTheAccount) {
  OwnerUnit u;
  u.grow();
  auto first = load_folder_from(std::nullopt, u.source, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const auto pins = u.me.secrets.pins;
  const auto known = u.me.secrets.known_heads;
  LinkHashes hashes;
  for (const auto& link : u.b.links) hashes[link.seq] = link.hash;

  // The server shows the chain one link shorter than this account accepted.
  FakeChainSource behind(u.b);
  // The served links and the stated head are cut back together, so the server's answers agree with
  // each other. What gives the rollback away is the seq 3 that the account remembers.
  behind.serve_to = 2;
  behind.info.head = api::HeadJson{2, core::Bytes(u.b.links[1].hash.begin(), u.b.links[1].hash.end())};
  behind.info.owner_grant = u.b.source_grant;
  auto rolled = load_folder_from(std::nullopt, behind, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  EXPECT_EQ(rolled.error(), rollback_error(3));

  // The checkpoint stands at seq 3 as well, so the server is behind both the view and the known
  // head, and the error names the same seq as before.
  Checkpoint ahead{std::move(first->view), hashes};
  auto behind_checkpoint = load_folder_from(std::move(ahead), behind, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  EXPECT_EQ(behind_checkpoint.error(), rollback_error(3));

  // A valid head of the owner's device beyond the chain is a fork.
  FakeChainSource forked(u.b);
  forked.info.owner_grant = u.b.source_grant;
  // The chain ends at seq 3, and this head claims seq 4 with the hash of link 3. The owner's
  // device really signed it, so the signature is no ground to reject it: the conclusion has to be
  // that its writer has seen another chain.
  const auto head = core::chain::sign_head(u.b.f.folder, core::ChainAnchor{4, u.b.links[2].hash}, u.b.f.owner.user,
                                           u.b.f.owner_device.writer, 1, u.b.f.owner_device.secret);
  forked.head_entries.push_back(api::HeadEntry{u.b.f.owner.user, u.b.f.owner_device.writer, head.encode()});
  auto fork = load_folder_from(std::nullopt, forked, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  EXPECT_EQ(fork.error(), fork_error(u.b.f.owner.user));

  EXPECT_EQ(u.me.secrets.pins, pins);
  EXPECT_EQ(u.me.secrets.known_heads, known);
}

// Passes every call on to a FakeChainSource and records whether two calls were ever in it at once; each page
// takes a moment to serve, so a page fetched while the one before is verified overlaps that work.
class OneCallAtATime final : public ChainSource {
 public:
  // Holds a reference, so the inner source must outlive this wrapper. What the wrapper passes on
  // still lands in the inner source's own records, such as requests.
  explicit OneCallAtATime(FakeChainSource& inner) : inner_(inner) {}
  ClientResult<api::FolderInfo> folder(const core::Id16& f) override {
    return within([&] { return inner_.folder(f); });
  }
  ClientResult<std::vector<api::HeadEntry>> heads(const core::Id16& f) override {
    return within([&] { return inner_.heads(f); });
  }
  ClientResult<std::vector<api::ChangeItem>> changes(const core::Id16& f, std::uint64_t after,
                                                     std::uint32_t limit) override {
    return within([&] {
      // The pause lies inside within(), so the call counts as in progress for at least 2 ms.
      // Without it, a second call made too early could slip past the first unnoticed.
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return inner_.changes(f, after, limit);
    });
  }
  ClientResult<void> put_head(const core::Id16& f, std::span<const std::uint8_t> head) override {
    return within([&] { return inner_.put_head(f, head); });
  }
  ClientResult<std::vector<api::PurgedVersion>> purged(const core::Id16& f) override {
    return within([&] { return inner_.purged(f); });
  }

  // Atomic because pages may be fetched on another thread than the one that verifies them. It is
  // never set back to false, so one overlap anywhere in a load remains visible at the end.
  std::atomic<bool> overlapped{false};

 private:
  template <class Call>
  auto within(Call&& call) -> std::invoke_result_t<Call&> {
    // fetch_add returns the count from before the call. A call that is alone sees 0; one that
    // enters while another is still sleeping sees 1 and records the overlap.
    if (inside_.fetch_add(1) != 0) overlapped = true;
    // The answer is complete before the count goes down, so the inner call's whole work falls
    // within the counted stretch.
    auto answer = call();
    inside_.fetch_sub(1);
    return answer;
  }

  FakeChainSource& inner_;
  std::atomic<int> inside_{0};
};

// Looks at how pages are fetched: the request list shows their order, the wrapper shows that calls
// do not overlap, and a spoiled page shows that a page fetched early is still checked before the
// account takes anything from the load.
TEST(ChainLoader, PagesFetchedAheadArriveInOrderOneCallAtATimeAndABrokenOneFailsTheLoad) {
  OwnerUnit u;
  u.grow_in_small_pages(5);
  OneCallAtATime source(u.source);
  auto loaded = load_folder_from(std::nullopt, source, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_FALSE(source.overlapped);
  EXPECT_EQ(loaded->view.state.anchor_seq, 7u);
  // Each request starts after the last link received and asks for the rest up to the head. With 7
  // links at two to a page the limits are 7 - 0 = 7, 7 - 2 = 5, 7 - 4 = 3 and 7 - 6 = 1.
  EXPECT_EQ(u.source.requests,
            (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{0, 7}, {2, 5}, {4, 3}, {6, 1}}));

  // A second page that does not read as the links after the first (fetched while the first was verified) fails
  // the load once the first is taken in, and the account keeps nothing of it.
  u.b.links[3] = u.b.links[2];
  Unlocked fresh = unlocked_as(u.b.f.owner, u.b.f.owner_device);
  OneCallAtATime again(u.source);
  auto refused = load_folder_from(std::nullopt, again, fresh, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::Integrity);
  EXPECT_FALSE(again.overlapped);
  EXPECT_TRUE(fresh.secrets.known_heads.empty());
  EXPECT_TRUE(fresh.secrets.pins.empty());
}

// Fixes the head a load aims for as the one stated at its start, and then goes through folder
// answers that contradict the chain or the request. Each of those must give its own message and
// leave nothing in the account.
TEST(ChainLoader, PagesWithinTheHeadItSawFirst) {
  OwnerUnit u;
  u.grow_in_small_pages(4);
  // The chain grows on the server while the loader pages: it loads to the head it saw first.
  u.source.before_page = [&](std::size_t page) {
    // The added link is seq 7, but there is no refresh, so the stated head stays at 6. The limits
    // 6, 4 and 2 below show that the loader never asks past it.
    if (page == 2) u.b.content({});
  };
  auto loaded = load_folder_from(std::nullopt, u.source, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(loaded->view.state.anchor_seq, 6u);
  EXPECT_EQ(u.source.requests,
            (std::vector<std::pair<std::uint64_t, std::uint32_t>>{{0, 6}, {2, 4}, {4, 2}}));

  struct Case {
    std::string name;
    std::function<void(FakeChainSource&)> fault;
    std::string text;
  };
  // Each case spoils one answer of an otherwise good source: one item beyond the limit, links that
  // stop at seq 3 under a head that lies further, a head seq one above kChainBound, a ring blob
  // with one bit turned, or no owner grant.
  const std::vector<Case> cases = {
      {"a page longer than asked", [](FakeChainSource& s) { s.extra_item = true; },
       "De server gaf meer schakels dan gevraagd; er is niets gewijzigd."},
      {"an empty page before the head", [](FakeChainSource& s) { s.serve_to = 3; },
       "De server gaf minder schakels dan zijn kop aangeeft; er is niets gewijzigd."},
      {"a head past the chain bound", [](FakeChainSource& s) { s.info.head.seq = kChainBound + 1; },
       "De server noemt een onwaarschijnlijk lange keten; er is niets gewijzigd."},
      {"a foreign ring blob", [](FakeChainSource& s) { s.info.ring_blob.back() ^= 1; },
       "De server gaf een andere sleutelring dan de keten vastlegt; er is niets gewijzigd."},
      {"no grant for me", [](FakeChainSource& s) { s.info.owner_grant.reset(); },
       "Er is geen sleutel van deze map voor jou te vinden."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeChainSource source(u.b);
    // Set before the fault is applied, so that a case fails on its own fault, and the last case
    // can take the grant away again.
    source.info.owner_grant = u.b.source_grant;
    c.fault(source);
    Unlocked fresh = unlocked_as(u.b.f.owner, u.b.f.owner_device);
    auto result = load_folder_from(std::nullopt, source, fresh, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), ClientError::integrity(c.text));
    EXPECT_TRUE(fresh.secrets.known_heads.empty());
    EXPECT_TRUE(fresh.secrets.pins.empty());
  }
}

// The server's purge listing may name a file's earlier versions; one that names its current version is refused
// as tampering, on a full load and on a load from a checkpoint, and nothing is taken from it.
TEST(ChainLoader, APurgeListingThatNamesALiveVersionIsTampering) {
  // The file gets two versions: the one from the first load, which may be listed as purged, and
  // the one from grow(), which may not. The same forbidden listing is then tried on both kinds of
  // load.
  OwnerUnit u;
  auto first = load_folder_from(std::nullopt, u.source, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const auto old_version = first->view.nodes.at(u.file).version;
  u.grow();  // a new version of the file
  u.source.purged_rows = {api::PurgedVersion{u.file, old_version}};
  auto later = load_folder_from(std::nullopt, u.source, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_TRUE(later.has_value()) << later.error().message();
  const auto live = later->view.nodes.at(u.file).version;
  // The rest of the test means something only if grow() really replaced the version, so this is
  // asserted before the listing is extended.
  ASSERT_NE(live, old_version);
  EXPECT_TRUE(later->view.purged.contains({u.file, old_version}));

  u.source.purged_rows.push_back(api::PurgedVersion{u.file, live});
  const auto text = "De server noemt de huidige versie van een onderdeel opgeruimd; er is niets gewijzigd.";
  Unlocked fresh = unlocked_as(u.b.f.owner, u.b.f.owner_device);
  auto full = load_folder_from(std::nullopt, u.source, fresh, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), ClientError::integrity(text));
  // Taken before the next link is added, so the hashes end at seq 3, just like later->view.
  LinkHashes hashes;
  for (const auto& link : u.b.links) hashes[link.seq] = link.hash;
  // The new link names no node. The file's current version is therefore known from the
  // checkpoint's view alone, and the listing must be held against that view and not just against
  // new links.
  u.b.content({});
  u.source.refresh();
  u.source.info.owner_grant = u.b.source_grant;
  auto from_checkpoint = load_folder_from(Checkpoint{std::move(later->view), hashes}, u.source, u.me, u.io,
                                          u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_FALSE(from_checkpoint.has_value());
  EXPECT_EQ(from_checkpoint.error(), ClientError::integrity(text));
}

// Takes one member through the ways of confirming: Defer returns the question as an error, a wrong
// fingerprint is refused, and Ask puts the question through the io. She has to confirm because her
// key was granted by someone else, the owner.
TEST(ChainLoader, AMemberConfirmsTheOwnerOrDefers) {
  OwnerUnit u;
  auto member = u.b.f.account(2);
  auto device = u.b.f.device(member, 1);
  u.b.join(member, core::Role::Editor);
  u.source.refresh();
  // join() only adds to the chain. The server's member list, with her public keys and device, is a
  // separate statement and is filled in by hand.
  u.source.info.members.push_back(ChainBuilder::member_info(member, "editor", &device));

  Unlocked me = unlocked_as(member, device);
  auto deferred = load_folder_from(std::nullopt, u.source, me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_FALSE(deferred.has_value());
  EXPECT_EQ(deferred.error(), ClientError::needs_confirmation(core::account::fingerprint(u.b.f.owner.keys),
                                                              std::string("thuis"), u.b.f.owner.user, false));
  // An unanswered question leaves no trace: no pin, no known head and no head published. She can
  // load again later as if for the first time, which the calls below do.
  EXPECT_TRUE(me.secrets.pins.empty());
  EXPECT_TRUE(me.secrets.known_heads.empty());
  EXPECT_TRUE(u.source.published.empty());

  // Her own fingerprint is a well-formed one that belongs to the wrong person, so the refusal
  // comes from the comparison with the owner's key.
  auto wrong = load_folder_from(std::nullopt, u.source, me, u.io, u.b.f.folder,
                                Confirm{Confirm::Fingerprint{core::account::fingerprint(member.keys)}});
  EXPECT_EQ(wrong.error(), ClientError::user("De opgegeven vingerafdruk komt niet overeen met die van de eigenaar; "
                                             "er is niets gewijzigd."));

  RecordingIo asked;
  // Blanks around the answer and capitals in it must not matter: this still counts as a yes.
  asked.answers.push_back("  JA ");
  auto loaded = load_folder_from(std::nullopt, u.source, me, asked, u.b.f.folder, Confirm{Confirm::Ask{}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(asked.prompts.size(), 1u);
  EXPECT_TRUE(loaded->view.ever_shared);
  EXPECT_TRUE(me.secrets.pins.at(u.b.f.owner.user).confirmed);
  EXPECT_EQ(me.secrets.known_heads.at(u.b.f.folder).seq, 3u);
}

// Sets the keys the server lists against three references in turn: the account's own keys, the key
// hash the chain recorded, and a key pinned earlier. The error shows which reference was violated.
TEST(ChainLoader, RefusesKeysThatDifferFromTheChainOrThePins) {
  OwnerUnit u;
  auto member = u.b.f.account(2);
  auto device = u.b.f.device(member, 1);
  u.b.join(member, core::Role::Editor);
  u.source.refresh();
  u.source.info.owner_grant = u.b.source_grant;
  auto impostor = u.b.f.account(2);  // same user id, other keys

  {
    SCOPED_TRACE("listed keys for me differ");
    FakeChainSource source(u.b);
    source.info.owner_grant = u.b.source_grant;
    auto keys = u.b.f.owner.keys;
    // One turned bit in a copy of the owner's keys is enough. The loading account is the owner, so
    // this differs from keys he holds himself and is reported as a changed key, without an email
    // address.
    keys.ed25519[0] ^= 1;
    source.info.members[0].account_public_keys = keys.encode();
    auto result = load_folder_from(std::nullopt, source, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
    EXPECT_EQ(result.error(), ClientError::key_changed(std::nullopt, u.b.f.owner.user));
  }
  {
    SCOPED_TRACE("a member's listed keys do not hash to the chain's record");
    FakeChainSource source(u.b);
    source.info.owner_grant = u.b.source_grant;
    // The impostor has the member's user id but other keys. No pin for her exists yet, so the hash
    // recorded when she joined is what exposes the listing.
    source.info.members.push_back(ChainBuilder::member_info(impostor, "editor", &device));
    auto result = load_folder_from(std::nullopt, source, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
    EXPECT_EQ(result.error(), ClientError::integrity(key_mismatch_message(member.user)));
  }
  {
    SCOPED_TRACE("a pinned key differs from the listed one");
    FakeChainSource source(u.b);
    source.info.owner_grant = u.b.source_grant;
    source.info.members.push_back(ChainBuilder::member_info(member, "editor", &device));
    // The roles are turned round here: the server lists the member's real keys, which match the
    // chain, and the pin holds other ones. The pin still wins. This block comes last because the
    // pin stays behind in u.me.
    Pins(u.me.secrets.pins).pin(member.user, impostor.keys, std::string("lid@example.org"), false);
    const auto pins = u.me.secrets.pins;
    auto result = load_folder_from(std::nullopt, source, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
    EXPECT_EQ(result.error(), ClientError::key_changed(std::string("lid@example.org"), member.user));
    EXPECT_EQ(u.me.secrets.pins, pins);
  }
}

// Publishing the head can fail in two ways with different results. A forbidden head costs a
// message and the load goes on; a failure such as a timeout fails the load.
TEST(ChainLoader, AForbiddenHeadIsOnlyReported) {
  OwnerUnit u;
  u.source.refuse_head = ClientError::server("forbidden", "nee");
  auto loaded = load_folder_from(std::nullopt, u.source, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(u.io.errors, std::vector<std::string>{"De server neemt de kop van dit apparaat voor thuis niet aan (dit "
                                                  "apparaat is daar ingetrokken); lezen kan gewoon."});
  // The anchor is remembered although the server did not take the head, so a later rollback would
  // still be noticed on this device.
  EXPECT_TRUE(u.me.secrets.known_heads.contains(u.b.f.folder));

  Unlocked fresh = unlocked_as(u.b.f.owner, u.b.f.owner_device);
  // Here the chain itself loaded well and just the publishing fails. That the account stays empty
  // shows that pins and known heads are not kept until that step is behind it.
  u.source.refuse_head = ClientError::offline("timeout");
  auto failed = load_folder_from(std::nullopt, u.source, fresh, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  EXPECT_EQ(failed.error(), ClientError::offline("timeout"));
  EXPECT_TRUE(fresh.secrets.known_heads.empty());
  EXPECT_TRUE(fresh.secrets.pins.empty());
}


// She loads as a member up to seq 3, and link 4 then removes her. The incremental load must notice
// this from the new link, since her checkpoint still shows her as a member.
TEST(ChainLoader, AnIncrementalLoadRefusesAMemberWhoWasRemoved) {
  OwnerUnit u;
  auto member = u.b.f.account(2);
  auto device = u.b.f.device(member, 1);
  u.b.join(member, core::Role::Editor);
  u.source.refresh();
  u.source.info.members.push_back(ChainBuilder::member_info(member, "editor", &device));
  Unlocked me = unlocked_as(member, device);
  auto full = load_folder_from(std::nullopt, u.source, me, u.io, u.b.f.folder,
                               Confirm{Confirm::Fingerprint{core::account::fingerprint(u.b.f.owner.keys)}});
  ASSERT_TRUE(full.has_value()) << full.error().message();

  u.b.membership(core::MembershipPayload{core::MembershipPayload::RemoveMember{member.user}});
  u.source.refresh();
  // A former member's key is offered through chain_keys. It is her true key here, so the load is
  // refused for the lost membership and not for a key that fails to match.
  u.source.info.chain_keys.push_back(api::ChainKey{member.user, member.keys.encode()});
  LinkHashes hashes;
  for (const auto& link : u.b.links) hashes[link.seq] = link.hash;
  const auto pins = me.secrets.pins;
  const auto known = me.secrets.known_heads;
  auto gone = load_folder_from(Checkpoint{std::move(full->view), hashes}, u.source, me, u.io, u.b.f.folder,
                               Confirm{Confirm::Defer{}});
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error(), ClientError::lost_membership("Je bent geen lid (meer) van deze map."));
  EXPECT_EQ(me.secrets.pins, pins);
  EXPECT_EQ(me.secrets.known_heads, known);
}

// The chain itself bears out the new key, because the member was removed and added again with it.
// Even so, an earlier pin blocks it until the user sets trust_new_key.
TEST(ChainLoader, AChangedMemberKeyIsTakenOnlyWhenAskedFor) {
  OwnerUnit u;
  auto member = u.b.f.account(2);
  u.b.join(member, core::Role::Editor);
  Pins(u.me.secrets.pins).pin(member.user, member.keys, std::string("lid@example.org"), true);
  // The member's account was reset: removed, and added again under new keys.
  auto renewed = u.b.f.account(2);
  u.b.membership(core::MembershipPayload{core::MembershipPayload::RemoveMember{member.user}});
  u.b.join(renewed, core::Role::Editor);
  u.source.refresh();
  u.source.info.owner_grant = u.b.source_grant;
  u.source.info.members.push_back(ChainBuilder::member_info(renewed, "editor"));
  const auto pins = u.me.secrets.pins;

  auto refused = load_folder_from(std::nullopt, u.source, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  EXPECT_EQ(refused.error(), ClientError::key_changed(std::string("lid@example.org"), member.user));
  EXPECT_EQ(u.me.secrets.pins, pins);
  EXPECT_TRUE(u.me.secrets.known_heads.empty());

  u.me.trust_new_key = true;
  auto loaded = load_folder_from(std::nullopt, u.source, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  const auto& pin = u.me.secrets.pins.at(member.user);
  EXPECT_EQ(pinned_keys(u.me.secrets.pins, member.user), renewed.keys);
  // The confirmation belonged to the old key, so the new pin starts unconfirmed although the old
  // one was confirmed. The email address belongs to the person and is carried over.
  EXPECT_FALSE(pin.confirmed);
  EXPECT_EQ(pin.email, std::optional<std::string>("lid@example.org"));
  EXPECT_EQ(u.io.errors.back(), "Let op: de nieuwe sleutel van " + member.user.to_uuid_text() + " (vingerafdruk " +
                                    core::account::fingerprint(renewed.keys) + ") is op jouw verzoek vertrouwd.");
}

// rotation_required is set in each case. The advice then depends on who loads and on whether a
// listed device is revoked.
TEST(ChainLoader, TellsTheOwnerHowToRotateWhenTheServerAsks) {
  struct Case {
    std::string name;
    bool owner_loads;
    bool revoked_writer;
    std::optional<std::string> hint;
  };
  // The last case keeps the revoked device of the second, so the silence there comes from the
  // loader not being the owner.
  const Case cases[] = {
      {"access was withdrawn", true, false,
       "Er is toegang ingetrokken in thuis; voer `kestrove share rotate <pad>` uit."},
      {"a revoked device still writes", true, true,
       "Er is een afgemeld apparaat dat nog schrijver is in thuis; voer `kestrove share writers` uit (dat trekt het "
       "in en roteert)."},
      {"a member is not told", false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OwnerUnit u;
    auto member = u.b.f.account(2);
    auto device = u.b.f.device(member, 1);
    u.b.join(member, core::Role::Editor);
    u.source.refresh();
    u.source.info.owner_grant = u.b.source_grant;
    u.source.info.members.push_back(ChainBuilder::member_info(member, "editor", &device));
    u.source.info.rotation_required = true;
    // The first listed member is the owner, so this marks the owner's own device as revoked in the
    // server's list while the chain still has it as a writer.
    u.source.info.members[0].devices[0].revoked = c.revoked_writer;
    Unlocked me = c.owner_loads ? unlocked_as(u.b.f.owner, u.b.f.owner_device) : unlocked_as(member, device);
    auto loaded = load_folder_from(std::nullopt, u.source, me, u.io, u.b.f.folder,
                                   Confirm{Confirm::Fingerprint{core::account::fingerprint(u.b.f.owner.keys)}});
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
    if (c.hint) {
      ASSERT_FALSE(u.io.errors.empty());
      // Looks at the last message, since a load may have reported other things before the hint.
      EXPECT_EQ(u.io.errors.back(), *c.hint);
    } else {
      EXPECT_TRUE(u.io.errors.empty());
    }
  }
}

// A member added last holds every content link until her grant; past the budget the tree is built in a second
// pass, which must read the chain the first pass verified.
TEST(ChainLoader, ASecondPassMustServeTheChainOfTheFirst) {
  // The chain has five links: genesis, content, two from grow() and the join. At two to a page one
  // pass takes three requests, so a load in two passes takes six.
  OwnerUnit u;
  u.grow();
  u.grow();
  auto member = u.b.f.account(2);
  auto device = u.b.f.device(member, 1);
  u.b.join(member, core::Role::Editor);
  u.source.refresh();
  u.source.info.members.push_back(ChainBuilder::member_info(member, "editor", &device));
  u.source.page_size = 2;
  const Confirm confirm{Confirm::Fingerprint{core::account::fingerprint(u.b.f.owner.keys)}};
  // With a budget of zero no content link can be held until the ring opens, so the second pass is
  // forced, however small the chain.
  const LoadOptions second_pass{.held_content_bytes = 0};

  // Loads with the default budget, which is enough to hold these few links. Its view is the
  // reference for the two-pass load, and its number of requests tells where a second pass begins.
  Unlocked held = unlocked_as(member, device);
  auto reference = load_folder_from(std::nullopt, u.source, held, u.io, u.b.f.folder, confirm);
  ASSERT_TRUE(reference.has_value()) << reference.error().message();
  const auto first_pass = u.source.requests.size();

  Unlocked me = unlocked_as(member, device);
  u.source.requests.clear();
  auto twice = load_folder_from(std::nullopt, u.source, me, u.io, u.b.f.folder, confirm, second_pass);
  ASSERT_TRUE(twice.has_value()) << twice.error().message();
  EXPECT_EQ(u.source.requests.size(), 2 * first_pass);
  expect_same_view(twice->view, reference->view);
  EXPECT_EQ(twice->touched, reference->touched);

  // On the second read the server hands out another payload for a content link, or splices in a link of
  // another chain that rests on the same genesis (the links after it no longer rest on it; the head is the same).
  ChainBuilder other;
  other.content({other.entry(ChainBuilder::node(9), ChainBuilder::file_meta("x.txt", std::nullopt))});
  // The spliced link passes as a successor of this genesis only if both builders start with the
  // same one, so this is asserted before it is relied on.
  ASSERT_EQ(other.links[0].hash, u.b.links[0].hash);
  struct Case {
    std::string name;
    std::function<void(Link&)> tamper;
  };
  // The first case replaces the payload alone and leaves the rest of the link, its hash included,
  // as the first pass saw it. The second replaces the whole link by one that is consistent in
  // itself.
  const std::vector<Case> cases = {
      {"another payload", [](Link& link) { link.payload = core::ContentPayload{}.encode(); }},
      {"a link of another chain", [&](Link& link) { link = other.links[1]; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Link kept = u.b.links[1];
    // Clearing the requests makes the count start again, so page first_pass + 1, here page 4, is
    // the first page of the second pass. It holds seq 1 and 2, and links[1] is seq 2.
    u.source.requests.clear();
    u.source.before_page = [&](std::size_t page) {
      if (page == first_pass + 1) c.tamper(u.b.links[1]);
    };
    Unlocked fooled = unlocked_as(member, device);
    auto changed = load_folder_from(std::nullopt, u.source, fooled, u.io, u.b.f.folder, confirm, second_pass);
    // The true link goes back before the assertions, so a failing one cannot leave the tampered
    // chain in the builder, and the next case starts clean.
    u.b.links[1] = kept;
    ASSERT_FALSE(changed.has_value());
    EXPECT_EQ(changed.error(),
              ClientError::integrity("De server gaf de keten de tweede keer anders; er is niets gewijzigd."));
    EXPECT_TRUE(fooled.secrets.known_heads.empty());
    EXPECT_TRUE(fooled.secrets.pins.empty());
  }
}

// The rollback check comes before the key checks: a server that rolls the chain back and lists a changed key for
// this account is reported as rolling back, also when the key failure is met pages before the chain's end.
TEST(ChainLoader, ARollbackIsReportedBeforeAChangedKey) {
  // Six links are accepted first. Both faults, a shorter chain and a changed owner key, are then
  // served together, and at the end the changed key alone.
  OwnerUnit u;
  u.grow_in_small_pages(4);
  auto first = load_folder_from(std::nullopt, u.source, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_TRUE(first.has_value()) << first.error().message();
  const auto known = u.me.secrets.known_heads;
  const std::uint64_t end = u.b.links.size();

  auto changed = u.b.f.owner.keys;
  changed.ed25519[0] ^= 1;
  // With pages of two links, serving up to 2 fits in a single page, while serving up to 5 takes
  // three, so the load may meet the bad key well before it reaches the end. Both must report the
  // rollback from seq 6.
  for (const std::uint64_t served : {std::uint64_t{2}, end - 1}) {
    SCOPED_TRACE(testing::Message() << "served to " << served);
    FakeChainSource behind(u.b);
    behind.page_size = 2;
    behind.serve_to = served;
    // Link seq n is at index n - 1. The stated head is the true anchor of the shortened chain, so
    // head and links agree.
    const auto& last = u.b.links[served - 1];
    behind.info.head = api::HeadJson{served, core::Bytes(last.hash.begin(), last.hash.end())};
    behind.info.owner_grant = u.b.source_grant;
    behind.info.members[0].account_public_keys = changed.encode();
    auto rolled = load_folder_from(std::nullopt, behind, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
    ASSERT_FALSE(rolled.has_value());
    EXPECT_EQ(rolled.error(), rollback_error(end));
    EXPECT_EQ(u.me.secrets.known_heads, known);
  }
  // The whole chain with the changed key: that failure stands.
  FakeChainSource listed(u.b);
  listed.page_size = 2;
  listed.info.owner_grant = u.b.source_grant;
  listed.info.members[0].account_public_keys = changed.encode();
  auto refused = load_folder_from(std::nullopt, listed, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ClientError::key_changed(std::nullopt, u.b.f.owner.user));
}

// Two units that share their first three links and then go separate ways (the builders are deterministic):
// what a device saw, and the fork a server hands out after it.
struct ForkedUnit {
  // Both sides grow alike to seq 3. Then seen gets one link of its own and forked gets two, ending
  // at 4 and 5. The fork is the longer chain, so comparing lengths cannot expose it; the hashes
  // have to.
  ForkedUnit() {
    seen.grow();
    forked.grow();
    seen.b.content({seen.b.entry(seen.file, ChainBuilder::file_meta("a.txt", seen.root, 3))});
    forked.b.content({forked.b.entry(ChainBuilder::node(4), ChainBuilder::file_meta("c.txt", forked.root))});
    forked.b.content({forked.b.entry(ChainBuilder::node(5), ChainBuilder::file_meta("d.txt", forked.root))});
    // The refresh comes after the last link. The one inside grow() would leave the stated head at
    // seq 3.
    seen.source.refresh();
    seen.source.info.owner_grant = seen.b.source_grant;
    forked.source.refresh();
    forked.source.info.owner_grant = forked.b.source_grant;
  }
  // Stops at `to`, so that the hashes can match a checkpoint that lies before the end of the
  // builder's chain.
  static LinkHashes hashes_of(const ChainBuilder& b, std::uint64_t to) {
    LinkHashes hashes;
    for (const auto& link : b.links) {
      if (link.seq <= to) hashes[link.seq] = link.hash;
    }
    return hashes;
  }
  OwnerUnit seen;
  OwnerUnit forked;
};

// Two protections are tested apart: the account's known head, when the fork starts after the
// checkpoint, and the checkpoint's own last hash, when the fork starts before its end.
TEST(ChainLoader, AnIncrementalLoadHoldsToTheKnownHeadAndTheCheckpoint) {
  ForkedUnit u;
  // Index 2 is seq 3, the last shared link, and index 3 is seq 4, the first that differs. Both
  // blocks rest on this split.
  ASSERT_EQ(u.seen.b.links[2].hash, u.forked.b.links[2].hash);
  ASSERT_NE(u.seen.b.links[3].hash, u.forked.b.links[3].hash);
  auto& me = u.seen.me;
  const auto folder = u.seen.b.f.folder;

  {
    SCOPED_TRACE("a fork below the known head");
    // The store's checkpoint stands at seq 3, the account accepted seq 4 since; the server serves another seq 4.
    FakeChainSource at_three(u.seen.b);
    at_three.serve_to = 3;
    at_three.info.head = api::HeadJson{3, core::Bytes(u.seen.b.links[2].hash.begin(), u.seen.b.links[2].hash.end())};
    at_three.info.owner_grant = u.seen.b.source_grant;
    // The checkpoint is made with a separate account, because `me` has to know seq 4 without this
    // shorter load interfering.
    Unlocked before = unlocked_as(u.seen.b.f.owner, u.seen.b.f.owner_device);
    auto checkpoint = load_folder_from(std::nullopt, at_three, before, u.seen.io, folder, Confirm{Confirm::Defer{}});
    ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().message();
    auto full = load_folder_from(std::nullopt, u.seen.source, me, u.seen.io, folder, Confirm{Confirm::Defer{}});
    ASSERT_TRUE(full.has_value()) << full.error().message();
    const auto known = me.secrets.known_heads;
    ASSERT_EQ(known.at(folder).seq, 4u);

    // The fork's link 4 follows properly on the checkpoint at 3, so the linking alone finds
    // nothing wrong. The account knows seq 4 under another hash, and that refuses the load
    // although the served chain reaches seq 5.
    auto moved = load_folder_from(Checkpoint{std::move(checkpoint->view), ForkedUnit::hashes_of(u.seen.b, 3)},
                                  u.forked.source, me, u.seen.io, folder, Confirm{Confirm::Defer{}});
    ASSERT_FALSE(moved.has_value());
    EXPECT_EQ(moved.error(), rollback_error(4));
    EXPECT_EQ(me.secrets.known_heads, known);
  }
  {
    SCOPED_TRACE("the first new link does not rest on the checkpoint");
    Unlocked fresh = unlocked_as(u.seen.b.f.owner, u.seen.b.f.owner_device);
    auto seen = load_folder_from(std::nullopt, u.seen.source, fresh, u.seen.io, folder, Confirm{Confirm::Defer{}});
    ASSERT_TRUE(seen.has_value()) << seen.error().message();
    const auto known = fresh.secrets.known_heads;
    // The checkpoint stands at seq 4 of seen, and the first new link is seq 5 of forked, which
    // rests on another link 4. The known head is at 4 here too, yet the error is a fork and not a
    // rollback.
    auto forked = load_folder_from(Checkpoint{std::move(seen->view), ForkedUnit::hashes_of(u.seen.b, 4)},
                                   u.forked.source, fresh, u.seen.io, folder, Confirm{Confirm::Defer{}});
    ASSERT_FALSE(forked.has_value());
    EXPECT_EQ(forked.error(), fork_error(u.seen.b.f.owner.user));
    EXPECT_EQ(fresh.secrets.known_heads, known);
  }
}

// No rotation takes place, so there is no new generation that would give a reason to open the ring
// again. The blob must still be held against what the chain records, with and without new links.
TEST(ChainLoader, AnIncrementalLoadChecksTheRingBlobAtAnUnchangedGeneration) {
  OwnerUnit u;
  for (const bool grown : {false, true}) {
    SCOPED_TRACE(grown ? "with new links" : "without new links");
    Unlocked me = unlocked_as(u.b.f.owner, u.b.f.owner_device);
    auto first = load_folder_from(std::nullopt, u.source, me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
    ASSERT_TRUE(first.has_value()) << first.error().message();
    const LinkHashes hashes = ForkedUnit::hashes_of(u.b, u.b.links.size());
    const auto known = me.secrets.known_heads;
    // Growing comes after the checkpoint and its hashes are taken, so the new link really is new
    // to the load. The swapped source is built afterwards and therefore states the longer chain.
    if (grown) u.grow();
    FakeChainSource swapped(u.b);
    swapped.info.owner_grant = u.b.source_grant;
    swapped.info.ring_blob.back() ^= 1;
    auto refused = load_folder_from(Checkpoint{std::move(first->view), hashes}, swapped, me, u.io, u.b.f.folder,
                                    Confirm{Confirm::Defer{}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ClientError::integrity(
                                   "De server gaf een andere sleutelring dan de keten vastlegt; er is niets gewijzigd."));
    EXPECT_EQ(me.secrets.known_heads, known);
  }
}

// The founder's owner grant counts only when it rests on the genesis.
TEST(ChainLoader, TheOwnerGrantMustRestOnTheGenesis) {
  OwnerUnit u;
  // Makes a grant of the current folder key by the owner to himself, anchored at the link with the
  // given seq. Everything but the anchor is the same for each seq, so a difference in outcome
  // comes from the anchor.
  const auto grant_on = [&](std::uint64_t seq) {
    return core::share::grant_folder_key(u.b.f.owner.secret, u.b.f.owner.user, u.b.f.owner.keys, u.b.f.folder,
                                         u.b.f.ring.current(), core::ChainAnchor{seq, u.b.links[seq - 1].hash}, 5000,
                                         u.b.f.random)
        .value()
        .encode();
  };
  // Seq 2 is a real link of this chain with its true hash. The grant is still passed over, and the
  // load ends as if there were no grant at all.
  u.source.info.owner_grant = grant_on(2);
  auto refused = load_folder_from(std::nullopt, u.source, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ClientError::integrity("Er is geen sleutel van deze map voor jou te vinden."));
  EXPECT_TRUE(u.me.secrets.known_heads.empty());

  // The same kind of grant on seq 1 is accepted, which shows that the refusal above was not caused
  // by the way the test builds it.
  u.source.info.owner_grant = grant_on(1);
  auto loaded = load_folder_from(std::nullopt, u.source, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  EXPECT_TRUE(loaded.has_value()) << loaded.error().message();
}

// A user the chain no longer lists as a member keeps the key its addition recorded: the server cannot have another
// key pinned for her, in a full load or in an incremental one whose links remove her.
TEST(ChainLoader, AFormerMembersListedKeyMustBeTheOneTheChainRecorded) {
  // The viewer joins at seq 3 and is removed at seq 4, after which the server offers a forged key
  // for her. A full load meets both links; the incremental one starts at 3 and sees only the
  // removal.
  OwnerUnit u;
  auto viewer = u.b.f.account(3);
  const auto forged = u.b.f.account(3);  // her user id, other keys
  u.b.join(viewer, core::Role::Viewer);
  u.source.refresh();
  u.source.info.owner_grant = u.b.source_grant;
  u.source.info.members.push_back(ChainBuilder::member_info(viewer, "viewer"));
  Unlocked before = unlocked_as(u.b.f.owner, u.b.f.owner_device);
  auto checkpoint = load_folder_from(std::nullopt, u.source, before, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_TRUE(checkpoint.has_value()) << checkpoint.error().message();
  const LinkHashes hashes = ForkedUnit::hashes_of(u.b, u.b.links.size());

  u.b.membership(core::MembershipPayload{core::MembershipPayload::RemoveMember{viewer.user}});
  u.source.refresh();
  u.source.info.owner_grant = u.b.source_grant;
  u.source.info.chain_keys.push_back(api::ChainKey{viewer.user, forged.keys.encode()});
  // One error serves both loads: the forged key must fail against the chain's record, whether that
  // comes from the links or from the checkpoint's state.
  const auto mismatch = ClientError::integrity(key_mismatch_message(viewer.user));

  auto full = load_folder_from(std::nullopt, u.source, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error(), mismatch);
  EXPECT_TRUE(u.me.secrets.pins.empty());

  // The device that loaded the checkpoint pinned her then, and that pin refuses the other key by itself; without
  // it, the incremental load holds the key to what the checkpoint's state recorded.
  EXPECT_EQ(pinned_keys(before.secrets.pins, viewer.user), viewer.keys);
  // With the pin in place the load would be refused for differing from it, and the record in the
  // checkpoint would not be tested.
  before.secrets.pins.erase(viewer.user);
  const auto pins = before.secrets.pins;
  auto step = load_folder_from(Checkpoint{std::move(checkpoint->view), hashes}, u.source, before, u.io, u.b.f.folder,
                               Confirm{Confirm::Defer{}});
  ASSERT_FALSE(step.has_value());
  EXPECT_EQ(step.error(), mismatch) << step.error().message();
  EXPECT_EQ(before.secrets.pins, pins);

  // Her real key is pinned as one from the unit's history.
  u.source.info.chain_keys.back().account_public_keys = viewer.keys.encode();
  auto loaded = load_folder_from(std::nullopt, u.source, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(pinned_keys(u.me.secrets.pins, viewer.user), viewer.keys);
  EXPECT_EQ(u.io.errors.back(), "Sleutel van " + viewer.user.to_uuid_text() +
                                    " uit de geschiedenis van deze map (vingerafdruk " +
                                    core::account::fingerprint(viewer.keys) + ") aanvaard.");
}

// The server's list of share links and app keys alone makes nobody one: a user the chain shows as a person (here:
// added once as an editor) is pinned like any member on an owner device that never saw her, and a retirement
// plan that names her is refused; a share link's member the chain bears out stays unpinned and is retired.
TEST(ChainLoader, APersonTheServerListsAsAShareLinkIsPinnedAndNotRetired) {
  // The person joins as editor, is removed and returns as viewer; the link joins once, as viewer.
  // At the end both are viewers, so their present role cannot tell them apart, but the person's
  // earlier links can.
  OwnerUnit u;
  auto person = u.b.f.account(3);
  auto link = u.b.f.account(4);
  u.b.join(person, core::Role::Editor);
  u.b.membership(core::MembershipPayload{core::MembershipPayload::RemoveMember{person.user}});
  u.b.join(person, core::Role::Viewer);
  u.b.join(link, core::Role::Viewer);
  u.source.refresh();
  u.source.info.owner_grant = u.b.source_grant;
  u.source.info.members.push_back(ChainBuilder::member_info(person, "viewer"));
  // The server makes the same claim about both, while just the person is also in the member list.
  // A different outcome must therefore come from what the chain shows.
  for (const auto* pseudo : {&person, &link}) {
    u.source.info.pseudo_members.push_back(api::PseudoMemberInfo{pseudo->user, "link", pseudo->keys.encode(), true, true});
  }

  auto loaded = load_folder_from(std::nullopt, u.source, u.me, u.io, u.b.f.folder, Confirm{Confirm::Defer{}});
  ASSERT_TRUE(loaded.has_value()) << loaded.error().message();
  EXPECT_EQ(pinned_keys(u.me.secrets.pins, person.user), person.keys);
  EXPECT_FALSE(u.me.secrets.pins.contains(link.user));

  // Whoever the load pinned counts as a person, so the retirement plan builds on the outcome
  // checked just above.
  const auto is_person = [&](const core::Id16& user) { return u.me.secrets.pins.contains(user); };
  // Here the link's own key bears the link's member out.
  const pseudo::ProveLink proven = [&](const core::Id16& user) {
    return user == link.user ? pseudo::LinkProof::Proven : pseudo::LinkProof::Unprovable;
  };
  // Asks to retire the person on the server's word that she is a link. That is an integrity
  // failure, and no plan comes back that could remove her.
  auto refused = pseudo::retire_plan(loaded->view, is_person, proven, {}, {{person.user, "link"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::Integrity);
  auto retired = pseudo::retire_plan(loaded->view, is_person, proven, {}, {{link.user, "link"}});
  ASSERT_TRUE(retired.has_value()) << retired.error().message();
  // The plan for the real link is a single membership payload that removes exactly that user.
  ASSERT_EQ(retired->payloads.size(), 1u);
  const auto* removed = std::get_if<core::MembershipPayload::RemoveMember>(&retired->payloads.front().action);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->user, link.user);
}

}  // namespace
}  // namespace kestrove::client::chain
