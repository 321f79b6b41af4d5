/*
 * Turns one 32-byte link key, with or without a password, into the secrets a link needs, and seals
 * other keys under them. ikm joins the key and the stretched password, and link::derive expands
 * that under a label and the link id, so pseudo_member and wrap_key get separate secrets from the
 * same input. wrap_for_link_with seals a key under the wrap key, while seal_link_owner_copy_with
 * seals link key and wrap key to the owner and open_link_owner_copy reverses it. The link id
 * enters each derivation and seal, so both ends must pass the same one.
 */
#include "kestrove/core/link.h"

#include <algorithm>

#include <sodium.h>

#include "kestrove/core/crypto/hash.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/membership.h"
#include "kestrove/core/primitives/hpke.h"
#include "kestrove/core/primitives/seal.h"

namespace kestrove::core {
namespace {

// Unpadded base64url of `bytes` into `out`, which must hold the encoded length plus a terminator.
void base64url(ByteView bytes, std::span<char> out) {
  // sodium_bin2base64 aborts the process when the output is too small, so a wrong length cannot
  // yield truncated text.
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace

SecretBuffer LinkKey::to_fragment() const {
  // 32 bytes are ten groups of three plus two left over, which gives 10 * 4 + 3 = 43 characters
  // without padding.
  constexpr std::size_t kLength = 43;
  SecretBuffer text(kLength + 1);
  base64url(key.view(), {reinterpret_cast<char*>(text.data()), text.size()});
  text.storage().resize(kLength);  // drops the terminator; shrinking keeps the same (wiped) allocation
  return text;
}

CryptoResult<SecretBuffer> LinkKey::ikm(const std::optional<LinkPassword>& password) const {
  SecretBuffer material;
  // Room for the 32-byte key and 32 bytes more, so that appending the stretched password does not
  // move the key to a second allocation.
  material.storage().reserve(64);
  material.storage().assign(key.view().begin(), key.view().end());
  if (password) {
    auto stretched = password::argon2id_raw(password->text, password->params);
    if (!stretched) return std::unexpected(stretched.error());
    material.storage().insert(material.storage().end(), stretched->view().begin(), stretched->view().end());
  }
  return material;
}

CryptoResult<LinkPseudoMember> LinkKey::pseudo_member(const Id16& link_id,
                                                      const std::optional<LinkPassword>& password) const {
  auto material = ikm(password);
  if (!material) return std::unexpected(material.error());
  // Only the label differs between the two derivations, and that alone keeps the X25519 and
  // Ed25519 secrets apart.
  auto x25519 = link::derive(material->view(), labels::kLinkX25519, link_id);
  if (!x25519) return std::unexpected(x25519.error());
  auto ed25519 = link::derive(material->view(), labels::kLinkEd25519, link_id);
  if (!ed25519) return std::unexpected(ed25519.error());  // the X25519 secret wipes itself on the way out
  auto secret = AccountSecret::from_parts(std::move(*x25519), std::move(*ed25519));
  // The link id takes the place of a user id in the public keys.
  auto keys = secret.public_keys(link_id);
  return LinkPseudoMember{std::move(secret), keys};
}

CryptoResult<LinkWrapKey> LinkKey::wrap_key(const Id16& link_id, const std::optional<LinkPassword>& password) const {
  auto material = ikm(password);
  if (!material) return std::unexpected(material.error());
  auto derived = link::derive(material->view(), labels::kLinkPassword, link_id);
  if (!derived) return std::unexpected(derived.error());
  return LinkWrapKey{std::move(*derived)};
}

namespace link {

CryptoResult<SecretKey32> derive(ByteView ikm, std::string_view label, const Id16& link_id) {
  Bytes info;
  info.reserve(label.size() + 16);
  const auto text = as_bytes(label);
  // The info is the label followed by the id. The id has a fixed 16 bytes at the end, so no two
  // label and id pairs give the same info.
  info.assign(text.begin(), text.end());
  info.insert(info.end(), link_id.bytes.begin(), link_id.bytes.end());
  const SecretKey32 prk = crypto::hkdf_extract({}, ikm);
  SecretKey32 out;
  crypto::hkdf_expand(prk, info, out.fill());
  return out;
}

Bytes wrap_aad(const Id16& link_id) {
  Encoder out(labels::kLinkWrap, kWrapAadSize);
  out.put_id(link_id);
  return std::move(out).finish();
}

Bytes owner_copy_aad(const Id16& unit_id, const Id16& link_id, const Id16& owner) {
  Encoder out(labels::kLinkOwnerCopyAad, kOwnerCopyAadSize);
  out.put_id(unit_id).put_id(link_id).put_id(owner);
  return std::move(out).finish();
}

CryptoResult<Bytes> wrap_for_link_with(std::span<const std::uint8_t, 32> key, std::uint8_t kind,
                                       const LinkWrapKey& wrap_key, const Id16& link_id, RandomSource& random) {
  if (kind != 1 && kind != 2) return std::unexpected(CryptoError::malformed());
  SecretBuffer plaintext(33);
  // The kind byte is sealed together with the key, so it cannot be changed without the opening
  // failing.
  plaintext.data()[0] = kind;
  std::copy(key.begin(), key.end(), plaintext.data() + 1);
  return primitives::seal(wrap_key.key, wrap_aad(link_id), plaintext.view(), random);
}

CryptoResult<Bytes> seal_link_owner_copy_with(const AccountPublicKeys& owner, const Id16& unit_id, const Id16& link_id,
                                              const LinkKey& link_key, const LinkWrapKey& wrap_key,
                                              RandomSource& random) {
  SecretBuffer plaintext(64);
  std::copy(link_key.key.view().begin(), link_key.key.view().end(), plaintext.data());
  // Bytes 0 to 31 hold the link key and 32 to 63 the wrap key. Storing the derived wrap key lets
  // the owner open the copy without the password.
  std::copy(wrap_key.key.view().begin(), wrap_key.key.view().end(), plaintext.data() + 32);
  return hpke::hpke_seal(owner.x25519, labels::kLinkOwnerCopy, owner_copy_aad(unit_id, link_id, owner.user),
                         plaintext.view(), random);
}

CryptoResult<LinkOwnerCopy> open_link_owner_copy(const AccountSecret& owner_secret, const Id16& owner,
                                                 const Id16& unit_id, const Id16& link_id, ByteView owner_copy) {
  if (owner_copy.size() != kOwnerCopySize) return std::unexpected(CryptoError::malformed());
  auto opened = hpke::hpke_open(owner_secret.x25519_secret(), labels::kLinkOwnerCopy,
                                owner_copy_aad(unit_id, link_id, owner), owner_copy);
  if (!opened) return std::unexpected(opened.error());
  // The fixed-size views below need exactly 64 bytes.
  if (opened->size() != 64) return std::unexpected(CryptoError::malformed());
  const auto view = opened->view();
  return LinkOwnerCopy{LinkKey{SecretKey32::from(view.first<32>())},
                       LinkWrapKey{SecretKey32::from(view.subspan<32, 32>())}};
}

OwnerFingerprint owner_fingerprint(const AccountPublicKeys& owner) {
  const auto hash = state::account_keys_hash(owner);
  OwnerFingerprint out;
  std::copy_n(hash.begin(), out.size(), out.begin());
  return out;
}

std::string owner_fingerprint_to_fragment(const OwnerFingerprint& fingerprint) {
  // 16 bytes encode to 5 * 4 + 2 = 22 characters, plus one for the terminator, which the returned
  // string leaves out.
  char text[23];
  base64url(fingerprint, text);
  return std::string(text, 22);
}

}  // namespace link
}  // namespace kestrove::core
