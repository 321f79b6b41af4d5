#include "kestrove/core/crypto/signing.h"

#include <sodium.h>

#include "crypto/sodium_internal.h"

namespace kestrove::core::crypto {
namespace {

// libsodium's expanded signing key: the seed followed by the public key. Wiped when it goes.
class ExpandedKey {
 public:
  ExpandedKey(const SecretKey32& seed, Ed25519PublicKey& public_key) {
    crypto_sign_seed_keypair(public_key.data(), key_.fill().data(), seed.data());
  }
  const std::uint8_t* data() const { return key_.data(); }

 private:
  SecretBytes<crypto_sign_SECRETKEYBYTES> key_;
};

}  // namespace

Ed25519PublicKey ed25519_public_key(const SecretKey32& seed) {
  ensure_sodium();
  Ed25519PublicKey public_key;
  const ExpandedKey expanded(seed, public_key);
  return public_key;
}

Ed25519Signature ed25519_sign(const SecretKey32& seed, ByteView message) {
  ensure_sodium();
  Ed25519PublicKey public_key;
  const ExpandedKey expanded(seed, public_key);
  Ed25519Signature signature;
  crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), expanded.data());
  return signature;
}

CryptoResult<void> ed25519_verify(std::span<const std::uint8_t, 32> public_key, ByteView message,
                                  std::span<const std::uint8_t, 64> signature) {
  ensure_sodium();
  // libsodium (built without ED25519_COMPAT) refuses S >= L, an R of small order, and a public key that is
  // non-canonical or of small order; the tests hold it to that.
  if (crypto_sign_verify_detached(signature.data(), message.data(), message.size(), public_key.data()) != 0) {
    return std::unexpected(CryptoError::bad_signature());
  }
  return {};
}

X25519PublicKey x25519_public_key(const SecretKey32& secret) {
  ensure_sodium();
  X25519PublicKey public_key;
  crypto_scalarmult_base(public_key.data(), secret.data());
  return public_key;
}

CryptoResult<SecretKey32> x25519(const SecretKey32& secret, std::span<const std::uint8_t, 32> peer) {
  ensure_sodium();
  SecretKey32 shared;
  // libsodium returns -1 for a small-order peer key, whose shared secret would be all zeros and known to all.
  if (crypto_scalarmult(shared.fill().data(), secret.data(), peer.data()) != 0) {
    return std::unexpected(CryptoError::hpke_failed());
  }
  return shared;
}

}  // namespace kestrove::core::crypto
