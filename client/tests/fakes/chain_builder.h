// Builds real signed chains of a unit for the client's tests, on top of the core's chain fixture: the genesis,
// content changes with readable (or deliberately damaged) entries, append changes sealed to the append key, and
// membership changes, each kept as a Link with its payload and as the server's ChangeItem.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "kestrove/client/api/folders.h"
#include "kestrove/client/chain/view.h"
#include "kestrove/core/append.h"
#include "kestrove/core/content.h"
#include "kestrove/core/crypto/aead.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/node.h"
#include "kestrove/core/primitives/hpke.h"

#include "fakes/chain_fixture.h"

namespace kestrove::test {

class ChainBuilder {
 public:
  // A genesis whose ring hash names a ring blob the builder keeps, so a server can hand the blob out.
  ChainBuilder() : ring_blob(f.ring.seal_ring(f.random)) {
    f.genesis_step = f.make_genesis([&](core::GenesisPayload& payload) {
      payload.ring_hash = core::state::payload_hash(ring_blob);
    });
    f.state = core::state::genesis(f.genesis_step.change, *f.genesis_step.payload).value();
    keep(f.genesis_step);
  }

  // The owner's grant of generation 1, resting on the genesis.
  core::Bytes owner_grant() {
    return core::share::grant_folder_key(f.owner.secret, f.owner.user, f.owner.keys, f.folder, f.ring.current(),
                                         core::ChainAnchor{1, links.front().hash}, 5000, f.random)
        .value()
        .encode();
  }
  // Adds `member` with `role` through a signed membership change.
  const kestrove::client::chain::Link& join(const TestAccount& member, core::Role role) {
    f.trust(member);
    return membership(f.add_member(member, role));
  }

  static client::api::MemberInfo member_info(const TestAccount& account, std::string role,
                                             const TestDevice* device = nullptr) {
    client::api::MemberInfo info;
    info.user_id = account.user;
    info.role = std::move(role);
    info.account_public_keys = account.keys.encode();
    if (device != nullptr) {
      info.devices.push_back(client::api::DeviceInfo{device->writer, device->cert.encode(), true, false});
    }
    return info;
  }

  // The server's record of the unit at its current head, with the owner listed.
  client::api::FolderInfo info() {
    client::api::FolderInfo out;
    out.folder_id = f.folder;
    out.owner_id = f.owner.user;
    out.role = "owner";
    const auto& last = links.back();
    out.head = client::api::HeadJson{last.seq, core::Bytes(last.hash.begin(), last.hash.end())};
    out.generation = f.state.generation;
    out.ring_blob = ring_blob;
    out.members.push_back(member_info(f.owner, "owner", &f.owner_device));
    return out;
  }

  static core::Id16 node(std::uint8_t n) { return id(0x10, n); }

  static core::NodeMeta folder_meta(std::string name, std::optional<core::Id16> parent) {
    core::NodeMeta meta;
    meta.kind = core::NodeMeta::kKindFolder;
    meta.name = std::move(name);
    meta.parent_id = parent;
    return meta;
  }
  static core::NodeMeta file_meta(std::string name, std::optional<core::Id16> parent, std::uint8_t block = 1) {
    core::NodeMeta meta;
    meta.kind = core::NodeMeta::kKindFile;
    meta.name = std::move(name);
    meta.parent_id = parent;
    meta.chunk_size = 1 << 22;
    core::BlockId id{};
    id[0] = block;
    meta.chunks.push_back(core::ChunkEntry{id, 0});
    return meta;
  }
  static std::vector<core::BlockId> blocks_of(const core::NodeMeta& meta) {
    std::vector<core::BlockId> out;
    for (const auto& chunk : meta.chunks) out.push_back(chunk.block_id);
    if (out.empty()) out.push_back(core::BlockId{});  // a folder entry names one block id all the same
    return out;
  }

  // The seq the next link gets.
  std::uint64_t next_seq() const { return f.state.anchor_seq + 1; }

  // An entry of the next content change, its key wrapped under the ring's current key.
  core::ContentEntry entry(const core::Id16& id, const core::NodeMeta& meta) {
    const auto seq = next_seq();
    auto key = core::NodeKey::generate(f.random);
    core::ContentEntry out;
    out.node_id = id;
    out.seq = seq;
    out.wrapped_node_key = core::node::wrap_node_key(key.key.view(), f.ring.current(), f.folder, id, f.random);
    out.meta_blob = core::node::seal_node_meta(meta, key, f.folder, id, seq, f.random).value();
    out.chunk_ids = blocks_of(meta);
    return out;
  }

  // An entry of the next append change, its key sealed to the current append key as a writer without the ring
  // would seal it.
  core::ContentEntry appended_entry(const core::Id16& id, const core::NodeMeta& meta) {
    const auto seq = next_seq();
    auto key = core::NodeKey::generate(f.random);
    core::ContentEntry out;
    out.node_id = id;
    out.seq = seq;
    out.wrapped_node_key = sealed_to_append_key(id, key.key.view());
    out.meta_blob = core::node::seal_node_meta(meta, key, f.folder, id, seq, f.random).value();
    out.chunk_ids = blocks_of(meta);
    return out;
  }

  // Signs, applies and keeps a content change.
  const kestrove::client::chain::Link& content(std::vector<core::ContentEntry> entries,
                                               std::vector<core::Id16> trashed = {}, bool send_payload = true) {
    core::ContentPayload payload{std::move(entries), std::move(trashed)};
    return keep(f.next(f.owner_device, core::kChangeContent, payload.encode(), timed()), send_payload);
  }
  // A content change with raw payload bytes (which the chain rules accept as long as the hash fits).
  const kestrove::client::chain::Link& content_bytes(core::Bytes payload) {
    return keep(f.next(f.owner_device, core::kChangeContent, std::move(payload)));
  }
  const kestrove::client::chain::Link& append(std::vector<core::ContentEntry> entries) {
    return keep(f.next(f.owner_device, core::kChangeAppend, append_payload(entries), timed()));
  }
  const kestrove::client::chain::Link& membership(const core::MembershipPayload& payload) {
    return keep(f.next(f.owner_device, payload));
  }

  // The server's view of links [from, to] (1-based seqs, inclusive).
  std::vector<client::api::ChangeItem> items(std::uint64_t from, std::uint64_t to) const {
    std::vector<client::api::ChangeItem> out;
    for (std::uint64_t seq = from; seq <= to && seq <= links.size(); ++seq) {
      const auto& link = links[seq - 1];
      out.push_back(client::api::ChangeItem{seq, core::Bytes(link.hash.begin(), link.hash.end()),
                                            link.change.encode(), link.payload});
    }
    return out;
  }

  static core::Bytes append_payload(const std::vector<core::ContentEntry>& entries) {
    core::Encoder out(core::labels::kAppendPayload);
    core::content::encode_entries(out, entries);
    return std::move(out).finish();
  }

  ChainFixture f;
  core::Bytes ring_blob;
  std::vector<kestrove::client::chain::Link> links;
  // The time of the content and append changes signed from now on; none: the fixture's.
  std::optional<std::uint64_t> time;

 private:
  std::function<void(core::Change&)> timed() const {
    if (!time) return {};
    return [at = *time](core::Change& change) { change.time = at; };
  }

  const kestrove::client::chain::Link& keep(const Step& step, bool send_payload = true) {
    if (step.change.change.seq != 1) f.commit(step);
    links.push_back(kestrove::client::chain::Link{send_payload ? step.payload : std::nullopt, step.change,
                                                  step.change.change.seq, core::chain::change_hash(step.change)});
    return links.back();
  }

  core::Bytes sealed_to_append_key(const core::Id16& id, core::ByteView plaintext) {
    const std::uint32_t generation = f.ring.generation();
    core::Bytes out = {0x01, 0x03, 0, 0, 0, 0};
    core::store_u32_be(out.data() + 2, generation);
    core::SecretKey32 ephemeral;
    ephemeral.fill()[0] = 0x77;
    ephemeral.fill()[1] = id.bytes[15];
    auto context = core::hpke::setup_base_sender(f.ring.append_of(generation)->public_key,
                                                 core::as_bytes(core::labels::kAppendNodeKey), ephemeral)
                       .value();
    const core::Bytes aad = core::primitives::prefixed_aad(out, core::append::appended_node_key_aad(f.folder, id));
    out.insert(out.end(), context.enc.begin(), context.enc.end());
    core::Bytes ciphertext(plaintext.size() + core::crypto::kAeadTagSize);
    core::crypto::chacha20poly1305_encrypt(context.key, context.base_nonce, aad, plaintext, ciphertext);
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return out;
  }
};

}  // namespace kestrove::test
