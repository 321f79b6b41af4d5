/*
 * Checks how a client writes to a unit's chain, by counting the calls that reach an account's api
 * and comparing heads before and after. OwnedUnit supplies the usual start: a unit whose genesis
 * link is seq 1 and whose named root is seq 2, with the counters at zero. From there tests set a
 * knob on the api (conflicts, altered answers, failing downloads), run a creation, commit, signing
 * or re-keying call, and read the counters, the result and known_heads. Knobs and counters live in
 * the one owner account, so counters have to be reset after the setup and before the call that is
 * measured.
 */
#include "kestrove/client/chain/commit/commit.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrove/client/chain/blocks/blocks.h"
#include "kestrove/client/chain/genesis/genesis.h"
#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/membership/membership.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/core/content.h"
#include "kestrove/core/genesis.h"
#include "kestrove/core/share.h"

#include "chain/write_fixture.h"

namespace kestrove::client::chain {
namespace {

using kestrove::test::Party;
using kestrove::test::WriteWorld;

// An owner with a fresh unit named "Thuis".
struct OwnedUnit {
  OwnedUnit() : owner(world.account("eigenaar@example.test")), unit(core::Id16::random(owner.random)) {
    auto ctx = owner.context();
    auto created = genesis::create_unit_with_id(ctx, *owner.me, "Thuis", unit, /*root=*/true);
    // ASSERT macros return from a void function and so cannot be used in a constructor; stopping
    // here keeps a test from dereferencing an empty view.
    if (!created) core::fatal("owned unit: creation failed");
    view.emplace(std::move(*created));
    reset_counts();
  }
  // Clears the call counters only. The recorded creation requests and the knobs stay, which is why
  // a test can still read api.created[0] after the constructor has run.
  void reset_counts() {
    auto& api = owner.api;
    api.posts = api.loads = api.head_puts = api.has_asks = api.block_puts = api.block_gets = 0;
  }
  // Builds a new view from what the server holds and leaves the view member alone; a caller that
  // wants to go on from the new head assigns the result. The calls made here count too, so reset
  // the counters afterwards before measuring.
  FolderView load() {
    FolderApiSource source(owner.api);
    auto loaded = load_folder(source, *owner.me, owner.io, unit, owner.confirm);
    if (!loaded) core::fatal("owned unit: load failed");
    return std::move(*loaded);
  }

  // Declaration order matters: owner refers to an account inside world, and unit is drawn from
  // owner's random source, so each must be initialised after the one before it.
  WriteWorld world;
  Party& owner;
  core::Id16 unit;
  // Optional because the view only exists once the constructor body has created the unit.
  std::optional<FolderView> view;
};

TEST(UnitCreation, StartsTheChainAtOneWithTheRingItNamesAndNamesTheRootOnce) {
  OwnedUnit u;
  ASSERT_EQ(u.owner.api.created.size(), 1u);
  const auto& request = u.owner.api.created[0];
  EXPECT_TRUE(request.root);
  const auto genesis_link = core::SignedChange::decode(request.signed_change);
  ASSERT_TRUE(genesis_link.has_value());
  EXPECT_EQ(genesis_link->change.seq, 1u);
  EXPECT_EQ(genesis_link->change.prev_hash, core::ChangeHash{});
  EXPECT_EQ(genesis_link->change.kind, core::kChangeGenesis);
  EXPECT_EQ(genesis_link->change.generation, 1u);
  EXPECT_EQ(genesis_link->change.folder, u.unit);
  const auto payload = core::GenesisPayload::decode(request.payload);
  ASSERT_TRUE(payload.has_value());
  // The genesis payload binds the ring by hash, so the ring blob sent beside it cannot be swapped
  // without the two disagreeing.
  EXPECT_EQ(payload->ring_hash, core::crypto::blake3(request.ring_blob));
  const auto grant = core::ShareGrant::decode(request.owner_grant);
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(grant->anchor_seq, 1u);
  // The owner's grant is anchored to the genesis link itself, by seq 1 and by its hash.
  EXPECT_EQ(grant->anchor_hash, core::chain::change_hash(*genesis_link));

  // The root was committed as the second link and the known head follows it.
  ASSERT_TRUE(u.view->root_node.has_value());
  EXPECT_EQ(u.view->name(), "Thuis");
  EXPECT_EQ(u.view->state.anchor_seq, 2u);
  EXPECT_EQ(u.owner.me->secrets.known_heads.at(u.unit), (core::ChainAnchor{2, u.view->state.anchor_hash}));

  // Naming again changes nothing: no upload, no offer.
  auto ctx = u.owner.context();
  auto again = genesis::name_unit_root(ctx, *u.owner.me, "Anders", u.unit);
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->root_node, u.view->root_node);
  EXPECT_EQ(again->name(), "Thuis");
  // The constructor zeroed the counters after the first naming, so these zeros speak for the
  // second call alone.
  EXPECT_EQ(u.owner.api.posts, 0);
  EXPECT_EQ(u.owner.api.has_asks, 0);
  EXPECT_EQ(u.owner.api.block_puts, 0);
}

TEST(UnitCreation, RefusesAConfirmationOfAnotherUnitOrHeadAndNamesNothing) {
  WriteWorld world;
  Party& owner = world.account("eigenaar@example.test");
  struct Case {
    const char* name;
    std::function<void(api::CreatedFolder&)> tweak;
  };
  // Each case spoils one field of an otherwise correct confirmation, so each of the three has to
  // be compared on its own for all cases to be refused.
  const Case cases[] = {
      {"another unit id", [](api::CreatedFolder& c) { c.folder_id.bytes[0] ^= 1; }},
      {"seq 2", [](api::CreatedFolder& c) { c.head.seq = 2; }},
      {"another hash", [](api::CreatedFolder& c) { c.head.hash[5] ^= 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    owner.api.tweak_created = c.tweak;
    owner.api.posts = owner.api.has_asks = owner.api.loads = 0;
    auto ctx = owner.context();
    // A fresh unit id per case keeps a case from meeting the unit that an earlier one asked for.
    auto created = genesis::create_unit_with_id(ctx, *owner.me, "Thuis", core::Id16::random(owner.random), false);
    ASSERT_FALSE(created.has_value());
    EXPECT_EQ(created.error(), ClientError::integrity(std::string(genesis::kUnitMismatch)));
    EXPECT_EQ(owner.api.loads, 0);
    EXPECT_EQ(owner.api.has_asks, 0);
    EXPECT_EQ(owner.api.posts, 0);
  }
}

TEST(UnitCreation, RefusesAWriterCertificateThatDoesNotDecodeBeforeSendingAnything) {
  WriteWorld world;
  Party& owner = world.account("eigenaar@example.test");
  // Dropping the last byte leaves a truncated encoding. The empty list of creation requests below
  // shows that the certificate is decoded before the request goes out.
  owner.me->secrets.writer_cert.pop_back();
  auto ctx = owner.context();
  auto created = genesis::create_unit_with_id(ctx, *owner.me, "Thuis", core::Id16::random(owner.random), true);
  ASSERT_FALSE(created.has_value());
  EXPECT_EQ(created.error().kind(), ClientError::Kind::ProfileDamaged);
  EXPECT_TRUE(owner.api.created.empty());
}

TEST(FolderMeta, AnEmptyNameWithoutParentIsAValidFolderRecord) {
  const auto meta = genesis::folder_meta("", std::nullopt, {}, 1234);
  EXPECT_EQ(meta.kind, core::NodeMeta::kKindFolder);
  EXPECT_EQ(meta.size, 0u);
  EXPECT_TRUE(meta.chunks.empty());
  EXPECT_FALSE(meta.parent_id.has_value());
  // A folder has no content, yet its hash is that of zero bytes and not an all-zero value.
  EXPECT_EQ(meta.content_hash, core::crypto::blake3(core::ByteView{}));
  EXPECT_EQ(meta.modified_ms, 1234u);
  EXPECT_TRUE(meta.encode_plaintext().has_value());
  EXPECT_TRUE(core::node::verify_chunks(meta).has_value());
}

TEST(Commit, RetriesAfterFourConflictsAndGivesUpAfterTheFifth) {
  OwnedUnit u;
  const auto known = u.owner.me->secrets.known_heads;
  auto ctx = u.owner.context();

  // Five refusals use up all five offers. A reload happens only between two offers, so there are
  // four of them, and the last refusal is returned as an error without another reload.
  u.owner.api.conflicts = 5;
  auto busy = commit::commit(ctx, *u.view, *u.owner.me, {}, {});
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error(), ClientError::user(std::string(kTooBusy)));
  EXPECT_EQ(u.owner.api.posts, 5);  // no sixth offer
  EXPECT_EQ(u.owner.api.loads, 4);
  EXPECT_EQ(u.owner.api.head_puts, 4);  // the reloads' own publications only
  EXPECT_EQ(u.owner.me->secrets.known_heads, known);

  u.reset_counts();
  u.owner.api.conflicts = 4;
  // The same view can be used again because the refused offers added nothing to the chain. Four
  // refusals leave the fifth offer to succeed, and it becomes seq 3, right after the root at seq
  // 2.
  auto accepted = commit::commit(ctx, *u.view, *u.owner.me, {}, {});
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_EQ(u.owner.api.posts, 5);
  EXPECT_EQ(u.owner.api.loads, 4);
  EXPECT_EQ(accepted->seq, 3u);
  EXPECT_EQ(u.owner.me->secrets.known_heads.at(u.unit), *accepted);
  // An empty change is still a link, with an empty entry list.
  EXPECT_EQ(u.load().state.anchor_seq, 3u);
}

TEST(Commit, RefusesAHeadAnswerThatIsNotTheOfferedLinkWithoutRetrying) {
  OwnedUnit u;
  struct Case {
    const char* name;
    std::function<void(core::ChainAnchor&)> tweak;
  };
  const Case cases[] = {
      {"right hash, another seq", [](core::ChainAnchor& a) { a.seq += 1; }},
      {"right seq, another hash", [](core::ChainAnchor& a) { a.hash[0] ^= 1; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    u.reset_counts();
    u.owner.api.tweak_head = c.tweak;
    // Taken anew for each case, because the reload that ends a case may move the known head.
    const auto known = u.owner.me->secrets.known_heads;
    auto ctx = u.owner.context();
    auto refused = commit::commit(ctx, *u.view, *u.owner.me, {}, {});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), ClientError::integrity(std::string(kOtherHead)));
    EXPECT_EQ(u.owner.api.posts, 1);
    EXPECT_EQ(u.owner.api.head_puts, 0);
    EXPECT_EQ(u.owner.me->secrets.known_heads, known);
    // Clear the knob before going on, then take a fresh view: the refused commit leaves u.view
    // where it was, whatever the server did with the link.
    u.owner.api.tweak_head = {};
    u.view = u.load();
  }
}

TEST(Commit, AnAcceptedLinkStaysAcceptedWhenItsHeadCannotBePublished) {
  OwnedUnit u;
  u.owner.api.refuse_heads = true;
  auto ctx = u.owner.context();
  auto accepted = commit::commit(ctx, *u.view, *u.owner.me, {}, {});
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  // Counts the attempt, not a success. The failure reaches the user as a message in io.errors,
  // while the commit still returns its head and records it as known.
  EXPECT_EQ(u.owner.api.head_puts, 1);
  EXPECT_EQ(u.owner.me->secrets.known_heads.at(u.unit), *accepted);
  ASSERT_FALSE(u.owner.io.errors.empty());
  EXPECT_NE(u.owner.io.errors.back().find("is opgeslagen"), std::string::npos);
}

TEST(Commit, NeverMovesTheKnownHeadBack) {
  OwnedUnit u;
  // This account saw the chain further than the view it signs on: the server accepting the link at seq 3 shows
  // a shorter chain, and the known head must keep what was seen.
  const core::ChainAnchor seen{7, {1, 2, 3}};
  u.owner.me->secrets.known_heads[u.unit] = seen;
  auto ctx = u.owner.context();
  auto accepted = commit::commit(ctx, *u.view, *u.owner.me, {}, {});
  ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
  EXPECT_EQ(accepted->seq, 3u);
  // The accepted head is seq 3 and the known one seq 7, so the lower seq must not replace it.
  EXPECT_EQ(u.owner.me->secrets.known_heads.at(u.unit), seen);
}

TEST(SignContent, EveryEntryCarriesTheLinkSeqAndTheRingMustMatchTheChain) {
  OwnedUnit u;
  auto ctx = u.owner.context();
  std::vector<PendingEntry> entries;
  for (int i = 0; i < 3; ++i) {
    auto entry = genesis::new_folder_entry(ctx, {}, "map " + std::to_string(i), u.unit, u.view->root_node);
    ASSERT_TRUE(entry.has_value());
    entries.push_back(std::move(*entry));
  }
  // A random id that is no node in the view: signing copies the trashed ids into the payload
  // without looking them up.
  const std::vector<core::Id16> trashed{core::Id16::random(u.owner.random)};
  auto signed_link = commit::sign_content(*u.view, *u.owner.me, entries, trashed, 99, u.owner.random);
  ASSERT_TRUE(signed_link.has_value());
  const auto& change = signed_link->change.change;
  EXPECT_EQ(change.seq, u.view->state.anchor_seq + 1);
  EXPECT_EQ(change.prev_hash, u.view->state.anchor_hash);
  EXPECT_EQ(change.kind, core::kChangeContent);
  EXPECT_EQ(change.time, 99u);
  EXPECT_EQ(change.payload_hash, core::state::payload_hash(signed_link->payload));
  const auto payload = core::ContentPayload::decode(signed_link->payload);
  ASSERT_TRUE(payload.has_value());
  ASSERT_EQ(payload->entries.size(), 3u);
  for (const auto& entry : payload->entries) EXPECT_EQ(entry.seq, change.seq);
  EXPECT_EQ(payload->trashed, trashed);

  // Rotates only the local ring, while the view's chain state keeps naming the old one. With the
  // other arguments unchanged, the refusal can only come from that difference.
  ASSERT_TRUE(u.view->ring.rotate(u.owner.random).has_value());
  auto mismatched = commit::sign_content(*u.view, *u.owner.me, entries, trashed, 99, u.owner.random);
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_EQ(mismatched.error(), ClientError::integrity(std::string(kRingMismatch)));
}

// The owner rotates the unit to generation 2, so that keys of generation 1 are stale.
FolderView rotated(OwnedUnit& u) {
  auto ctx = u.owner.context();
  // The payload is built in a callback from the view and account handed to it, not from u
  // directly, so it matches whichever view the commit signs on.
  auto anchor = membership::commit_membership(ctx, *u.view, *u.owner.me, [&](const FolderView& v, const Unlocked& me) {
    return membership::rotate_payload(v, me, 5, u.owner.random);
  });
  if (!anchor) core::fatal("rotation failed");
  return u.load();
}

TEST(Commit, ReKeysExactlyTheEntriesThatNeedItAndNeverTwice) {
  OwnedUnit u;
  u.view = rotated(u);
  ASSERT_EQ(u.view->state.generation, 2u);
  struct Case {
    const char* name;
    std::optional<std::uint32_t> generation;
    bool rekey;
    bool expect_rekeyed;
  };
  // An entry is re-keyed when it is flagged or when its key was wrapped under a generation older
  // than the current 2. One without a generation has no stale wrapping, so only the flag decides.
  const Case cases[] = {
      {"wrapped under the current generation", 2, false, false},
      {"wrapped under an older generation", 1, false, true},
      {"never committed, no flag", std::nullopt, false, false},
      {"never committed, flagged", std::nullopt, true, true},
      {"current generation, flagged", 2, true, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ten bytes in chunks of 4 give three chunks of 4, 4 and 2 bytes, which is where the counts of
    // 3 below come from. The running number gives each file its own name under the shared root.
    auto entry =
        kestrove::test::file_entry(u.owner, u.unit, "f" + std::to_string(n++) + ".bin", u.view->root_node, 10, 4, c.generation);
    entry.rekey = c.rekey;
    // Key, ids and node id are kept here because the entry itself is moved into the commit.
    const auto old_key = entry.key;
    const auto old_ids = entry.chunk_ids;
    const auto node = entry.node_id;
    u.reset_counts();
    u.owner.api.conflicts = 1;  // the second attempt must not re-key again
    auto ctx = u.owner.context();
    std::vector<PendingEntry> entries;
    entries.push_back(std::move(entry));
    auto accepted = commit::commit(ctx, *u.view, *u.owner.me, std::move(entries), {});
    ASSERT_TRUE(accepted.has_value()) << accepted.error().message();
    // Three transfers despite two offers; re-keying again on the second offer would make it six.
    EXPECT_EQ(u.owner.api.block_gets, c.expect_rekeyed ? 3 : 0);
    EXPECT_EQ(u.owner.api.block_puts, c.expect_rekeyed ? 3 : 0);

    u.view = u.load();
    const auto& committed = u.view->nodes.at(node);
    // Compares key bytes, since the committed key comes from a reloaded view and is a different
    // object even when the key is the same.
    const bool same_key = std::ranges::equal(committed.key->key.view(), old_key->key.view());
    EXPECT_EQ(same_key, !c.expect_rekeyed);
    // Blocks sealed under a new key get new ids, so the ids change exactly when the key does.
    EXPECT_EQ(committed.chunk_ids() == old_ids, !c.expect_rekeyed);
    // Lengths kept, and the content opens under the committed key.
    ASSERT_EQ(committed.meta->chunks.size(), 3u);
    EXPECT_EQ(committed.meta->chunks[0].length, 4u);
    EXPECT_EQ(committed.meta->chunks[2].length, 2u);
    for (const auto& chunk : committed.meta->chunks) {
      auto sealed = u.owner.direct.get_block(u.unit, chunk.block_id);
      ASSERT_TRUE(sealed.has_value());
      EXPECT_TRUE(core::chunk::decrypt_chunk(committed.key->key, node, chunk, *sealed).has_value());
    }
  }
}

TEST(Blocks, ReKeyingAFailedDownloadLeavesTheEntryAsItWas) {
  OwnedUnit u;
  auto entry = kestrove::test::file_entry(u.owner, u.unit, "a.bin", u.view->root_node, 10, 4, 1);
  const auto before_key = entry.key;
  const auto before_ids = entry.chunk_ids;
  const auto before_chunks = entry.meta.chunks;
  u.reset_counts();
  // Makes a download fail partway through the entry's three blocks, so that changing the entry
  // block by block, and not at the end, would show in the checks below.
  u.owner.api.fail_get_at = 2;
  auto failed = blocks::rekey_entry(u.owner.api, u.unit, entry, u.owner.random);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ClientError::Kind::Offline);
  EXPECT_EQ(entry.key, before_key);
  EXPECT_EQ(entry.chunk_ids, before_ids);
  EXPECT_EQ(entry.meta.chunks, before_chunks);
  // The old generation has to stay with the old key, or a later commit could take the entry for
  // one that is already current.
  EXPECT_EQ(entry.wrap_generation, std::optional<std::uint32_t>(1));

  // A block that does not open under the entry's key.
  u.owner.api.fail_get_at.reset();
  u.world.server().corrupt_blocks(true);
  auto corrupt = blocks::rekey_entry(u.owner.api, u.unit, entry, u.owner.random);
  u.world.server().corrupt_blocks(false);
  ASSERT_FALSE(corrupt.has_value());
  // Damaged content is an integrity error, unlike the Offline error of a failed download, and
  // again the entry keeps its key.
  EXPECT_EQ(corrupt.error(), ClientError::integrity("Een blok van de server klopt niet; er is niets geschreven."));
  EXPECT_EQ(entry.key, before_key);
}

TEST(Blocks, EmptyFilesAndFoldersAndBlocksTheServerHas) {
  OwnedUnit u;
  // A file without chunks: a new key and no server call.
  PendingEntry empty;
  empty.node_id = core::Id16::random(u.owner.random);
  empty.key = std::make_shared<const core::NodeKey>(core::NodeKey::generate(u.owner.random));
  empty.rekey = true;
  const auto old = empty.key;
  u.reset_counts();
  // rekey_entry receives neither a view nor a current generation, so whether an entry needs a new
  // key is decided by its caller.
  ASSERT_TRUE(blocks::rekey_entry(u.owner.api, u.unit, empty, u.owner.random).has_value());
  EXPECT_NE(empty.key, old);
  EXPECT_TRUE(empty.chunk_ids.empty());
  // Clearing the flag is part of the work: a repeated attempt would otherwise see it and re-key
  // once more.
  EXPECT_FALSE(empty.rekey);
  EXPECT_EQ(u.owner.api.has_asks + u.owner.api.block_puts + u.owner.api.block_gets, 0);

  // A folder: one upload attempt, one block id.
  auto ctx = u.owner.context();
  auto folder = genesis::new_folder_entry(ctx, {}, "map", u.unit, u.view->root_node);
  ASSERT_TRUE(folder.has_value());
  u.reset_counts();
  ASSERT_TRUE(blocks::rekey_entry(u.owner.api, u.unit, *folder, u.owner.random).has_value());
  // Unlike the empty file above, a folder does have a block even though its metadata lists no
  // chunks, so a new key means sealing and uploading that block again.
  EXPECT_EQ(u.owner.api.has_asks, 1);
  EXPECT_EQ(u.owner.api.block_puts, 1);
  EXPECT_EQ(folder->chunk_ids.size(), 1u);

  // The same sealed block twice: asked twice, sent once.
  const auto key = core::NodeKey::generate(u.owner.random);
  auto sealed = core::chunk::encrypt_chunk(key.key, folder->node_id, core::ByteView{});
  ASSERT_TRUE(sealed.has_value());
  u.reset_counts();
  ASSERT_TRUE(blocks::upload_chunk(u.owner.api, *sealed, u.unit).has_value());
  ASSERT_TRUE(blocks::upload_chunk(u.owner.api, *sealed, u.unit).has_value());
  EXPECT_EQ(u.owner.api.has_asks, 2);
  EXPECT_EQ(u.owner.api.block_puts, 1);
}

}  // namespace
}  // namespace kestrove::client::chain
