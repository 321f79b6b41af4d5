/*
 * Encrypts a message to an X25519 public key in one shot with HPKE base mode, and opens such
 * messages with the matching secret key. Sealing makes a fresh ephemeral key pair, turns the DH
 * output into a shared secret bound to both public keys, and runs the key schedule to get one AEAD
 * key and nonce. Opening checks the header, takes the sender's ephemeral public key from the
 * envelope and repeats the same derivation. Both sides go through extract_and_expand and
 * key_schedule, so a change to either makes existing envelopes unreadable. The envelope header is
 * authenticated together with the caller's associated data.
 */
#include "kestrove/core/primitives/hpke.h"

#include <algorithm>
#include <array>

#include "kestrove/core/crypto/aead.h"
#include "kestrove/core/crypto/hash.h"
#include "kestrove/core/crypto/signing.h"

namespace kestrove::core::hpke {
namespace {

// Suite identifiers: DHKEM(X25519, HKDF-SHA256) = 0x0020, HKDF-SHA256 = 0x0001, ChaCha20-Poly1305 = 0x0003.
constexpr std::array<std::uint8_t, 5> kKemSuite{'K', 'E', 'M', 0x00, 0x20};
// The three identifiers follow the letters as two big-endian bytes each. The KEM steps use
// kKemSuite and the key schedule uses this one, so a label gives unrelated outputs in the two
// stages.
constexpr std::array<std::uint8_t, 10> kHpkeSuite{'H', 'P', 'K', 'E', 0x00, 0x20, 0x00, 0x01, 0x00, 0x03};
constexpr std::string_view kVersionLabel = "HPKE-v1";
constexpr std::uint8_t kModeBase = 0x00;

constexpr std::size_t kHeaderSize = 2;
// The two fixed bytes and a four-byte generation.
constexpr std::size_t kGenHeaderSize = 6;
constexpr std::size_t kEncSize = 32;
constexpr std::size_t kTagSize = crypto::kAeadTagSize;
constexpr std::size_t kHpkeOverhead = kHeaderSize + kEncSize + kTagSize;  // 50

void append(SecretBuffer::Storage& out, ByteView part) { out.insert(out.end(), part.begin(), part.end()); }

// LabeledExtract(salt, label, ikm) = HKDF-Extract(salt, "HPKE-v1" || suite || label || ikm).
// The labelled input holds the DH output or the shared secret, so it is built in a wiping buffer.
SecretKey32 labeled_extract(ByteView salt, ByteView suite, std::string_view label, ByteView ikm) {
  SecretBuffer labeled;
  // Reserved in full, so the four appends never reallocate and leave an earlier copy of the secret
  // input behind.
  labeled.storage().reserve(kVersionLabel.size() + suite.size() + label.size() + ikm.size());
  append(labeled.storage(), as_bytes(kVersionLabel));
  append(labeled.storage(), suite);
  append(labeled.storage(), as_bytes(label));
  append(labeled.storage(), ikm);
  return crypto::hkdf_extract(salt, labeled.view());
}

// LabeledExpand(prk, label, info, L) = HKDF-Expand(prk, I2OSP(L, 2) || "HPKE-v1" || suite || label || info, L).
void labeled_expand(const SecretKey32& prk, ByteView suite, std::string_view label, ByteView info,
                    std::span<std::uint8_t> out) {
  // Plain Bytes are enough here: the secret enters through `prk`, while `info` is empty, the two
  // public keys or the key schedule context.
  Bytes labeled;
  labeled.reserve(2 + kVersionLabel.size() + suite.size() + label.size() + info.size());
  // The output length goes in as two big-endian bytes, 32 as 00 20 and 12 as 00 0c. Asking for
  // another length therefore gives unrelated output, not a prefix of the longer one.
  labeled.push_back(static_cast<std::uint8_t>(out.size() >> 8));
  labeled.push_back(static_cast<std::uint8_t>(out.size() & 0xff));
  labeled.insert(labeled.end(), kVersionLabel.begin(), kVersionLabel.end());
  labeled.insert(labeled.end(), suite.begin(), suite.end());
  labeled.insert(labeled.end(), label.begin(), label.end());
  labeled.insert(labeled.end(), info.begin(), info.end());
  crypto::hkdf_expand(prk, labeled, out);
}

// ExtractAndExpand of the KEM: the shared secret from the DH output and enc || pkR.
SecretKey32 extract_and_expand(const SecretKey32& dh, std::span<const std::uint8_t, kEncSize> enc,
                               std::span<const std::uint8_t, 32> recipient_public) {
  // 64 bytes, the encapsulated key first. Sender and recipient must use the same order or their
  // shared secrets differ.
  std::array<std::uint8_t, 2 * kEncSize> kem_context;
  std::copy(enc.begin(), enc.end(), kem_context.begin());
  std::copy(recipient_public.begin(), recipient_public.end(), kem_context.begin() + kEncSize);
  const SecretKey32 eae_prk = labeled_extract({}, kKemSuite, "eae_prk", dh.view());
  SecretKey32 shared_secret;
  labeled_expand(eae_prk, kKemSuite, "shared_secret", kem_context, shared_secret.fill());
  return shared_secret;
}

// Key and nonce for a single message. There is no sequence counter, so a second encryption under
// the same context would repeat the nonce.
struct AeadContext {
  SecretKey32 key;
  std::array<std::uint8_t, 12> base_nonce{};
};

// KeySchedule in base mode (no PSK): key and base nonce from the shared secret and the information string.
AeadContext key_schedule(const SecretKey32& shared_secret, ByteView info) {
  // Base mode has an empty PSK identifier, but its hash still has a fixed place in the context.
  const SecretKey32 psk_id_hash = labeled_extract({}, kHpkeSuite, "psk_id_hash", {});
  const SecretKey32 info_hash = labeled_extract({}, kHpkeSuite, "info_hash", info);
  // 65 bytes: the mode at 0, psk_id_hash at 1 to 32, info_hash at 33 to 64.
  std::array<std::uint8_t, 1 + 32 + 32> context;
  context[0] = kModeBase;
  std::copy(psk_id_hash.view().begin(), psk_id_hash.view().end(), context.begin() + 1);
  std::copy(info_hash.view().begin(), info_hash.view().end(), context.begin() + 33);
  // The shared secret is the salt here and the input is the empty PSK; swapping them would derive
  // different keys.
  const SecretKey32 secret = labeled_extract(shared_secret.view(), kHpkeSuite, "secret", {});
  AeadContext aead;
  labeled_expand(secret, kHpkeSuite, "key", context, aead.key.fill());
  labeled_expand(secret, kHpkeSuite, "base_nonce", context, aead.base_nonce);
  return aead;
}

// Checks 1 to 3 of the HPKE kinds, as for the symmetric ones.
CryptoResult<void> check_version_and_kind(ByteView envelope, std::uint8_t kind) {
  // Must come first, because the checks below read bytes 0 and 1.
  if (envelope.size() < kHeaderSize) return std::unexpected(CryptoError::malformed());
  if (envelope[0] != primitives::kEnvelopeVersion) {
    return std::unexpected(CryptoError::unsupported_version(envelope[0]));
  }
  if (envelope[1] != kind) return std::unexpected(CryptoError::unsupported_algorithm(envelope[1]));
  return {};
}

}  // namespace

// Deterministic: the same `ikm` gives the same secret key. Only the secret half is returned;
// callers compute the public key from it.
SecretKey32 derive_key_pair(ByteView ikm) {
  const SecretKey32 dkp_prk = labeled_extract({}, kKemSuite, "dkp_prk", ikm);
  SecretKey32 secret;
  labeled_expand(dkp_prk, kKemSuite, "sk", {}, secret.fill());
  return secret;
}

// The result depends only on the three arguments, so reusing an ephemeral secret with the same
// recipient and `info` repeats both key and nonce. Callers must pass a fresh one for each message.
CryptoResult<SenderContext> setup_base_sender(std::span<const std::uint8_t, 32> recipient_public, ByteView info,
                                              const SecretKey32& ephemeral_secret) {
  SenderContext context;
  context.enc = crypto::x25519_public_key(ephemeral_secret);
  auto dh = crypto::x25519(ephemeral_secret, recipient_public);
  if (!dh) return std::unexpected(CryptoError::hpke_failed());
  context.shared_secret = extract_and_expand(*dh, context.enc, recipient_public);
  AeadContext aead = key_schedule(context.shared_secret, info);
  context.key = std::move(aead.key);
  context.base_nonce = aead.base_nonce;
  return context;
}

// Writes header (2), encapsulated key (32), ciphertext, tag (16). A 10-byte plaintext gives 60
// bytes: the AEAD output starts at offset 34 and takes the remaining 26.
CryptoResult<Bytes> hpke_seal(std::span<const std::uint8_t, 32> recipient_public, std::string_view info, ByteView aad,
                              ByteView plaintext, RandomSource& random) {
  // The ephemeral key is DeriveKeyPair of 32 fresh random bytes, the same path the published values take.
  SecretKey32 ikm;
  random.fill(ikm.fill());
  const SecretKey32 ephemeral = derive_key_pair(ikm.view());
  auto context = setup_base_sender(recipient_public, as_bytes(info), ephemeral);
  if (!context) return std::unexpected(context.error());

  const std::array<std::uint8_t, kHeaderSize> header{primitives::kEnvelopeVersion, primitives::kKindHpke};
  Bytes out(kHpkeOverhead + plaintext.size());
  std::copy(header.begin(), header.end(), out.begin());
  std::copy(context->enc.begin(), context->enc.end(), out.begin() + kHeaderSize);
  // Single shot: sequence number 0, so the nonce is the base nonce itself.
  crypto::chacha20poly1305_encrypt(context->key, context->base_nonce, primitives::prefixed_aad(header, aad), plaintext,
                                   std::span(out).subspan(kHeaderSize + kEncSize));
  return out;
}

// The shared second half of both open functions. `body` starts at the encapsulated key, and
// `full_aad` must already begin with the header exactly as it stood in the envelope.
CryptoResult<SecretBuffer> open_body(const SecretKey32& recipient_secret, std::string_view info, ByteView full_aad,
                                     ByteView body) {
  // Guards the split below and the subtraction of kTagSize, which would wrap on a shorter body.
  // Exactly 48 bytes is valid and means an empty plaintext.
  if (body.size() < kEncSize + kTagSize) return std::unexpected(CryptoError::malformed());
  // Every 32-byte string is an X25519 public key, so the encapsulated key always reads.
  const auto enc = body.first<kEncSize>();
  const ByteView ciphertext = body.subspan(kEncSize);
  // A small-order encapsulated key makes the DH output all zeros: the decapsulation fails.
  auto dh = crypto::x25519(recipient_secret, enc);
  if (!dh) return std::unexpected(CryptoError::decrypt_failed());
  // The sender hashed the recipient's public key into the shared secret, so it is recomputed here
  // from the secret key.
  const crypto::X25519PublicKey recipient_public = crypto::x25519_public_key(recipient_secret);
  const SecretKey32 shared_secret = extract_and_expand(*dh, enc, recipient_public);
  const AeadContext aead = key_schedule(shared_secret, as_bytes(info));
  SecretBuffer plaintext(ciphertext.size() - kTagSize);
  auto opened = crypto::chacha20poly1305_decrypt(aead.key, aead.base_nonce, full_aad, ciphertext, plaintext.storage());
  if (!opened) return std::unexpected(opened.error());
  return plaintext;
}

CryptoResult<SecretBuffer> hpke_open(const SecretKey32& recipient_secret, std::string_view info, ByteView aad,
                                     ByteView envelope) {
  if (auto checked = check_version_and_kind(envelope, primitives::kKindHpke); !checked) {
    return std::unexpected(checked.error());
  }
  const ByteView header = envelope.first(kHeaderSize);
  return open_body(recipient_secret, info, primitives::prefixed_aad(header, aad), envelope.subspan(kHeaderSize));
}

// Opens an envelope that names its key generation. The pointer from `chooser` must stay valid
// until open_body returns.
CryptoResult<primitives::OpenedGen> hpke_open_gen(const SecretChooser& chooser, std::string_view info, ByteView aad,
                                                  ByteView envelope) {
  auto generation = peek_hpke_generation(envelope);
  if (!generation) return std::unexpected(generation.error());
  const SecretKey32* secret = chooser(*generation);
  // Decided before the body length is checked: a bare 6-byte header gives this error for an
  // unknown generation and malformed for a known one.
  if (secret == nullptr) return std::unexpected(CryptoError::no_key_for_generation(*generation));
  // All six bytes are authenticated, so an altered generation fails decryption even if the chooser
  // has a key for it.
  const ByteView header = envelope.first(kGenHeaderSize);
  auto plaintext = open_body(*secret, info, primitives::prefixed_aad(header, aad), envelope.subspan(kGenHeaderSize));
  if (!plaintext) return std::unexpected(plaintext.error());
  return primitives::OpenedGen{std::move(*plaintext), *generation};
}

// Reads bytes 2 to 5 without any key. The number is unauthenticated until hpke_open_gen succeeds,
// so use it only to pick a key.
CryptoResult<std::uint32_t> peek_hpke_generation(ByteView envelope) {
  if (auto checked = check_version_and_kind(envelope, primitives::kKindHpkeGen); !checked) {
    return std::unexpected(checked.error());
  }
  if (envelope.size() < kGenHeaderSize) return std::unexpected(CryptoError::malformed());
  return load_u32_be(envelope.data() + 2);
}

}  // namespace kestrove::core::hpke
