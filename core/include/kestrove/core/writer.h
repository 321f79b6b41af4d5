// Writers: the keys that sign a folder's chain changes and heads. A writer is a device, or an app key that an
// account hands out for one folder. The account vouches for each writer with a certificate signed by its
// Ed25519 key, binding the writer's id and public key to the account and stating what the writer may sign.
//
// Certificate record (all of it but the signature is signed):
//   label "kestrove/v1/writer-cert" (4 + 23) | user (16) | writer (16) | kind (1) | scope (1)
//   | app-key folder: optional Id16 (1 or 1 + 16) | public key (4 + 32) | issued at (u64)
//   = signing bytes, 106 or 122 bytes;  then | signature (4 + 64) = encoded, 174 or 190 bytes
//
// Combination rules, checked when issuing and when verifying:
//   a device has no app-key folder and a scope other than 2 and 3    else NotAllowed "device-scope"
//   any other kind has an app-key folder                            else NotAllowed "app-key-folder"
// Plain values and pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "kestrove/core/account.h"
#include "kestrove/core/crypto/signing.h"
#include "kestrove/core/crypto_error.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"

namespace kestrove::core {

// A writer's Ed25519 private key seed (RFC 8032); wiped when dropped.
class WriterSecret {
 public:
  // 32 bytes from `random`: a device's new writer secret.
  static WriterSecret generate(RandomSource& random);
  static WriterSecret from_seed(SecretKey32 seed) { return WriterSecret(std::move(seed)); }

  crypto::Ed25519Signature sign(ByteView message) const;
  crypto::Ed25519PublicKey public_key() const;

  const SecretKey32& seed() const { return seed_; }
  WriterSecret clone() const { return WriterSecret(seed_.clone()); }

 private:
  explicit WriterSecret(SecretKey32 seed) : seed_(std::move(seed)) {}

  SecretKey32 seed_;
};

// Stored in certificates: the numbers never change.
enum class WriterKind : std::uint8_t {
  Device = 1,
  AppKey = 2,
};

// What a writer may sign; the folder rules apply it. Stored in certificates: the numbers never change.
enum class WriterScope : std::uint8_t {
  Full = 1,              // every change its member's role allows
  ContentAndAppend = 2,  // content and append changes only
  AppendOnly = 3,        // append changes only
  NoChanges = 4,         // no chain change at all (refused as a folder writer for devices)
};

struct WriterCert {
  static constexpr std::size_t kSigningSize = 106;
  static constexpr std::size_t kSigningSizeWithFolder = 122;
  static constexpr std::size_t kEncodedSize = 174;
  static constexpr std::size_t kEncodedSizeWithFolder = 190;

  Id16 user;
  Id16 writer;
  WriterKind kind = WriterKind::Device;
  WriterScope scope = WriterScope::Full;
  std::optional<Id16> app_key_folder;
  crypto::Ed25519PublicKey public_key{};
  std::uint64_t issued_at = 0;  // milliseconds since the Unix epoch
  crypto::Ed25519Signature signature{};

  // Applies the combination rules (NotAllowed) and signs with the account's Ed25519 key.
  [[nodiscard]] static CryptoResult<WriterCert> issue(const AccountSecret& account, const Id16& user,
                                                      const Id16& writer, WriterKind kind, WriterScope scope,
                                                      const std::optional<Id16>& app_key_folder,
                                                      const crypto::Ed25519PublicKey& public_key,
                                                      std::uint64_t issued_at);

  Bytes signing_bytes() const;
  Bytes encode() const;
  // Form only: label, kind 1 or 2, scope 1 to 4, optional marker 0 or 1, key count 32, signature count 64,
  // nothing left over; otherwise Malformed. The combination rules are checked by verify().
  [[nodiscard]] static CryptoResult<WriterCert> decode(ByteView bytes);

  // In this order: the combination rules (NotAllowed), the user against `issuer.user` (NotAllowed "user-id"),
  // the signature under the issuer's Ed25519 key, strictly (BadSignature).
  [[nodiscard]] CryptoResult<void> verify(const AccountPublicKeys& issuer) const;

  friend bool operator==(const WriterCert&, const WriterCert&) = default;
};

}  // namespace kestrove::core
