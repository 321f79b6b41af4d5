// A unit's folder key ring: one symmetric folder key per key generation (1, 2, 3, …) and, per generation, an
// X25519 append key pair. Folder keys wrap the unit's node keys; the append pair lets a writer without the ring
// add node keys that ring holders can open. The newest generation is the current one.
//
// The ring travels as one ring blob sealed under the current key, so a member who is granted the current key
// learns every older key and every append secret from it:
//   associated data, 47 bytes    label "kestrove/v1/folder-key-ring" (4 + 27) | folder id (16)
//   plaintext, 72n + 9 bytes     label "kestrove/v1/folder-key-ring-plaintext" (4 + 37) | n (u32)
//                                | keys of generations 1 … n-1 (u32 32 | 32 bytes each)
//                                | append secrets of generations 1 … n (u32 32 | 32 bytes each)
//   blob, 72n + 55 bytes         kind-4 envelope under the current key, carrying generation n
// The current key is not in the plaintext: it is the key that seals it. Public keys are recomputed on opening.
//
// A ring is a value that owns its keys; each key lives in its own allocation and is wiped when the ring is
// dropped. Not for sharing between threads without the owner's synchronisation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kestrove/core/crypto/signing.h"
#include "kestrove/core/crypto_error.h"
#include "kestrove/core/encoding.h"
#include "kestrove/core/id16.h"
#include "kestrove/core/random.h"
#include "kestrove/core/secret.h"

namespace kestrove::core {

// One generation of a folder key.
struct FolderKey {
  SecretKey32 key;
  std::uint32_t generation = 0;

  FolderKey clone() const { return FolderKey{key.clone(), generation}; }
};

// The append key pair of one generation.
struct FolderAppendKeys {
  SecretKey32 secret;
  crypto::X25519PublicKey public_key{};

  // The pair of `secret`, its public key computed with X25519 (which clamps the scalar).
  static FolderAppendKeys from_secret(SecretKey32 secret);
};

class FolderKeyRing {
 public:
  static constexpr std::size_t kAadSize = 47;
  static std::size_t plaintext_size(std::size_t generations) { return 72 * generations + 9; }
  static std::size_t blob_size(std::size_t generations) { return 72 * generations + 55; }

  // A ring of one generation with fresh random keys.
  static FolderKeyRing create(const Id16& folder_id, RandomSource& random);

  FolderKeyRing(FolderKeyRing&&) noexcept = default;
  FolderKeyRing& operator=(FolderKeyRing&&) noexcept = default;

  // Adds one generation. At generation u32::MAX: NotAllowed "generation-overflow", the ring unchanged.
  [[nodiscard]] CryptoResult<void> rotate(RandomSource& random);

  const Id16& folder_id() const { return folder_id_; }
  std::uint32_t generation() const { return static_cast<std::uint32_t>(keys_.size()); }
  // The newest key, and the newest append pair.
  const FolderKey& current() const;
  const FolderAppendKeys& current_append() const;
  // The key or append pair of `generation`; nullptr for 0 and generations past the current one.
  const FolderKey* key_of(std::uint32_t generation) const;
  const FolderAppendKeys* append_of(std::uint32_t generation) const;

  static Bytes aad(const Id16& folder_id);

  // The ring blob under the current key, with a fresh random nonce.
  Bytes seal_ring(RandomSource& random) const;
  // Opens a ring blob with `key`, which becomes the ring's current key (and is wiped on failure). The blob
  // must carry the key's generation; generation 0 is NoKeyForGeneration 0; envelope faults are reported as
  // the envelope reports them; any fault of the plaintext's layout is Malformed.
  [[nodiscard]] static CryptoResult<FolderKeyRing> open_ring(const Id16& folder_id, FolderKey key, ByteView blob);

 private:
  explicit FolderKeyRing(const Id16& folder_id) : folder_id_(folder_id) {}
  void add_generation(RandomSource& random);

  Id16 folder_id_;
  // Invariant: both lists have the same length n >= 1; keys_[i] has generation i + 1; the last is current.
  std::vector<std::unique_ptr<FolderKey>> keys_;
  std::vector<std::unique_ptr<FolderAppendKeys>> append_keys_;
};

}  // namespace kestrove::core
