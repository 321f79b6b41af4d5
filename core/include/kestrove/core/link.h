// Share links. Everything secret about a link comes from its link key: 32 random bytes that exist only in the
// link address's fragment and in an owner copy sealed to the owner's account key.
//
// Derivations: ikm = link key (32), followed with a link password by the 32-byte Argon2id output of the
// password under its KdfParams (64 in all); derive(ikm, label, link id) = HKDF-SHA256 without salt, info =
// label text | link id (16), 32 bytes. Labels: "kestrove/v1/link-x25519" and "kestrove/v1/link-ed25519" (the
// pseudo-member account whose user id is the link id, for folder links) and "kestrove/v1/link-password" (the
// link wrap key, with or without a password).
//
//   wrap associated data, 41         label "kestrove/v1/link-wrap" (4 + 21) | link id
//   wrapped link key, 75             kind-1 envelope under the wrap key of: kind (1 byte, 1 or 2) | key (32)
//   owner copy associated data, 83   label "kestrove/v1/link-owner-copy-aad" (4 + 31) | unit | link id | owner
//   owner copy, 114                  kind-2 HPKE envelope to the owner, info "kestrove/v1/link-owner-copy", of
//                                    link key (32) | wrap key (32)
//   owner fingerprint, 16            the first 16 bytes of the owner's account keys hash
//
// Fragments are unpadded base64url: the link key as 43 characters, the fingerprint as 22. The key's fragment
// is a secret: it is returned in a wiping buffer and must never be logged, shown in an error or stored in the
// clear. Pure functions of their arguments and a caller-supplied random source; any thread. With a password,
// every derivation runs Argon2id once at the password's cost: run it on a blocking worker thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrove/core/account.h"
#include "kestrove/core/crypto_error.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/password.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"

namespace kestrove::core {

// A link password: its text (borrowed; the caller keeps it in a wiping buffer) and its Argon2id parameters.
struct LinkPassword {
  std::string_view text;
  KdfParams params;
};

struct LinkWrapKey {
  SecretKey32 key;
};

// The pseudo-member of a folder link: an account whose user id is the link id.
struct LinkPseudoMember {
  AccountSecret secret;
  AccountPublicKeys public_keys;
};

struct LinkKey {
  SecretKey32 key;

  // The 43-character unpadded base64url form, in a wiping buffer.
  SecretBuffer to_fragment() const;
  // The input keying material; a refused password or Argon2id failure is KeyDerivationFailed.
  [[nodiscard]] CryptoResult<SecretBuffer> ikm(const std::optional<LinkPassword>& password) const;
  [[nodiscard]] CryptoResult<LinkPseudoMember> pseudo_member(const Id16& link_id,
                                                             const std::optional<LinkPassword>& password) const;
  [[nodiscard]] CryptoResult<LinkWrapKey> wrap_key(const Id16& link_id,
                                                   const std::optional<LinkPassword>& password) const;
};

// What the owner copy keeps.
struct LinkOwnerCopy {
  LinkKey link_key;
  LinkWrapKey wrap_key;
};

namespace link {

inline constexpr std::size_t kWrapAadSize = 41;
inline constexpr std::size_t kWrappedSize = 75;
inline constexpr std::size_t kOwnerCopyAadSize = 83;
inline constexpr std::size_t kOwnerCopySize = 114;
inline constexpr std::uint8_t kKindFileNodeKey = 2;

using OwnerFingerprint = std::array<std::uint8_t, 16>;

[[nodiscard]] CryptoResult<SecretKey32> derive(ByteView ikm, std::string_view label, const Id16& link_id);

Bytes wrap_aad(const Id16& link_id);
Bytes owner_copy_aad(const Id16& unit_id, const Id16& link_id, const Id16& owner);

// The 75-byte wrapped link key of `key` with kind byte `kind` (1 or 2; otherwise Malformed).
[[nodiscard]] CryptoResult<Bytes> wrap_for_link_with(std::span<const std::uint8_t, 32> key, std::uint8_t kind,
                                                     const LinkWrapKey& wrap_key, const Id16& link_id,
                                                     RandomSource& random);

[[nodiscard]] CryptoResult<Bytes> seal_link_owner_copy_with(const AccountPublicKeys& owner, const Id16& unit_id,
                                                            const Id16& link_id, const LinkKey& link_key,
                                                            const LinkWrapKey& wrap_key, RandomSource& random);
// Anything but 114 bytes is Malformed before any decryption; a wrong unit, link or owner is DecryptFailed.
[[nodiscard]] CryptoResult<LinkOwnerCopy> open_link_owner_copy(const AccountSecret& owner_secret, const Id16& owner,
                                                               const Id16& unit_id, const Id16& link_id,
                                                               ByteView owner_copy);

OwnerFingerprint owner_fingerprint(const AccountPublicKeys& owner);
std::string owner_fingerprint_to_fragment(const OwnerFingerprint& fingerprint);

}  // namespace link
}  // namespace kestrove::core
