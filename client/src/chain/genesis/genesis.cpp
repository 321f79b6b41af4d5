/*
 * Creates a new unit: a key ring, a signed first link and a grant of the folder key to the owner,
 * sent to the server in one request. The unit starts without a root node, so a second link, made
 * through commit, adds the folder node that carries its name. Node keys, block and metadata for
 * that node are prepared here as a pending entry. Creation and naming are separate writes, and the
 * naming step can be repeated by itself.
 */
#include "kestrove/client/chain/genesis/genesis.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kestrove/client/chain/blocks/blocks.h"
#include "kestrove/client/chain/loader.h"
#include "kestrove/client/chain/source.h"
#include "kestrove/core/append.h"
#include "kestrove/core/chain.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/genesis.h"
#include "kestrove/core/share.h"
#include "kestrove/core/state.h"
#include "kestrove/core/writer.h"

namespace kestrove::client::chain::genesis {

// Size 0 and the hash of zero bytes match the empty plaintext that empty_folder_block seals. The
// chunk list stays empty, although the entry does list one block id.
core::NodeMeta folder_meta(std::string_view name, std::optional<core::Id16> parent, core::Bytes extra,
                           std::uint64_t modified_ms) {
  core::NodeMeta meta;
  meta.format_version = core::NodeMeta::kFormatVersion;
  meta.kind = core::NodeMeta::kKindFolder;
  meta.name = std::string(name);
  meta.parent_id = parent;
  meta.size = 0;
  meta.modified_ms = modified_ms;
  meta.content_hash = core::crypto::blake3(core::ByteView{});
  meta.flags = 0;
  meta.chunk_size = 0;
  meta.extra = std::move(extra);
  return meta;
}

// Prepares a folder node and uploads its block, but adds nothing to the chain; the node exists for
// others once a commit takes the entry. Id and key are made first because the block is sealed with
// both.
ClientResult<PendingEntry> new_folder_entry(WriteContext& context, core::Bytes extra, std::string_view name,
                                            const core::Id16& unit, std::optional<core::Id16> parent) {
  const core::Id16 node = core::Id16::random(context.random);
  auto key = core::NodeKey::generate(context.random);
  auto block = blocks::empty_folder_block(context.api, key, node, unit);
  if (!block) return std::unexpected(block.error());
  PendingEntry entry;
  entry.meta = folder_meta(name, parent, std::move(extra), context.clock());
  entry.chunk_ids = {*block};
  entry.key = std::make_shared<const core::NodeKey>(std::move(key));
  // The wrap generation stays unset: this key has not been wrapped before, and sign_content wraps
  // it under whatever generation is current by then.
  entry.node_id = node;
  return entry;
}

ClientResult<FolderView> name_unit_root(WriteContext& context, Unlocked& unlocked, std::string_view name,
                                        const core::Id16& unit) {
  FolderApiSource source(context.api);
  auto view = load_folder(source, unlocked, context.io, unit, context.confirm);
  if (!view) return view;
  // A unit that already has a root node is returned as it is and the given name is not applied.
  // That makes it possible to call this again after a creation whose naming step was cut short.
  if (view->root_node) return view;
  // No parent marks this node as the top of the unit.
  auto root = new_folder_entry(context, {}, name, unit, std::nullopt);
  if (!root) return std::unexpected(root.error());
  std::vector<PendingEntry> entries;
  entries.push_back(std::move(*root));
  if (auto committed = commit::commit(context, *view, unlocked, std::move(entries), {}); !committed) {
    return std::unexpected(committed.error());
  }
  // commit leaves the view at the state before the new link, so a fresh load is needed to return
  // one with the root in it.
  return load_folder(source, unlocked, context.io, unit, context.confirm);
}

// The order follows from what each part contains: the ring blob's hash goes into the payload, the
// payload's hash into the change, and the hash of the signed change into the anchor that the
// owner's grant names. Changing an earlier part therefore means rebuilding all that come after it.
ClientResult<FolderView> create_unit_with_id(WriteContext& context, Unlocked& unlocked, std::string_view name,
                                             const core::Id16& unit, bool root) {
  const std::uint64_t created_ms = context.clock();
  auto cert = core::WriterCert::decode(unlocked.secrets.writer_cert);
  if (!cert) return std::unexpected(ClientError::profile_damaged());

  const auto ring = core::FolderKeyRing::create(unit, context.random);
  // Sealing draws on random, so a second call could give other bytes. This one blob is both hashed
  // into the payload and sent in the request.
  core::Bytes ring_blob = ring.seal_ring(context.random);
  auto owner_keys = unlocked.public_keys();
  auto append_key = core::SignedAppendPublicKey::sign(ring, unit, unlocked.user_id, unlocked.account);
  if (!append_key) return std::unexpected(ClientError::from(append_key.error()));

  const core::GenesisPayload payload{owner_keys, std::move(*cert), std::move(*append_key),
                                     core::state::payload_hash(ring_blob)};
  core::Bytes payload_bytes = payload.encode();
  core::Change change;
  change.folder = unit;
  // The chain starts at 1 with no previous link, so prev_hash keeps its initial value. The next
  // link, the one naming the root, is signed by sign_content as 1 + 1 = 2.
  change.seq = 1;
  change.user = unlocked.user_id;
  change.writer = unlocked.writer_id;
  change.kind = core::kChangeGenesis;
  change.generation = 1;
  change.time = created_ms;
  change.payload_hash = core::state::payload_hash(payload_bytes);
  const auto signed_change = core::chain::sign_change(change, unlocked.writer);
  const core::ChainAnchor genesis_anchor{1, core::chain::change_hash(signed_change)};

  auto grant = core::share::grant_folder_key(unlocked.account, unlocked.user_id, owner_keys, unit, ring.current(),
                                             genesis_anchor, created_ms, context.random);
  if (!grant) return std::unexpected(ClientError::from(grant.error()));

  api::NewFolder request;
  request.signed_change = signed_change.encode();
  request.payload = std::move(payload_bytes);
  request.ring_blob = std::move(ring_blob);
  request.owner_grant = grant->encode();
  request.root = root;
  auto created = context.api.create_folder(request);
  if (!created) return std::unexpected(ClientError::from(created.error()));
  // The unit id was chosen by the caller and the head computed here; an answer that differs in id,
  // sequence or hash is refused before anything is written on top of it.
  if (created->folder_id != unit || created->head.seq != genesis_anchor.seq ||
      created->head.hash != genesis_anchor.hash) {
    return std::unexpected(ClientError::integrity(std::string(kUnitMismatch)));
  }
  return name_unit_root(context, unlocked, name, unit);
}

}  // namespace kestrove::client::chain::genesis
