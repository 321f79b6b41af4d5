/*
 * Replays a folder's chain into a state and checks what the server claims about that chain. The
 * genesis link gives the first state, and replay_from applies the following links one by one,
 * looking up authors' keys in the table it is given. Signed heads from other writers are then
 * compared with the known link hashes, so that two people who were shown different histories can
 * notice it. Failures come back as integrity, rollback or fork errors with a message for the user.
 */
#include "kestrove/client/chain/verify.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "kestrove/core/chain.h"
#include "kestrove/core/writer.h"

namespace kestrove::client::chain {
namespace {

ClientError chain_broken(const core::CryptoError& error) {
  return ClientError::integrity("De keten van deze map klopt niet (" + error.message() + "); er is niets gewijzigd.");
}

// The returned function refers to the map without copying it, so the map must outlive each use. An
// unknown user gives an empty result.
core::KeysOf lookup_in(const MemberKeys& member_keys) {
  return [&member_keys](const core::Id16& user) -> std::optional<core::AccountPublicKeys> {
    const auto found = member_keys.find(user);
    if (found == member_keys.end()) return std::nullopt;
    return found->second;
  };
}

// The key that verifies heads of (user, writer): the chain's own record, else a certificate the server lists
// for the member that verifies under the member's keys.
std::optional<core::crypto::Ed25519PublicKey> head_key(const core::FolderState& state, const api::FolderInfo& info,
                                                       const MemberKeys& member_keys, const core::Id16& user,
                                                       const core::Id16& writer) {
  // A writer recorded in the chain settles the matter; the server's device list is consulted just
  // for writers the state does not hold.
  const auto recorded = state.writers.find(core::WriterId{user, writer});
  if (recorded != state.writers.end()) return recorded->second.ed25519;
  const auto keys = member_keys.find(user);
  if (keys == member_keys.end()) return std::nullopt;
  const auto member = std::ranges::find(info.members, user, &api::MemberInfo::user_id);
  if (member == info.members.end()) return std::nullopt;
  const auto device = std::ranges::find(member->devices, writer, &api::DeviceInfo::writer_id);
  if (device == member->devices.end()) return std::nullopt;
  auto cert = core::WriterCert::decode(device->writer_cert);
  // The certificate must name the same user and writer as the head entry and verify under the
  // member's keys. Without the id checks, a valid certificate for another device could lend its
  // key to this one.
  if (!cert || cert->user != user || cert->writer != writer || !cert->verify(keys->second)) return std::nullopt;
  return cert->public_key;
}

}  // namespace

std::string rollback_message(std::uint64_t seq) {
  return std::string(kRollbackPrefix) + " (kop " + std::to_string(seq) +
         " ontbreekt of verschilt). Dit kan knoeien zijn; er is niets gewijzigd.";
}

std::string fork_message(const core::Id16& user) {
  return std::string(kForkPrefix) + user.to_uuid_text() + " past niet op deze keten.";
}

ClientError rollback_error(std::uint64_t seq) { return ClientError::rollback(rollback_message(seq)); }

ClientError fork_error(const core::Id16& user) { return ClientError::fork(fork_message(user), user); }

// Rejects an implausible sequence number; a value equal to the bound is still accepted.
ClientResult<void> check_chain_bound(std::uint64_t head_seq) {
  if (head_seq > kChainBound) {
    return std::unexpected(
        ClientError::integrity("De server noemt een onwaarschijnlijk lange keten; er is niets gewijzigd."));
  }
  return {};
}

// Ties the head the server names to the last link it delivered. A null pointer, meaning no links,
// fails with the same error as a differing hash, whereas a hash that is not 32 bytes long gets its
// own message.
ClientResult<void> check_unit_head(const api::FolderInfo& info, const Link* last) {
  if (info.head.hash.size() != 32) return std::unexpected(ClientError::integrity(std::string(api::kInvalidHead)));
  if (last == nullptr || !std::ranges::equal(last->hash, info.head.hash)) {
    return std::unexpected(
        ClientError::integrity("De kop die de server noemt past niet bij zijn keten; er is niets gewijzigd."));
  }
  return {};
}

// A null pointer stands for an empty chain. Missing and unreadable payloads are told apart in the
// message, and nothing is verified here beyond decoding.
ClientResult<core::GenesisPayload> read_genesis(const Link* first) {
  if (first == nullptr) return std::unexpected(ClientError::integrity("De server gaf een lege keten voor deze map."));
  if (!first->payload) return std::unexpected(ClientError::integrity("De genesis van deze map mist haar payload."));
  auto payload = core::GenesisPayload::decode(*first->payload);
  if (!payload) return std::unexpected(ClientError::integrity("De genesis van deze map is onleesbaar."));
  return std::move(*payload);
}

ClientResult<core::FolderState> replay_genesis(const Link& genesis) {
  // A missing payload is passed on as an empty view, leaving the verdict to the genesis check.
  const core::ByteView payload = genesis.payload ? core::ByteView(*genesis.payload) : core::ByteView{};
  auto state = core::state::genesis(genesis.change, payload);
  if (!state) return std::unexpected(chain_broken(state.error()));
  return std::move(*state);
}

// Each link is applied to the state its predecessor produced, so the links must be in chain order
// and continue from the given state. The first failure returns an error and no partial state.
ClientResult<core::FolderState> replay_from(core::FolderState state, std::span<const Link> links,
                                            const MemberKeys& member_keys) {
  const auto keys_of = lookup_in(member_keys);
  for (const auto& link : links) {
    // The optional keeps an absent payload distinct from one that is present but empty.
    std::optional<core::ByteView> payload;
    if (link.payload) payload = core::ByteView(*link.payload);
    auto applied = core::state::apply(state, link.change, payload, keys_of);
    if (!applied) return std::unexpected(chain_broken(applied.error()));
    state = std::move(applied->state);
  }
  return state;
}

// Only a head with a verified signature can raise a fork error. Entries that cannot be decoded,
// disagree with their own ids or have no known key are skipped silently; a bad signature is
// reported and then ignored, so a forged head cannot block the folder.
ClientResult<void> check_heads_with(std::span<const api::HeadEntry> heads, const LinkHashes& hashes,
                                    std::uint64_t last_seq, const core::FolderState& state,
                                    const api::FolderInfo& info, const MemberKeys& member_keys, Io& io) {
  for (const auto& entry : heads) {
    auto head = core::SignedHead::decode(entry.signed_head);
    if (!head) continue;
    if (head->folder != state.folder_id || head->user != entry.user_id || head->writer != entry.writer_id) continue;
    const auto key = head_key(state, info, member_keys, entry.user_id, entry.writer_id);
    if (!key) continue;
    if (!head->verify(*key)) {
      io.err("Een kop van " + entry.user_id.to_uuid_text() + " heeft een ongeldige handtekening en is genegeerd.");
      continue;
    }
    if (head->seq == 0) continue;
    const auto known = hashes.find(head->seq);
    // With last_seq 10 and a hash known for 8, a head at 8 must match that hash. A head at 5
    // without a known hash is accepted, and one at 12 without a known hash is a fork.
    const bool fits = known != hashes.end() ? known->second == head->hash : head->seq <= last_seq;
    if (!fits) return std::unexpected(fork_error(entry.user_id));
  }
  return {};
}

// Adds to facts the caller keeps. Each link contributes its author, even without a readable
// payload; new owners are appended in link order, so a later transfer comes after an earlier one.
void add_chain_facts(ChainFacts& facts, std::span<const Link> links) {
  for (const auto& link : links) {
    facts.authors.insert(link.change.change.user);
    if (link.change.change.kind != 5 || !link.payload) continue;
    auto payload = core::MembershipPayload::decode(*link.payload);
    if (!payload) continue;
    if (const auto* transfer = std::get_if<core::MembershipPayload::TransferOwner>(&payload->action)) {
      facts.owners.push_back(transfer->new_owner);
    }
  }
}

}  // namespace kestrove::client::chain
