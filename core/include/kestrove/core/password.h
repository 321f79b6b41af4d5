// Password key derivation. The password never leaves the device: it is normalised to NFKC, stretched with
// Argon2id under the account's KdfParams, and the result is split with HKDF-SHA256 into two unrelated keys:
// the key-encryption key (opens the profile and the wrapped account secret) and the authentication key (what
// the login presents instead of the password).
//
// Record of KdfParams, 59 bytes:
//   label "kestrove/v1/kdf-params" (4 + 22) | version (1) | memory KiB (4) | iterations (4) | lanes (4)
//   | salt as a byte string (4 + 16)
// Decoding checks the form only; the bounds and the version are checked by argon2id_raw before any work.
//
// A derivation allocates its whole memory cost (64 MiB by default, up to 1 GiB) and takes a noticeable time:
// run it on a blocking worker thread, never on a thread that serves the user interface. Pure functions; any
// thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "kestrove/core/crypto_error.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"

namespace kestrove::core {

struct KdfParams {
  static constexpr std::size_t kEncodedSize = 59;
  static constexpr std::size_t kSaltSize = 16;

  // Bounds, inclusive, checked before any derivation.
  static constexpr std::uint8_t kVersion = 1;
  static constexpr std::uint32_t kMinMemoryKib = 19'456;
  static constexpr std::uint32_t kMaxMemoryKib = 1'048'576;
  static constexpr std::uint32_t kMinIterations = 2;
  static constexpr std::uint32_t kMaxIterations = 64;
  static constexpr std::uint32_t kMinLanes = 1;
  static constexpr std::uint32_t kMaxLanes = 16;

  // Parameters of a new account.
  static constexpr std::uint32_t kNewAccountMemoryKib = 65'536;
  static constexpr std::uint32_t kNewAccountIterations = 3;
  static constexpr std::uint32_t kNewAccountLanes = 1;

  std::uint8_t version = kVersion;
  std::uint32_t memory = kNewAccountMemoryKib;  // KiB
  std::uint32_t iterations = kNewAccountIterations;
  std::uint32_t lanes = kNewAccountLanes;
  std::array<std::uint8_t, kSaltSize> salt{};

  // The parameters of a new account, with a fresh random salt.
  static KdfParams for_new_account(RandomSource& random);

  // True when the version is usable and every cost lies within the bounds above.
  bool within_bounds() const;

  Bytes encode() const;
  // Form only (label, field sizes, salt count exactly 16, nothing left over); not the bounds or the version.
  [[nodiscard]] static CryptoResult<KdfParams> decode(ByteView bytes);

  friend bool operator==(const KdfParams&, const KdfParams&) = default;
};

// The two keys split from one password derivation; both wipe themselves.
struct PasswordKeys {
  SecretKey32 kek;
  SecretKey32 auth;
};

namespace password {

// Argon2id (version 0x13) over the NFKC form of `password` with the parameters' costs and salt, no secret and
// no associated data: 32 bytes. Parameters out of bounds, an unusable version, a password that is not valid
// UTF-8, or any Argon2id failure give KeyDerivationFailed. The normalised copy is wiped whatever the outcome.
[[nodiscard]] CryptoResult<SecretKey32> argon2id_raw(std::string_view password, const KdfParams& params);

// HKDF-SHA256, extracted without salt over `ikm`, expanded with "kestrove/v1/kek" and "kestrove/v1/auth".
PasswordKeys derive_keys_from_ikm(const SecretKey32& ikm);

// argon2id_raw, then derive_keys_from_ikm; the raw Argon2id output is wiped afterwards.
[[nodiscard]] CryptoResult<PasswordKeys> derive_password_keys(std::string_view password, const KdfParams& params);

}  // namespace password
}  // namespace kestrove::core
