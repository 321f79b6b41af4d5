// Share grants: one generation of a unit's folder key handed to one member. The sharer seals the 32-byte key
// to the recipient's X25519 key with HPKE and signs the grant with its account key; with the granted key the
// recipient opens the ring blob and so learns every generation.
//
//   signing bytes, 135 + S   label "kestrove/v1/share-grant" (4 + 23) | folder (16) | recipient (16)
//                            | sharer (16) | generation (u32) | anchor seq (u64) | anchor hash (4 + 32)
//                            | issued ms (u64) | sealed key (4 + S)
//   encoding, 285 for S=82   signing bytes | signature (4 + 64)
//   HPKE associated data, 88 label "kestrove/v1/share-folder-key-aad" (4 + 32) | folder | recipient | sharer
//                            | generation (u32); info "kestrove/v1/share-folder-key"
// Binding the generation into the associated data means a grant whose generation was changed (and re-signed)
// does not open. Plain values and pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kestrove/core/account.h"
#include "kestrove/core/chain_anchor.h"
#include "kestrove/core/crypto/signing.h"
#include "kestrove/core/crypto_error.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/folder.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/random.h"

namespace kestrove::core {

struct ShareGrant {
  static constexpr std::size_t kEncodedSize = 285;  // with the 82-byte envelope this system seals

  Id16 folder_id;
  Id16 recipient;
  Id16 sharer;
  std::uint32_t generation = 0;
  std::uint64_t anchor_seq = 0;
  std::array<std::uint8_t, 32> anchor_hash{};
  std::uint64_t issued_ms = 0;
  // Kind-2 HPKE envelope of the folder key.
  Bytes sealed_key;
  crypto::Ed25519Signature signature{};

  Encoder encoder() const;
  Bytes signing_bytes() const;
  Bytes encode() const;
  [[nodiscard]] static CryptoResult<ShareGrant> decode(ByteView bytes);
  // In order: the recipient is `expected_recipient` (else NotAllowed "recipient"), the sharer is the account
  // of `sharer_keys` (else NotAllowed "sharer"), the signature verifies strictly (else BadSignature). The
  // unit, generation, anchor and time are the folder state's to check.
  [[nodiscard]] CryptoResult<void> verify(const Id16& expected_recipient, const AccountPublicKeys& sharer_keys) const;

  friend bool operator==(const ShareGrant&, const ShareGrant&) = default;
};

namespace share {

inline constexpr std::size_t kHpkeAadSize = 88;

Bytes hpke_aad(const Id16& folder_id, const Id16& recipient, const Id16& sharer, std::uint32_t generation);

// Seals `key` to `recipient` and signs the grant as `sharer`; HPKE failures are returned as they are.
[[nodiscard]] CryptoResult<ShareGrant> grant_folder_key(const AccountSecret& sharer_secret, const Id16& sharer,
                                                        const AccountPublicKeys& recipient, const Id16& folder_id,
                                                        const FolderKey& key, const ChainAnchor& anchor,
                                                        std::uint64_t issued_ms, RandomSource& random);

// Verifies the grant for `recipient`, then opens the key; the result carries the grant's generation.
[[nodiscard]] CryptoResult<FolderKey> accept_grant(const ShareGrant& grant, const AccountSecret& recipient_secret,
                                                   const Id16& recipient, const AccountPublicKeys& sharer_keys);

}  // namespace share
}  // namespace kestrove::core
