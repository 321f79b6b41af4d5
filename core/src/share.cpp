/*
 * Wraps a folder key for one recipient, signs the result and undoes both at the other end.
 * grant_folder_key seals the key to the recipient's X25519 key and signs the filled grant; encode
 * and decode carry it as one labelled record; accept_grant verifies it before opening the seal.
 * encoder lays out the signed fields for signing_bytes and encode alike, and hpke_aad is built on
 * both ends, so a change of field or order in either one breaks existing grants.
 */
#include "kestrove/core/share.h"

#include "kestrove/core/labels.h"
#include "kestrove/core/primitives/hpke.h"

namespace kestrove::core {

Encoder ShareGrant::encoder() const {
  // The last 68 bytes are room for the signature field that encode appends: a 4-byte count and 64
  // bytes.
  Encoder out(labels::kShareGrant, 135 + sealed_key.size() + 68);
  out.put_id(folder_id).put_id(recipient).put_id(sharer).put_u32(generation).put_u64(anchor_seq);
  out.put_bytes(anchor_hash).put_u64(issued_ms).put_bytes(sealed_key);
  return out;
}

Bytes ShareGrant::signing_bytes() const { return encoder().finish(); }

Bytes ShareGrant::encode() const {
  // The signature goes behind the fields it covers, so signing_bytes is the encoded record without
  // its last field.
  Encoder out = encoder();
  out.put_bytes(signature);
  return std::move(out).finish();
}

CryptoResult<ShareGrant> ShareGrant::decode(ByteView bytes) {
  Reader in(bytes);
  if (auto label = in.expect_label(labels::kShareGrant); !label) return std::unexpected(label.error());
  ShareGrant grant;
  // Fields must be read in the order in which encoder writes them.
  for (Id16* field : {&grant.folder_id, &grant.recipient, &grant.sharer}) {
    auto id = in.take_id();
    if (!id) return std::unexpected(id.error());
    *field = *id;
  }
  auto generation = in.take_u32();
  if (!generation) return std::unexpected(generation.error());
  grant.generation = *generation;
  auto seq = in.take_u64();
  if (!seq) return std::unexpected(seq.error());
  grant.anchor_seq = *seq;
  auto hash = in.take_array<32>();
  if (!hash) return std::unexpected(hash.error());
  grant.anchor_hash = *hash;
  auto issued = in.take_u64();
  if (!issued) return std::unexpected(issued.error());
  grant.issued_ms = *issued;
  auto sealed = in.take_bytes();
  if (!sealed) return std::unexpected(sealed.error());
  grant.sealed_key.assign(sealed->begin(), sealed->end());
  auto signature = in.take_array<64>();
  if (!signature) return std::unexpected(signature.error());
  grant.signature = *signature;
  // Refuses bytes left over after the signature.
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return grant;
}

CryptoResult<void> ShareGrant::verify(const Id16& expected_recipient, const AccountPublicKeys& sharer_keys) const {
  // The signature alone would also hold for a grant meant for someone else, so both identities are
  // compared first.
  if (recipient != expected_recipient) return std::unexpected(CryptoError::not_allowed("recipient"));
  if (sharer != sharer_keys.user) return std::unexpected(CryptoError::not_allowed("sharer"));
  if (auto ok = crypto::ed25519_verify(sharer_keys.ed25519, signing_bytes(), signature); !ok) {
    return std::unexpected(CryptoError::bad_signature());
  }
  return {};
}

namespace share {

Bytes hpke_aad(const Id16& folder_id, const Id16& recipient, const Id16& sharer, std::uint32_t generation) {
  Encoder out(labels::kShareFolderKeyAad, kHpkeAadSize);
  out.put_id(folder_id).put_id(recipient).put_id(sharer).put_u32(generation);
  return std::move(out).finish();
}

CryptoResult<ShareGrant> grant_folder_key(const AccountSecret& sharer_secret, const Id16& sharer,
                                          const AccountPublicKeys& recipient, const Id16& folder_id,
                                          const FolderKey& key, const ChainAnchor& anchor, std::uint64_t issued_ms,
                                          RandomSource& random) {
  // The ids and the generation aren't part of the sealed key; as associated data they make opening
  // fail if one is altered.
  auto sealed = hpke::hpke_seal(recipient.x25519, labels::kShareFolderKey,
                                hpke_aad(folder_id, recipient.user, sharer, key.generation), key.key.view(), random);
  if (!sealed) return std::unexpected(sealed.error());
  ShareGrant grant;
  grant.folder_id = folder_id;
  grant.recipient = recipient.user;
  grant.sharer = sharer;
  grant.generation = key.generation;
  grant.anchor_seq = anchor.seq;
  grant.anchor_hash = anchor.hash;
  grant.issued_ms = issued_ms;
  grant.sealed_key = std::move(*sealed);
  // Signed last, since signing_bytes reads the fields set above, sealed_key included.
  grant.signature = sharer_secret.sign(grant.signing_bytes());
  return grant;
}

CryptoResult<FolderKey> accept_grant(const ShareGrant& grant, const AccountSecret& recipient_secret,
                                     const Id16& recipient, const AccountPublicKeys& sharer_keys) {
  if (auto ok = grant.verify(recipient, sharer_keys); !ok) return std::unexpected(ok.error());
  auto opened =
      hpke::hpke_open(recipient_secret.x25519_secret(), labels::kShareFolderKey,
                      hpke_aad(grant.folder_id, grant.recipient, grant.sharer, grant.generation), grant.sealed_key);
  if (!opened) return std::unexpected(opened.error());
  // first<32>() requires at least 32 bytes, so the size is settled before the view is cut.
  if (opened->size() != 32) return std::unexpected(CryptoError::malformed());
  return FolderKey{SecretKey32::from(opened->view().first<32>()), grant.generation};
}

}  // namespace share
}  // namespace kestrove::core
