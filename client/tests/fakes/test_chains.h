// Builds a unit's signed change chain for client tests and benchmarks, with real keys: accounts with their
// account secrets, devices with writer certificates, the folder key ring with its sealed blob and the owner's
// grant, the genesis, content changes (files and folders with wrapped node keys and sealed metadata), append
// changes (node keys sealed to the append key, as a writer without the ring makes them) and membership changes
// (add and remove a member, rotate the key, admit and revoke a writer, hand over ownership).
//
// The builder signs what it is told; it does not replay its own chain (replay() does, for a test that wants
// the state). It tracks only what the next link needs: the anchor, the key generation, the members and roles.
// Keys come from a seeded source, so a seed gives the same chain every run.
//
// Header-only, so the benchmarks can use it without the test library. Nothing here uses gtest: a step that
// cannot be built is a fault of the test and stops the program with a message (core::fatal).
// One builder per test; not for sharing between threads.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kestrove/core/account.h"
#include "kestrove/core/append.h"
#include "kestrove/core/chain.h"
#include "kestrove/core/chunk.h"
#include "kestrove/core/content.h"
#include "kestrove/core/crypto/aead.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/fatal.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/genesis.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/membership.h"
#include "kestrove/core/node.h"
#include "kestrove/core/primitives/hpke.h"
#include "kestrove/core/primitives/seal.h"
#include "kestrove/core/share.h"
#include "kestrove/core/state.h"
#include "kestrove/core/writer.h"

namespace kestrove::test {

// A replayable random source with a period no test reaches: BLAKE3 of (seed, block counter), 32 bytes a block.
class SeededRandom final : public core::RandomSource {
 public:
  explicit SeededRandom(std::uint64_t seed) : seed_(seed) {}
  // Another source, drawn from this one: a copy of a builder must not repeat the original's keys and ids.
  SeededRandom split() {
    std::uint8_t raw[8];
    fill(raw);
    std::uint64_t seed = 0;
    for (const auto byte : raw) seed = (seed << 8) | byte;
    return SeededRandom(seed);
  }
  void fill(std::span<std::uint8_t> out) override {
    for (auto& byte : out) {
      if (used_ == block_.size()) refill();
      byte = block_[used_++];
    }
  }

 private:
  void refill() {
    std::uint8_t input[16];
    core::store_u64_be(input, seed_);
    core::store_u64_be(input + 8, counter_++);
    block_ = core::crypto::blake3(input);
    used_ = 0;
  }

  std::uint64_t seed_;
  std::uint64_t counter_ = 0;
  std::array<std::uint8_t, 32> block_{};
  std::size_t used_ = 32;
};

struct ChainAccount {
  core::Id16 user;
  std::string email;
  core::AccountSecret secret;
  core::AccountPublicKeys keys;
};

struct ChainDevice {
  core::Id16 user;
  core::Id16 writer;
  core::WriterSecret secret;
  core::WriterCert cert;
};

// One link as the server stores and serves it.
struct BuiltLink {
  std::uint64_t seq = 0;
  core::ChangeHash hash{};
  core::SignedChange change;
  core::Bytes signed_change;  // change.encode()
  std::optional<core::Bytes> payload;
};

// One new version of one node, as a content or append entry carries it.
struct NodeSpec {
  core::Id16 node;
  std::string name;
  std::optional<core::Id16> parent;
  std::uint8_t kind = core::NodeMeta::kKindFile;
  // A file's content; it becomes one chunk (empty: the one chunk of length 0). Folders have none.
  core::Bytes content;
  std::uint64_t modified_ms = 1'700'000'000'000;
  core::Bytes extra;
  // Seal the metadata for another seq than the carrying link's, so the version does not open.
  bool unreadable = false;
};

class TestChain {
 public:
  // The owner account (e-mail `owner_email`) with one device, a fresh ring and the genesis link.
  explicit TestChain(std::uint64_t seed = 1, std::string owner_email = "eigenaar@example.test")
      : random_(seed),
        folder_(core::Id16::random(random_)),
        owner_(make_account(std::move(owner_email))),
        owner_device_(make_device(owner_)),
        ring_(core::FolderKeyRing::create(folder_, random_)) {
    ring_blob_ = ring_.seal_ring(random_);
    core::GenesisPayload payload{owner_.keys, owner_device_.cert, signed_append_key(),
                                 core::state::payload_hash(ring_blob_)};
    members_[owner_.user] = core::Role::Owner;
    push(owner_device_, core::kChangeGenesis, payload.encode(), {});
    owner_grant_ = grant(owner_, owner_).encode();
  }

  // Accounts and devices. An account is no member until add_member; a device signs only once the chain admits
  // it (the owner's first device by the genesis, others by add_writer).
  ChainAccount make_account(std::string email) {
    auto secret = core::AccountSecret::generate(random_);
    const auto user = core::Id16::random(random_);
    auto keys = secret.public_keys(user);
    accounts_.push_back(std::make_unique<ChainAccount>(ChainAccount{user, std::move(email), secret.clone(), keys}));
    return ChainAccount{user, accounts_.back()->email, std::move(secret), std::move(keys)};
  }
  ChainDevice make_device(const ChainAccount& of, core::WriterScope scope = core::WriterScope::Full,
                          core::WriterKind kind = core::WriterKind::Device) {
    const auto writer = core::Id16::random(random_);
    auto secret = core::WriterSecret::generate(random_);
    const std::optional<core::Id16> app_folder =
        kind == core::WriterKind::AppKey ? std::optional<core::Id16>(folder_) : std::nullopt;
    auto cert = core::WriterCert::issue(of.secret, of.user, writer, kind, scope, app_folder, secret.public_key(), 1000);
    if (!cert) core::fatal("test chain: certificate refused");
    devices_.push_back({of.user, cert->encode()});
    return ChainDevice{of.user, writer, std::move(secret), std::move(*cert)};
  }

  const core::Id16& folder() const { return folder_; }
  const ChainAccount& owner() const { return owner_; }
  const ChainDevice& owner_device() const { return owner_device_; }
  const std::vector<BuiltLink>& links() const { return links_; }
  const BuiltLink& head() const { return links_.back(); }
  core::ChainAnchor anchor() const { return core::ChainAnchor{head().seq, head().hash}; }
  std::uint32_t generation() const { return ring_.generation(); }
  const core::FolderKeyRing& ring() const { return ring_; }
  // The sealed ring that the chain's latest ring hash names.
  const core::Bytes& ring_blob() const { return ring_blob_; }
  // The founder's grant of generation 1, resting on the genesis.
  const core::Bytes& owner_grant() const { return owner_grant_; }
  const std::map<core::Id16, core::Role>& members() const { return members_; }
  // Every account made, with its public keys; and every device certificate, by account.
  std::vector<std::pair<const ChainAccount*, std::vector<core::Bytes>>> accounts() const {
    std::vector<std::pair<const ChainAccount*, std::vector<core::Bytes>>> out;
    for (const auto& account : accounts_) {
      std::vector<core::Bytes> certs;
      for (const auto& [user, cert] : devices_) {
        if (user == account->user) certs.push_back(cert);
      }
      out.emplace_back(account.get(), std::move(certs));
    }
    return out;
  }
  core::KeysOf keys_of() const {
    std::map<core::Id16, core::AccountPublicKeys> keys;
    for (const auto& account : accounts_) keys.emplace(account->user, account->keys);
    return [keys = std::move(keys)](const core::Id16& user) -> std::optional<core::AccountPublicKeys> {
      const auto found = keys.find(user);
      if (found == keys.end()) return std::nullopt;
      return found->second;
    };
  }
  core::RandomSource& random() { return random_; }
  // The sealed blocks the content names, by id, for a test that puts them on the server.
  const std::map<core::BlockId, core::Bytes>& blocks() const { return blocks_; }

  // Content. A new node id for a file or folder of this unit.
  core::Id16 new_node() { return core::Id16::random(random_); }

  // A content change (kind 1) with these versions and trashed nodes, signed by `by`.
  const BuiltLink& add_content(const ChainDevice& by, const std::vector<NodeSpec>& versions,
                               const std::vector<core::Id16>& trashed = {}) {
    const std::uint64_t seq = head().seq + 1;
    core::ContentPayload payload;
    for (const auto& wanted : versions) payload.entries.push_back(entry(wanted, seq, Wrap::Ring));
    payload.trashed = trashed;
    return push(by, core::kChangeContent, payload.encode(), {});
  }
  const BuiltLink& add_file(const ChainDevice& by, const core::Id16& node, std::string name,
                            std::optional<core::Id16> parent = std::nullopt, core::Bytes content = {}) {
    return add_content(by, {NodeSpec{.node = node, .name = std::move(name), .parent = parent,
                                     .content = std::move(content)}});
  }
  const BuiltLink& add_folder_node(const ChainDevice& by, const core::Id16& node, std::string name,
                                   std::optional<core::Id16> parent = std::nullopt) {
    return add_content(by, {NodeSpec{.node = node, .name = std::move(name), .parent = parent,
                                     .kind = core::NodeMeta::kKindFolder}});
  }
  // `count` content changes, each a new version of the one file `node` ("bestand.txt" under `parent`). The
  // node key is made once, so a long run costs a signature, a wrap and a seal per link.
  void add_versions(const ChainDevice& by, const core::Id16& node, std::size_t count,
                    std::optional<core::Id16> parent = std::nullopt) {
    links_.reserve(links_.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
      add_file(by, node, "bestand.txt", parent, core::Bytes{static_cast<std::uint8_t>(i), 1, 2});
    }
  }

  // An append change (kind 9): node keys sealed to the current append key, metadata under them.
  const BuiltLink& add_append(const ChainDevice& by, const std::vector<NodeSpec>& versions) {
    const std::uint64_t seq = head().seq + 1;
    std::vector<core::ContentEntry> entries;
    for (const auto& wanted : versions) entries.push_back(entry(wanted, seq, Wrap::Append));
    core::Encoder out(core::labels::kAppendPayload, 0);
    core::content::encode_entries(out, entries);
    return push(by, core::kChangeAppend, std::move(out).finish(), {});
  }

  // A content change without its payload: the server holds the signed change only.
  const BuiltLink& add_content_without_payload(const ChainDevice& by, const std::vector<NodeSpec>& versions) {
    const BuiltLink& link = add_content(by, versions);
    links_.back().payload.reset();
    return link;
  }

  // Membership, signed by the owner's device unless `by` is given. A new member's grant comes from the account
  // that signs the addition (after a transfer of ownership, the new owner).
  const BuiltLink& add_member(const ChainAccount& member, core::Role role, const ChainDevice* by = nullptr) {
    core::MembershipPayload payload{core::MembershipPayload::AddMember{
        member.user, role, grant(member, by ? account_of(by->user) : owner_),
        core::state::account_keys_hash(member.keys)}};
    members_[member.user] = role;
    return push_membership(by, payload);
  }
  const BuiltLink& remove_member(const ChainAccount& member, const ChainDevice* by = nullptr) {
    members_.erase(member.user);
    return push_membership(by, core::MembershipPayload{core::MembershipPayload::RemoveMember{member.user}});
  }
  // A new key generation, granted to every member (or only to `recipients`), with a new ring blob.
  const BuiltLink& rotate(std::optional<std::vector<const ChainAccount*>> recipients = std::nullopt) {
    if (!ring_.rotate(random_)) core::fatal("test chain: ring rotation refused");
    core::MembershipPayload::Rotate rotation;
    rotation.generation = ring_.generation();
    std::vector<const ChainAccount*> to;
    if (recipients) {
      to = *recipients;
    } else {
      for (const auto& account : accounts_) {
        if (members_.contains(account->user)) to.push_back(account.get());
      }
    }
    for (const auto* account : to) rotation.grants.push_back(grant(*account, owner_));
    rotation.append_key = signed_append_key();
    ring_blob_ = ring_.seal_ring(random_);
    rotation.ring_hash = core::state::payload_hash(ring_blob_);
    // The rotation itself is signed in the generation it ends.
    const BuiltLink& link = push_membership(nullptr, core::MembershipPayload{std::move(rotation)});
    generation_ = ring_.generation();
    return link;
  }
  // Admits `device`: signed by the owner's device, or by the new device itself (self-registration) when `by`
  // is that device.
  const BuiltLink& add_writer(const ChainDevice& device, const ChainDevice* by = nullptr) {
    return push_membership(by, core::MembershipPayload{core::MembershipPayload::AddWriter{device.cert}});
  }
  const BuiltLink& revoke_writer(const ChainDevice& device, const ChainDevice* by = nullptr) {
    return push_membership(by,
                           core::MembershipPayload{core::MembershipPayload::RevokeWriter{device.user, device.writer}});
  }
  const BuiltLink& transfer_owner(const ChainAccount& to, const ChainDevice* by = nullptr) {
    return push_membership(by, core::MembershipPayload{core::MembershipPayload::TransferOwner{to.user}});
  }

  // Any change after the head, with `tweak` applied before signing (a wrong seq, generation, kind …).
  const BuiltLink& add_raw(const ChainDevice& by, std::uint8_t kind, std::optional<core::Bytes> payload,
                           const std::function<void(core::Change&)>& tweak = {}) {
    return push(by, kind, std::move(payload), tweak);
  }

  // A second chain that shares this one's links up to `seq` and continues from there: the builder of a fork.
  // Keys, ring and members are those of this chain at its head (a fork of membership changes is built by
  // copying before them).
  TestChain fork_at(std::uint64_t seq) {
    if (seq == 0 || seq > links_.size()) core::fatal("test chain: fork past the head");
    TestChain copy = clone();
    copy.links_.resize(seq);
    return copy;
  }

  // A head of this chain (or any anchor) signed by `device`.
  core::Bytes signed_head(const ChainDevice& device, const core::ChainAnchor& anchor, std::uint64_t time = 7000) const {
    return core::chain::sign_head(folder_, anchor, device.user, device.writer, time, device.secret).encode();
  }

  // The chain's state by the core's replay, with the keys of every account made here.
  core::CryptoResult<core::FolderState> replay() const {
    auto state = core::state::genesis(links_.front().change, *links_.front().payload);
    if (!state) return state;
    std::vector<core::ChainLink> rest;
    rest.reserve(links_.size() - 1);
    for (std::size_t i = 1; i < links_.size(); ++i) rest.push_back({links_[i].change, links_[i].payload});
    return core::state::replay(std::move(*state), rest, keys_of());
  }

  // A grant of the current key to `to`, signed by `by`, resting on the head.
  core::ShareGrant grant(const ChainAccount& to, const ChainAccount& by) {
    auto made = core::share::grant_folder_key(by.secret, by.user, to.keys, folder_, ring_.current(), anchor(), 5000,
                                              random_);
    if (!made) core::fatal("test chain: grant refused");
    return std::move(*made);
  }

 private:
  enum class Wrap : bool { Ring, Append };

  TestChain clone() {
    TestChain copy(Cloned{}, random_.split(), folder_, owner_, owner_device_, ring_);
    copy.ring_blob_ = ring_blob_;
    copy.owner_grant_ = owner_grant_;
    copy.links_ = links_;
    copy.members_ = members_;
    copy.generation_ = generation_;
    for (const auto& account : accounts_) {
      copy.accounts_.push_back(std::make_unique<ChainAccount>(
          ChainAccount{account->user, account->email, account->secret.clone(), account->keys}));
    }
    copy.devices_ = devices_;
    copy.node_keys_ = node_keys_clone();
    copy.blocks_ = blocks_;
    return copy;
  }
  struct Cloned {};
  TestChain(Cloned, const SeededRandom& random, const core::Id16& folder, const ChainAccount& owner,
            const ChainDevice& device, const core::FolderKeyRing& ring)
      : random_(random),
        folder_(folder),
        owner_{owner.user, owner.email, owner.secret.clone(), owner.keys},
        owner_device_{device.user, device.writer, device.secret.clone(), device.cert},
        ring_(reopen(ring)) {}

  static core::FolderKeyRing reopen(const core::FolderKeyRing& ring) {
    SeededRandom scratch(0);
    auto opened = core::FolderKeyRing::open_ring(ring.folder_id(), ring.current().clone(), ring.seal_ring(scratch));
    if (!opened) core::fatal("test chain: ring copy refused");
    return std::move(*opened);
  }

  std::map<core::Id16, std::shared_ptr<core::NodeKey>> node_keys_clone() const { return node_keys_; }

  const ChainAccount& account_of(const core::Id16& user) const {
    for (const auto& account : accounts_) {
      if (account->user == user) return *account;
    }
    core::fatal("test chain: no such account");
  }

  core::SignedAppendPublicKey signed_append_key() {
    auto key = core::SignedAppendPublicKey::sign(ring_, folder_, owner_.user, owner_.secret);
    if (!key) core::fatal("test chain: append key refused");
    return std::move(*key);
  }

  // One node's node key, made on first use and kept, as a writer keeps a node's key across versions.
  const core::NodeKey& node_key(const core::Id16& node) {
    auto& key = node_keys_[node];
    if (!key) key = std::make_shared<core::NodeKey>(core::NodeKey::generate(random_));
    return *key;
  }

  core::ContentEntry entry(const NodeSpec& wanted, std::uint64_t seq, Wrap wrap) {
    const core::NodeKey& key = node_key(wanted.node);
    core::NodeMeta meta;
    meta.kind = wanted.kind;
    meta.name = wanted.name;
    meta.parent_id = wanted.parent;
    meta.modified_ms = wanted.modified_ms;
    meta.extra = wanted.extra;
    core::ContentEntry out;
    out.node_id = wanted.node;
    out.seq = seq;
    // A file's content is one chunk; a folder entry names the empty block sealed under its key, outside its
    // (empty) chunk list.
    const bool file = wanted.kind == core::NodeMeta::kKindFile;
    auto sealed = core::chunk::encrypt_chunk(key.key, wanted.node, file ? core::ByteView(wanted.content) : core::ByteView{});
    if (!sealed) core::fatal("test chain: chunk refused");
    out.chunk_ids.push_back(sealed->block_id);
    if (file) {
      meta.size = wanted.content.size();
      meta.chunk_size = 4 * 1024 * 1024;
      meta.content_hash = core::crypto::blake3(wanted.content);
      meta.chunks.push_back(core::ChunkEntry{sealed->block_id, static_cast<std::uint32_t>(wanted.content.size())});
    } else {
      meta.content_hash = core::crypto::blake3(core::ByteView{});
    }
    blocks_[sealed->block_id] = std::move(sealed->sealed);
    out.wrapped_node_key = wrap == Wrap::Ring ? core::node::wrap_node_key(key.key.view(), ring_.current(), folder_,
                                                                         wanted.node, random_)
                                              : appended_node_key(key, wanted.node);
    auto blob = core::node::seal_node_meta(meta, key, folder_, wanted.node, wanted.unreadable ? seq + 1 : seq, random_);
    if (!blob) core::fatal("test chain: metadata refused");
    out.meta_blob = std::move(*blob);
    return out;
  }

  // A kind-3 envelope of the node key to the current append public key, as a writer without the ring seals it.
  core::Bytes appended_node_key(const core::NodeKey& key, const core::Id16& node) {
    core::Bytes out = {core::primitives::kEnvelopeVersion, core::primitives::kKindHpkeGen, 0, 0, 0, 0};
    core::store_u32_be(out.data() + 2, ring_.generation());
    core::SecretKey32 ephemeral;
    random_.fill(ephemeral.fill());
    auto sender = core::hpke::setup_base_sender(ring_.current_append().public_key,
                                                core::as_bytes(core::labels::kAppendNodeKey), ephemeral);
    if (!sender) core::fatal("test chain: append sealing refused");
    const core::Bytes aad =
        core::primitives::prefixed_aad(out, core::append::appended_node_key_aad(folder_, node));
    out.insert(out.end(), sender->enc.begin(), sender->enc.end());
    core::Bytes ciphertext(32 + core::crypto::kAeadTagSize);
    core::crypto::chacha20poly1305_encrypt(sender->key, sender->base_nonce, aad, key.key.view(), ciphertext);
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
    return out;
  }

  const BuiltLink& push_membership(const ChainDevice* by, const core::MembershipPayload& payload) {
    return push(by ? *by : owner_device_, payload.tag(), payload.encode(), {});
  }

  const BuiltLink& push(const ChainDevice& by, std::uint8_t kind, std::optional<core::Bytes> payload,
                        const std::function<void(core::Change&)>& tweak) {
    core::Change change;
    change.folder = folder_;
    change.seq = links_.empty() ? 1 : links_.back().seq + 1;
    if (!links_.empty()) change.prev_hash = links_.back().hash;
    change.user = by.user;
    change.writer = by.writer;
    change.kind = kind;
    change.generation = generation_;
    change.time = 1'700'000'000'000 + change.seq;
    change.payload_hash = core::state::payload_hash(payload ? core::ByteView(*payload) : core::ByteView{});
    if (tweak) tweak(change);
    BuiltLink link;
    link.change = core::chain::sign_change(change, by.secret);
    link.signed_change = link.change.encode();
    link.hash = core::chain::change_hash(link.change);
    link.seq = change.seq;
    link.payload = std::move(payload);
    links_.push_back(std::move(link));
    return links_.back();
  }

  SeededRandom random_;
  core::Id16 folder_;
  std::vector<std::unique_ptr<ChainAccount>> accounts_;  // stable addresses: accounts() hands out pointers
  std::vector<std::pair<core::Id16, core::Bytes>> devices_;
  ChainAccount owner_;
  ChainDevice owner_device_;
  core::FolderKeyRing ring_;
  core::Bytes ring_blob_;
  core::Bytes owner_grant_;
  std::vector<BuiltLink> links_;
  std::map<core::Id16, core::Role> members_;
  std::uint32_t generation_ = 1;
  std::map<core::Id16, std::shared_ptr<core::NodeKey>> node_keys_;
  std::map<core::BlockId, core::Bytes> blocks_;
};

}  // namespace kestrove::test
