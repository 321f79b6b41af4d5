#include "kestrove/core/chunk.h"

#include <algorithm>
#include <span>

#include <sodium.h>

#include "kestrove/core/crypto/aead.h"
#include "kestrove/core/crypto/blake3.h"
#include "kestrove/core/crypto/hash.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/primitives/seal.h"

namespace kestrove::core {
namespace {

using Nonce = std::array<std::uint8_t, crypto::kXNonceSize>;

constexpr std::size_t kHeaderSize = 2;
constexpr std::size_t kBodyOffset = kHeaderSize + crypto::kXNonceSize;
constexpr std::array<std::uint8_t, kHeaderSize> kHeader = {primitives::kEnvelopeVersion, primitives::kKindSymmetric};

// Hashes the identifier and the plaintext as they lie, so the plaintext is read once here and once by the
// cipher, and never copied. The hasher's state is derived from the nonce key and is wiped with it.
Nonce derive_nonce(const SecretKey32& nonce_key, const Id16& chunk_id, ByteView plaintext) {
  auto hasher = crypto::Blake3Hasher::keyed(nonce_key.view());
  hasher.update(chunk_id.bytes).update(plaintext);
  Nonce nonce;
  hasher.finalize(nonce);
  return nonce;
}

// The cipher's associated data: the envelope header, then the chunk's associated-data record.
Bytes full_aad(const Id16& chunk_id) { return primitives::prefixed_aad(kHeader, chunk::aad(chunk_id)); }

CryptoResult<void> check_block(const ChunkEntry& expected, ByteView sealed);
CryptoResult<Bytes> open_checked(const ChunkKeys& keys, const Id16& chunk_id, const ChunkEntry& expected,
                                 ByteView sealed);

}  // namespace

ChunkKeys ChunkKeys::derive(const SecretKey32& node_key) {
  const SecretKey32 prk = crypto::hkdf_extract({}, node_key.view());
  ChunkKeys keys;
  crypto::hkdf_expand(prk, as_bytes(labels::kChunkKey), keys.chunk_key.fill());
  crypto::hkdf_expand(prk, as_bytes(labels::kChunkNonceKey), keys.nonce_key.fill());
  return keys;
}

namespace chunk {

Bytes aad(const Id16& chunk_id) {
  Encoder record(labels::kChunk, kAadSize);
  record.put_id(chunk_id);
  return std::move(record).finish();
}

BlockId chunk_id(ByteView sealed) { return crypto::Blake3Hasher().update(sealed).finalize(); }

CryptoResult<SealedChunk> encrypt_chunk(const SecretKey32& node_key, const Id16& chunk_id, ByteView plaintext) {
  if (plaintext.size() > kMaxPlaintext) return std::unexpected(CryptoError::malformed());
  return encrypt_chunk(ChunkKeys::derive(node_key), chunk_id, plaintext);
}

CryptoResult<SealedChunk> encrypt_chunk(const ChunkKeys& keys, const Id16& chunk_id, ByteView plaintext) {
  if (plaintext.size() > kMaxPlaintext) return std::unexpected(CryptoError::malformed());
  const Nonce nonce = derive_nonce(keys.nonce_key, chunk_id, plaintext);

  // The one allocation of the sealed bytes, at its final size; the cipher writes straight into it.
  SealedChunk out;
  out.sealed.resize(plaintext.size() + kOverhead);
  const std::span<std::uint8_t> sealed(out.sealed);
  std::ranges::copy(kHeader, sealed.begin());
  std::ranges::copy(nonce, sealed.begin() + kHeaderSize);
  crypto::xchacha20poly1305_encrypt(keys.chunk_key, nonce, full_aad(chunk_id), plaintext, sealed.subspan(kBodyOffset));
  out.block_id = chunk::chunk_id(out.sealed);
  return out;
}

CryptoResult<Bytes> decrypt_chunk(const SecretKey32& node_key, const Id16& chunk_id, const ChunkEntry& expected,
                                  ByteView sealed) {
  // The block is checked before the keys are derived, so a block refused anyway costs no derivation.
  if (auto ok = check_block(expected, sealed); !ok) return std::unexpected(ok.error());
  return open_checked(ChunkKeys::derive(node_key), chunk_id, expected, sealed);
}

CryptoResult<Bytes> decrypt_chunk(const ChunkKeys& keys, const Id16& chunk_id, const ChunkEntry& expected,
                                  ByteView sealed) {
  if (auto ok = check_block(expected, sealed); !ok) return std::unexpected(ok.error());
  return open_checked(keys, chunk_id, expected, sealed);
}

}  // namespace chunk

namespace {

// A block that is not the one the entry names is refused before any key touches it.
CryptoResult<void> check_block(const ChunkEntry& expected, ByteView sealed) {
  if (sealed.size() < chunk::kOverhead || sealed.size() > chunk::kMaxSealed) {
    return std::unexpected(CryptoError::malformed());
  }
  if (chunk::chunk_id(sealed) != expected.block_id) return std::unexpected(CryptoError::malformed());
  return {};
}

// Requires: check_block passed for `sealed`.
CryptoResult<Bytes> open_checked(const ChunkKeys& keys, const Id16& chunk_id, const ChunkEntry& expected,
                                 ByteView sealed) {
  // The kind-1 envelope checks, opened here rather than through primitives::open so the plaintext is decrypted
  // straight into the buffer we return. The size checks of the envelope are already covered by kOverhead.
  if (sealed[0] != primitives::kEnvelopeVersion) return std::unexpected(CryptoError::unsupported_version(sealed[0]));
  if (sealed[1] != primitives::kKindSymmetric) return std::unexpected(CryptoError::unsupported_algorithm(sealed[1]));

  const auto nonce = sealed.subspan<kHeaderSize, crypto::kXNonceSize>();
  Bytes plaintext(sealed.size() - chunk::kOverhead);
  if (auto opened = crypto::xchacha20poly1305_decrypt(keys.chunk_key, nonce, full_aad(chunk_id),
                                                      sealed.subspan(kBodyOffset), plaintext);
      !opened) {
    return std::unexpected(opened.error());
  }
  // Only the block deterministic sealing would give for this plaintext is accepted; otherwise one block id
  // could stand for several plaintexts.
  if (plaintext.size() != expected.length ||
      !std::ranges::equal(derive_nonce(keys.nonce_key, chunk_id, plaintext), nonce)) {
    sodium_memzero(plaintext.data(), plaintext.size());
    return std::unexpected(CryptoError::malformed());
  }
  return plaintext;
}

}  // namespace
}  // namespace kestrove::core
