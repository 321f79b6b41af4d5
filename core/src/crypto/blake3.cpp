/*
 * Wraps the BLAKE3 C library for plain, keyed and key-deriving hashing. Blake3Hasher is the
 * incremental form: pick a mode by constructor or factory, feed it with update() and read the
 * result with finalize(). The free functions hash one input in a single call through the local
 * Hasher, which follows the same order of init, update and finish. Both classes wipe their state
 * on destruction, since it can hold key material.
 */
#include "kestrove/core/crypto/blake3.h"

#include <blake3.h>
#include <sodium.h>

namespace kestrove::core::crypto {

// state() hands the raw storage to the C library as a blake3_hasher, so a library whose struct
// outgrows these bounds has to stop the build rather than write past the storage.
static_assert(sizeof(blake3_hasher) <= 1912 && alignof(blake3_hasher) <= 8,
              "Blake3Hasher's storage no longer fits the C library's hasher");

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(static_cast<blake3_hasher*>(state())); }

Blake3Hasher Blake3Hasher::keyed(std::span<const std::uint8_t, 32> key) {
  Blake3Hasher hasher{Uninitialised{}};
  blake3_hasher_init_keyed(static_cast<blake3_hasher*>(hasher.state()), key.data());
  return hasher;
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher hasher{Uninitialised{}};
  blake3_hasher_init_derive_key_raw(static_cast<blake3_hasher*>(hasher.state()), context.data(), context.size());
  return hasher;
}

Blake3Hasher::~Blake3Hasher() { sodium_memzero(state_.data(), state_.size()); }

// The state moves as plain bytes and the source is wiped, so only one live copy remains. A
// moved-from hasher is all zeros, not freshly initialised, and needs a new value assigned before
// it hashes again.
Blake3Hasher::Blake3Hasher(Blake3Hasher&& other) noexcept : state_(other.state_) {
  sodium_memzero(other.state_.data(), other.state_.size());
}

Blake3Hasher& Blake3Hasher::operator=(Blake3Hasher&& other) noexcept {
  // Without this test a self-move would wipe the state it had just kept.
  if (this != &other) {
    state_ = other.state_;
    sodium_memzero(other.state_.data(), other.state_.size());
  }
  return *this;
}

void* Blake3Hasher::state() { return state_.data(); }
const void* Blake3Hasher::state() const { return state_.data(); }

Blake3Hasher& Blake3Hasher::update(ByteView input) {
  blake3_hasher_update(static_cast<blake3_hasher*>(state()), input.data(), input.size());
  return *this;
}

// Finalizing leaves the state untouched, so more input can follow and a later call then covers all
// of it.
void Blake3Hasher::finalize(std::span<std::uint8_t> out) const {
  blake3_hasher_finalize(static_cast<const blake3_hasher*>(state()), out.data(), out.size());
}

std::array<std::uint8_t, 32> Blake3Hasher::finalize() const {
  std::array<std::uint8_t, 32> out;
  finalize(out);
  return out;
}

namespace {

// The hasher of the keyed and derive_key modes holds key material (the key, or a key derived from the
// context, and chaining values of secret input), so it is wiped when it goes.
class Hasher {
 public:
  // Leaves state_ unset; each function below runs one of the library's init calls through get()
  // before update().
  Hasher() = default;
  ~Hasher() { sodium_memzero(&state_, sizeof state_); }
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;

  blake3_hasher* get() { return &state_; }
  void update(ByteView input) { blake3_hasher_update(&state_, input.data(), input.size()); }
  void finish(std::span<std::uint8_t> out) { blake3_hasher_finalize(&state_, out.data(), out.size()); }

 private:
  blake3_hasher state_;
};

}  // namespace

std::array<std::uint8_t, 32> blake3(ByteView input) {
  std::array<std::uint8_t, 32> out;
  blake3_xof(input, out);
  return out;
}

std::array<std::uint8_t, 32> blake3_keyed(std::span<const std::uint8_t, 32> key, ByteView input) {
  Hasher hasher;
  blake3_hasher_init_keyed(hasher.get(), key.data());
  hasher.update(input);
  std::array<std::uint8_t, 32> out;
  hasher.finish(out);
  return out;
}

void blake3_derive_key(std::string_view context, ByteView material, std::span<std::uint8_t> out) {
  Hasher hasher;
  blake3_hasher_init_derive_key_raw(hasher.get(), context.data(), context.size());
  hasher.update(material);
  hasher.finish(out);
}

// The derived bytes are written straight into the SecretKey32, so no plain array with the key is
// left behind.
SecretKey32 blake3_derive_key32(std::string_view context, ByteView material) {
  SecretKey32 key;
  blake3_derive_key(context, material, key.fill());
  return key;
}

// The output length is that of `out`; a longer output begins with the same bytes as a shorter one,
// and blake3() is the 32-byte case.
void blake3_xof(ByteView input, std::span<std::uint8_t> out) {
  Hasher hasher;
  blake3_hasher_init(hasher.get());
  hasher.update(input);
  hasher.finish(out);
}

}  // namespace kestrove::core::crypto
