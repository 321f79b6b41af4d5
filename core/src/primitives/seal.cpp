/*
 * Seals and opens symmetric envelopes with XChaCha20-Poly1305, either with a plain two-byte header
 * or with one that also carries a key generation. The sealing functions build a header and pass
 * through seal_with_header to seal_body, which appends nonce, ciphertext and tag. The opening
 * functions check the header, settle which key applies and leave decryption to open_after_header.
 * Both directions authenticate the header in front of the caller's associated data, so its bytes
 * must be identical on both sides.
 */
#include "kestrove/core/primitives/seal.h"

#include <algorithm>
#include <array>

#include "kestrove/core/crypto/aead.h"

namespace kestrove::core::primitives {
namespace {

constexpr std::size_t kHeaderSize = 2;
constexpr std::size_t kGenHeaderSize = 6;
constexpr std::size_t kNonceSize = crypto::kXNonceSize;
constexpr std::size_t kTagSize = crypto::kAeadTagSize;

using Nonce = std::array<std::uint8_t, kNonceSize>;

// The reserve matches what seal_body adds, so the buffer is allocated once. A 2-byte header and a
// 10-byte plaintext give 2 + 24 + 10 + 16 = 52 bytes.
Bytes seal_with_header(const SecretKey32& key, ByteView header, ByteView aad, std::span<const std::uint8_t, 24> nonce,
                       ByteView plaintext) {
  Bytes out;
  out.reserve(header.size() + kNonceSize + plaintext.size() + kTagSize);
  out.assign(header.begin(), header.end());
  seal_body(key, prefixed_aad(header, aad), nonce, plaintext, out);
  return out;
}

// Checks 1 to 3 of every envelope kind: at least the two fixed bytes, our version, the expected kind.
CryptoResult<void> check_version_and_kind(ByteView envelope, std::uint8_t kind) {
  // Keeps the two byte reads below in range, so it has to stay first.
  if (envelope.size() < kHeaderSize) return std::unexpected(CryptoError::malformed());
  if (envelope[0] != kEnvelopeVersion) return std::unexpected(CryptoError::unsupported_version(envelope[0]));
  if (envelope[1] != kind) return std::unexpected(CryptoError::unsupported_algorithm(envelope[1]));
  return {};
}

// Decrypts what follows a header of `header_size` bytes: the nonce, then the ciphertext with its tag.
// Requires: body.size() >= kNonceSize + kTagSize.
CryptoResult<SecretBuffer> open_after_header(const SecretKey32& key, ByteView header, ByteView aad, ByteView body) {
  const auto nonce = body.first<kNonceSize>();
  const ByteView ciphertext = body.subspan(kNonceSize);
  // The stated precondition keeps this subtraction from wrapping; a body of exactly nonce and tag
  // yields an empty plaintext.
  SecretBuffer plaintext(ciphertext.size() - kTagSize);
  auto opened =
      crypto::xchacha20poly1305_decrypt(key, nonce, prefixed_aad(header, aad), ciphertext, plaintext.storage());
  if (!opened) return std::unexpected(opened.error());
  return plaintext;
}

}  // namespace

// The chooser holds a reference to `key`, not a copy, so the key must outlive it. A temporary
// would leave it dangling.
KeyChooser expect_generation(std::uint32_t generation, const SecretKey32& key) {
  return [generation, &key](std::uint32_t asked) -> const SecretKey32* { return asked == generation ? &key : nullptr; };
}

// Only the span is captured; the keys it views must outlive the chooser and stay in place. With
// three keys, generations 1 to 3 find keys[0] to keys[2], and 0 or 4 gives null.
KeyChooser from_list(std::span<const SecretKey32> keys) {
  return [keys](std::uint32_t generation) -> const SecretKey32* {
    // Compared as sizes: generation 0 has no key, and g names keys[g - 1].
    if (generation == 0 || generation > keys.size()) return nullptr;
    return &keys[generation - 1];
  };
}

// Draws a new random nonce on every call, which lets one key seal many messages.
Bytes seal(const SecretKey32& key, ByteView aad, ByteView plaintext, RandomSource& random) {
  Nonce nonce;
  random.fill(nonce);
  return seal_with_nonce(key, aad, nonce, plaintext);
}

// The caller answers for the nonce: it must never repeat under the same key, or the encryption no
// longer protects either message.
Bytes seal_with_nonce(const SecretKey32& key, ByteView aad, std::span<const std::uint8_t, 24> nonce,
                      ByteView plaintext) {
  const std::array<std::uint8_t, kHeaderSize> header{kEnvelopeVersion, kKindSymmetric};
  return seal_with_header(key, header, aad, nonce, plaintext);
}

Bytes seal_gen(const SecretKey32& key, std::uint32_t generation, ByteView aad, ByteView plaintext,
               RandomSource& random) {
  std::array<std::uint8_t, kGenHeaderSize> header{kEnvelopeVersion, kKindSymmetricGen};
  // The generation fills bytes 2 to 5, after version and kind, where open_gen reads it back.
  store_u32_be(header.data() + 2, generation);
  Nonce nonce;
  random.fill(nonce);
  return seal_with_header(key, header, aad, nonce, plaintext);
}

// Appends to `out` and keeps what is already there. `full_aad` is used as given, so the caller
// must have put the header in front. No input view may point into `out`, since the resize can move
// its storage.
void seal_body(const SecretKey32& key, ByteView full_aad, std::span<const std::uint8_t, 24> nonce, ByteView plaintext,
               Bytes& out) {
  const std::size_t start = out.size();
  // One resize to the final size; a caller that reserved it up front sees no reallocation.
  out.resize(start + kNonceSize + plaintext.size() + kTagSize);
  std::copy(nonce.begin(), nonce.end(), out.begin() + static_cast<std::ptrdiff_t>(start));
  crypto::xchacha20poly1305_encrypt(key, nonce, full_aad, plaintext, std::span(out).subspan(start + kNonceSize));
}

// Header first, with no separator or length between the parts. The HPKE envelopes use the same
// layout.
Bytes prefixed_aad(ByteView header, ByteView aad) {
  Bytes full;
  full.reserve(header.size() + aad.size());
  full.insert(full.end(), header.begin(), header.end());
  full.insert(full.end(), aad.begin(), aad.end());
  return full;
}

CryptoResult<SecretBuffer> open(const SecretKey32& key, ByteView aad, ByteView envelope) {
  if (auto checked = check_version_and_kind(envelope, kKindSymmetric); !checked) {
    return std::unexpected(checked.error());
  }
  // Must guarantee header, nonce and tag, because open_after_header splits the body without
  // checking it.
  if (envelope.size() < kSymmetricOverhead) return std::unexpected(CryptoError::malformed());
  return open_after_header(key, envelope.first(kHeaderSize), aad, envelope.subspan(kHeaderSize));
}

// Returns the generation with the plaintext, so the caller knows which key opened it. The chooser
// sees the number before it is authenticated; the tag check then covers it as part of the header.
CryptoResult<OpenedGen> open_gen(const KeyChooser& chooser, ByteView aad, ByteView envelope) {
  if (auto checked = check_version_and_kind(envelope, kKindSymmetricGen); !checked) {
    return std::unexpected(checked.error());
  }
  // Needed before the generation is read, as the check above vouches for two bytes only.
  if (envelope.size() < kGenHeaderSize) return std::unexpected(CryptoError::malformed());
  const std::uint32_t generation = load_u32_be(envelope.data() + 2);
  // The generation is judged before the length, so a caller learns which key is missing even from a
  // damaged envelope.
  const SecretKey32* key = chooser(generation);
  if (key == nullptr) return std::unexpected(CryptoError::no_key_for_generation(generation));
  if (envelope.size() < kSymmetricGenOverhead) return std::unexpected(CryptoError::malformed());
  auto plaintext = open_after_header(*key, envelope.first(kGenHeaderSize), aad, envelope.subspan(kGenHeaderSize));
  if (!plaintext) return std::unexpected(plaintext.error());
  return OpenedGen{std::move(*plaintext), generation};
}

}  // namespace kestrove::core::primitives
