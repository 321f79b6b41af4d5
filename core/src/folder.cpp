/*
 * Keeps every generation of a folder's key and of its append key pair, in two parallel vectors
 * where generation g sits at index g - 1. Creating and rotating both go through `add_generation`,
 * and the last element is the current one. `seal_ring` encrypts the older folder keys and all
 * append secrets under the current folder key; `open_ring` takes that key from its caller and
 * rebuilds the same vectors from the blob.
 */
#include "kestrove/core/folder.h"

#include <algorithm>
#include <limits>

#include "kestrove/core/fatal.h"
#include "kestrove/core/labels.h"
#include "kestrove/core/primitives/seal.h"

namespace kestrove::core {
namespace {

// A u32 length and the 32 key bytes; used to bound what `open_ring` reserves.
constexpr std::size_t kEntrySize = 4 + 32;

// Reads one `u32 32 | 32 bytes` entry of the ring plaintext.
CryptoResult<SecretKey32> take_key_entry(Reader& in) {
  auto raw = in.take_bytes_exact(32);
  if (!raw) return std::unexpected(raw.error());
  return SecretKey32::from(raw->first<32>());
}

}  // namespace

FolderAppendKeys FolderAppendKeys::from_secret(SecretKey32 secret) {
  FolderAppendKeys pair;
  // Derived before the secret is moved out on the next line.
  pair.public_key = crypto::x25519_public_key(secret);
  pair.secret = std::move(secret);
  return pair;
}

FolderKeyRing FolderKeyRing::create(const Id16& folder_id, RandomSource& random) {
  FolderKeyRing ring(folder_id);
  ring.add_generation(random);
  return ring;
}

void FolderKeyRing::add_generation(RandomSource& random) {
  auto key = std::make_unique<FolderKey>();
  random.fill(key->key.fill());
  // Numbering starts at 1 and follows the vector's size, so an empty ring gets generation 1 and a
  // ring of three gets 4.
  key->generation = static_cast<std::uint32_t>(keys_.size() + 1);
  SecretKey32 append_secret;
  random.fill(append_secret.fill());
  auto pair = std::make_unique<FolderAppendKeys>(FolderAppendKeys::from_secret(std::move(append_secret)));
  // Both vectors get their room first, so neither push_back below can throw on allocation.
  // Otherwise a failure between the two would leave a key without its append pair.
  keys_.reserve(keys_.size() + 1);
  append_keys_.reserve(append_keys_.size() + 1);
  keys_.push_back(std::move(key));
  append_keys_.push_back(std::move(pair));
}

CryptoResult<void> FolderKeyRing::rotate(RandomSource& random) {
  // One more generation would wrap to 0 in the cast in `add_generation`, and 0 is no valid
  // generation.
  if (current().generation == std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(CryptoError::not_allowed("generation-overflow"));
  }
  add_generation(random);
  return {};
}

const FolderKey& FolderKeyRing::current() const {
  if (keys_.empty()) fatal("ring heeft altijd een huidige sleutel");
  return *keys_.back();
}

const FolderAppendKeys& FolderKeyRing::current_append() const {
  if (append_keys_.empty()) fatal("ring heeft altijd een huidig toevoegpaar");
  return *append_keys_.back();
}

const FolderKey* FolderKeyRing::key_of(std::uint32_t generation) const {
  // Zero must be caught here, since `generation - 1` would wrap. In a ring of three, 3 gives index
  // 2 and 4 gives nullptr. The pointer stays good when the ring grows, as the vector holds
  // unique_ptrs.
  if (generation == 0 || generation > keys_.size()) return nullptr;
  return keys_[generation - 1].get();
}

const FolderAppendKeys* FolderKeyRing::append_of(std::uint32_t generation) const {
  if (generation == 0 || generation > append_keys_.size()) return nullptr;
  return append_keys_[generation - 1].get();
}

// Binds the sealed ring to its folder: sealing and opening must build identical bytes here, so a
// blob does not open under another folder's id.
Bytes FolderKeyRing::aad(const Id16& folder_id) {
  Encoder out(labels::kFolderKeyRing, kAadSize);
  out.put_id(folder_id);
  return std::move(out).finish();
}

Bytes FolderKeyRing::seal_ring(RandomSource& random) const {
  const FolderKey& key = current();
  // Built in place in a wiping buffer of its final size: it holds every key of the ring.
  SecretBuffer plaintext;
  auto& buffer = plaintext.storage();
  buffer.reserve(plaintext_size(keys_.size()));
  auto put_u32 = [&buffer](std::uint32_t value) {
    std::uint8_t raw[4];
    store_u32_be(raw, value);
    buffer.insert(buffer.end(), raw, raw + 4);
  };
  auto put_key = [&](const SecretKey32& secret) {
    put_u32(32);
    buffer.insert(buffer.end(), secret.view().begin(), secret.view().end());
  };
  put_u32(static_cast<std::uint32_t>(labels::kFolderKeyRingPlaintext.size()));
  const auto label = as_bytes(labels::kFolderKeyRingPlaintext);
  buffer.insert(buffer.end(), label.begin(), label.end());
  put_u32(key.generation);
  // Leaves out the current key, which the opener must already hold. A ring of three writes folder
  // keys 1 and 2 and then append secrets 1 to 3: five entries of 36 bytes, 180 in all, after the
  // label and generation.
  for (std::size_t i = 0; i + 1 < keys_.size(); ++i) put_key(keys_[i]->key);
  for (const auto& pair : append_keys_) put_key(pair->secret);
  return primitives::seal_gen(key.key, key.generation, aad(folder_id_), plaintext.view(), random);
}

CryptoResult<FolderKeyRing> FolderKeyRing::open_ring(const Id16& folder_id, FolderKey key, ByteView blob) {
  const std::uint32_t k = key.generation;
  if (k == 0) return std::unexpected(CryptoError::no_key_for_generation(0));
  auto opened = primitives::open_gen(primitives::expect_generation(k, key.key), aad(folder_id), blob);
  if (!opened) return std::unexpected(opened.error());
  const SecretBuffer& plaintext = opened->plaintext;  // wiped when `opened` goes, on every path

  Reader in(plaintext.view());
  if (auto label = in.expect_label(labels::kFolderKeyRingPlaintext); !label) return std::unexpected(label.error());
  auto generation = in.take_u32();
  if (!generation) return std::unexpected(generation.error());
  // `k` sets how many entries are read below, so the generation inside the ciphertext must agree
  // with the caller's.
  if (*generation != k) return std::unexpected(CryptoError::malformed());

  FolderKeyRing ring(folder_id);
  // A forged generation must not reserve more than the plaintext can hold.
  const std::size_t room = std::min<std::size_t>(k, plaintext.size() / kEntrySize + 1);
  // With k = 4,000,000,000 and a plaintext of 360 bytes, `room` is 360 / 36 + 1 = 11; the loops
  // then fail once the bytes run out.
  ring.keys_.reserve(room);
  ring.append_keys_.reserve(room);
  for (std::uint32_t g = 1; g < k; ++g) {
    auto older = take_key_entry(in);
    if (!older) return std::unexpected(older.error());
    ring.keys_.push_back(std::make_unique<FolderKey>(FolderKey{std::move(*older), g}));
  }
  // The caller's key goes in last, at index k - 1, where `current` looks for it.
  ring.keys_.push_back(std::make_unique<FolderKey>(std::move(key)));
  for (std::uint32_t g = 1; g <= k; ++g) {
    auto secret = take_key_entry(in);
    if (!secret) return std::unexpected(secret.error());
    // Only the secret is stored in the blob; its public key is computed again here.
    ring.append_keys_.push_back(std::make_unique<FolderAppendKeys>(FolderAppendKeys::from_secret(std::move(*secret))));
  }
  if (auto done = in.finish(); !done) return std::unexpected(done.error());
  return ring;
}

}  // namespace kestrove::core
