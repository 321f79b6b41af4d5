/*
 * Folds a folder's chain of signed changes into its current state: members, writers, key
 * generation and the anchor, which is the sequence number and hash of the last accepted change.
 * genesis builds the first state from change 1; apply and replay then send later changes through
 * advance, which checks chain position, signature, membership, generation and permission before it
 * acts on them. A writer the state doesn't know goes to self_register instead. The anchor moves
 * last, and the next change must name it, so changes have to arrive in order without gaps.
 */
#include "kestrove/core/state.h"

#include <algorithm>
#include <limits>

#include "kestrove/core/crypto/blake3.h"

namespace kestrove::core::state {
namespace {

constexpr std::uint8_t kKindGenesis = 0;
constexpr std::uint8_t kKindContent = 1;
constexpr std::uint8_t kKindAddWriter = 6;
constexpr std::uint8_t kKindAppend = 9;
constexpr std::uint8_t kStateFullScope = 1;

// Bit r set: role r (or scope r) may sign the kind.
struct Permission {
  std::uint8_t roles = 0;
  std::uint8_t scopes = 0;
};

constexpr std::uint8_t bit(std::uint8_t n) { return static_cast<std::uint8_t>(1u << n); }
constexpr std::uint8_t kOwnerOnly = bit(1);
constexpr std::uint8_t kOwnerEditor = bit(1) | bit(2);

// The permission table, by change kind. Kind 0 is genesis; kinds past 9 admit nobody.
Permission permission(std::uint8_t kind) {
  // Worked through for kind 1: the roles are bits 1 and 2, so the set is 6; role 2 gives 6 & 4 and
  // passes, role 3 gives 6 & 8 and is refused.
  switch (kind) {
    case 1:
      return {kOwnerEditor, static_cast<std::uint8_t>(bit(1) | bit(2))};
    case 2:
    case 3:
    case 4:
    case 5:
    case 8:
      return {kOwnerOnly, bit(1)};
    case 6:
    case 7:
      return {kOwnerEditor, bit(1)};
    case 9:
      // The only row with scope 3. Scope 4, which WriterCert::decode accepts, is in no row, so
      // advance takes no change from such a writer.
      return {kOwnerEditor, static_cast<std::uint8_t>(bit(1) | bit(2) | bit(3))};
    default:
      return {};
  }
}

// Eight bits hold values 0 to 7; the bound also keeps a large value from shifting past the width
// of the integer.
bool allows(std::uint8_t set, std::uint8_t value) { return value < 8 && (set & bit(value)) != 0; }

WriterEntry entry_of(const WriterCert& cert) {
  return WriterEntry{cert.app_key_folder, static_cast<std::uint8_t>(cert.scope), cert.public_key};
}

void set_anchor(FolderState& state, const Change& change, const Hash32& hash) {
  state.anchor_seq = change.seq;
  state.anchor_hash = hash;
}

// Self-registration: a device of an existing member registers its own writer key with an AddWriter change
// that the new key itself signs.
CryptoResult<PayloadCheck> self_register(FolderState& state, const SignedChange& signed_change,
                                         std::optional<ByteView> payload, const Hash32& hash, const KeysOf& keys_of) {
  const Change& change = signed_change.change;
  if (change.kind != kKindAddWriter || !payload) return std::unexpected(CryptoError::not_allowed("writer"));
  auto decoded = MembershipPayload::decode(*payload);
  if (!decoded) return std::unexpected(CryptoError::not_allowed("writer"));
  auto* add = std::get_if<MembershipPayload::AddWriter>(&decoded->action);
  // The certificate must name the very account and writer that the change names; nobody registers
  // a writer for another account this way.
  if (add == nullptr || add->cert.user != change.user || add->cert.writer != change.writer) {
    return std::unexpected(CryptoError::not_allowed("writer"));
  }
  const WriterCert& cert = add->cert;
  if (auto ok = check_payload_hash(change, *payload); !ok) return std::unexpected(ok.error());
  const auto member = state.members.find(change.user);
  if (member == state.members.end()) return std::unexpected(CryptoError::not_allowed("member"));
  // This path never reaches the permission table, so the role is checked here, as are kind and
  // scope below.
  if (member->second == Role::Viewer) return std::unexpected(CryptoError::not_allowed("viewer-writer"));
  auto keys = lookup_account(state.member_keys, keys_of, change.user);
  if (!keys) return std::unexpected(keys.error());
  // Order matters: the account key vouches for the certificate first, and only then is the
  // certificate's own key used to check the change.
  if (auto ok = cert.verify(*keys); !ok) return std::unexpected(ok.error());
  if (cert.kind != WriterKind::Device) return std::unexpected(CryptoError::not_allowed("self-register-kind"));
  if (auto ok = chain::verify_signature(signed_change, cert.public_key); !ok) return std::unexpected(ok.error());
  if (cert.scope != WriterScope::Full) return std::unexpected(CryptoError::not_allowed("scope"));
  if (cert.app_key_folder && *cert.app_key_folder != change.folder) {
    return std::unexpected(CryptoError::not_allowed("cert-folder"));
  }
  if (change.generation != state.generation) return std::unexpected(CryptoError::chain_broken("generation"));
  const WriterId id{change.user, change.writer};
  // A revoked writer id can't register itself back in.
  if (state.revoked_writers.contains(id)) return std::unexpected(CryptoError::not_allowed("writer-revoked"));
  state.writers[id] = entry_of(cert);
  set_anchor(state, change, hash);
  return PayloadCheck::Checked;
}

// Every check of state::apply, changing `state` in place. On a refusal `state` may be half changed: callers
// either work on a copy (apply) or discard it (replay).
CryptoResult<PayloadCheck> advance(FolderState& state, const SignedChange& signed_change,
                                   std::optional<ByteView> payload, const KeysOf& keys_of) {
  const Change& change = signed_change.change;
  if (change.kind == kKindGenesis) return std::unexpected(CryptoError::chain_broken("genesis"));
  if (change.folder != state.folder_id) return std::unexpected(CryptoError::chain_broken("folder"));
  // With the anchor at 7 only 8 is accepted. At the maximum, adding one would wrap to 0 and let
  // sequence number 0 in, so the chain ends there.
  if (state.anchor_seq == std::numeric_limits<std::uint64_t>::max() || change.seq != state.anchor_seq + 1) {
    return std::unexpected(CryptoError::chain_broken("seq"));
  }
  if (change.prev_hash != state.anchor_hash) return std::unexpected(CryptoError::chain_broken("prev_hash"));
  const Hash32 hash = chain::change_hash(signed_change);

  const auto writer = state.writers.find(WriterId{change.user, change.writer});
  if (writer == state.writers.end()) return self_register(state, signed_change, payload, hash, keys_of);

  const WriterEntry& entry = writer->second;
  if (auto ok = chain::verify_signature(signed_change, entry.ed25519); !ok) return std::unexpected(ok.error());
  if (entry.folder_id && *entry.folder_id != change.folder) return std::unexpected(CryptoError::not_allowed("folder"));
  const auto member = state.members.find(change.user);
  if (member == state.members.end()) return std::unexpected(CryptoError::not_allowed("member"));
  // Once the generation has moved on, a change still made under the old number is refused, even
  // with a valid signature.
  if (change.generation != state.generation) return std::unexpected(CryptoError::chain_broken("generation"));
  if (payload) {
    if (auto ok = check_payload_hash(change, *payload); !ok) return std::unexpected(ok.error());
  }
  const Permission allowed = permission(change.kind);
  // A copy, since apply_membership gets the whole state to change and could touch the members map.
  const Role role = member->second;
  if (!allows(allowed.roles, static_cast<std::uint8_t>(role))) return std::unexpected(CryptoError::not_allowed("role"));
  if (!allows(allowed.scopes, entry.scope)) return std::unexpected(CryptoError::not_allowed("scope"));

  if (change.kind == kKindContent || change.kind == kKindAppend) {
    // The content is the folder tree layer's to read; here only the chain moves on.
    set_anchor(state, change, hash);
    // Absent tells the caller that the content hash was not compared with anything.
    return payload ? PayloadCheck::Checked : PayloadCheck::Absent;
  }
  // Membership changes alter the state, so they can't be passed over unseen as content can.
  if (!payload) return std::unexpected(CryptoError::chain_broken("payload"));
  auto decoded = MembershipPayload::decode(*payload);
  if (!decoded) return std::unexpected(decoded.error());
  // The permission was judged on change.kind, so the action inside must have the same number.
  // Otherwise an editor could mark a change as kind 6, which editors may sign, and carry an action
  // of kind 2, which is for the owner.
  if (decoded->tag() != change.kind) return std::unexpected(CryptoError::chain_broken("kind"));
  if (auto ok = apply_membership(state, change.user, role, std::move(*decoded), keys_of); !ok) {
    return std::unexpected(ok.error());
  }
  set_anchor(state, change, hash);
  return PayloadCheck::Checked;
}

}  // namespace

Hash32 payload_hash(ByteView payload) { return crypto::blake3(payload); }

CryptoResult<void> check_payload_hash(const Change& change, ByteView payload) {
  if (payload_hash(payload) != change.payload_hash) return std::unexpected(CryptoError::chain_broken("payload-hash"));
  return {};
}

// The state holds only the hash of the ring, so a blob obtained elsewhere is matched against it
// here.
CryptoResult<void> verify_ring_blob(const FolderState& state, ByteView ring_blob) {
  if (crypto::blake3(ring_blob) != state.ring_hash) return std::unexpected(CryptoError::chain_broken("ring"));
  return {};
}

std::size_t full_writer_count(const FolderState& state, const Id16& user) {
  // The map is ordered by user first, so the user's writers are one contiguous range.
  std::size_t count = 0;
  // Starts at the user's smallest possible writer id and stops at the first entry of another user;
  // a user without writers gives 0.
  for (auto it = state.writers.lower_bound(WriterId{user, Id16{}});
       it != state.writers.end() && it->first.first == user; ++it) {
    if (it->second.scope == kStateFullScope) ++count;
  }
  return count;
}

// Needs no earlier state and no key lookup: the owner's account keys come from the payload. They
// vouch for the writer certificate, whose key in turn must have signed the change.
CryptoResult<FolderState> genesis(const SignedChange& signed_change, ByteView payload) {
  const Change& change = signed_change.change;
  if (change.kind != kKindGenesis) return std::unexpected(CryptoError::chain_broken("genesis"));
  if (change.seq != 1) return std::unexpected(CryptoError::chain_broken("seq"));
  if (change.prev_hash != Hash32{}) return std::unexpected(CryptoError::chain_broken("prev_hash"));
  if (change.generation != 1) return std::unexpected(CryptoError::chain_broken("generation"));
  if (auto ok = check_payload_hash(change, payload); !ok) return std::unexpected(ok.error());
  auto decoded = GenesisPayload::decode(payload);
  if (!decoded) return std::unexpected(decoded.error());
  const GenesisPayload& genesis_payload = *decoded;
  const WriterCert& cert = genesis_payload.writer_cert;
  if (genesis_payload.owner_keys.user != change.user) return std::unexpected(CryptoError::not_allowed("author"));
  if (cert.writer != change.writer) return std::unexpected(CryptoError::not_allowed("writer"));
  if (auto ok = cert.verify(genesis_payload.owner_keys); !ok) return std::unexpected(ok.error());
  if (cert.scope != WriterScope::Full) return std::unexpected(CryptoError::not_allowed("scope"));
  // Only an app-key certificate has a folder, and it must be the folder being created.
  if (cert.app_key_folder && *cert.app_key_folder != change.folder) {
    return std::unexpected(CryptoError::not_allowed("folder"));
  }
  if (auto ok = chain::verify_signature(signed_change, cert.public_key); !ok) return std::unexpected(ok.error());
  if (auto ok = check_append_key(genesis_payload.append_key, change.folder, 1, genesis_payload.owner_keys); !ok) {
    return std::unexpected(ok.error());
  }

  FolderState state;
  state.folder_id = change.folder;
  state.anchor_seq = 1;
  state.anchor_hash = chain::change_hash(signed_change);
  state.owner = change.user;
  state.members[change.user] = Role::Owner;
  // Only the hash of the account keys is kept; later lookups receive these hashes along with
  // keys_of.
  state.member_keys[change.user] = account_keys_hash(genesis_payload.owner_keys);
  state.writers[WriterId{change.user, change.writer}] = entry_of(cert);
  state.generation = 1;
  state.append_key = genesis_payload.append_key.public_key;
  state.ring_hash = genesis_payload.ring_hash;
  return state;
}

CryptoResult<Applied> apply(const FolderState& state, const SignedChange& change, std::optional<ByteView> payload,
                            const KeysOf& keys_of) {
  Applied applied{state, PayloadCheck::Checked};
  auto check = advance(applied.state, change, payload, keys_of);
  if (!check) return std::unexpected(check.error());
  applied.payload = *check;
  return applied;
}

// Links must follow on from the state's anchor without gaps; an empty span returns the state
// unchanged. Content without its payload passes here too, and the result doesn't say so.
CryptoResult<FolderState> replay(FolderState state, std::span<const ChainLink> links, const KeysOf& keys_of) {
  // The state was handed over, and a refusal discards it whole, so each change may work on it in place.
  for (const auto& link : links) {
    std::optional<ByteView> payload;
    if (link.payload) payload = ByteView(*link.payload);
    if (auto ok = advance(state, link.change, payload, keys_of); !ok) return std::unexpected(ok.error());
  }
  return state;
}

}  // namespace kestrove::core::state
