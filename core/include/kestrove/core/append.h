// Append keys: what lets a writer without the folder key ring add node keys that ring holders can open.
//
// The owner signs the current append public key (SignedAppendPublicKey); genesis and membership payloads
// carry it and the folder state checks it:
//   signing bytes, 105           label "kestrove/v1/append-public-key" (4 + 29) | folder id (16)
//                                | generation (u32) | public key (4 + 32) | owner (16)
//   encoding, 173                signing bytes | signature (4 + 64)
//
// Appended node key: a kind-3 HPKE envelope of a node key to the append public key of a generation, info
// "kestrove/v1/append-node-key", associated data label "kestrove/v1/append-node-key-aad" (4 + 31) | unit
// | node (67 bytes); 86 bytes. This system only opens them; writers without the ring make them.
// Plain values and pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kestrove/core/account.h"
#include "kestrove/core/crypto/signing.h"
#include "kestrove/core/crypto_error.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/node.h"

namespace kestrove::core {

// The owner's signature over a unit's current append public key.
struct SignedAppendPublicKey {
  static constexpr std::size_t kSigningSize = 105;
  static constexpr std::size_t kEncodedSize = 173;

  Id16 folder_id;
  std::uint32_t generation = 0;
  crypto::X25519PublicKey public_key{};
  Id16 owner;
  crypto::Ed25519Signature signature{};

  // Signs the ring's current generation and append public key for `folder_id`; a ring of another unit is
  // NotAllowed "folder-id".
  [[nodiscard]] static CryptoResult<SignedAppendPublicKey> sign(const FolderKeyRing& ring, const Id16& folder_id,
                                                                const Id16& owner, const AccountSecret& secret);

  Bytes signing_bytes() const;
  Bytes encode() const;
  [[nodiscard]] static CryptoResult<SignedAppendPublicKey> decode(ByteView bytes);
  // The owner must be the account of `keys` (else NotAllowed "owner") and the signature must verify strictly
  // (else BadSignature). The folder and generation are the folder state's to check.
  [[nodiscard]] CryptoResult<void> verify(const AccountPublicKeys& keys) const;

  friend bool operator==(const SignedAppendPublicKey&, const SignedAppendPublicKey&) = default;
};

namespace append {

inline constexpr std::size_t kAppendedNodeKeyAadSize = 67;
inline constexpr std::size_t kAppendedNodeKeySize = 86;

Bytes appended_node_key_aad(const Id16& unit_id, const Id16& node_id);
// Opens with the ring's append secret of the generation the envelope names. A ring of another unit is
// NotAllowed "folder-id"; envelope and HPKE faults as the envelope reports them; a plaintext of other than 32
// bytes is Malformed.
[[nodiscard]] CryptoResult<NodeKey> open_appended_node_key(const FolderKeyRing& ring, const Id16& unit_id,
                                                           const Id16& node_id, ByteView appended);

}  // namespace append
}  // namespace kestrove::core
