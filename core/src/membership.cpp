/*
 * Decides whether a membership action may change a folder's state, and applies it if so.
 * apply_membership dispatches the payload to the matching overload of Rules, which edits members,
 * writers, keys and generation in the shared FolderState. Signed material is checked against
 * account keys from lookup_account, which accepts what the caller's keys_of supplies only if it
 * matches the hash recorded when the member joined. The rules lean on each other: the owner stays
 * a member and keeps a full writer because removal, transfer and revocation each refuse to break
 * that.
 */
#include "kestrove/core/membership.h"

#include <limits>
#include <set>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/genesis.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/state.h"

namespace kestrove::core::state {
namespace {

// Compared with WriterEntry::scope, which holds the scope of the certificate as a raw byte.
constexpr std::uint8_t kFullScope = 1;

using P = MembershipPayload;

// Each action runs its checks in order and makes its effects only after all of them pass.
struct Rules {
  FolderState& state;
  const Id16& author;
  Role author_role;
  const KeysOf& keys_of;

  CryptoResult<void> operator()(P::AddMember& add) const {
    // Ownership moves only through TransferOwner, so adding a member can never produce a second
    // owner.
    if (add.role == Role::Owner) return std::unexpected(CryptoError::not_allowed("owner-role"));
    if (state.members.contains(add.user)) return std::unexpected(CryptoError::not_allowed("member-exists"));
    auto author_keys = lookup_account(state.member_keys, keys_of, author);
    if (!author_keys) return std::unexpected(author_keys.error());
    // The grant has to come from the author, name the new member and carry the current generation,
    // so a grant made before a rotation is refused.
    if (auto ok = check_grant(add.grant, state.folder_id, *author_keys, state.generation, add.user); !ok) {
      return std::unexpected(ok.error());
    }
    // The author vouches for the new member's keys; later lookups of that member must match this hash.
    state.members[add.user] = add.role;
    state.member_keys[add.user] = add.keys_hash;
    return {};
  }

  CryptoResult<void> operator()(P::RemoveMember& remove) const {
    // With the owner protected here, state.owner is still found in members by the later actions.
    if (remove.user == state.owner) return std::unexpected(CryptoError::not_allowed("owner"));
    // Check and effect in one step: erase returns 0 for a non-member and has then changed nothing.
    if (state.members.erase(remove.user) == 0) return std::unexpected(CryptoError::not_allowed("member"));
    // The recorded hash goes too, so lookup_account refuses this user until a new AddMember
    // records one.
    state.member_keys.erase(remove.user);
    // Not recorded as revoked; cutting the member off from future content is a later rotation's work.
    std::erase_if(state.writers, [&](const auto& writer) { return writer.first.first == remove.user; });
    return {};
  }

  CryptoResult<void> operator()(P::Rotate& rotate) const {
    // Generations go up by exactly one. The test for the maximum comes first because 4294967295 +
    // 1 would wrap to 0 and let a rotation to generation 0 through.
    if (state.generation == std::numeric_limits<std::uint32_t>::max() || rotate.generation != state.generation + 1) {
      return std::unexpected(CryptoError::chain_broken("new-generation"));
    }
    auto author_keys = lookup_account(state.member_keys, keys_of, author);
    if (!author_keys) return std::unexpected(author_keys.error());
    std::set<Id16> recipients;
    // Each grant must be for this folder, from the author, at the new generation and to a current
    // member not yet seen. With members A, B and C, grants for A, B, B stop at the duplicate, and
    // grants for A, B pass the loop but fail the count below.
    for (const auto& grant : rotate.grants) {
      if (grant.folder_id != state.folder_id) return std::unexpected(CryptoError::not_allowed("grant-folder"));
      if (grant.sharer != author) return std::unexpected(CryptoError::not_allowed("sharer"));
      if (grant.generation != rotate.generation) return std::unexpected(CryptoError::not_allowed("grant-generation"));
      if (auto ok = grant.verify(grant.recipient, *author_keys); !ok) return std::unexpected(ok.error());
      if (!state.members.contains(grant.recipient)) return std::unexpected(CryptoError::not_allowed("grant-recipient"));
      if (!recipients.insert(grant.recipient).second) {
        return std::unexpected(CryptoError::not_allowed("grant-duplicate"));
      }
    }
    // Every recipient is a distinct member, so equal counts mean every member, the owner included.
    if (recipients.size() != state.members.size()) return std::unexpected(CryptoError::not_allowed("grant-missing"));
    // The new append key is checked with the author's keys and for the new generation, which state
    // does not hold yet.
    if (auto ok = check_append_key(rotate.append_key, state.folder_id, rotate.generation, *author_keys); !ok) {
      return std::unexpected(ok.error());
    }
    // Generation, append key and ring hash change together, so state never pairs a new generation
    // with an old key.
    state.generation = rotate.generation;
    state.append_key = rotate.append_key.public_key;
    state.ring_hash = rotate.ring_hash;
    return {};
  }

  CryptoResult<void> operator()(P::TransferOwner& transfer) const {
    if (transfer.new_owner == state.owner || !state.members.contains(transfer.new_owner)) {
      return std::unexpected(CryptoError::not_allowed("new-owner"));
    }
    // A new owner without a full writer would break the rule that RevokeWriter keeps for the
    // sitting owner.
    if (full_writer_count(state, transfer.new_owner) == 0) {
      return std::unexpected(CryptoError::not_allowed("new-owner-writer"));
    }
    // The old owner is demoted before state.owner is overwritten, since that field is what still
    // names them.
    state.members[state.owner] = Role::Editor;
    state.members[transfer.new_owner] = Role::Owner;
    state.owner = transfer.new_owner;
    return {};
  }

  CryptoResult<void> operator()(P::AddWriter& add) const {
    const WriterCert& cert = add.cert;
    // A device certificate is accepted with full scope only; narrower scopes are left to the other
    // kinds.
    if (cert.kind == WriterKind::Device && cert.scope != WriterScope::Full) {
      return std::unexpected(CryptoError::not_allowed("browser-writer"));
    }
    // A certificate tied to a folder counts in that folder alone. One without a folder passes this
    // step.
    if (cert.app_key_folder && *cert.app_key_folder != state.folder_id) {
      return std::unexpected(CryptoError::not_allowed("cert-folder"));
    }
    // Members add writers for themselves. Only the owner may add one for somebody else, who must
    // be a member and not a viewer.
    if (cert.user != author) {
      if (author != state.owner) return std::unexpected(CryptoError::not_allowed("others-writer"));
      const auto member = state.members.find(cert.user);
      if (member == state.members.end()) return std::unexpected(CryptoError::not_allowed("member"));
      if (member->second == Role::Viewer) return std::unexpected(CryptoError::not_allowed("viewer-writer"));
    }
    // The certificate is verified with the keys of the user it names, not with those of the
    // author, so an owner cannot make up a writer for another member.
    auto keys = lookup_account(state.member_keys, keys_of, cert.user);
    if (!keys) return std::unexpected(keys.error());
    if (auto ok = cert.verify(*keys); !ok) return std::unexpected(ok.error());
    const WriterId id{cert.user, cert.writer};
    if (state.writers.contains(id)) return std::unexpected(CryptoError::not_allowed("writer-exists"));
    // No action takes an id out of revoked_writers, so a revoked writer needs a new id to return.
    // Writers dropped by RemoveMember are not in that set and may be added again.
    if (state.revoked_writers.contains(id)) return std::unexpected(CryptoError::not_allowed("writer-revoked"));
    state.writers[id] = WriterEntry{cert.app_key_folder, static_cast<std::uint8_t>(cert.scope), cert.public_key};
    return {};
  }

  CryptoResult<void> operator()(P::RevokeWriter& revoke) const {
    const WriterId id{revoke.user, revoke.writer};
    const auto entry = state.writers.find(id);
    if (entry == state.writers.end()) return std::unexpected(CryptoError::not_allowed("unknown-writer"));
    if (author != state.owner && revoke.user != author) {
      return std::unexpected(CryptoError::not_allowed("others-writer"));
    }
    // Refuses the owner's last full writer. An owner with one full and one narrower writer can
    // revoke the narrower one, but not the full one until another full writer is added.
    if (entry->second.scope == kFullScope && revoke.user == state.owner && full_writer_count(state, state.owner) == 1) {
      return std::unexpected(CryptoError::not_allowed("last-owner-writer"));
    }
    state.writers.erase(entry);
    state.revoked_writers.insert(id);
    return {};
  }

  CryptoResult<void> operator()(P::SetAppendKey& set) const {
    // The key must verify under the owner's account keys, whoever the author is, and belong to the
    // current generation. The generation itself stays as it is.
    auto owner_keys = lookup_account(state.member_keys, keys_of, state.owner);
    if (!owner_keys) return std::unexpected(owner_keys.error());
    if (auto ok = check_append_key(set.append_key, state.folder_id, state.generation, *owner_keys); !ok) {
      return std::unexpected(ok.error());
    }
    state.append_key = set.append_key.public_key;
    return {};
  }
};

}  // namespace

Hash32 account_keys_hash(const AccountPublicKeys& keys) {
  // The size is a counted 29-byte label plus the counted key encoding.
  Encoder out(labels::kAccountKeysHash, 4 + 29 + 4 + AccountPublicKeys::kEncodedSize);
  out.put_bytes(keys.encode());
  return crypto::blake3(out.view());
}

CryptoResult<AccountPublicKeys> lookup_account(const std::map<Id16, Hash32>& member_keys, const KeysOf& keys_of,
                                               const Id16& user) {
  // An empty keys_of counts as an unknown account instead of being called, and so does an answer
  // for a different user.
  std::optional<AccountPublicKeys> keys = keys_of ? keys_of(user) : std::nullopt;
  if (!keys || keys->user != user) return std::unexpected(CryptoError::not_allowed("account"));
  const auto recorded = member_keys.find(user);
  if (recorded == member_keys.end()) return std::unexpected(CryptoError::not_allowed("account-keys"));
  // The hash recorded in state decides, not the source of the keys: replaced account keys fail
  // here even when the user id is right.
  if (account_keys_hash(*keys) != recorded->second) return std::unexpected(CryptoError::not_allowed("account-keys"));
  return std::move(*keys);
}

CryptoResult<void> check_grant(const ShareGrant& grant, const Id16& folder_id, const AccountPublicKeys& sharer_keys,
                               std::uint32_t generation, const Id16& expected_recipient) {
  // The plain field comparisons run before verify, so a mismatch is reported by its own name.
  if (grant.folder_id != folder_id) return std::unexpected(CryptoError::not_allowed("grant-folder"));
  if (grant.recipient != expected_recipient) return std::unexpected(CryptoError::not_allowed("recipient"));
  if (grant.sharer != sharer_keys.user) return std::unexpected(CryptoError::not_allowed("sharer"));
  if (grant.generation != generation) return std::unexpected(CryptoError::not_allowed("grant-generation"));
  return grant.verify(expected_recipient, sharer_keys);
}

CryptoResult<void> check_append_key(const SignedAppendPublicKey& append_key, const Id16& folder_id,
                                    std::uint32_t generation, const AccountPublicKeys& owner_keys) {
  if (auto ok = append_key.verify(owner_keys); !ok) return std::unexpected(ok.error());
  if (append_key.folder_id != folder_id) return std::unexpected(CryptoError::chain_broken("append-key-folder"));
  if (append_key.generation != generation) return std::unexpected(CryptoError::chain_broken("append-key-generation"));
  return {};
}

CryptoResult<void> apply_membership(FolderState& state, const Id16& author, Role author_role,
                                    MembershipPayload&& payload, const KeysOf& keys_of) {
  // Moving into a local gives the visitor an lvalue to bind to. The caller's payload is used up
  // even when the action is refused.
  MembershipPayload consumed = std::move(payload);
  return std::visit(Rules{state, author, author_role, keys_of}, consumed.action);
}

}  // namespace kestrove::core::state
