/*
 * Converts the genesis and membership payloads to labelled bytes and back. Nested records travel
 * as length-prefixed byte strings that their own types encode and decode. A membership payload is
 * a tag byte and then the fields of one action: `ActionWriter` writes those fields and
 * `decode_action` reads them, so the two must keep the same order. Decoding here checks form only
 * and compares no hash with what it covers; the first error ends it and is passed up.
 */
#include "kestrove/core/genesis.h"

#include <limits>

#include "kestrove/core/fatal.h"
#include "kestrove/core/labels.h"

namespace kestrove::core {
namespace {

// A nested record: its byte string handed whole to its own decoder, whose error is returned unchanged.
template <class Record>
CryptoResult<Record> take_nested(Reader& in) {
  // The record gets a view of its own bytes alone, so its decoder cannot run on into the next
  // field.
  auto bytes = in.take_bytes();
  if (!bytes) return std::unexpected(bytes.error());
  return Record::decode(*bytes);
}

// Reads the fields that follow the tag. The caller has already taken the tag and calls `finish`
// afterwards, so bytes left behind by an action are refused there.
CryptoResult<MembershipPayload::Action> decode_action(std::uint8_t tag, Reader& in) {
  using P = MembershipPayload;
  switch (tag) {
    case 2: {
      P::AddMember add;
      auto user = in.take_id();
      if (!user) return std::unexpected(user.error());
      add.user = *user;
      auto role = in.take_u8();
      if (!role) return std::unexpected(role.error());
      // Checked before the cast, which would accept any byte: 0 and 4 are refused, 1 to 3 pass.
      if (*role < 1 || *role > 3) return std::unexpected(CryptoError::malformed());
      add.role = static_cast<Role>(*role);
      auto grant = take_nested<ShareGrant>(in);
      if (!grant) return std::unexpected(grant.error());
      add.grant = std::move(*grant);
      auto hash = in.take_array<32>();
      if (!hash) return std::unexpected(hash.error());
      add.keys_hash = *hash;
      return add;
    }
    // Both actions are a single user id, so the tag alone tells a removal from a transfer.
    case 3:
    case 5: {
      auto user = in.take_id();
      if (!user) return std::unexpected(user.error());
      if (tag == 3) return P::RemoveMember{*user};
      return P::TransferOwner{*user};
    }
    case 4: {
      P::Rotate rotate;
      auto generation = in.take_u32();
      if (!generation) return std::unexpected(generation.error());
      rotate.generation = *generation;
      // A count of zero is accepted: the loop is skipped and the append key is read next.
      auto count = in.take_u32();
      if (!count) return std::unexpected(count.error());
      // Grants are appended one by one: a forged count reserves nothing and fails when the bytes run out.
      for (std::uint32_t i = 0; i < *count; ++i) {
        auto grant = take_nested<ShareGrant>(in);
        if (!grant) return std::unexpected(grant.error());
        rotate.grants.push_back(std::move(*grant));
      }
      auto key = take_nested<SignedAppendPublicKey>(in);
      if (!key) return std::unexpected(key.error());
      rotate.append_key = *key;
      auto hash = in.take_array<32>();
      if (!hash) return std::unexpected(hash.error());
      rotate.ring_hash = *hash;
      return rotate;
    }
    case 6: {
      auto cert = take_nested<WriterCert>(in);
      if (!cert) return std::unexpected(cert.error());
      return P::AddWriter{std::move(*cert)};
    }
    case 7: {
      // User first, then writer. Both are plain ids, so swapping them here or in `ActionWriter`
      // would compile and decode without an error.
      auto user = in.take_id();
      if (!user) return std::unexpected(user.error());
      auto writer = in.take_id();
      if (!writer) return std::unexpected(writer.error());
      return P::RevokeWriter{*user, *writer};
    }
    case 8: {
      auto key = take_nested<SignedAppendPublicKey>(in);
      if (!key) return std::unexpected(key.error());
      return P::SetAppendKey{*key};
    }
    default:
      // Tags outside 2 to 8, such as 1, are refused rather than skipped, as the layout of their
      // fields is unknown.
      return std::unexpected(CryptoError::malformed());
  }
}

// Writes the fields of an action, without its tag. std::visit needs an overload for each
// alternative, so a new action does not compile until it is handled here; `decode_action` gives no
// such warning. It borrows the Encoder and must not outlive it.
struct ActionWriter {
  Encoder& out;
  void operator()(const MembershipPayload::AddMember& add) const {
    out.put_id(add.user).put_u8(static_cast<std::uint8_t>(add.role)).put_bytes(add.grant.encode());
    // The hash goes through `put_bytes`, so it takes 36 bytes: a u32 length of 32 and the hash
    // itself.
    out.put_bytes(add.keys_hash);
  }
  void operator()(const MembershipPayload::RemoveMember& remove) const { out.put_id(remove.user); }
  void operator()(const MembershipPayload::Rotate& rotate) const {
    // A larger count would be cut off by the cast, and a reader would take the remaining grants
    // for the append key.
    if (rotate.grants.size() > std::numeric_limits<std::uint32_t>::max()) {
      fatal("MembershipPayload: meer dan u32::MAX grants");
    }
    out.put_u32(rotate.generation).put_u32(static_cast<std::uint32_t>(rotate.grants.size()));
    // Each grant carries its own length, which is how `take_nested` finds where it ends.
    for (const auto& grant : rotate.grants) out.put_bytes(grant.encode());
    out.put_bytes(rotate.append_key.encode()).put_bytes(rotate.ring_hash);
  }
  void operator()(const MembershipPayload::TransferOwner& transfer) const { out.put_id(transfer.new_owner); }
  void operator()(const MembershipPayload::AddWriter& add) const { out.put_bytes(add.cert.encode()); }
  void operator()(const MembershipPayload::RevokeWriter& revoke) const {
    out.put_id(revoke.user).put_id(revoke.writer);
  }
  void operator()(const MembershipPayload::SetAppendKey& set) const { out.put_bytes(set.append_key.encode()); }
};

}  // namespace

Bytes GenesisPayload::encode() const {
  // 512 is a starting capacity to save reallocations, not a limit.
  Encoder out(labels::kGenesisPayload, 512);
  out.put_bytes(owner_keys.encode()).put_bytes(writer_cert.encode()).put_bytes(append_key.encode());
  out.put_bytes(ring_hash);
  return std::move(out).finish();
}

CryptoResult<GenesisPayload> GenesisPayload::decode(ByteView bytes) {
  Reader in(bytes);
  if (auto label = in.expect_label(labels::kGenesisPayload); !label) return std::unexpected(label.error());
  auto owner_keys = take_nested<AccountPublicKeys>(in);
  if (!owner_keys) return std::unexpected(owner_keys.error());
  auto cert = take_nested<WriterCert>(in);
  if (!cert) return std::unexpected(cert.error());
  auto append_key = take_nested<SignedAppendPublicKey>(in);
  if (!append_key) return std::unexpected(append_key.error());
  auto ring_hash = in.take_array<32>();
  if (!ring_hash) return std::unexpected(ring_hash.error());
  // Refuses trailing bytes, so a valid payload with something appended does not decode as that
  // same payload.
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return GenesisPayload{*owner_keys, std::move(*cert), *append_key, *ring_hash};
}

Bytes MembershipPayload::encode() const {
  Encoder out(labels::kMembershipPayload, 512);
  // The tag comes from `tag()` and the fields from the alternative held in `action`; the two must
  // agree, or `decode` reads the fields as another action.
  out.put_u8(tag());
  std::visit(ActionWriter{out}, action);
  return std::move(out).finish();
}

CryptoResult<MembershipPayload> MembershipPayload::decode(ByteView bytes) {
  Reader in(bytes);
  if (auto label = in.expect_label(labels::kMembershipPayload); !label) return std::unexpected(label.error());
  auto tag = in.take_u8();
  if (!tag) return std::unexpected(tag.error());
  // For a removal, the reader has passed the label and the byte 3, and 16 id bytes remain; after
  // them `finish` must find nothing.
  auto action = decode_action(*tag, in);
  if (!action) return std::unexpected(action.error());
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return MembershipPayload{std::move(*action)};
}

}  // namespace kestrove::core
