// Content chunks: each piece of a file is sealed on its own and stored as a block named by the hash of its
// sealed bytes.
//
// Sealing is deterministic: the nonce is derived from the chunk identifier and the plaintext under a key only
// holders of the node key can compute, so the same content under the same node key and identifier always gives
// the same block. Opening accepts a block only if it is exactly what sealing would produce for its plaintext, so
// a block id always names one plaintext.
//
//   sealed chunk   01 01 | nonce (24) | ciphertext + tag (16)       plaintext + 42 bytes
//   nonce          first 24 bytes of BLAKE3-keyed(nonce key, identifier (16) | plaintext)
//   aad            label field "kestrove/v1/chunk" | identifier (16)    37 bytes
//   block id       BLAKE3(sealed chunk)
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "kestrove/core/crypto_error.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/secret.h"

namespace kestrove::core {

using BlockId = std::array<std::uint8_t, 32>;

// One element of a node's chunk list: which block holds the chunk and how long its plaintext is.
struct ChunkEntry {
  BlockId block_id{};
  std::uint32_t length = 0;

  friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};

// The two keys a node key gives for its content. Both are wiped when the value is dropped.
struct ChunkKeys {
  SecretKey32 chunk_key;  // seals the chunk
  SecretKey32 nonce_key;  // derives its nonce

  static ChunkKeys derive(const SecretKey32& node_key);
};

namespace chunk {

inline constexpr std::size_t kOverhead = 42;
inline constexpr std::size_t kMaxPlaintext = 0xFFFF'FFFF;
inline constexpr std::size_t kMaxSealed = kMaxPlaintext + kOverhead;
inline constexpr std::size_t kAadSize = 37;

struct SealedChunk {
  Bytes sealed;
  BlockId block_id{};
};

// The associated-data record that binds a chunk to its identifier.
Bytes aad(const Id16& chunk_id);

// Malformed for a plaintext over kMaxPlaintext bytes; the empty plaintext seals to 42 bytes.
// A file's chunks all use the same node key: derive its ChunkKeys once and pass them here for every chunk.
[[nodiscard]] CryptoResult<SealedChunk> encrypt_chunk(const ChunkKeys& keys, const Id16& chunk_id,
                                                      ByteView plaintext);
// The same, deriving the chunk keys from the node key for this one chunk.
[[nodiscard]] CryptoResult<SealedChunk> encrypt_chunk(const SecretKey32& node_key, const Id16& chunk_id,
                                                      ByteView plaintext);

// Checks, in this order: the sealed size (Malformed), the block id against `expected` (Malformed, nothing is
// decrypted), the envelope (its own errors), then the plaintext length and the nonce against what sealing
// would have produced (Malformed; the plaintext is wiped). Nothing partial is returned.
[[nodiscard]] CryptoResult<Bytes> decrypt_chunk(const ChunkKeys& keys, const Id16& chunk_id,
                                                const ChunkEntry& expected, ByteView sealed);
// The same, deriving the chunk keys from the node key for this one chunk.
[[nodiscard]] CryptoResult<Bytes> decrypt_chunk(const SecretKey32& node_key, const Id16& chunk_id,
                                                const ChunkEntry& expected, ByteView sealed);

// The block id of sealed bytes.
BlockId chunk_id(ByteView sealed);

}  // namespace chunk
}  // namespace kestrove::core
