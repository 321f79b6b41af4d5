// A folder's change chain: signed changes, each naming its position and the hash of the change before it, and
// the signed head that names the last one. The server stores both but cannot alter either without breaking a
// signature or a hash. Which writer key verifies what, and whether its certificate allows it, is the folder
// state's business; this module only signs, encodes, hashes and checks a signature against a given key.
//
// Change, signing bytes 163:  label "kestrove/v1/change" (4 + 18) | folder (16) | seq (u64)
//   | prev_hash (4 + 32) | user (16) | writer (16) | kind (u8, 0 to 9) | generation (u32) | time (u64)
//   | payload_hash (4 + 32)
// Signed change, 231:         signing bytes | signature (4 + 64)
// Change hash:                BLAKE3 of the 231-byte signed change; the next change's prev_hash
// Head, signing bytes 120:    label "kestrove/v1/head" (4 + 16) | folder (16) | seq (u64) | hash (4 + 32)
//   | user (16) | writer (16) | time (u64)
// Signed head, 188:           signing bytes | signature (4 + 64)
//
// Every signature check is strict Ed25519 and every refusal is BadSignature. Plain values and pure functions;
// any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "kestrove/core/chain_anchor.h"
#include "kestrove/core/crypto/signing.h"
#include "kestrove/core/crypto_error.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/writer.h"

namespace kestrove::core {

using ChangeHash = std::array<std::uint8_t, 32>;

// Change kinds as they are stored; 2 to 8 are the tags of the membership payloads.
inline constexpr std::uint8_t kChangeGenesis = 0;
inline constexpr std::uint8_t kChangeContent = 1;
inline constexpr std::uint8_t kChangeAppend = 9;
inline constexpr std::uint8_t kChangeKindLimit = 10;  // kinds are below this

struct Change {
  static constexpr std::size_t kSigningSize = 163;

  Id16 folder;
  std::uint64_t seq = 0;   // 1 for the genesis change, one more than the previous change after it
  ChangeHash prev_hash{};  // zero for the genesis change
  Id16 user;
  Id16 writer;
  std::uint8_t kind = kChangeGenesis;
  std::uint32_t generation = 0;                 // folder key generation in force
  std::uint64_t time = 0;                       // milliseconds since the Unix epoch
  std::array<std::uint8_t, 32> payload_hash{};  // BLAKE3 of the payload bytes

  Bytes signing_bytes() const;

  friend bool operator==(const Change&, const Change&) = default;
};

struct SignedChange {
  static constexpr std::size_t kEncodedSize = 231;

  Change change;
  crypto::Ed25519Signature signature{};

  Bytes encode() const;
  // Label, hash counts 32, kind below 10, signature count 64, nothing left over; otherwise Malformed.
  [[nodiscard]] static CryptoResult<SignedChange> decode(ByteView bytes);

  friend bool operator==(const SignedChange&, const SignedChange&) = default;
};

struct SignedHead {
  static constexpr std::size_t kSigningSize = 120;
  static constexpr std::size_t kEncodedSize = 188;

  Id16 folder;
  std::uint64_t seq = 0;
  ChangeHash hash{};
  Id16 user;
  Id16 writer;
  std::uint64_t time = 0;  // milliseconds since the Unix epoch
  crypto::Ed25519Signature signature{};

  Bytes signing_bytes() const;
  Bytes encode() const;
  // Label, hash count 32, signature count 64, nothing left over; otherwise Malformed.
  [[nodiscard]] static CryptoResult<SignedHead> decode(ByteView bytes);
  // BadSignature unless the signature verifies strictly under `writer_key`.
  [[nodiscard]] CryptoResult<void> verify(std::span<const std::uint8_t, 32> writer_key) const;

  ChainAnchor anchor() const { return ChainAnchor{seq, hash}; }

  friend bool operator==(const SignedHead&, const SignedHead&) = default;
};

namespace chain {

SignedChange sign_change(const Change& change, const WriterSecret& writer);
ChangeHash change_hash(const SignedChange& signed_change);
// BadSignature unless the signature verifies strictly under `writer_key`.
[[nodiscard]] CryptoResult<void> verify_signature(const SignedChange& signed_change,
                                                  std::span<const std::uint8_t, 32> writer_key);

SignedHead sign_head(const Id16& folder, const ChainAnchor& anchor, const Id16& user, const Id16& writer,
                     std::uint64_t time, const WriterSecret& secret);

// Strict Ed25519: a key that is not a valid point, non-canonical encodings and small-order keys or R points
// are refused. Every refusal is BadSignature.
[[nodiscard]] CryptoResult<void> verify_bytes(ByteView message, std::span<const std::uint8_t, 64> signature,
                                              std::span<const std::uint8_t, 32> public_key);

}  // namespace chain
}  // namespace kestrove::core
