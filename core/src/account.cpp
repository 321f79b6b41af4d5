/*
 * Keeps an account's two private values, an X25519 secret and an Ed25519 seed, and turns them into
 * the forms other code stores, seals or shows. Sealing runs from the secret to a plaintext record
 * and then through one wrap() under a key and associated data; unwrap() takes the same path back.
 * The account-key and recovery routes share that pair and differ only in label and key. The public
 * half has its own record, which is also the input of the fingerprint.
 */
#include "kestrove/core/account.h"

#include <algorithm>
#include <array>

#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/fatal.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/primitives/seal.h"

namespace kestrove::core {
namespace {

constexpr std::size_t kKeySize = 32;
// The digest length has to equal groups times bytes per group, 12 * 5 = 60, because fingerprint()
// indexes the digest by group without a bounds check.
constexpr std::size_t kFingerprintBytes = 60;
constexpr std::size_t kFingerprintGroups = 12;
constexpr std::size_t kFingerprintGroupBytes = 5;

// The text becomes part of the associated data of each wrap, so mapping a label to another text
// would leave existing wraps impossible to open.
std::string_view label_text(account::WrapLabel label) {
  switch (label) {
    case account::WrapLabel::AccountSecret:
      return labels::kAccountSecret;
    case account::WrapLabel::RecoveryWrap:
      return labels::kRecoveryWrap;
  }
  fatal("account::WrapLabel: onbekend wraplabel");  // only a cast from a bad integer reaches this
}

}  // namespace

Bytes AccountPublicKeys::encode() const {
  Encoder enc(labels::kAccountPublicKeys, kEncodedSize);
  enc.put_id(user).put_bytes(x25519).put_bytes(ed25519);
  return std::move(enc).finish();
}

// Reads the fields in the order encode() writes them and stops at the first error, so no partly
// filled value is returned. Bytes left after the second key are refused too.
CryptoResult<AccountPublicKeys> AccountPublicKeys::decode(ByteView bytes) {
  Reader in(bytes);
  if (auto label = in.expect_label(labels::kAccountPublicKeys); !label) return std::unexpected(label.error());
  auto user = in.take_id();
  if (!user) return std::unexpected(user.error());
  auto x25519 = in.take_array<kKeySize>();
  if (!x25519) return std::unexpected(x25519.error());
  auto ed25519 = in.take_array<kKeySize>();
  if (!ed25519) return std::unexpected(ed25519.error());
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return AccountPublicKeys{.user = *user, .x25519 = *x25519, .ed25519 = *ed25519};
}

// Two separate draws, X25519 first. The order shows with a repeatable random source: swapping the
// draws would give a different account from the same bytes.
AccountSecret AccountSecret::generate(RandomSource& random) {
  SecretKey32 x25519_secret;
  random.fill(x25519_secret.fill());
  SecretKey32 ed25519_seed;
  random.fill(ed25519_seed.fill());
  return AccountSecret(std::move(x25519_secret), std::move(ed25519_seed));
}

AccountSecret AccountSecret::from_parts(SecretKey32 x25519_secret, SecretKey32 ed25519_seed) {
  return AccountSecret(std::move(x25519_secret), std::move(ed25519_seed));
}

AccountPublicKeys AccountSecret::public_keys(const Id16& user) const {
  return AccountPublicKeys{.user = user,
                           .x25519 = crypto::x25519_public_key(x25519_secret_),
                           .ed25519 = crypto::ed25519_public_key(ed25519_seed_)};
}

crypto::Ed25519Signature AccountSecret::sign(ByteView message) const {
  return crypto::ed25519_sign(ed25519_seed_, message);
}

// Derives the key from both private values joined: the X25519 secret at bytes 0 to 31, the seed at
// 32 to 63. The same secret always gives the same key, and swapping the halves would change it.
SecretKey32 AccountSecret::recovery_check_key() const {
  SecretBytes<2 * kKeySize> material;
  std::copy(x25519_secret_.view().begin(), x25519_secret_.view().end(), material.fill().begin());
  std::copy(ed25519_seed_.view().begin(), ed25519_seed_.view().end(), material.fill().begin() + kKeySize);
  return crypto::blake3_derive_key32(labels::kRecoveryCheck, material.view());
}

namespace account {

SecretBuffer secret_plaintext(const AccountSecret& secret) {
  // Written straight into the wiping buffer (not through an Encoder, whose buffer does not wipe itself).
  constexpr std::string_view label = labels::kAccountSecretPlaintext;
  SecretBuffer out;
  auto& bytes = out.storage();
  // Room for the full record is taken before any key byte is written. If the buffer had to grow
  // between inserts, its contents would move and key bytes could stay behind in the old block.
  bytes.reserve(kSecretPlaintextSize);
  // Writes the length-prefixed form that secret_from_plaintext() reads back: a big-endian count,
  // then the bytes. A 32-byte key becomes 00 00 00 20 followed by the key.
  auto put_string = [&bytes](ByteView value) {
    std::uint8_t count[4];
    store_u32_be(count, static_cast<std::uint32_t>(value.size()));
    bytes.insert(bytes.end(), count, count + 4);
    bytes.insert(bytes.end(), value.begin(), value.end());
  };
  put_string(as_bytes(label));
  put_string(secret.x25519_secret().view());
  put_string(secret.ed25519_seed().view());
  return out;
}

CryptoResult<AccountSecret> secret_from_plaintext(ByteView bytes) {
  Reader in(bytes);
  if (auto label = in.expect_label(labels::kAccountSecretPlaintext); !label) return std::unexpected(label.error());
  // Copied from the caller's buffer straight into wiping holders: no unwiped temporary.
  auto x25519 = in.take_bytes_exact(kKeySize);
  if (!x25519) return std::unexpected(x25519.error());
  auto ed25519 = in.take_bytes_exact(kKeySize);
  if (!ed25519) return std::unexpected(ed25519.error());
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  // The fixed-size views need 32 bytes each, which the exact reads above have established.
  return AccountSecret::from_parts(SecretKey32::from(x25519->first<kKeySize>()),
                                   SecretKey32::from(ed25519->first<kKeySize>()));
}

// Ties a wrap to its purpose and its user. A recovery wrap offered as an account-secret wrap, or
// one user's wrap offered for another, meets different associated data and does not open.
Bytes aad(WrapLabel label, const Id16& user) {
  Encoder enc(label_text(label));
  enc.put_id(user);
  return std::move(enc).finish();
}

Bytes wrap(const AccountSecret& secret, WrapLabel label, const Id16& user, const SecretKey32& key,
           RandomSource& random) {
  const SecretBuffer plaintext = secret_plaintext(secret);
  return primitives::seal(key, aad(label, user), plaintext.view(), random);
}

// Needs the same label, user and key that wrap() was given. The record is parsed only after
// opening succeeds, so an error comes either from the opening or from the record's form.
CryptoResult<AccountSecret> unwrap(ByteView wrapped, WrapLabel label, const Id16& user, const SecretKey32& key) {
  auto plaintext = primitives::open(key, aad(label, user), wrapped);
  if (!plaintext) return std::unexpected(plaintext.error());
  return secret_from_plaintext(plaintext->view());  // the plaintext wipes itself on return, in every case
}

CryptoResult<AccountSecret> unwrap_account_secret(ByteView wrapped, const Id16& user, const SecretKey32& kek) {
  return unwrap(wrapped, WrapLabel::AccountSecret, user, kek);
}

// The wrapping key is derived from the code at each call, here and in the unwrap below, so the
// code alone is enough to open the wrap again.
Bytes wrap_account_secret_for_recovery(const AccountSecret& secret, const Id16& user, const RecoveryCode& code,
                                       RandomSource& random) {
  const SecretKey32 key = code.recovery_kek();
  return wrap(secret, WrapLabel::RecoveryWrap, user, key, random);
}

CryptoResult<AccountSecret> unwrap_account_secret_with_recovery(ByteView wrapped, const Id16& user,
                                                                const RecoveryCode& code) {
  const SecretKey32 key = code.recovery_kek();
  return unwrap(wrapped, WrapLabel::RecoveryWrap, user, key);
}

// Hashes the whole public record, so the user id counts as well as both keys. The text has a fixed
// width: 12 groups of 5 digits and 11 spaces, 71 characters.
std::string fingerprint(const AccountPublicKeys& keys) {
  const Bytes record = keys.encode();
  std::array<std::uint8_t, kFingerprintBytes> digest{};
  crypto::blake3_derive_key(labels::kFingerprint, record, digest);

  std::string text;
  text.reserve(kFingerprintSize);
  for (std::size_t group = 0; group < kFingerprintGroups; ++group) {
    // Five bytes read big-endian make a 40-bit number, which fits easily; its last five decimal
    // digits are kept. Bytes 00 00 01 86 A5 give 100005, which leaves 5 and is written "00005".
    std::uint64_t number = 0;
    for (std::size_t i = 0; i < kFingerprintGroupBytes; ++i) {
      number = number << 8 | digest[group * kFingerprintGroupBytes + i];
    }
    number %= 100'000;
    if (group > 0) text.push_back(' ');
    char digits[5];
    // Filled from the last digit backwards, always five times, so leading zeros stay.
    for (int d = 4; d >= 0; --d) {
      digits[d] = static_cast<char>('0' + number % 10);
      number /= 10;
    }
    text.append(digits, 5);
  }
  return text;
}

}  // namespace account
}  // namespace kestrove::core
