#include "kestrove/core/crypto/hash.h"

#include <algorithm>
#include <array>

#include <sodium.h>

#include "kestrove/core/fatal.h"

#include "crypto/sodium_internal.h"

namespace kestrove::core::crypto {
namespace {

constexpr std::size_t kHashSize = 32;
constexpr std::size_t kMaxExpand = 255 * kHashSize;

// The HMAC state holds the key's inner and outer pads, so it is wiped like the key.
class HmacState {
 public:
  explicit HmacState(ByteView key) { crypto_auth_hmacsha256_init(&state_, key.data(), key.size()); }
  ~HmacState() { sodium_memzero(&state_, sizeof state_); }
  HmacState(const HmacState&) = delete;
  HmacState& operator=(const HmacState&) = delete;

  void update(ByteView part) { crypto_auth_hmacsha256_update(&state_, part.data(), part.size()); }
  void finish(std::span<std::uint8_t, kHashSize> out) { crypto_auth_hmacsha256_final(&state_, out.data()); }

 private:
  crypto_auth_hmacsha256_state state_;
};

}  // namespace

Digest32 sha256(ByteView message) {
  ensure_sodium();
  Digest32 out;
  crypto_hash_sha256(out.data(), message.data(), message.size());
  return out;
}

Digest32 hmac_sha256(ByteView key, ByteView message) {
  ensure_sodium();
  Digest32 out;
  HmacState state(key);
  state.update(message);
  state.finish(out);
  return out;
}

SecretKey32 hkdf_extract(ByteView salt, ByteView ikm) {
  ensure_sodium();
  // HMAC pads a short key with zeros, so the empty salt and 32 zero bytes give the same PRK; spelling the
  // zeros out keeps that independent of the HMAC implementation.
  static constexpr std::array<std::uint8_t, kHashSize> kZeroSalt{};
  SecretKey32 prk;
  HmacState state(salt.empty() ? ByteView{kZeroSalt} : salt);
  state.update(ikm);
  state.finish(prk.fill());
  return prk;
}

void hkdf_expand(const SecretKey32& prk, ByteView info, std::span<std::uint8_t> out) {
  ensure_sodium();
  if (out.size() > kMaxExpand) fatal("HKDF-SHA256: uitvoer langer dan 8160 bytes");
  SecretKey32 block;  // T(i), which is key material while the output is
  std::size_t done = 0;
  for (std::uint8_t counter = 1; done < out.size(); ++counter) {
    HmacState state(prk.view());
    if (counter > 1) state.update(block.view());
    state.update(info);
    state.update(ByteView{&counter, 1});
    state.finish(block.fill());
    const std::size_t take = std::min(kHashSize, out.size() - done);
    std::copy_n(block.view().begin(), take, out.begin() + static_cast<std::ptrdiff_t>(done));
    done += take;
  }
}

SecretKey32 hkdf_derive32(ByteView ikm, std::string_view info) {
  const SecretKey32 prk = hkdf_extract({}, ikm);
  SecretKey32 out;
  hkdf_expand(prk, as_bytes(info), out.fill());
  return out;
}

}  // namespace kestrove::core::crypto
