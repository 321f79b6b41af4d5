/*
 * Lets a folder's owner vouch for the folder's append public key, and lets a holder of the key
 * ring open node keys that were sealed to such a key. Signing, encoding and verifying all build on
 * signing_bytes(), so they agree on what the signature covers. When opening, the generation named
 * with the sealed key selects the ring's secret.
 */
#include "kestrove/core/append.h"

#include "kestrove/core/labels.h"
#include "kestrove/core/primitives/hpke.h"

namespace kestrove::core {

// Generation and public key both come from the ring's current entry, so they belong together.
// `owner` must be the account that `secret` belongs to, or verify() will refuse the result.
CryptoResult<SignedAppendPublicKey> SignedAppendPublicKey::sign(const FolderKeyRing& ring, const Id16& folder_id,
                                                                const Id16& owner, const AccountSecret& secret) {
  if (ring.folder_id() != folder_id) return std::unexpected(CryptoError::not_allowed("folder-id"));
  SignedAppendPublicKey signed_key;
  signed_key.folder_id = folder_id;
  signed_key.generation = ring.current().generation;
  signed_key.public_key = ring.current_append().public_key;
  signed_key.owner = owner;
  // Signed last, because signing_bytes() reads the four fields set above.
  signed_key.signature = secret.sign(signed_key.signing_bytes());
  return signed_key;
}

// Everything but the signature. verify() rebuilds these bytes from the fields, so a change in
// their order or form invalidates existing signatures.
Bytes SignedAppendPublicKey::signing_bytes() const {
  Encoder out(labels::kAppendPublicKey, kEncodedSize);
  out.put_id(folder_id).put_u32(generation).put_bytes(public_key).put_id(owner);
  return std::move(out).finish();
}

// The signature follows with its own count, 00 00 00 40 for 64 bytes, as decode() expects it.
Bytes SignedAppendPublicKey::encode() const {
  Bytes out = signing_bytes();
  std::uint8_t count[4];
  store_u32_be(count, static_cast<std::uint32_t>(signature.size()));
  out.insert(out.end(), count, count + 4);
  out.insert(out.end(), signature.begin(), signature.end());
  return out;
}

// Checks form only; whether the signature holds is for verify() to say.
CryptoResult<SignedAppendPublicKey> SignedAppendPublicKey::decode(ByteView bytes) {
  Reader in(bytes);
  if (auto label = in.expect_label(labels::kAppendPublicKey); !label) return std::unexpected(label.error());
  SignedAppendPublicKey key;
  auto folder = in.take_id();
  if (!folder) return std::unexpected(folder.error());
  key.folder_id = *folder;
  auto generation = in.take_u32();
  if (!generation) return std::unexpected(generation.error());
  key.generation = *generation;
  auto public_key = in.take_array<32>();
  if (!public_key) return std::unexpected(public_key.error());
  key.public_key = *public_key;
  auto owner = in.take_id();
  if (!owner) return std::unexpected(owner.error());
  key.owner = *owner;
  auto signature = in.take_array<64>();
  if (!signature) return std::unexpected(signature.error());
  key.signature = *signature;
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return key;
}

// Identity comes before the signature, so keys of another account give NotAllowed "owner" and not
// BadSignature.
CryptoResult<void> SignedAppendPublicKey::verify(const AccountPublicKeys& keys) const {
  if (owner != keys.user) return std::unexpected(CryptoError::not_allowed("owner"));
  if (auto ok = crypto::ed25519_verify(keys.ed25519, signing_bytes(), signature); !ok) {
    return std::unexpected(CryptoError::bad_signature());
  }
  return {};
}

namespace append {

// Binds a sealed node key to one unit and one node, so it does not open when presented for
// another.
Bytes appended_node_key_aad(const Id16& unit_id, const Id16& node_id) {
  Encoder out(labels::kAppendNodeKeyAad, kAppendedNodeKeyAadSize);
  out.put_id(unit_id).put_id(node_id);
  return std::move(out).finish();
}

CryptoResult<NodeKey> open_appended_node_key(const FolderKeyRing& ring, const Id16& unit_id, const Id16& node_id,
                                             ByteView appended) {
  if (ring.folder_id() != unit_id) return std::unexpected(CryptoError::not_allowed("folder-id"));
  // Looks up the pair of the generation asked for, which need not be the current one. The pointer
  // borrows from `ring`, so the secret is not copied; nullptr means the ring has no pair for it.
  const hpke::SecretChooser chooser = [&ring](std::uint32_t generation) -> const SecretKey32* {
    const FolderAppendKeys* pair = ring.append_of(generation);
    return pair == nullptr ? nullptr : &pair->secret;
  };
  auto opened = hpke::hpke_open_gen(chooser, labels::kAppendNodeKey, appended_node_key_aad(unit_id, node_id), appended);
  if (!opened) return std::unexpected(opened.error());
  // Successful opening says nothing about length: 31 or 33 bytes are Malformed, and the fixed
  // 32-byte view below relies on this check.
  if (opened->plaintext.size() != 32) return std::unexpected(CryptoError::malformed());
  return NodeKey{SecretKey32::from(opened->plaintext.view().first<32>())};
}

}  // namespace append
}  // namespace kestrove::core
